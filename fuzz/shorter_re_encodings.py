"""Replays, through the fuzz targets given, inputs too long to keep as seeds: each decodes within the memory its size
allows, and its shorter re-encoding is refused for what its value takes. A target must take such an input without
a crash. Usage: shorter_re_encodings.py OPACK_TARGET XPC_OBJECT_TARGET PLIST_XML_TARGET"""
import itertools
import os
import struct
import subprocess
import sys
import tempfile


def opack_integers_written_wide(count=140_000):
    """An open array of zeros, each at full width (nine bytes); written again, each takes one."""
    return b"\xdf" + (b"\x33" + bytes(8)) * count + b"\x03"


def xpc_dictionary_with_bytes_after(count=350_000, after=600_000):
    """A dictionary of three-letter keys to nulls, then bytes past its end that encoding it again drops."""
    letters = [bytes([c]) for c in range(0x21, 0x7F)]
    keys = itertools.islice((a + b + c for a in letters for b in letters for c in letters), count)
    body = b"".join(key + b"\0" + struct.pack("<I", 0x1000) for key in keys)
    dictionary = struct.pack("<III", 0xF000, len(body) + 4, count) + body
    return struct.pack("<II", 0x42133742, 5) + dictionary + bytes(after)


def xml_trues_apart(count=300_000):
    """An array of trues with spaces between them; written again, each takes a line of its own, no more."""
    return b"<plist><array>" + (b"<true/>" + b" " * 13) * count + b"</array></plist>"


def main(opack_target, xpc_target, xml_target):
    cases = [
        (opack_target, "opack", opack_integers_written_wide()),
        (xpc_target, "xpc", xpc_dictionary_with_bytes_after()),
        (xml_target, "xml", xml_trues_apart()),
    ]
    failed = False
    with tempfile.TemporaryDirectory() as folder:
        for target, name, data in cases:
            path = os.path.join(folder, name)
            with open(path, "wb") as out:
                out.write(data)
            run = subprocess.run([target, "--runs=0", path], cwd=folder, capture_output=True, text=True)
            if run.returncode != 0:
                print(f"{os.path.basename(target)} failed on the {name} input of {len(data)} bytes:\n{run.stderr}")
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
