"""Named network namespaces a test makes for itself. A name carries the process that made it and that process's
start time, so that what a killed test left behind is known as such: the next test of the same kind removes it."""
import os
import subprocess
import uuid

RUN_NETNS = "/run/netns"


def _root_is_mount_point():
    # `ip netns exec` and `ip -n` make `/` a slave mount in a mount namespace of their own, which fails where `/`
    # is no mount point (a chroot), though `ip netns add` works there.
    with open("/proc/self/mountinfo") as mounts:
        return any(len(fields) > 4 and fields[4] == "/" for fields in (line.split() for line in mounts))


def unavailable_reason():
    """Why no named namespace can be made and entered here, or None."""
    if os.geteuid() != 0:
        return "a network namespace needs root"
    if not _root_is_mount_point():
        return "`/` is not a mount point here (a chroot?): `ip netns exec` cannot enter a network namespace"
    return None


def start_time(pid):
    """The start time of process `pid` in clock ticks after boot, or None when there is no such process."""
    try:
        with open(f"/proc/{pid}/stat") as handle:
            stat = handle.read()
    except OSError:
        return None
    # The command name, field 2, is in parentheses and may hold anything, ")" and spaces included.
    fields = stat[stat.rfind(")") + 1:].split()
    return int(fields[19]) if len(fields) > 19 else None


def owned_name(kind):
    return f"{kind}-{os.getpid()}-{start_time(os.getpid())}-{uuid.uuid4().hex[:6]}"


def orphaned(name, kind):
    """Whether `name` is a namespace of `kind` whose maker has ended."""
    parts = name[len(kind) + 1:].split("-") if name.startswith(kind + "-") else []
    if len(parts) != 3 or not parts[0].isdigit() or not parts[1].isdigit():
        return False
    return start_time(int(parts[0])) != int(parts[1])


def remove_orphaned(kind):
    try:
        names = os.listdir(RUN_NETNS)
    except OSError:
        return
    for name in names:
        if orphaned(name, kind):
            subprocess.run(["ip", "netns", "delete", name], timeout=10)


def create(test, kind):
    """A namespace of `kind` for `test`, deleted when the test ends; the test is skipped with the reason where none
    can be made."""
    reason = unavailable_reason()
    if reason:
        test.skipTest(reason)
    remove_orphaned(kind)
    name = owned_name(kind)
    subprocess.run(["ip", "netns", "add", name], check=True, timeout=10)
    test.addCleanup(subprocess.run, ["ip", "netns", "delete", name], timeout=10)
    return name
