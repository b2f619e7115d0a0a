"""A digest of bytes that are still arriving, computed on a thread of its own: the event loop only copies each
piece into a chunk, and chunks are hashed while the next ones fill (full ones, or what one holds so far when the
thread would otherwise wait). hashlib lets go of the interpreter lock while it hashes a large buffer, so the loop's
own work (the socket reads, a tunnel's packets) goes on meanwhile instead of waiting for the hash.
"""
import asyncio
import hashlib
import queue
import threading

from buffer_pool import BufferPool

CHUNK = 1 << 20
# Chunks handed to the thread and not yet hashed before `update` asks its caller to wait: with the piece being
# copied, at most (IN_FLIGHT + 2) chunks are held.
IN_FLIGHT = 4
# While the thread has nothing to hash, a chunk goes to it once it holds this much rather than once it is full: the
# hashing starts with the first bytes of an upload, not a chunk later, and is not left idle while a chunk fills.
HAND_OVER_WHEN_IDLE = 1 << 16

# Threads waiting for their next digest, each by the queue it takes work from: a thread serves one digest at a time
# and stays for the next, so uploads one after another do not start a thread each.
_idle = []
_idle_lock = threading.Lock()
_chunks = BufferPool(CHUNK)


def _run_on_a_thread(job):
    with _idle_lock:
        jobs = _idle.pop() if _idle else None
    if jobs is None:
        jobs = queue.SimpleQueue()
        threading.Thread(target=_serve, args=(jobs,), name="devsim-digest", daemon=True).start()
    jobs.put(job)


def _serve(jobs):
    while True:
        jobs.get()()
        with _idle_lock:
            _idle.append(jobs)


class BackgroundDigest:
    """hashlib's `update` and `digest`, with the hashing on a thread of its own. `update` takes a piece that is valid
    during the call only; it returns None, or a future to await before the next piece while the thread is behind.
    `close` lets the thread go when the digest is not wanted any more."""

    def __init__(self, name):
        self._hash = hashlib.new(name)
        self._loop = asyncio.get_running_loop()
        self._lock = threading.Lock()
        self._in_flight = 0
        self._waiter = None  # the caller's future while it waits for the thread to catch up
        self._finished = self._loop.create_future()  # the digest, once the thread has hashed every chunk
        self._chunk = _chunks.take()
        self._filled = 0
        self._queue = queue.SimpleQueue()
        self._ended = False  # the thread was told that no more chunks come
        self._closed = False
        self._failed = False
        _run_on_a_thread(self._run)

    def update(self, piece):
        if self._failed or self._ended:
            return None  # the digest will be the thread's error, or was given up: the bytes need not be kept
        with memoryview(piece) as view:
            while view:
                take = min(len(view), CHUNK - self._filled)
                self._chunk[self._filled:self._filled + take] = view[:take]
                self._filled += take
                view = view[take:]
                if self._filled == CHUNK:
                    self._submit()
        with self._lock:
            idle = self._in_flight == 0
        if idle and self._filled >= HAND_OVER_WHEN_IDLE:
            self._submit()
        with self._lock:
            if self._in_flight < IN_FLIGHT:
                return None
            self._waiter = self._loop.create_future()
            return self._waiter

    async def digest(self):
        """The digest of every piece given; the thread is free again with it."""
        if self._filled:
            self._submit(last=True)
        self._end()
        return await self._finished

    def close(self):
        """Lets the thread go, with or without a digest; nothing is handed to the loop after this."""
        self._closed = True
        self._end()

    def _end(self):
        if not self._ended:
            self._ended = True
            if self._chunk is not None:
                _chunks.give(self._chunk)
                self._chunk = None
            self._queue.put(None)

    def _submit(self, last=False):
        with self._lock:
            self._in_flight += 1
        self._queue.put((self._chunk, self._filled))
        self._chunk = None if last else _chunks.take()
        self._filled = 0

    def _run(self):
        try:
            while (item := self._queue.get()) is not None:
                chunk, length = item
                with memoryview(chunk) as view:
                    self._hash.update(view[:length])
                _chunks.give(chunk)
                with self._lock:
                    self._in_flight -= 1
                    waiter, self._waiter = self._waiter, None
                if waiter is not None:
                    self._tell(waiter.set_result, None)
            self._tell(self._finished.set_result, self._hash.digest())
        except Exception as exc:  # a digest that cannot be made still ends the upload, with the error
            self._failed = True
            with self._lock:
                waiter, self._waiter = self._waiter, None
            if waiter is not None:
                self._tell(waiter.set_result, None)
            self._tell(self._finished.set_exception, exc)

    def _tell(self, setter, value):
        """Hands a result to the loop's thread, unless the digest was given up (the loop may be gone by then)."""
        if self._closed:
            return
        try:
            self._loop.call_soon_threadsafe(_settle, setter, value)
        except RuntimeError:
            pass  # the loop closed: nobody waits any more


def _settle(setter, value):
    try:
        setter(value)
    except asyncio.InvalidStateError:
        pass  # cancelled by its waiter
