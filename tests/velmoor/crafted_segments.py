"""Crafted segments from the device's side, built with scapy, one hex-encoded IPv4 packet per line.

Usage: crafted_segments.py CASE STACK_PORT SEQ ACK
SEQ is the device's next sequence number, ACK the stack's.
"""
import sys

from scapy.all import IP, TCP, Raw, raw  # noqa: E402

DEVICE, STACK, SERVICE = "10.7.0.2", "10.7.0.1", 62078


def segment(port, seq, ack, flags, payload=b"", **fields):
    packet = IP(src=DEVICE, dst=STACK, ttl=64) / TCP(sport=SERVICE, dport=port, seq=seq, ack=ack, flags=flags,
                                                      window=65535, **fields)
    return packet / Raw(payload) if payload else packet


def main():
    case, port, seq, ack = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    if case == "fin-before-data":
        packets = [segment(port, seq + 5, ack, "FA"), segment(port, seq, ack, "PA", b"hello"),
                   segment(port, seq + 5, ack, "FA")]
    elif case == "rst":
        packets = [segment(port, seq, ack, "RA")]
    elif case == "blind-rst":
        packets = [segment(port, (seq + 2**31) % 2**32, ack, "R"), segment(port, seq, ack, "PA", b"ok")]
    elif case == "bad-data-offset":
        packets = [segment(port, seq, ack, "PA", b"junkjunk", dataofs=2), segment(port, seq, ack, "PA", b"ok")]
    elif case == "short-tcp":
        packets = [IP(src=DEVICE, dst=STACK, proto=6) / Raw(b"\x00" * 10), segment(port, seq, ack, "PA", b"ok")]
    else:
        sys.exit("unknown case " + case)
    for packet in packets:
        print(raw(packet).hex())


if __name__ == "__main__":
    main()
