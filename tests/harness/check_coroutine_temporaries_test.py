"""check-coroutine-temporaries names each place of the fixture's files marked "// named", and no other."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "coroutine_temporaries")
CHECK = os.path.join(ROOT, "scripts", "check-coroutine-temporaries")


def marked(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return {"%s:%d" % (os.path.relpath(f.name, ROOT), number)
                for number, line in enumerate(f, 1) if line.rstrip().endswith("// named")}


@unittest.skipUnless(shutil.which("clang++-16"), "clang++-16 is missing (scripts/install-deps installs it)")
class CheckCoroutineTemporaries(unittest.TestCase):
    def test_names_the_marked_places_of_every_source_that_holds_a_co_await(self):
        with tempfile.TemporaryDirectory() as build:
            # As the GCC build writes its commands, with options clang 16 takes otherwise or not at all.
            entries = [{"directory": build, "file": os.path.join(FIXTURES, source),
                        "command": "/usr/bin/c++ -I%s -Wall -Wno-mismatched-new-delete -Werror -std=c++23 -o %s.o "
                                   "-c %s" % (FIXTURES, source, os.path.join(FIXTURES, source))}
                       for source in ("shapes.cpp", "includes_task.cpp")]
            with open(os.path.join(build, "compile_commands.json"), "w", encoding="utf-8") as f:
                json.dump(entries, f)
            done = subprocess.run(["/usr/bin/python3", CHECK, "-j", "2", build], capture_output=True, text=True,
                                  timeout=120)
        found = set(re.findall(r"^(\S+:\d+): ", done.stdout, re.M))
        self.assertEqual(found, marked("shapes.cpp") | marked("task.h"), done.stdout + done.stderr)
        self.assertIn("2 translation units read", done.stdout)
        self.assertEqual(done.returncode, 1)


if __name__ == "__main__":
    unittest.main()
