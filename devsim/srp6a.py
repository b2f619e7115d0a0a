"""SRP-6a over the RFC 5054 3072-bit group with SHA-512, as remote pair-setup uses it.

python3-srp does the accessory's group arithmetic (B and the session key K). It hashes the minimal forms of A
and B into its proof and has no RFC 5054 padding for k alone, so k is passed in and the proofs are computed
here: M1 over A and B widened to 384 bytes, M2 over the minimal A. Its x goes through a number and back, which
drops leading zero bytes of the inner digest (and of the salt), so x and the controller's side are computed
here over the bytes as they are.
"""
import hashlib

import srp._pysrp as srp

N_HEX = (
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF"
)
N = int(N_HEX, 16)
G = 5
WIDTH = 384
USER = b"Pair-Setup"
H = hashlib.sha512


def minimal(n):
    return n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big")


def pad(b):
    return b"\0" * (WIDTH - len(b)) + b


K_HEX = H(minimal(N) + pad(minimal(G))).hexdigest()
OPTIONS = dict(hash_alg=srp.SHA512, ng_type=srp.NG_CUSTOM, n_hex=N_HEX, g_hex="5", k_hex=K_HEX)


def proofs(salt, a_pub, b_pub, key):
    """(M1, M2) for the minimal forms of A and B as received or computed."""
    a_pub = minimal(int.from_bytes(a_pub, "big"))
    b_pub = minimal(int.from_bytes(b_pub, "big"))
    hn, hg = H(minimal(N)).digest(), H(minimal(G)).digest()
    m1 = H(bytes(x ^ y for x, y in zip(hn, hg)) + H(USER).digest() + salt + pad(a_pub) + pad(b_pub) + key).digest()
    return m1, H(a_pub + m1 + key).digest()


def number(b):
    return int.from_bytes(b, "big")


def secret_x(salt, password):
    """x = H(salt | H(user | ":" | password)), every byte of the salt and of the inner digest hashed."""
    password = password.encode() if isinstance(password, str) else password
    return number(H(salt + H(USER + b":" + password).digest()).digest())


def verifier(salt, password):
    return minimal(pow(G, secret_x(salt, password), N))


class Server:
    """The accessory's side: B (always 384 bytes), then K and the proofs from the client's A."""

    def __init__(self, salt, password, rng):
        self.salt = salt
        self.v = verifier(salt, password)
        while True:
            self.b = rng(32)
            challenge = srp.Verifier(USER, salt, self.v, bytes_b=self.b, **OPTIONS)
            _, self.b_pub = challenge.get_challenge()
            if len(self.b_pub) == WIDTH:
                return

    def process(self, a_pub):
        """(K, expected M1, M2), or None when A is refused."""
        session = srp.Verifier(USER, self.salt, self.v, a_pub, bytes_b=self.b, **OPTIONS)
        if session.safety_failed:
            return None
        session.verify_session(b"")  # derives K whatever the proof
        m1, m2 = proofs(self.salt, a_pub, self.b_pub, session.K)
        return session.K, m1, m2


def client(a, password, salt, b_pub):
    """The controller's side: (A, K, M1, expected M2), or None when B is refused."""
    big_b = number(b_pub)
    if big_b % N == 0:
        return None
    a_pub = minimal(pow(G, number(a), N))
    u = number(H(a_pub + minimal(big_b)).digest())
    if u == 0:
        return None
    x = secret_x(salt, password)
    k = int(K_HEX, 16)
    shared = pow((big_b - k * pow(G, x, N)) % N, number(a) + u * x, N)
    key = H(minimal(shared)).digest()
    m1, m2 = proofs(salt, a_pub, b_pub, key)
    return a_pub, key, m1, m2
