"""devsim's TLS-PSK listener against openssl s_client: both suites, data both ways, a wrong key refused."""
import asyncio
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from streams import SocketTransport  # noqa: E402
from tls_psk import PskTransport  # noqa: E402

KEY = bytes(range(32))


async def echo_once(ciphers):
    """An echoing listener on loopback; its port and a future with the line it echoed (None on failure)."""
    done = asyncio.get_running_loop().create_future()

    async def on_client(reader, writer):
        transport = PskTransport(SocketTransport(reader, writer), KEY, ciphers)
        try:
            await transport.handshake()
            data = await transport.recv()
            await transport.send(data.upper())
            await transport.close_notify()
            done.set_result(data)
        except ConnectionError:
            done.set_result(None)
        finally:
            transport.close()

    server = await asyncio.start_server(on_client, "127.0.0.1", 0)
    return server, server.sockets[0].getsockname()[1], done


async def client_run(port, cipher, key):
    process = await asyncio.create_subprocess_exec(
        "openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-psk", key.hex(), "-tls1_2", "-cipher", cipher,
        "-quiet", stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output, _ = await asyncio.wait_for(process.communicate(b"hello device\n"), 10)
    return output


class TlsPskListenerTest(unittest.TestCase):
    def check_suite(self, cipher):
        async def run():
            server, port, done = await echo_once(cipher.encode())
            async with server:
                output = await client_run(port, cipher, KEY)
                return await asyncio.wait_for(done, 5), output
        echoed, output = asyncio.run(run())
        self.assertEqual(echoed, b"hello device\n")
        self.assertIn(b"HELLO DEVICE", output)

    def test_aes128_cbc_sha(self):
        self.check_suite("PSK-AES128-CBC-SHA")

    def test_aes256_cbc_sha384(self):
        self.check_suite("PSK-AES256-CBC-SHA384")

    def test_wrong_key_is_refused(self):
        async def run():
            server, port, done = await echo_once(b"PSK-AES128-CBC-SHA")
            async with server:
                await client_run(port, "PSK-AES128-CBC-SHA", bytes(32))
                return await asyncio.wait_for(done, 5)
        self.assertIsNone(asyncio.run(run()))


if __name__ == "__main__":
    unittest.main()
