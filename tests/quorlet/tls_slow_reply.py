"""A TLS server on loopback for one connection that, once the handshake is done, sends one reply slowly.

Usage: tls_slow_reply.py CERT KEY HOST_CERT VERSION MODE GAP_MS REPLY
  CERT, KEY  the server's certificate and private key (PEM files)
  HOST_CERT  the one certificate (PEM file) the client may present
  VERSION    1.2 or 1.3
  MODE       records: each byte of the reply sealed as a record of its own, one record every GAP_MS
             record:  the reply sealed as one record, whose bytes go out one every GAP_MS
             pieces:  the reply sealed as six records, one every GAP_MS
  REPLY      a file holding the reply's bytes
Prints "PORT <n>" once it listens on 127.0.0.1. Sending stops when the client goes.
"""
import socket
import sys
import time

from OpenSSL import SSL, crypto

VERSIONS = {"1.2": SSL.TLS1_2_VERSION, "1.3": SSL.TLS1_3_VERSION}


def sealed(conn):
    """What the TLS layer has ready for the client."""
    out = b""
    while True:
        try:
            chunk = conn.bio_read(65536)
        except SSL.WantReadError:
            return out
        if not chunk:
            return out
        out += chunk


def handshake(conn, sock):
    while True:
        try:
            conn.do_handshake()
            sock.sendall(sealed(conn))
            return
        except SSL.WantReadError:
            pass
        sock.sendall(sealed(conn))
        data = sock.recv(65536)
        if not data:
            raise EOFError("the client left during the handshake")
        conn.bio_write(data)


def pieces(reply, count):
    cuts = [len(reply) * k // count for k in range(count + 1)]
    return [reply[a:b] for a, b in zip(cuts, cuts[1:])]


def records(stream):
    """Sealed bytes cut into their records."""
    out = []
    while stream:
        length = 5 + int.from_bytes(stream[3:5], "big")
        out.append(stream[:length])
        stream = stream[length:]
    return out


def send_slowly(conn, sock, mode, gap, reply):
    if mode == "record":
        conn.send(reply)
        units = [bytes([b]) for b in sealed(conn)]
    else:
        for piece in ([bytes([b]) for b in reply] if mode == "records" else pieces(reply, 6)):
            conn.send(piece)
        # Each send above is a record of its own; they are cut apart again so that each goes out at its own time.
        units = records(sealed(conn))
    for unit in units:
        time.sleep(gap)
        sock.sendall(unit)


def main():
    cert, key, host_cert, version, mode, gap_ms, reply_file = sys.argv[1:8]
    with open(host_cert, "rb") as f:
        expected = crypto.load_certificate(crypto.FILETYPE_PEM, f.read()).to_cryptography()
    with open(reply_file, "rb") as f:
        reply = f.read()
    ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
    ctx.set_min_proto_version(VERSIONS[version])
    ctx.set_max_proto_version(VERSIONS[version])
    ctx.use_certificate_file(cert)
    ctx.use_privatekey_file(key)
    # The certificate is compared with the host's after the handshake: the pairing's certificates are no ordinary
    # client certificates for the library's own chain checks.
    ctx.set_verify(SSL.VERIFY_PEER | SSL.VERIFY_FAIL_IF_NO_PEER_CERT, lambda *args: True)

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("PORT", listener.getsockname()[1], flush=True)
    sock, _ = listener.accept()
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn = SSL.Connection(ctx, None)
    conn.set_accept_state()
    try:
        handshake(conn, sock)
        if conn.get_peer_certificate().to_cryptography() != expected:
            print("the client presented another certificate", flush=True)
            return 1
        send_slowly(conn, sock, mode, int(gap_ms) / 1000, reply)
        while sock.recv(65536):
            pass
    except (OSError, EOFError, SSL.Error):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
