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


def check(sources, asked=()):
    """The check's output and exit status over a build that compiles `sources` of the fixtures, for the sources
    `asked` (all when none)."""
    with tempfile.TemporaryDirectory() as build:
        # As the GCC build writes its commands, with options clang 16 takes otherwise or not at all.
        entries = [{"directory": build, "file": os.path.join(FIXTURES, source),
                    "command": "/usr/bin/c++ -I%s -Wall -Wno-mismatched-new-delete -Werror -std=c++23 -o %s.o "
                               "-c %s" % (FIXTURES, source, os.path.join(FIXTURES, source))}
                   for source in sources]
        with open(os.path.join(build, "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump(entries, f)
        done = subprocess.run(["/usr/bin/python3", CHECK, "-j", "2", build] +
                              [os.path.join(FIXTURES, source) for source in asked],
                              capture_output=True, text=True, timeout=120)
    return done.stdout + done.stderr, done.returncode


def places(output):
    return set(re.findall(r"^(\S+:\d+): ", output, re.M))


@unittest.skipUnless(shutil.which("clang++-16"), "clang++-16 is missing (scripts/install-deps installs it)")
class CheckCoroutineTemporaries(unittest.TestCase):
    def test_names_the_marked_places_of_every_source_that_holds_a_co_await(self):
        output, status = check(["shapes.cpp", "includes_task.cpp"])
        self.assertEqual(places(output), marked("shapes.cpp") | marked("task.h"), output)
        self.assertIn("2 translation units read", output)
        self.assertEqual(status, 1)

    def test_fails_naming_each_source_it_cannot_read(self):
        # One that clang refuses, and one asked for that the build does not compile; the others are read.
        cases = [
            ("refused by clang", ["shapes.cpp", "refused.cpp"], [],
             "tests/fixtures/coroutine_temporaries/refused.cpp: clang could not read it:",
             "not_declared_anywhere", r"1 translation units read, \d+ places found, 1 could not be read\n"),
            ("not in the build", ["includes_task.cpp"], ["includes_task.cpp", "shapes.cpp"],
             "tests/fixtures/coroutine_temporaries/shapes.cpp: not a source of the build in", "",
             r"1 translation units read, 1 places found\n"),
        ]
        for what, sources, asked, named, reason, summary in cases:
            with self.subTest(what):
                output, status = check(sources, asked)
                self.assertIn(named, output)
                self.assertIn(reason, output)
                self.assertRegex(output, summary)
                self.assertEqual(status, 1, output)
                expected = marked("task.h") | (marked("shapes.cpp") if "shapes.cpp" in sources else set())
                self.assertEqual(places(output) - {p for p in places(output) if "refused.cpp" in p}, expected,
                                 output)


if __name__ == "__main__":
    unittest.main()
