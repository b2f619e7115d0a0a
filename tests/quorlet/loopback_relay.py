"""What the loopback relays of the tests share: exact reads and the direction they pass on unchanged."""
import socket


def read_exact(sock, n):
    """`n` bytes from `sock`, or None when the stream ends first."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def pass_through(source, sink):
    """Copies what `source` sends to `sink` until `source` ends, then ends `sink`'s sending side."""
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    end_writing(sink)


def end_writing(sock):
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass
