"""devsim's SRP-6a against values our C++ package (quorlet-srp) computed for the same inputs: codes whose inner
digest H("Pair-Setup:" + code) starts with a zero byte, and a salt that does."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import srp6a  # noqa: E402

A_SECRET = bytes(range(1, 33))
B_SECRET = bytes(range(101, 133))

# (code, salt, M1 as quorlet-srp's client computes it against its own server's B for these secrets)
CASES = [
    ("075493", "5eed0fa11c0de5a175ca1ed5a17ed5a1",
     "fe1442819d6e88294537586c71cb97e5dcce276689dc51d5a8c98b8329f97ea8"
     "f56bb995861a5d0da232a61c4bd1bc08b70eb7513cecc173267b06a8a2ab7bd3"),
    ("194860", "005a17ed5eedc0ffee0ddba11d0ebb1e",
     "5166bc323140e703c03db2aef1c3e59e02f5c87da43cb2ad2fae051bbe5e5fe8"
     "ae79a95f5b24870d29b2c2c46153b9fab7c42d2f33cf7e966e61b6661ed8465c"),
]


class AgainstOurPackage(unittest.TestCase):
    def test_codes_with_a_leading_zero_in_the_inner_digest(self):
        for code, salt_hex, m1_hex in CASES:
            with self.subTest(code=code):
                salt = bytes.fromhex(salt_hex)
                server = srp6a.Server(salt, code.encode(), lambda n: B_SECRET)
                a_pub, key, m1, m2 = srp6a.client(A_SECRET, code.encode(), salt, server.b_pub)
                self.assertEqual(m1.hex(), m1_hex)  # the controller agrees with our package
                self.assertEqual(server.process(a_pub), (key, m1, m2))  # and the accessory with the controller

    def test_a_wrong_code_gives_another_proof(self):
        code, salt_hex, m1_hex = CASES[0]
        salt = bytes.fromhex(salt_hex)
        server = srp6a.Server(salt, code.encode(), lambda n: B_SECRET)
        _, _, m1, _ = srp6a.client(A_SECRET, b"075494", salt, server.b_pub)
        self.assertNotEqual(m1.hex(), m1_hex)


if __name__ == "__main__":
    unittest.main()
