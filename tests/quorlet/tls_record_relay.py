"""A loopback relay for one TLS connection that damages the server's first application-data record, or its
Finished.

Usage: tls_record_relay.py TARGET_PORT MODE, MODE one of:
  flip      flip a bit in the middle of the record's ciphertext
  padding   flip the low bit of the padding-length byte (the last byte of the penultimate block)
  replay    deliver the record twice, so the copy arrives under the next sequence number
  finished  flip a bit in the middle of the server's protected Finished (its first handshake record after its
            ChangeCipherSpec) instead
Prints "PORT <n>" once it listens on 127.0.0.1.
"""
import socket
import sys
import threading

from loopback_relay import end_writing, pass_through, read_exact


def damage(record, mode):
    if mode == "replay":
        return record + record
    body = bytearray(record)
    if mode == "flip":
        body[5 + 16 + (len(record) - 5 - 16) // 2] ^= 0x01
    elif mode == "padding":
        body[len(body) - 17] ^= 0x01
    return bytes(body)


def server_to_client(server, client, mode):
    damaged = False
    # The record type to damage: application data, or a handshake record once the server's ChangeCipherSpec is in.
    target = 23 if mode != "finished" else None
    try:
        while True:
            header = read_exact(server, 5)
            if header is None:
                break
            fragment = read_exact(server, int.from_bytes(header[3:5], "big"))
            if fragment is None:
                break
            record = header + fragment
            if mode == "finished" and header[0] == 20:
                target = 22
            if header[0] == target and not damaged:
                record = damage(record, "flip" if mode == "finished" else mode)
                damaged = True
            client.sendall(record)
    except OSError:
        pass
    end_writing(client)


def main():
    target_port, mode = int(sys.argv[1]), sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("PORT", listener.getsockname()[1], flush=True)
    client, _ = listener.accept()
    server = socket.create_connection(("127.0.0.1", target_port))
    up = threading.Thread(target=pass_through, args=(client, server), daemon=True)
    up.start()
    server_to_client(server, client, mode)
    up.join(timeout=5)


if __name__ == "__main__":
    main()
