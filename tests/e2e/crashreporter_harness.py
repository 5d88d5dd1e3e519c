"""Runs the built qorcrashreporter the way a user would, in a directory of its own.

Every default directory of the program (HOME, TMPDIR and the XDG variables) points into
the run's root, core files are off, and every run is bounded in time. The program's log
is read as the JSON lines it writes."""

import json
import os
import pathlib
import re
import resource
import signal
import subprocess

from build_kind import LIBJVM, TIME_SCALE  # noqa: F401 - LIBJVM: the runtime the reporter's tests load

BUILD_DIR = pathlib.Path(os.environ["QOR_BUILD_DIR"])
PROGRAM = BUILD_DIR / "modules/server/qorcrashreporter/qorcrashreporter"
CORRELATION_ID = r"[0-9a-f]{32}"
DUMP_PATH = re.compile(r"(" + CORRELATION_ID + r")\.crash/qorcrashreporter\.(\d+)\.dmp")


def _no_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Result:
    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr

    @property
    def signal(self):
        """The signal that ended the process, or None when it exited."""
        return signal.Signals(-self.returncode) if self.returncode < 0 else None

    def __repr__(self):
        return "exit %r\n--- stdout\n%s\n--- stderr\n%s" % (self.returncode, self.stdout[-3000:], self.stderr[-3000:])


class Reporter:
    """One home for the program: its default directories live under `root`."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("qorcrashreporter_")}
        for name, sub in (("HOME", "home"), ("TMPDIR", "tmp"), ("XDG_STATE_HOME", "state"),
                          ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache")):
            (self.root / sub).mkdir(parents=True, exist_ok=True)
            self.env[name] = str(self.root / sub)
        self.cwd = self.root / "work"
        self.cwd.mkdir(exist_ok=True)
        # The log directory the platform chooses by default.
        self.log_dir = self.root / "state" / "Qorvane" / "Logs"

    def run(self, *args, timeout=120):
        """Runs the program; `timeout` is for a plain build, and longer by the sanitizers' factor."""
        completed = subprocess.run([str(PROGRAM), *map(str, args)], env=self.env, cwd=self.cwd,
                                   capture_output=True, text=True, errors="replace", timeout=timeout * TIME_SCALE,
                                   preexec_fn=_no_core_files)
        return Result(completed)

    @property
    def log_file(self):
        return self.log_dir / "qorcrashreporter.txt"

    @property
    def lock_dir(self):
        """The account's own directory of the dump directories' locks."""
        return pathlib.Path(self.env["XDG_STATE_HOME"]) / "Qorvane" / "qorcrashreporter-locks"

    def events(self, log_file=None):
        """The log's events, in order; a line cut short by a crash is left out."""
        events = []
        for line in pathlib.Path(log_file or self.log_file).read_text(errors="replace").splitlines():
            try:
                events.append(json.loads(line))
            except json.JSONDecodeError:
                pass
        return events

    def messages(self, key, log_file=None):
        """The plain texts logged under one context (or event name)."""
        return [e["v"] for e in self.events(log_file) if e["k"] == key and isinstance(e["v"], str)]


def dumps_in(dump_dir):
    """Every minidump under `dump_dir`, as paths relative to it."""
    dump_dir = pathlib.Path(dump_dir)
    return sorted(p.relative_to(dump_dir).as_posix() for p in dump_dir.rglob("*.dmp")) if dump_dir.exists() else []


def files_in(directory):
    directory = pathlib.Path(directory)
    return sorted(p.relative_to(directory).as_posix() for p in directory.rglob("*") if p.is_file())
