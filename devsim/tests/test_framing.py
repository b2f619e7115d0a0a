"""Property-list payloads as dictionaries: repeated requests are parsed once, and every caller still gets its own."""
import plistlib
import unittest

import simclient  # noqa: F401  (puts the simulator's modules on the path)
import framing  # noqa: E402
from framing import FrameError, decode_plist_dict  # noqa: E402


class DecodeTest(unittest.TestCase):
    def test_the_same_bytes_give_equal_dictionaries_that_share_nothing(self):
        cases = {
            "plain values": {"Label": "host", "Request": "GetValue", "Key": "DeviceName", "Data": b"\x00\x01"},
            "a nested value": {"Request": "SetValue", "Value": {"List": [1, 2]}},
        }
        for name, message in cases.items():
            with self.subTest(name):
                payload = plistlib.dumps(message)
                for _ in range(3):
                    decoded = decode_plist_dict(bytearray(payload))
                    self.assertEqual(decoded, message)
                    decoded["Request"] = "changed"
                    if isinstance(decoded.get("Value"), dict):
                        decoded["Value"]["List"].append(3)

    def test_bad_payloads_fail_every_time(self):
        for payload in (b"not a property list", plistlib.dumps(["not", "a", "dictionary"])):
            for _ in range(2):
                with self.assertRaises(FrameError):
                    decode_plist_dict(payload)

    def test_what_is_kept_stays_bounded(self):
        for i in range(framing.PARSED_MAX_ENTRIES + 50):
            decode_plist_dict(plistlib.dumps({"Request": "GetValue", "Key": f"Key{i}"}))
        self.assertLessEqual(len(framing._parsed), framing.PARSED_MAX_ENTRIES)
        large = plistlib.dumps({"Padding": "x" * framing.PARSED_MAX_BYTES})
        decode_plist_dict(large)
        self.assertNotIn(large, framing._parsed)


if __name__ == "__main__":
    unittest.main()
