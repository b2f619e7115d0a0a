"""The device side of a Wi-Fi tunnel's TLS 1.2 pre-shared-key connection, on libssl itself through ctypes:
pyOpenSSL offers no PSK server callback. The key is the pair-verify shared secret; the identity is not looked at
(hosts send an empty one). Tests play the host with the client side (`client=True`), which sends an empty identity.
"""
import ctypes
import ctypes.util

CHUNK = 65536
CIPHERS = b"PSK-AES256-CBC-SHA384:PSK-AES128-CBC-SHA"

_ssl = ctypes.CDLL(ctypes.util.find_library("ssl") or "libssl.so.3")
_crypto = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")

_PSK_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_uint, ctypes.c_void_p, ctypes.c_char_p,
                                 ctypes.POINTER(ctypes.c_ubyte), ctypes.c_uint)
_PSK_CLIENT_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_uint, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p,
                                        ctypes.c_uint, ctypes.POINTER(ctypes.c_ubyte), ctypes.c_uint)

for name, restype, argtypes in [
        ("TLS_server_method", ctypes.c_void_p, []),
        ("TLS_client_method", ctypes.c_void_p, []),
        ("SSL_CTX_set_psk_client_callback", None, [ctypes.c_void_p, _PSK_CLIENT_CALLBACK]),
        ("SSL_set_connect_state", None, [ctypes.c_void_p]),
        ("SSL_CTX_new", ctypes.c_void_p, [ctypes.c_void_p]),
        ("SSL_CTX_free", None, [ctypes.c_void_p]),
        ("SSL_CTX_ctrl", ctypes.c_long, [ctypes.c_void_p, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]),
        ("SSL_CTX_set_cipher_list", ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p]),
        ("SSL_CTX_set_psk_server_callback", None, [ctypes.c_void_p, _PSK_CALLBACK]),
        ("SSL_new", ctypes.c_void_p, [ctypes.c_void_p]),
        ("SSL_free", None, [ctypes.c_void_p]),
        ("SSL_set_bio", None, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]),
        ("SSL_set_accept_state", None, [ctypes.c_void_p]),
        ("SSL_do_handshake", ctypes.c_int, [ctypes.c_void_p]),
        ("SSL_read", ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]),
        ("SSL_write", ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]),
        ("SSL_shutdown", ctypes.c_int, [ctypes.c_void_p]),
        ("SSL_get_error", ctypes.c_int, [ctypes.c_void_p, ctypes.c_int])]:
    function = getattr(_ssl, name)
    function.restype, function.argtypes = restype, argtypes
for name, restype, argtypes in [
        ("BIO_s_mem", ctypes.c_void_p, []),
        ("BIO_new", ctypes.c_void_p, [ctypes.c_void_p]),
        ("BIO_read", ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]),
        ("BIO_write", ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int])]:
    function = getattr(_crypto, name)
    function.restype, function.argtypes = restype, argtypes

SSL_CTRL_SET_MAX_PROTO_VERSION = 124
TLS1_2_VERSION = 0x0303
SSL_ERROR_WANT_READ = 2
SSL_ERROR_ZERO_RETURN = 6


class PskTransport:
    """TLS-PSK over another transport (recv/send/close), with the same operations."""

    def __init__(self, inner, psk, ciphers=CIPHERS, client=False):
        if not 0 < len(psk) <= 256:
            raise ValueError("a pre-shared key of 1 to 256 bytes")
        self._inner = inner
        self._psk = bytes(psk)

        def give_key(out, capacity):
            if len(self._psk) > capacity:
                return 0
            ctypes.memmove(out, self._psk, len(self._psk))
            return len(self._psk)

        # Callbacks are kept alive as long as the context.
        def on_client_psk(_ssl_handle, _hint, identity, identity_capacity, out, capacity):
            if identity_capacity < 1:
                return 0
            ctypes.memset(identity, 0, 1)  # the empty identity
            return give_key(out, capacity)

        if client:
            self._callback = _PSK_CLIENT_CALLBACK(on_client_psk)
        else:
            self._callback = _PSK_CALLBACK(lambda _ssl_handle, _identity, out, capacity: give_key(out, capacity))
        self._ctx = _ssl.SSL_CTX_new(_ssl.TLS_client_method() if client else _ssl.TLS_server_method())
        _ssl.SSL_CTX_ctrl(self._ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, TLS1_2_VERSION, None)
        if _ssl.SSL_CTX_set_cipher_list(self._ctx, ciphers) != 1:
            raise ValueError(f"no usable cipher in {ciphers!r}")
        if client:
            _ssl.SSL_CTX_set_psk_client_callback(self._ctx, self._callback)
        else:
            _ssl.SSL_CTX_set_psk_server_callback(self._ctx, self._callback)
        self._ssl = _ssl.SSL_new(self._ctx)
        self._in = _crypto.BIO_new(_crypto.BIO_s_mem())
        self._out = _crypto.BIO_new(_crypto.BIO_s_mem())
        _ssl.SSL_set_bio(self._ssl, self._in, self._out)  # the connection owns both from here
        if client:
            _ssl.SSL_set_connect_state(self._ssl)
        else:
            _ssl.SSL_set_accept_state(self._ssl)
        self._buffer = ctypes.create_string_buffer(CHUNK)

    def __del__(self):
        if getattr(self, "_ssl", None):
            _ssl.SSL_free(self._ssl)
        if getattr(self, "_ctx", None):
            _ssl.SSL_CTX_free(self._ctx)

    async def _flush(self):
        out = bytearray()
        while (n := _crypto.BIO_read(self._out, self._buffer, CHUNK)) > 0:
            out += self._buffer.raw[:n]
        if out:
            await self._inner.send(bytes(out))

    async def _pull(self):
        data = await self._inner.recv()
        if not data:
            return False
        _crypto.BIO_write(self._in, data, len(data))
        return True

    async def handshake(self):
        """Completes the handshake; ConnectionError when the host leaves or the handshake fails."""
        while True:
            result = _ssl.SSL_do_handshake(self._ssl)
            await self._flush()
            if result == 1:
                return
            if _ssl.SSL_get_error(self._ssl, result) != SSL_ERROR_WANT_READ:
                raise ConnectionError("TLS-PSK handshake failed")
            if not await self._pull():
                raise ConnectionError("host closed during the TLS-PSK handshake")

    async def recv(self):
        """Plain bytes; b"" at the end of the stream, after close_notify or on a record that fails."""
        while True:
            n = _ssl.SSL_read(self._ssl, self._buffer, CHUNK)
            await self._flush()
            if n > 0:
                return self._buffer.raw[:n]
            if _ssl.SSL_get_error(self._ssl, n) != SSL_ERROR_WANT_READ or not await self._pull():
                return b""

    async def send(self, data):
        view = memoryview(data)
        while view:
            piece = view[:16384].tobytes()
            if _ssl.SSL_write(self._ssl, piece, len(piece)) <= 0:
                raise ConnectionError("TLS-PSK write failed")
            view = view[len(piece):]
            await self._flush()

    async def close_notify(self):
        _ssl.SSL_shutdown(self._ssl)
        await self._flush()

    def close(self):
        self._inner.close()

    def peer(self):
        return self._inner.peer()
