"""Namespaces the tests name for themselves: which are left behind by a test that ended, and that the next test of
the same kind removes them."""
import os
import signal
import subprocess
import sys
import unittest

import owned_netns

HERE = os.path.dirname(os.path.abspath(__file__))


class OrphanedTest(unittest.TestCase):
    def test_only_names_of_the_kind_whose_maker_ended_are_orphaned(self):
        me, started, space = os.getpid(), owned_netns.start_time(os.getpid()), owned_netns.pid_namespace()
        ended = subprocess.Popen(["true"])
        ended.wait()
        # Makers whose id is read in another process-id namespace, or by a name that gives none, are judged only from
        # the first namespace, which sees every process, and only when no process there has that id.
        sees_all = owned_netns.sees_every_process()
        cases = [
            ("made by a live process", f"kind-{space}-{me}-{started}-abc123", False),
            ("made by an ended process", f"kind-{space}-{ended.pid}-{started}-abc123", True),
            ("same process id, another start time", f"kind-{space}-{me}-{started + 1}-abc123", True),
            ("another kind", f"other-{space}-{ended.pid}-1-abc123", False),
            ("a kind that only begins alike", f"kindly-{space}-{ended.pid}-1-abc123", False),
            ("a name of no known shape", "kind-abc123", False),
            ("no number where the process should be", f"kind-{space}-x-1-abc123", False),
            ("another namespace, an id no process there has", f"kind-1-{ended.pid}-1-abc123", sees_all),
            ("the form before, a live process", f"kind-{me}-{started + 1}-abc123", False),
            ("the form before, an ended process", f"kind-{ended.pid}-{started}-abc123", sees_all),
            ("the first form, a live process", f"kind-{me}-abc123", False),
            ("the first form, an ended process", f"kind-{ended.pid}-abc123", sees_all),
        ]
        for what, name, expected in cases:
            with self.subTest(what):
                self.assertEqual(owned_netns.orphaned(name, "kind"), expected)

    def test_a_live_maker_in_another_process_id_namespace_keeps_its_names(self):
        if os.geteuid() != 0:
            self.skipTest("a process-id namespace needs root")
        other = subprocess.Popen(
            ["unshare", "--pid", "--kill-child", "sh", "-c", "readlink /proc/self/ns/pid; echo $$; exec sleep 60"],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(other.wait, 10)
        self.addCleanup(other.kill)
        link, pid = other.stdout.readline().strip(), other.stdout.readline().strip()
        other.stdout.close()
        space = link[len("pid:["):-1]
        self.assertFalse(owned_netns.orphaned(f"kind-{space}-{pid}-1-abc123", "kind"))


class LeftBehindTest(unittest.TestCase):
    def setUp(self):
        reason = owned_netns.unavailable_reason()
        if reason:
            self.skipTest(reason)

    def test_what_a_killed_test_left_is_removed_by_the_next_one(self):
        kind = f"devsim-owned-{os.getpid()}"
        # A stand-in test makes its namespace, says its name and waits to be killed, so its clean-up never runs.
        stand_in = subprocess.Popen(
            [sys.executable, "-c",
             "import owned_netns, subprocess, sys, time\n"
             f"name = owned_netns.owned_name({kind!r})\n"
             "subprocess.run(['ip', 'netns', 'add', name], check=True, timeout=10)\n"
             "print(name, flush=True)\n"
             "time.sleep(60)\n"],
            cwd=HERE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(stand_in.wait, 10)
        left = stand_in.stdout.readline().strip()
        stand_in.stdout.close()
        self.addCleanup(subprocess.run, ["ip", "netns", "delete", left], capture_output=True, timeout=10)
        self.assertIn(left, os.listdir(owned_netns.RUN_NETNS))
        stand_in.send_signal(signal.SIGKILL)
        stand_in.wait(10)

        mine = owned_netns.create(self, kind)

        names = os.listdir(owned_netns.RUN_NETNS)
        self.assertNotIn(left, names)
        self.assertIn(mine, names)


if __name__ == "__main__":
    unittest.main()
