"""Named network namespaces a test makes for itself. A name carries the process that made it, its process-id
namespace and its start time, so that what a killed test left behind is known as such: the next test of the same
kind removes it."""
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


# The inode number the kernel gives the first process-id namespace.
FIRST_PID_NAMESPACE = 0xEFFFFFFC


def pid_namespace(process="self"):
    """The inode number of the process-id namespace of `process` ("pid:[4026531836]"), or None."""
    try:
        link = os.readlink(f"/proc/{process}/ns/pid")
    except OSError:
        return None
    inner = link[len("pid:["):-1]
    return int(inner) if link.startswith("pid:[") and link.endswith("]") and inner.isdigit() else None


def sees_every_process():
    """Whether /proc shows every process of the machine: this process is in the first process-id namespace and
    /proc is that namespace's."""
    try:
        return pid_namespace() == FIRST_PID_NAMESPACE and os.readlink("/proc/self") == str(os.getpid())
    except OSError:
        return False


def owned_name(kind):
    return f"{kind}-{pid_namespace()}-{os.getpid()}-{start_time(os.getpid())}-{uuid.uuid4().hex[:6]}"


def _owner(name, kind):
    """(process-id namespace or None, process id, start time or None) as the name gives them:
    "<kind>-<pid namespace>-<pid>-<start>-<suffix>" now, "<kind>-<pid>-<start>-<suffix>" and "<kind>-<pid>-<suffix>"
    before; None for any other name."""
    if not name.startswith(kind + "-"):
        return None
    fields = name[len(kind) + 1:].split("-")
    numbers = fields[:-1]
    if not 1 <= len(numbers) <= 3 or not fields[-1] or not all(n.isdigit() for n in numbers):
        return None
    numbers = [int(n) for n in numbers]
    if len(numbers) == 3:
        return tuple(numbers)
    return None, numbers[0], numbers[1] if len(numbers) == 2 else None


def _may_be_running(space, pid):
    """Whether some process of the machine (this process sees them all) may be the maker: one in namespace `space`
    with id `pid`, or where the name gives no namespace, one with that id in any namespace it is in. A start time
    from another namespace is not compared: a time namespace of its own would shift it."""
    try:
        processes = [p for p in os.listdir("/proc") if p.isdigit()]
    except OSError:
        return True
    for process in processes:
        try:
            with open(f"/proc/{process}/status") as handle:
                status = handle.read()
        except OSError:
            continue  # ended meanwhile
        lines = [line.split()[1:] for line in status.splitlines() if line.startswith("NSpid:")]
        if not lines:
            return True  # a kernel that does not tell
        ids = [int(i) for i in lines[0]]  # from /proc's namespace down to its own, its own last
        if space is None and pid in ids:
            return True
        if space is not None and ids[-1] == pid and pid_namespace(process) in (None, space):
            return True
    return False


def orphaned(name, kind):
    """Whether `name` is a namespace of `kind` whose maker has certainly ended. In this process-id namespace its id
    and start time tell; a name from another namespace, or of a form without one, only when this process sees every
    process of the machine and none may be its maker."""
    owner = _owner(name, kind)
    if owner is None:
        return False
    space, pid, started = owner
    if space is not None and space == pid_namespace():
        return start_time(pid) != started
    return sees_every_process() and not _may_be_running(space, pid)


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
