"""The request loop of lockdown-style services whose requests carry "Command"."""
from framing import read_service_message


async def command_loop(device, stream, service, handlers, unknown_error="UnknownCommand"):
    """Reads requests and answers each through handlers[command](message) -> (reply, after).

    `after` is None or an async callable run once the reply is out; it returns False to end the loop
    (for example when the connection changes protocol).
    """
    from lockdown import send_service_reply
    while True:
        message = await read_service_message(stream)
        if message is None:
            return
        command = message.get("Command")
        command = command if isinstance(command, str) else ""
        device.sim.record_request(service, device.udid, command, message)
        handler = handlers.get(command)
        if handler is None:
            reply, after = {"Error": unknown_error}, None
        else:
            reply, after = handler(message)
        alive, replied = await send_service_reply(device, stream, command, message, reply,
                                                  binary=device.binary_replies)
        if not alive:
            return
        if after is not None and replied and not await after():
            return
