"""Strict reading of configuration objects: every key known and every value of its kind, so that a misspelled key
or a value of the wrong type is an error naming it instead of a default silently kept."""
import json


class ConfigError(ValueError):
    pass


def is_integer(value):
    """An integer that is not a boolean (which Python counts among the integers)."""
    return isinstance(value, int) and not isinstance(value, bool)


# A kind: how an error names it, and the test a value must pass.
TEXT = ("a text", lambda v: isinstance(v, str))
INTEGER = ("an integer", is_integer)
BOOLEAN = ("true or false", lambda v: isinstance(v, bool))
OBJECT = ("an object", lambda v: isinstance(v, dict))
LIST = ("an array", lambda v: isinstance(v, list))
TEXTS = ("an array of texts", lambda v: isinstance(v, list) and all(isinstance(i, str) for i in v))
DATA = ("{\"$data\": \"<base64>\"}", lambda v: isinstance(v, dict) and set(v) == {"$data"})
ANY = ("any value", lambda v: True)


def or_null(kind):
    name, accepts = kind
    return (f"{name} or null", lambda v: v is None or accepts(v))


def check(what, spec, schema):
    """Raises ConfigError unless `spec` is an object whose keys are all in `schema` (key -> kind) with values of
    their kinds; `what` names the object in the message."""
    if not isinstance(spec, dict):
        raise ConfigError(f"{what} is a JSON object, not {json.dumps(spec)}")
    for key, value in spec.items():
        if key not in schema:
            raise ConfigError(f"unknown key {key!r} in {what} (known: {', '.join(sorted(schema))})")
        name, accepts = schema[key]
        if not accepts(value):
            raise ConfigError(f"{key!r} in {what} must be {name}, not {json.dumps(value)}")
