"""Large buffers kept for reuse: bulk transfers one after another (image uploads, their digests) take the buffers
the last one gave back instead of each allocating, zeroing and faulting in fresh memory."""
import threading


class BufferPool:
    """Buffers of one size; what it holds never exceeds the most that were in use at once."""

    def __init__(self, size):
        self.size = size
        self._spare = []
        self._lock = threading.Lock()  # buffers come back from worker threads too

    def take(self):
        with self._lock:
            if self._spare:
                return self._spare.pop()
        return bytearray(self.size)

    def give(self, buffer):
        with self._lock:
            self._spare.append(buffer)
