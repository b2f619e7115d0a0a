"""The namespace a user without root gets: a helper process that is root of a user namespace of its own makes the
TUN device and sockets there and hands them over. Runs wherever such a namespace and /dev/net/tun are allowed
(as root, or where /dev/net/tun is open to users); skips with the reason elsewhere."""
import asyncio
import ipaddress
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import netns  # noqa: E402


class UserNamespaceTest(unittest.TestCase):
    def setUp(self):
        try:
            self.namespace = netns.UserNamespace.create()
        except netns.Unavailable as exc:
            self.skipTest(f"no user namespace with TUN here: {exc}")
        self.addCleanup(self.namespace.close)

    def test_tun_and_sockets_made_inside_work_here(self):
        async def run():
            device, _, prefix = self.namespace.next_addresses()
            fd, name = await self.namespace.open_tun(device, prefix, 1500)
            try:
                self.assertTrue(name.startswith("dtun"))
                listener = await self.namespace.listen(device)
                port = listener.getsockname()[1]
                client = await self.namespace.connect(device, port)
                accepted, _ = await asyncio.get_running_loop().sock_accept(listener)
                client.sendall(b"ping")
                self.assertEqual(await asyncio.get_running_loop().sock_recv(accepted, 4), b"ping")
                self.assertEqual(ipaddress.ip_address(client.getpeername()[0]), device)
                for sock in (client, accepted, listener):
                    sock.close()
            finally:
                os.close(fd)
        asyncio.run(run())

    def test_a_failure_inside_is_an_error_here_and_the_helper_goes_on(self):
        async def run():
            with self.assertRaises(OSError):
                await self.namespace.listen(ipaddress.ip_address("fd00::99"))  # no such address there
            device, _, prefix = self.namespace.next_addresses()
            fd, _ = await self.namespace.open_tun(device, prefix, 1500)
            os.close(fd)
        asyncio.run(run())


if __name__ == "__main__":
    unittest.main()
