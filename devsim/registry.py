"""Service handlers by the names each front door reaches them under.

A front door is one way in to a device's services: lockdown's StartService is `LOCKDOWN`, a tunnel's RSD table `RSD`. A handler is
a callable `handler(device)` that makes the service's side of one connection: an object with
`async serve(stream)` that runs the service on a byte stream; command services (`exchange.CommandService`)
also answer decoded requests through `handle(command, message)`. One handler may be registered under
several names and several doors.
"""

LOCKDOWN = "lockdown"
RSD = "rsd"  # the services of a tunnel's RSD table

_handlers = {}  # (door, name) -> handler


def register(door, names, handler):
    for name in names:
        if (door, name) in _handlers:
            raise ValueError(f"service {name!r} is registered twice for {door}")
    for name in names:
        _handlers[(door, name)] = handler


def names(door):
    """The names registered for this door, in the order they were registered."""
    return [name for (d, name) in _handlers if d == door]


def lookup(door, name):
    """The handler registered under this name for this door, or None."""
    return _handlers.get((door, name))
