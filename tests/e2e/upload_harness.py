"""One crash reporter set up for upload tests: its own home, a configuration file that names
its dump and data directories, and the collection service's address and trust
(service_process.ServiceProcess.client_env)."""

import contextlib
import hashlib
import json
import os
import pathlib
import random
import re
import socket
import subprocess
import sys

from crashreporter_harness import DUMP_PATH, PROGRAM, Reporter, _no_core_files, dumps_in
from protosrv_support import NOBODY

STATE_FILE_TYPE = ".crash-package."
# The least part size the store takes (every part but the last): 5 MiB by default, as object
# stores take. Our own collection service takes any, and tests that send small parts to it to stay
# fast say so.
LEAST_PART_SIZE = "servercrashupload.upload_part_size_minimum_in_bytes"


def parts_of(size):
    """Settings for parts of `size` bytes, sent to a service that takes parts of any size."""
    return {"servercrashupload.upload_part_size_in_bytes": size, LEAST_PART_SIZE: 1}


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def closed_port():
    """A loopback port where nothing listens (bound, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def product_crash(dumps, cid, process="worker", pid=4242, size=6000, seed=0):
    """A crash the product's handler leaves: "<cid>.crash/<process>.<pid>.dmp" (random bytes,
    recognised by name) and its log; returns the package name the reporter gives it."""
    folder = pathlib.Path(dumps) / (cid + ".crash")
    folder.mkdir(parents=True, exist_ok=True)
    (folder / ("%s.%d.dmp" % (process, pid))).write_bytes(random.Random(seed).randbytes(size))
    (folder / ("%s.%d.log" % (process, pid))).write_text("crash of %s\n" % cid)
    return "%s.%d.%s" % (process, pid, cid)


@contextlib.contextmanager
def held_in_its_upload(service, running):
    """The body runs while `running` waits in a request the service holds; then the request is
    released and the run must end well."""
    try:
        service.wait_held(timeout=60)
        yield
        service.release()
        assert running.wait(timeout=120) == 0
    finally:
        if running.poll() is None:
            running.kill()
            running.wait(timeout=30)


RENAME = re.compile(r'^\d+\s+rename\("([^"]*)", "([^"]*)"\)')


def _under_strace(*options):
    """A wrapper that runs the reporter under strace with `options` (following its threads, quiet).
    Not with --seccomp-bpf: that strace then fails a call without delivering a signal injected
    with it."""
    return ["strace", "-f", "-qq", *options, "--",
            "env", "ASAN_OPTIONS=%s:detect_leaks=0" % os.environ.get("ASAN_OPTIONS", "")]


def traced(setup, trace, *extra):
    """A "send-crashes" run that records its renames in `trace`; returns its exit status."""
    return setup.start("send-crashes", *extra, wrapper=_under_strace("-o", str(trace), "-e", "trace=rename")).wait(
        timeout=300)


def rename_ordinal(trace, target):
    """The ordinal (from 1) of the first rename in `trace` whose new name matches `target`."""
    n = 0
    for line in trace.read_text().splitlines():
        found = RENAME.match(line)
        if found:
            n += 1
            if re.search(target, found.group(2)):
                return n
    raise AssertionError("no rename to %s in %s" % (target, trace.read_text()[-2000:]))


def faulted(setup, ordinal, kill, *extra):
    """A "send-crashes" run refused (ENOSPC) or killed (SIGKILL) at its `ordinal`-th rename."""
    action = "error=EIO:signal=SIGKILL" if kill else "error=ENOSPC"
    wrapper = _under_strace("-o", "/dev/null", "-e", "trace=rename", "-e", "inject=rename:%s:when=%d" % (action, ordinal))
    return setup.start("send-crashes", *extra, wrapper=wrapper).wait(timeout=300)


def failing_once_on(setup, path, call, error, *extra):
    """A "send-crashes" run whose first `call` ("openat", "read") on the file `path` fails with
    `error` ("EACCES", "EIO"), as a transient fault does: that call alone. Returns its exit status."""
    wrapper = _under_strace("-o", "/dev/null", "-P", str(path), "-e", "trace=" + call,
                            "-e", "inject=%s:error=%s:when=1" % (call, error))
    return setup.start("send-crashes", *extra, wrapper=wrapper).wait(timeout=300)


def killed_while_held(setup, service, **hold):
    """A "send-crashes" run killed while the service holds the request the fault rule `hold` names
    (an action "hold" with its kind, nth, phase...); the request is then released, and the service
    is done with it when this returns. What the client sent of a request held before its body may
    still arrive."""
    service.add_fault(action="hold", **hold)
    process = setup.start("send-crashes")
    try:
        service.wait_held(timeout=60)
    finally:
        process.kill()
        process.wait(timeout=30)
    service.release()
    # The held request enters the log only when the service is done with it.
    service.wait_requests(kind=hold["kind"], count=hold.get("nth", 1))
    service.clear_faults()


def completed_by_issue(service):
    """Package name (the upload's "client-issue-id") -> its completed uploads."""
    found = {}
    for upload in service.completed_uploads():
        found.setdefault(upload["metadata"]["client-issue-id"], []).append(upload)
    return found


_HOLD_LOCK = ("import fcntl, sys\n"
              "fcntl.flock(int(sys.argv[1]), fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
              "print('held', flush=True)\n"
              "sys.stdin.read()\n")


class LockedByAnotherUser:
    """A process of another user (uid NOBODY) that holds flock(LOCK_EX) on `directory`, opened
    read-only as anyone who may read it can open it, from `hold` until `release`. Only root
    can play another user."""

    def __init__(self, directory):
        self.directory = directory
        self.process = None

    def hold(self):
        fd = os.open(self.directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            self.process = subprocess.Popen([sys.executable, "-c", _HOLD_LOCK, str(fd)], pass_fds=(fd,), cwd="/",
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                            user=NOBODY, group=NOBODY, extra_groups=[])
        finally:
            os.close(fd)
        assert self.process.stdout.readline() == "held\n", "the other user could not lock %s" % self.directory

    def release(self):
        if self.process:
            self.process.stdin.close()
            self.process.wait(timeout=30)
            self.process.stdout.close()
            self.process = None

    def __enter__(self):
        self.hold()
        return self

    def __exit__(self, *exc):
        self.release()


class UploadSetup:
    def __init__(self, root, service, settings=None, shares=None, shares_dumps=None, data=None, home_of=None):
        """`shares`: another setup whose dump and data directories this one uses as well
        (a second configuration with a home, and so a log directory, of its own);
        `shares_dumps`: another setup whose dump directory alone this one uses as well;
        `data`: a data directory elsewhere than in `root`;
        `home_of`: another setup whose home this one runs in (the same user's second
        configuration), with a log directory of its own that the configuration names."""
        self.reporter = Reporter(root)
        self.reporter.env.update(service.client_env())
        self.root = pathlib.Path(root)
        self.dumps = (shares or shares_dumps).dumps if (shares or shares_dumps) else self.root / "dumps"
        self.data = shares.data if shares else pathlib.Path(data) if data else self.root / "data"
        self.config = self.reporter.cwd / "reporter.yml"
        lines = {"servercrashupload.data.dir": self.data, "servercrashupload.dump.dirs": self.dumps}
        if home_of:
            for name in ("HOME", "TMPDIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
                self.reporter.env[name] = home_of.reporter.env[name]
            self.reporter.log_dir = self.root / "logs"
            lines["servercrashupload.log.dir"] = self.reporter.log_dir
        lines.update(settings or {})
        self.config.write_text("".join("%s: %s\n" % item for item in lines.items()))

    def simulate_crash(self):
        """Has the reporter crash itself; returns the new dump's path relative to the dump directory."""
        before = set(dumps_in(self.dumps))
        result = self.reporter.run("--command", "simulate-crash", "--config-file", self.config,
                                   "--crashdumps-dir", self.dumps)
        assert result.signal is not None, result
        [dump] = set(dumps_in(self.dumps)) - before
        assert DUMP_PATH.fullmatch(dump), dump
        return dump

    def args(self, command, *extra):
        return [str(PROGRAM), "--command", command, "--config-file", str(self.config), *map(str, extra)]

    def run(self, command, *extra, timeout=180):
        return self.reporter.run(*self.args(command, *extra)[1:], timeout=timeout)

    def send_crashes(self, *extra):
        """One "send-crashes" run that must end with exit code 0."""
        result = self.run("send-crashes", *extra)
        assert result.returncode == 0, result
        return result

    def start(self, command, *extra, wrapper=()):
        """The reporter as a child process, for a test that ends it itself; `wrapper` is a
        command line that runs it (a tracer, say)."""
        return subprocess.Popen([*wrapper, *self.args(command, *extra)], env=self.reporter.env, cwd=self.reporter.cwd,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=_no_core_files)

    def states(self):
        """{package name: (status word, record)} of every crash package state file."""
        found = {}
        for path in sorted(self.data.glob("*" + STATE_FILE_TYPE + "*")):
            name, _, status = path.name.partition(STATE_FILE_TYPE)
            if "." not in status:
                found[name] = (status, json.loads(path.read_text()))
        return found

    def texts(self):
        """The events of the last run's log whose value is a text, in order."""
        if not self.reporter.log_file.exists():
            return []
        return [e["v"] for e in self.reporter.events() if isinstance(e["v"], str)]

    def results(self, record):
        return [(r["upload-result-code"], r["upload-message"]) for r in record["upload-results"]]

    def summary(self):
        """The crash client's summary lines of the last run."""
        return [m for m in self.reporter.messages("crashes-upload") if m.startswith("Upload Result Summary")]
