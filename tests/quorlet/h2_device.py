#!/usr/bin/python3
"""A device played by python3-h2 for the HTTP/2 and RSD tests. One connection on a loopback port.

  h2_device.py rsd ANSWER_JSON PIECE WHEN
                                       sends ANSWER_JSON (a dictionary of strings, booleans, integers, lists and
                                       dictionaries) on stream 1, cut into DATA frames of PIECE bytes: WHEN
                                       "first" as soon as the host's set-up there is in (the flag-only message),
                                       as a device greets; "after" in answer to the first message with a body
  h2_device.py flow TOTAL GRANT_AT GRANT
                                       takes TOTAL bytes of DATA on stream 1; once GRANT_AT bytes have arrived it
                                       raises the connection's and the stream's window by GRANT
  h2_device.py stall                   sets SETTINGS_INITIAL_WINDOW_SIZE to 0, then takes what arrives and never
                                       raises a window

It prints {"port": N} once listening, then one report line: the DATA frame sizes received on stream 1 and, for
rsd, the request it answered.
"""
import json
import os
import socket
import sys

import h2.config
import h2.connection
import h2.events
import h2.settings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "devsim"))
import xpc  # noqa: E402


def main():
    mode = sys.argv[1]
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(20)
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
    sock, _ = listener.accept()
    sock.settimeout(20)
    config = h2.config.H2Configuration(client_side=False, validate_inbound_headers=False,
                                       validate_outbound_headers=False)
    conn = h2.connection.H2Connection(config=config)
    conn.initiate_connection()
    if mode == "stall":
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    sock.sendall(conn.data_to_send())

    sizes, buffer, received, granted, request, answered = [], bytearray(), 0, False, None, False

    def answer():
        message = xpc.encode_message(xpc.ALWAYS_SET | xpc.DATA_FLAG, json.loads(sys.argv[2]))
        conn.send_headers(1, [(":status", "200")])
        piece = int(sys.argv[3])
        for at in range(0, len(message), piece):
            conn.send_data(1, message[at:at + piece])

    done = False
    while not done:
        try:
            data = sock.recv(65536)
        except OSError:
            break
        if not data:
            break
        for event in conn.receive_data(data):
            if not isinstance(event, h2.events.DataReceived) or event.stream_id != 1:
                continue
            sizes.append(len(event.data))
            received += len(event.data)
            if mode == "flow":
                if not granted and received >= int(sys.argv[3]):
                    granted = True
                    conn.increment_flow_control_window(int(sys.argv[4]))
                    conn.increment_flow_control_window(int(sys.argv[4]), stream_id=1)
                done = received >= int(sys.argv[2])
                continue
            conn.acknowledge_received_data(event.flow_controlled_length, 1)
            buffer += event.data
            while request is None:
                try:
                    message = xpc.take_message(buffer, 1 << 20)
                except xpc.Incomplete:
                    break
                greets_now = not message.has_body and sys.argv[4] == "first"
                if message.has_body and message.body != {}:
                    request = message.body
                    greets_now = sys.argv[4] == "after"
                if greets_now and not answered:
                    answered = True
                    answer()
        try:
            sock.sendall(conn.data_to_send())
        except OSError:
            pass  # the host may close as soon as it has what it wanted; what it sent before is still read
        if request is not None:
            done = True
    report = {"sizes": sizes}
    if request is not None:
        report["request"] = request
        report["types"] = {k: type(v).__name__ for k, v in list(request.items()) + list(request["Properties"].items())}
    print(json.dumps(report, default=str), flush=True)
    # Wait for the host to close, so it can read everything first.
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


if __name__ == "__main__":
    main()
