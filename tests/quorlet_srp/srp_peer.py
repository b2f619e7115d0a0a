"""SRP-6a values computed by python3-srp over the RFC 5054 3072-bit group with SHA-512, printed as JSON.

The group and the proof hashing come from devsim's srp6a (the prime typed in from RFC 5054, Appendix A, so a
wrong built-in prime on our side shows up as a disagreement). For full-width values python3-srp's own proof
must agree with that hashing; for values with leading zero bytes the proofs are srp6a's, over python3-srp's
key (whose u and S take the minimal forms, as ours do).
"""
import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "devsim"))

import srp._pysrp as srp  # noqa: E402
from srp6a import G, H, N, OPTIONS, USER, WIDTH, minimal, proofs  # noqa: E402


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
