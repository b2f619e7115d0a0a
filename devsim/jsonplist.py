"""Property-list values carried in the JSON of the configuration and the control interface.

JSON has no data or date type: {"$data": "<base64>"} stands for data and {"$date": "<ISO 8601>"} for a
date. Everything else maps directly (objects are dictionaries, arrays arrays, numbers integers or reals).
"""
import base64
import datetime


class ConversionError(ValueError):
    pass


def from_json(value):
    if isinstance(value, dict):
        if set(value) == {"$data"}:
            try:
                return base64.b64decode(value["$data"], validate=True)
            except Exception as exc:
                raise ConversionError(f"bad base64 in $data: {exc}") from exc
        if set(value) == {"$date"}:
            try:
                return datetime.datetime.fromisoformat(value["$date"])
            except Exception as exc:
                raise ConversionError(f"bad $date: {exc}") from exc
        return {str(k): from_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [from_json(v) for v in value]
    if value is None:
        raise ConversionError("null has no property-list form")
    return value


def to_json(value):
    if isinstance(value, (bytes, bytearray)):
        return {"$data": base64.b64encode(bytes(value)).decode("ascii")}
    if isinstance(value, datetime.datetime):
        return {"$date": value.isoformat()}
    if isinstance(value, dict):
        return {str(k): to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    return value
