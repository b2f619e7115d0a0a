"""SRP-6a values computed by python3-srp over the RFC 5054 3072-bit group with SHA-512, printed as JSON.

The group is typed in from RFC 5054, Appendix A, so a wrong built-in prime on our side shows up as a
disagreement. python3-srp hashes the minimal forms of A and B in M1 and has no RFC 5054 padding for k alone,
so k is passed in, and for values with leading zero bytes M1 and M2 are computed here with hashlib from
python3-srp's key (whose u and S take the minimal forms, as ours do).
"""
import hashlib
import json
import random
import sys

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
    hn, hg = H(minimal(N)).digest(), H(minimal(G)).digest()
    m1 = H(bytes(x ^ y for x, y in zip(hn, hg)) + H(USER).digest() + salt + pad(a_pub) + pad(b_pub) + key).digest()
    return m1, H(a_pub + m1 + key).digest()


def case(rng, name, want_short_a=False, want_short_b=False, b_pub_override=None):
    salt = bytes([rng.randrange(1, 256)]) + rng.randbytes(15)  # python3-srp drops a salt's leading zero bytes
    password = ("%06d" % rng.randrange(1000000)).encode()
    v = pow(G, srp.gen_x(H, salt, USER, password), N)
    while True:
        a = rng.randbytes(32)
        user = srp.User(USER, password, bytes_a=a, **OPTIONS)
        a_pub = user.start_authentication()[1]
        if (len(a_pub) < WIDTH) == want_short_a:
            break
    while True:
        b = rng.randbytes(32)
        verifier = srp.Verifier(USER, salt, minimal(v), a_pub, bytes_b=b, **OPTIONS)
        b_pub = verifier.get_challenge()[1]
        if (len(b_pub) < WIDTH) == want_short_b:
            break
    if b_pub_override is not None:
        b_pub = b_pub_override
    m1 = user.process_challenge(salt, b_pub)
    key = user.K
    want_m1, want_m2 = proofs(salt, a_pub, b_pub, key)
    if len(a_pub) == WIDTH and len(b_pub) == WIDTH:
        # Full-width values: python3-srp's own proofs are the protocol's.
        if m1 != want_m1:
            raise SystemExit("proof formula disagrees with python3-srp")
        if b_pub_override is None:
            want_m2 = verifier.verify_session(m1)
            if want_m2 is None or verifier.get_session_key() != key:
                raise SystemExit("python3-srp server and client disagree")
    hexed = dict(a=a, b=b, salt=salt, password=password, v=minimal(v), a_pub=a_pub, b_pub=b_pub, key=key,
                 m1=want_m1, m2=want_m2)
    return dict(name=name, **{k: x.hex() for k, x in hexed.items()})


def main():
    rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 5054)
    cases = [case(rng, f"full width {i}") for i in range(3)]
    cases.append(case(rng, "short A", want_short_a=True))
    cases.append(case(rng, "short B", want_short_b=True))
    cases.append(case(rng, "B is N + 1", b_pub_override=minimal(N + 1)))
    json.dump({"n": minimal(N).hex(), "cases": cases}, sys.stdout)


main()
