"""The digest made on a thread of its own: the same as hashlib's over the same bytes however they are cut, the caller
held back while the thread is behind, and the thread kept for the next digest."""
import asyncio
import hashlib
import os
import queue
import sys
import threading
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import background_digest  # noqa: E402
from background_digest import CHUNK, HAND_OVER_WHEN_IDLE, IN_FLIGHT, BackgroundDigest  # noqa: E402


async def digest_of(pieces):
    """The digest of `pieces`, each handed over in one reused buffer that is overwritten once `update` returns, as a
    socket's read buffer is."""
    digest = BackgroundDigest("sha384")
    scratch = bytearray(max((len(p) for p in pieces), default=0))
    for piece in pieces:
        scratch[:len(piece)] = piece
        with memoryview(scratch) as view:
            waited = digest.update(view[:len(piece)])
        scratch[:len(piece)] = bytes(len(piece))
        if waited is not None:
            await waited
    return await digest.digest()


class GatedHash:
    """sha384, whose updates wait until the test opens the gate."""

    def __init__(self, gate):
        self.gate = gate
        self.inner = hashlib.sha384()

    def update(self, data):
        self.gate.wait(10)
        self.inner.update(data)

    def digest(self):
        return self.inner.digest()


class BackgroundDigestTest(unittest.TestCase):
    def test_the_digest_is_hashlibs_however_the_bytes_are_cut(self):
        data = os.urandom(3 * CHUNK + 12345)
        for name, sizes in [("nothing", []), ("one byte", [1]), ("one chunk", [CHUNK]),
                            ("a chunk and a byte", [CHUNK, 1]), ("across chunks", [7, CHUNK - 3, 2 * CHUNK + 11]),
                            ("in socket reads", [65536] * 40 + [1000, 3]), ("empty pieces", [0, 5, 0, 9])]:
            with self.subTest(name):
                pieces, at = [], 0
                for size in sizes:
                    pieces.append(data[at:at + size])
                    at += size
                self.assertEqual(asyncio.run(digest_of(pieces)), hashlib.sha384(data[:at]).digest())

    def test_the_caller_waits_while_the_thread_is_behind(self):
        async def run():
            gate = threading.Event()
            with mock.patch.object(background_digest.hashlib, "new", lambda name: GatedHash(gate)):
                digest = BackgroundDigest("sha384")
            data = os.urandom(IN_FLIGHT * CHUNK + 10)
            waits = [digest.update(data[at:at + CHUNK]) for at in range(0, IN_FLIGHT * CHUNK, CHUNK)]
            self.assertEqual(waits[:-1], [None] * (IN_FLIGHT - 1))
            await asyncio.sleep(0.05)
            self.assertFalse(waits[-1].done())  # every chunk handed over is still waiting for the thread
            gate.set()
            await asyncio.wait_for(waits[-1], 10)
            self.assertIsNone(digest.update(data[IN_FLIGHT * CHUNK:]))
            self.assertEqual(await asyncio.wait_for(digest.digest(), 10), hashlib.sha384(data).digest())
        asyncio.run(run())

    def test_an_idle_thread_is_given_bytes_before_a_chunk_fills(self):
        class Spy:
            def __init__(self):
                self.hashed = queue.SimpleQueue()
                self.inner = hashlib.sha384()

            def update(self, data):
                self.inner.update(data)
                self.hashed.put(len(data))

            def digest(self):
                return self.inner.digest()

        async def run():
            spy = Spy()
            with mock.patch.object(background_digest.hashlib, "new", lambda name: spy):
                digest = BackgroundDigest("sha384")
            data = os.urandom(HAND_OVER_WHEN_IDLE + 10)
            self.assertIsNone(digest.update(data[:HAND_OVER_WHEN_IDLE - 1]))  # too little to hand over yet
            self.assertIsNone(digest.update(data[HAND_OVER_WHEN_IDLE - 1:HAND_OVER_WHEN_IDLE]))
            hashed = await asyncio.get_running_loop().run_in_executor(None, spy.hashed.get, True, 10)
            self.assertEqual(hashed, HAND_OVER_WHEN_IDLE)
            self.assertIsNone(digest.update(data[HAND_OVER_WHEN_IDLE:]))
            self.assertEqual(await asyncio.wait_for(digest.digest(), 10), hashlib.sha384(data).digest())
        asyncio.run(run())

    def test_digests_one_after_another_share_their_threads(self):
        async def run():
            for n in range(20):
                self.assertEqual(await digest_of([bytes([n]) * 1000]), hashlib.sha384(bytes([n]) * 1000).digest())
        before = threading.active_count()
        asyncio.run(run())
        # A thread goes back for the next digest just after handing over its result, so one more may have started.
        self.assertLessEqual(threading.active_count(), before + 2)

    def test_a_digest_given_up_hands_nothing_back(self):
        async def give_up():
            digest = BackgroundDigest("sha384")
            self.assertIsNone(digest.update(os.urandom(2 * CHUNK + 1)))
            digest.close()
            self.assertIsNone(digest.update(b"more"))  # ignored
        for _ in range(3):
            asyncio.run(give_up())  # the loop is gone while the thread still hashes
        self.assertEqual(asyncio.run(digest_of([b"after"])), hashlib.sha384(b"after").digest())

    def test_a_failing_hash_fails_the_digest(self):
        class Broken:
            def update(self, data):
                raise ValueError("no hash here")

        async def run():
            with mock.patch.object(background_digest.hashlib, "new", lambda name: Broken()):
                digest = BackgroundDigest("sha384")
            for _ in range(IN_FLIGHT + 2):
                waited = digest.update(bytes(CHUNK))
                if waited is not None:
                    await asyncio.wait_for(waited, 10)
            await asyncio.wait_for(digest.digest(), 10)
        with self.assertRaisesRegex(ValueError, "no hash here"):
            asyncio.run(run())


if __name__ == "__main__":
    unittest.main()
