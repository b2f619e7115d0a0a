"""The host's end of a RemoteXPC connection for the simulator's tests, played by a python3-h2 client."""
import os
import socket
import sys

import h2.config
import h2.connection
import h2.events

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import xpc  # noqa: E402

HOST_REQUEST_FLAGS = 0x101


def session(sock, requests, bodies):
    """The host's set-up on `sock`, then each request on stream 1; returns every message the device sent on
    stream 1, in order, once `bodies` of them have carried a non-empty body (or the device has closed)."""
    sock.settimeout(10)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, validate_inbound_headers=False))
    conn.initiate_connection()
    headers = [(":method", "POST"), (":scheme", "http"), (":path", "/"), (":authority", "x")]
    conn.send_headers(1, headers)
    conn.send_data(1, xpc.encode_message(xpc.ALWAYS_SET, {}))
    conn.send_headers(3, headers)
    conn.send_data(3, xpc.encode_message(xpc.ALWAYS_SET | xpc.INIT_HANDSHAKE))
    conn.send_data(1, xpc.encode_message(0x201))
    outgoing = memoryview(b"".join(xpc.encode_message(HOST_REQUEST_FLAGS, request) for request in requests))

    def pump():
        nonlocal outgoing
        while outgoing:
            n = min(conn.local_flow_control_window(1), conn.max_outbound_frame_size, len(outgoing))
            if n <= 0:
                break
            conn.send_data(1, bytes(outgoing[:n]))
            outgoing = outgoing[n:]

    pump()
    sock.sendall(conn.data_to_send())
    buffer, messages, seen = bytearray(), [], 0
    try:
        while seen < bodies:
            data = sock.recv(65536)
            if not data:
                break
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.DataReceived):
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    if event.stream_id == 1:
                        buffer += event.data
            pump()
            sock.sendall(conn.data_to_send())
            while True:
                try:
                    message = xpc.take_message(buffer, 1 << 26)
                except xpc.Incomplete:
                    break
                messages.append(message)
                seen += message.has_body and message.body != {}
    finally:
        sock.close()
    return messages


def loopback_session(port, requests, bodies):
    return session(socket.create_connection(("127.0.0.1", port), timeout=10), requests, bodies)
