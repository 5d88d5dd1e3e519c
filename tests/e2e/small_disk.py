"""A small file system of a test's own, for runs that meet a full disk.

A tmpfs of a given size is mounted in a mount namespace of its own, which a user namespace
lets any user make (root makes it without one where user namespaces are not allowed). A
sleeping process keeps the namespace, and every process of the same user reaches the file
system through that process's root: `SmallDisk.path` (/proc/<pid>/root/...), which a
program is given like any other directory. Nothing is mounted where other processes look.

    with SmallDisk(tmp_path / "disk", 2 << 20) as disk:
        disk.fill(leave=400_000)   # room for 400 kB more
        ... run the program with its data directory below disk.path ...
        disk.empty()               # the room is back
"""

import os
import pathlib
import select
import subprocess

import pytest

SETTLE_SECONDS = 30
FILLER = ".filler"

MOUNT = 'mount -t tmpfs -o size=%d,mode=0700 tmpfs "$1" && echo mounted && exec sleep 86400'


class SmallDisk:
    def __init__(self, mountpoint, size):
        self.mountpoint = pathlib.Path(mountpoint)
        self.size = size
        self.holder = None

    def __enter__(self):
        self.mountpoint.mkdir(parents=True, exist_ok=True)
        ways = [["unshare", "--user", "--map-root-user", "--mount"]]
        if os.geteuid() == 0:
            ways.append(["unshare", "--mount"])
        failures = []
        for way in ways:
            holder = subprocess.Popen(way + ["sh", "-c", MOUNT % self.size, "sh", str(self.mountpoint)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            ready, _, _ = select.select([holder.stdout], [], [], SETTLE_SECONDS)
            if ready and holder.stdout.readline() == b"mounted\n":
                self.holder = holder
                return self
            holder.kill()
            _, err = holder.communicate(timeout=SETTLE_SECONDS)
            failures.append("%s: %s" % (" ".join(way), err.decode(errors="replace").strip()))
        if os.geteuid() != 0:
            pytest.skip("not root: no user namespace to mount a small file system in (%s)" % "; ".join(failures))
        raise AssertionError("cannot mount a small file system: %s" % "; ".join(failures))

    def __exit__(self, *exc):
        self.holder.kill()
        self.holder.wait(timeout=SETTLE_SECONDS)
        self.holder.stdout.close()
        self.holder.stderr.close()

    @property
    def path(self):
        """The file system's root, as every process of this user reaches it."""
        return pathlib.Path("/proc/%d/root%s" % (self.holder.pid, self.mountpoint.resolve()))

    def available(self):
        stat = os.statvfs(self.path)
        return stat.f_bavail * stat.f_frsize

    def fill(self, leave):
        """Takes up all room but about `leave` bytes (tmpfs counts whole pages) with a file of its own."""
        self.empty()
        with open(self.path / FILLER, "wb") as f:
            # Written, not sparse: tmpfs counts only the pages a file holds.
            f.write(bytes(max(0, self.available() - leave)))

    def empty(self):
        """Gives back the room the filler took."""
        (self.path / FILLER).unlink(missing_ok=True)
