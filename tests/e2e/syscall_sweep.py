"""Walks every system call of a "send-crashes" run that changes the file system.

A scenario makes the starting files of a run (crashes in a dump directory, and what earlier
runs left in the data directory, made by running the reporter against the collection service
with faults). The run is recorded once with strace; every call of it that changes the file
system (a file created or truncated, written, synced, renamed, linked, deleted, a directory
made or removed) is one point of the sweep. Each point is then run twice, each time from
starting files made afresh the same way: once with the run killed (SIGKILL) as that call
begins, and once with the call refused with ENOSPC. Ordinary runs follow until nothing is
left to do, and then:
- every crash reached the collection service exactly once, and the service verified it;
- no crash file was deleted before its package was Complete at the service (checked after
  every run);
- no file outside the reporter's places changed (its data and log directories, its temporary
  directory, the crash handler's folder in the dump directory, and the manifests it writes
  beside a crash; a crash's own files may only go once the crash was sent);
- nothing the reporter made is left behind (no temporary file, no zip, encrypted copy or
  record of a finished package: the files left are those an uninterrupted run leaves);
- no run cost a package an attempt unless it sent the service a request for it or was
  killed: a local failure (a refused write, a full disk) is no delivery attempt.

strace counts the calls it tampers with per system call and per thread ("when=N" is the
Nth call of that name in that thread), so each point is named by its call's ordinal among
the calls of its name in its thread. Socket and terminal writes count as writes too and
are recorded with the rest. Random names (temporary files, names made of a new UUID, the
crash ids of each case's own crashes) differ from run to run, so calls are compared by
pattern. Every injected run's own trace is read back: the call refused or killed must be
the one intended (same name, ordinal and pattern), or the point is reported as not swept
rather than taken as swept.

Every call may be swept, or every call but the writes to the reporter's own log file (the
lines it logs: about half of a run's calls, and a kill at one leaves the files as a kill at
the next call does); the caller chooses.

Being traced, the reporter waits half a second before it exits (it waits for a debugger);
the swept runs skip every sleep (clock_nanosleep returns at once), which changes nothing
on the disk. A refused call is traced through a seccomp filter (only the calls named stop),
which makes those runs faster; a kill cannot be (strace then fails the call without
delivering the signal). The cases' files lie in /dev/shm where there is one: a run syncs
every record it writes, which on a disk takes longer than all else it does."""

import codecs
import concurrent.futures
import dataclasses
import hashlib
import itertools
import json
import os
import pathlib
import queue
import re
import resource
import select
import shutil
import signal
import subprocess
import tempfile
import time
import zipfile

from build_kind import RUNTIME_FILES, TIME_SCALE
from service_process import ServiceProcess
from upload_harness import UploadSetup, product_crash, sha256

KILL, ENOSPC, NONE = "kill", "ENOSPC", "uninterrupted"
NO_ENCRYPTION = ("--enable-features", "0x314434D8")
STATE_TYPE = ".crash-package."
TEMPORARY = re.compile(r"\.(tmp|partial)-[0-9a-f]{32}|\.corrupt$")
# A dump directory's lock file is named after the directory's device and inode, which each case's
# copy of the starting files has anew.
RANDOM_NAMES = [(re.compile(r"\.(tmp|partial)-[0-9a-f]{32}"), r".\1-*"),
                (re.compile(r"(/qorcrashreporter-locks/)\d+-\d+\.lock$"), r"\1<dumps>.lock"),
                (re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<uuid>")]
GIVEN_UP = ("will be marked as failed", "as failed due to full dumps")
# The results a run adds for a package the run before left unfinished, and for one it gives up.
UNFINISHED_RESULT = "Client failed to try upload package in previous run."
GIVEN_UP_RESULT = "Failed to upload package after"
# Where a run may change anything: its data and log directories (and the folders above the log
# directory, which it makes), the directory of its dump-directory locks, its temporary directory,
# the crash handler's folder in the dump directory, and the manifests it writes beside a crash's files.
REPORTER_PLACES = re.compile(r"<data>(/|$)|<logs>(/|$)|<root>/state(/Qorvane)?$|<root>/state/Qorvane/qorcrashreporter-locks(/|$)"
                             r"|<root>/tmp(/|$)|<dumps>/temp(/|$)"
                             r"|<dumps>/.*\.manifest(\.tmp-\*)?$")
# Files the reporter keeps in its data directory when it is done: its lock, and the record of
# files it found left in a dump directory (reported once).
DATA_DIRECTORY_AT_REST = {"qorcrashreporter-data.lock", "leftover-files.json"}
RUN_TIMEOUT = 120 * TIME_SCALE
# The runs leave no core files (a killed or refused run may crash): the limit is inherited.
resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
# Ordinary runs after a faulted one until nothing is left to do: a package given up after
# three failed attempts is deleted within this many.
MAX_FOLLOW_UPS = 5
# A collection service keeps everything it received; a new one now and then keeps its
# state (and so every look at it) small.
CASES_PER_SERVICE = 25

# Calls that name the file they change by path, and those that change the file of a descriptor.
PATH_CALLS = {"open", "openat", "creat", "truncate", "rename", "renameat", "renameat2", "link", "linkat",
              "symlink", "symlinkat", "unlink", "unlinkat", "mkdir", "mkdirat", "rmdir", "mknod", "mknodat"}
FD_CALLS = {"write", "writev", "pwrite64", "pwritev", "pwritev2", "ftruncate", "fallocate", "fsync", "fdatasync",
            "sync_file_range", "sendfile", "copy_file_range"}
OPENS = {"open", "openat"}
WRITES = {"write", "writev", "pwrite64", "pwritev", "pwritev2"}
RECORDED = sorted(PATH_CALLS | FD_CALLS | {"execve", "clock_nanosleep"})

STRACE = ["strace", "-f", "-y", "-qq", "-s", "8", "-e", "signal=none"]
SKIP_SLEEPS = ["-e", "inject=clock_nanosleep:retval=0"]

_LINE = re.compile(r"^(\d+)\s+([a-z0-9_]+)\((.*)$")
_TOKEN = re.compile(r'"((?:[^"\\]|\\.)*)"|(\d+|AT_FDCWD)<((?:[^>\\]|\\.)*)>')


def _unescape(text):
    """A string as strace prints it (C escapes; bytes outside printable ASCII escaped) back to text."""
    if "\\" not in text:
        return text
    return codecs.escape_decode(text.encode())[0].decode("utf-8", "replace")


@dataclasses.dataclass
class Call:
    """One system call of a traced run."""
    name: str
    main_thread: bool
    ordinal: int            # among the calls of this name in this thread, from 1 (strace's "when=")
    paths: list             # the files the arguments name, absolute
    target: str             # the file it changes (an open's: the file it opened)
    changes_files: bool
    result: str             # None when the call never returned (the thread was killed in it)
    index: int = 0          # its place among the file-system changes of the run, from 1
    shown: str = ""         # what it does, as a report names it
    key: str = ""           # what its arguments name, as patterns: what an injected run's call must match

    def pattern(self, names, use_target=False):
        """What the call does, with the names of one run's own files and random names replaced."""
        paths = [self.target] if use_target and self.name in OPENS and self.target else self.paths
        return "%s %s" % (self.name, " -> ".join(names.pattern(p) for p in paths))


class Names:
    """Turns one case's paths into patterns that every case shares."""

    def __init__(self, places, words=()):
        # (prefix, placeholder), longest first; `words` are texts of this case alone (crash ids).
        self.places = sorted(((str(p), n) for p, n in places), key=lambda pn: -len(pn[0]))
        self.words = list(words)

    def pattern(self, path):
        for prefix, name in self.places:
            if path == prefix or path.startswith(prefix + "/"):
                path = name + path[len(prefix):]
                break
        for word, name in self.words:
            path = path.replace(word, name)
        for expression, replacement in RANDOM_NAMES:
            path = expression.sub(replacement, path)
        return path


def parse_trace(text, cwd):
    """The calls of a trace of `strace -f -y -o`, in order; the first traced call is the main thread's execve."""
    calls = []
    counts = {}
    main = None
    for line in text.splitlines():
        m = _LINE.match(line)
        if not m:
            continue  # "<... resumed>", "+++ killed +++" and the like
        tid, name, rest = m.groups()
        main = main or tid
        if rest.endswith("<unfinished ...>"):
            args, result = rest[:-len("<unfinished ...>")], None
        else:
            cut = rest.rfind(") = ")
            args, result = (rest[:cut], rest[cut + 4:]) if cut >= 0 else (rest, None)
            if result is not None and result.strip() == "?":
                result = None
        counts[(tid, name)] = counts.get((tid, name), 0) + 1
        tokens = [(_unescape(t.group(1)), None) if t.group(1) is not None else (None, _unescape(t.group(3)))
                  for t in _TOKEN.finditer(args)]
        paths, target, changes = [], None, False
        if name in PATH_CALLS:
            directory = str(cwd)
            for string, annotated in tokens:
                if annotated is not None:
                    directory = annotated
                elif string is not None:
                    paths.append(string if string.startswith("/") else os.path.join(directory, string))
            flags = _TOKEN.sub("", args)
            changes = name not in OPENS or "O_CREAT" in flags or "O_TRUNC" in flags
            target = paths[-1] if paths else None
            if name in OPENS and result:
                opened = _TOKEN.search(result)
                target = _unescape(opened.group(3)) if opened and opened.group(3) is not None else target
        elif name in FD_CALLS:
            files = [p for s, p in tokens if p is not None]
            written = files[1] if name == "copy_file_range" and len(files) > 1 else files[0] if files else None
            if written is not None:
                paths = [written]
                target = written
                # Not a terminal, a null device or a pipe; a file in memory (/dev/shm) is a file like any other.
                device = written.startswith(("/proc/", "/sys/")) or (
                    written.startswith("/dev/") and not written.startswith("/dev/shm/"))
                changes = written.startswith("/") and not device
        calls.append(Call(name, tid == main, counts[(tid, name)], paths, target, changes, result))
    index = itertools.count(1)
    for call in calls:
        if call.changes_files:
            call.index = next(index)
    return calls


def recording(trace_file):
    """The command line that records a run: every call that may change a file, sleeps skipped."""
    return [*STRACE, "-o", str(trace_file), "-e", "trace=" + ",".join(RECORDED), *SKIP_SLEEPS, "--"]


def injecting(call, kind, trace_file):
    """The command line that kills the run as `call` begins, or refuses `call` with ENOSPC."""
    action = "error=EIO:signal=SIGKILL" if kind == KILL else "error=ENOSPC"
    # Not with --seccomp-bpf for a kill: strace then fails the call without delivering the signal.
    seccomp = ["--seccomp-bpf"] if kind == ENOSPC else []
    return [STRACE[0], *seccomp, *STRACE[1:], "-o", str(trace_file), "-e", "trace=execve,clock_nanosleep," + call.name,
            "-e", "inject=%s:%s:when=%d" % (call.name, action, call.ordinal), *SKIP_SLEEPS, "--"]


def injected(calls, call, kind, names):
    """What went wrong with an injection, read from its run's trace: None when exactly `call` was hit."""
    if kind == ENOSPC:
        hits = [c for c in calls if c.name == call.name and c.result and "(INJECTED)" in c.result]
    else:
        hits = [c for c in calls if c.name == call.name and c.result is None]
    if not hits:
        return "the run never reached %s #%d (it made %d such calls)" % (
            call.name, call.ordinal, sum(c.name == call.name and c.main_thread == call.main_thread for c in calls))
    if len(hits) > 1:
        return "%d calls were hit: %s" % (len(hits), "; ".join("%s #%d" % (c.pattern(names), c.ordinal) for c in hits))
    [hit] = hits
    if (hit.main_thread, hit.ordinal, hit.pattern(names)) != (call.main_thread, call.ordinal, call.key):
        return "the calls shifted: %s #%d%s was hit instead" % (
            hit.pattern(names), hit.ordinal, "" if hit.main_thread else " (another thread)")
    return None


def wait_for(process, timeout):
    """The exit status of `process` as soon as it ends; None (after killing it) when it outlasts `timeout`."""
    descriptor = os.pidfd_open(process.pid)
    try:
        ended, _, _ = select.select([descriptor], [], [], timeout)
    finally:
        os.close(descriptor)
    if not ended:
        process.kill()
        process.wait()
        return None
    return process.wait()


def files_under(directory):
    directory = pathlib.Path(directory)
    return sorted(p for p in directory.rglob("*") if p.is_file() or p.is_symlink()) if directory.exists() else []


class World:
    """One case: a reporter of its own (home, dump and data directories) against a worker's collection
    service, the crashes a scenario puts there, and what its runs did."""

    def __init__(self, root, service, settings, encrypted, disk=None):
        self.root = pathlib.Path(root)
        self.service = service
        self.disk = disk
        data = None
        if disk is not None:
            data = disk.path / "data"
            shutil.rmtree(data, ignore_errors=True)
        self.setup = UploadSetup(self.root, service, settings, data=data)
        self.flags = () if encrypted else NO_ENCRYPTION
        self.crashes = {}        # package name -> [its files]; the first is the primary dump
        self.product_files = {}  # path -> bytes, every file the product put into the dump directory
        self.words = []
        self.runs = 0
        self.run_log = []        # per run: (what it was, whether it sent a package request, whether it was killed)
        self.problems = []
        self.results_seen = {}   # package name -> how many results it held last
        self.attempts = {}       # (package name, run number) -> the attempts that run cost it
        self.elapsed = 0.0
        # The last request of the service's that an earlier case or run made.
        self.mark = max((r["seq"] for r in service.requests()), default=0)

    # ----- what a scenario uses -------------------------------------------------------------

    def crash(self, cid, process="worker", pid=4242, size=10000, seed=1):
        """A crash of the product with its dump and log; returns its package name."""
        name = product_crash(self.setup.dumps, cid, process, pid, size=size, seed=seed)
        folder = self.setup.dumps / (cid + ".crash")
        self.crashes[name] = [folder / ("%s.%d.dmp" % (process, pid)), folder / ("%s.%d.log" % (process, pid))]
        for path in self.crashes[name]:
            self.product_files[path] = path.read_bytes()
        self.words.append((cid, "<cid%d>" % len(self.words)))
        return name

    def product_file(self, path, data, crash=None):
        """A file the product (or an admin) put into the dump directory; `crash`: the package whose file it is."""
        path = pathlib.Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        self.product_files[path] = data
        if crash is not None:
            self.crashes[crash].append(path)

    def run(self, wrapper=(), what="an ordinary run"):
        """One "send-crashes" run; returns its exit status (None when it hung and was killed)."""
        started = time.monotonic()
        # No preexec_fn (the core-file limit is inherited): a child is then started without a full fork.
        process = subprocess.Popen([*wrapper, *self.setup.args("send-crashes", *self.flags)], env=self.env(wrapper),
                                   cwd=self.setup.reporter.cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        status = wait_for(process, RUN_TIMEOUT)
        self.elapsed += time.monotonic() - started
        self.runs += 1
        sent = [r for r in self.service.requests() if r["seq"] > self.mark]
        self.mark = max([self.mark] + [r["seq"] for r in sent])
        sent = [r for r in sent if r.get("kind") not in ("key", "tls-handshake")]
        self.run_log.append((what, bool(sent), status == -signal.SIGKILL))
        self.observe()
        return status

    def env(self, wrapper):
        env = dict(self.setup.reporter.env)
        if wrapper:
            # A traced process cannot be traced again: the leak checker of a sanitizer build,
            # which stops the process that way at its exit, is off for it.
            env["ASAN_OPTIONS"] = "%s:detect_leaks=0" % env.get("ASAN_OPTIONS", "")
        return env

    # ----- what is checked ------------------------------------------------------------------

    @property
    def data(self):
        return self.setup.data

    @property
    def log_dir(self):
        return self.setup.reporter.log_dir

    @property
    def lock_dir(self):
        return self.setup.reporter.lock_dir

    def names(self):
        places = [(self.root, "<root>"), (self.data, "<data>"), (self.log_dir, "<logs>"),
                  (self.setup.dumps, "<dumps>")]
        if self.disk is not None:
            # A descriptor of a file on the small disk reads as its path inside the disk's namespace.
            places.append((self.disk.mountpoint.resolve() / "data", "<data>"))
        return Names(places, self.words)

    def uploads(self):
        """Package name -> the uploads the service holds of it."""
        found = {name: [] for name in self.crashes}
        for package in self.service.state()["packages"].values():
            for upload in package["uploads"].values():
                found.setdefault(upload["metadata"].get("client-issue-id"), []).append(upload)
        return found

    def states(self):
        """Package name -> [(status in its name, its record)] of its state files; a record not read is None."""
        found = {}
        for path in self.data.glob("*" + STATE_TYPE + "*") if self.data.exists() else []:
            name, _, status = path.name.partition(STATE_TYPE)
            if "." in status:
                continue
            try:
                found.setdefault(name, []).append((status, json.loads(path.read_text())))
            except (ValueError, OSError):
                found.setdefault(name, []).append((status, None))
        return found

    def observe(self):
        """After every run: no crash file gone before its package was sent, and no attempt counted that was none.

        An attempt is a failed result a package gains. The result a run adds for a package the run before left
        unfinished ("failed to try ... in previous run") is that earlier run's attempt; any other failed result
        is the attempt of the run that added it. A run may cost a package one attempt, and only when it sent the
        service a request for it or was killed (a killed run cannot be told from one that crashed on the
        package): a full disk, a refused write or a file gone is no attempt at delivery."""
        run = len(self.run_log)
        after = "after run %d (%s)" % (run, self.run_log[-1][0])
        uploads = None  # asked of the service only when a crash file is gone
        for name, files in self.crashes.items():
            gone = [p for p in files if not p.exists()]
            uploads = uploads or (self.uploads() if gone else None)
            if gone and not any(u["completed"] for u in uploads[name]):
                self.problem("%s: %s deleted before its package was Complete" % (
                    after, ", ".join(self.names().pattern(str(p)) for p in gone)))
        for name, entries in self.states().items():
            results = max((r.get("upload-results", []) for _, r in entries if r is not None), key=len, default=[])
            for result in results[self.results_seen.get(name, 0):]:
                message = result.get("upload-message", "")
                if result.get("upload-result-code") == "Success" or message.startswith(GIVEN_UP_RESULT):
                    continue
                by = run - 1 if message.startswith(UNFINISHED_RESULT) else run
                self.attempts[(name, by)] = self.attempts.get((name, by), 0) + 1
                what, sent, killed = self.run_log[by - 1] if by >= 1 else ("no run", False, False)
                if not (sent or killed):
                    self.problem("run %d (%s), which sent the service no request for the package and was not "
                                 "killed, cost it an attempt: %s" % (by, what, message[:120]))
                elif self.attempts[(name, by)] > 1:
                    self.problem("run %d (%s) cost the package %d attempts" % (by, what, self.attempts[(name, by)]))
            self.results_seen[name] = max(self.results_seen.get(name, 0), len(results))

    def problem(self, text):
        if text not in self.problems:
            self.problems.append(text)

    def nothing_left(self):
        """No package is unfinished and every crash is gone from the dump directory."""
        left = [p for p in self.data.iterdir() if p.name not in DATA_DIRECTORY_AT_REST] if self.data.exists() else []
        return not left and not any(p.exists() for files in self.crashes.values() for p in files)

    def outside_places(self):
        """Every file the reporter may not change: the product's files, and whatever lies in the case's
        directories outside the reporter's own places; path -> (size, mtime, digest)."""
        own = [self.data, self.log_dir, self.root / "tmp", self.setup.dumps, self.lock_dir]
        found = {}
        for path in files_under(self.root):
            if not any(path == d or d in path.parents for d in own):
                found[path] = path
        for path in self.product_files:
            found[path] = path
        return {p: (p.stat().st_size, p.stat().st_mtime_ns, sha256(p)) for p in found if p.exists()}

    def listing(self):
        """The patterns of every file the case's directories hold, the log directory's aside."""
        names = self.names()
        paths = [p for p in files_under(self.root)
                 if self.log_dir not in p.parents and not RUNTIME_FILES.search(str(p))]
        if self.disk is not None:
            paths += files_under(self.data)
        return sorted(names.pattern(str(p)) for p in paths)

    def check_end(self, before, reference):
        """After the last run: every crash sent once and verified, nothing outside the reporter's places changed,
        nothing of the reporter's left behind."""
        names = self.names()
        every = self.uploads()
        for name, files in self.crashes.items():
            uploads = every[name]
            done = [u for u in uploads if u["completed"]]
            refused = [u for u in uploads if u["verification"] and not u["verification"]["ok"]]
            texts = self.log_texts()
            given_up = any(g in t and name in t for t in texts for g in GIVEN_UP)
            if len(done) != 1:
                self.problem("the crash reached the service %d times%s" % (
                    len(done), " (the package was given up)" if given_up else ""))
            elif self.dump_in(done[0], files[0]) != self.product_files[files[0]]:
                self.problem("the upload does not hold the dump as the product wrote it")
            for upload in refused:
                self.problem("the service refused an upload that does not verify: %s"
                             % upload["verification"]["error"])
        for name in set(every) - set(self.crashes):
            if any(cid in (name or "") for cid, _ in self.words):
                self.problem("the service holds an upload under a name of no package: %s" % names.pattern(name))
        after = self.outside_places()
        for path, stamp in before.items():
            crash = next((name for name, files in self.crashes.items() if path in files), None)
            if path not in after:
                if crash is None:
                    self.problem("%s was deleted, which is none of the reporter's" % names.pattern(str(path)))
            elif after[path] != stamp:
                self.problem("%s was changed, which is none of the reporter's" % names.pattern(str(path)))
        listing = self.listing()
        for pattern in sorted(set(listing) - set(reference)):
            self.problem("left behind: %s" % pattern)
        for pattern in sorted(set(reference) - set(listing)):
            self.problem("gone, though an uninterrupted run keeps it: %s" % pattern)
        left = [p.name for p in self.data.iterdir() if p.name not in DATA_DIRECTORY_AT_REST] \
            if self.data.exists() else []
        if left:
            self.problem("the data directory still holds %s" % ", ".join(sorted(names.pattern(n) for n in left)))

    def log_texts(self):
        try:
            return [e["v"] for e in self.setup.reporter.events() if isinstance(e["v"], str)]
        except OSError:
            return []

    @staticmethod
    def dump_in(upload, dump):
        with zipfile.ZipFile(upload["verification"]["zip_path"]) as archive:
            return archive.read(dump.name) if dump.name in archive.namelist() else None


@dataclasses.dataclass
class Scenario:
    """A road of the sweep: `prepare(world, cid)` makes the starting files (crashes, and earlier runs)."""
    name: str
    prepare: object
    encrypted: bool = True
    settings: dict = dataclasses.field(default_factory=dict)
    # The data directory lies on a small disk, full when the swept run starts (room for
    # `full_disk` pages more, found by `calibrate`), and emptied before the ordinary runs.
    full_disk: bool = False
    disk_bytes: int = 8 << 20


@dataclasses.dataclass
class Outcome:
    call: Call
    kind: str
    problems: list
    runs: int
    crashes: int
    seconds: float


class Worker:
    """A collection service (new every few cases) and, for a full-disk scenario, a small disk of its own."""

    def __init__(self, base, number, disk_factory=None):
        self.base = pathlib.Path(base)
        self.number = number
        self.service = None
        self.served = 0
        self.disk = disk_factory(self.base / ("disk%d" % number)) if disk_factory else None

    def fresh_service(self):
        if self.service is None or self.served >= CASES_PER_SERVICE:
            self.close_service()
            # The same directory each time: its certificates and key are made once.
            self.service = ServiceProcess(self.base / ("svc%d" % self.number)).start()
            self.served = 0
        self.served += 1
        self.service.clear_faults()
        return self.service

    def close_service(self):
        if self.service is not None:
            self.service.stop()
            self.service = None

    def close(self):
        self.close_service()
        if self.disk is not None:
            self.disk.__exit__(None, None, None)


class Sweep:
    """Every file-system change of one scenario's run, killed at and refused, over `workers` workers."""

    def __init__(self, scenario, base, workers, disk_factory=None, log_writes=True):
        self.scenario = scenario
        self.log_writes = log_writes
        self.base = pathlib.Path(base)
        self.workers_wanted = workers
        self.disk_factory = disk_factory
        self.room = None
        self.numbers = itertools.count(1)
        self.scratch = None

    def cid(self, case):
        """A crash id of the case's own: "<scenario tag><case number>", 32 hex digits."""
        tag = hashlib.sha256(self.scenario.name.encode()).hexdigest()[:8]
        return "%s%024x" % (tag, case)

    def world(self, worker, case):
        root = self.scratch / ("w%d" % worker.number) / ("c%d" % case)
        shutil.rmtree(root, ignore_errors=True)
        if worker.disk is not None:
            worker.disk.empty()
        world = World(root, worker.fresh_service(), self.scenario.settings, self.scenario.encrypted, worker.disk)
        self.scenario.prepare(world, self.cid(case))
        return world

    def record(self, worker):
        """The uninterrupted run: its calls, and the end state it leaves (the reference for every case)."""
        case = next(self.numbers)
        world = self.world(worker, case)
        before = world.outside_places()
        trace = world.root.with_suffix(".strace")
        self.fill(world)
        status = world.run(recording(trace), "the uninterrupted run" + (" on a full disk" if world.disk else ""))
        if worker.disk is not None:
            worker.disk.empty()
        calls = [c for c in parse_trace(trace.read_text(errors="replace"), world.setup.reporter.cwd)
                 if c.changes_files and not (c.target and RUNTIME_FILES.search(c.target))]
        names = world.names()
        for call in calls:
            call.shown = call.pattern(names, use_target=True)
            call.key = call.pattern(names)
        if status is None or status < 0:
            world.problem("the uninterrupted run ended %s" % ("hung" if status is None else "by signal %d" % -status))
        self.follow_up(world)
        reference = world.listing()
        world.check_end(before, reference)
        absolute = [p for p in reference if TEMPORARY.search(p) or p.startswith("<data>/") and
                    p.rpartition("/")[2] not in DATA_DIRECTORY_AT_REST]
        for pattern in absolute:
            world.problem("left behind by the uninterrupted run: %s" % pattern)
        for call in calls:
            touched = call.pattern(names, use_target=True).split(" ", 1)[1].split(" -> ")
            outside = [p for p in touched if not REPORTER_PLACES.match(p)]
            if outside:
                world.problem("call %d (%s) changes %s, outside the reporter's places" % (
                    call.index, call.shown, ", ".join(outside)))
        outcome = Outcome(None, NONE, world.problems, world.runs, len(world.crashes), world.elapsed)
        self.keep_or_clean(world, outcome)
        return calls, reference, outcome

    def fill(self, world):
        if world.disk is not None:
            world.disk.fill(leave=self.room * 4096)

    def calibrate(self, workers):
        """For a full-disk scenario: the least room (in pages) with which the run still writes its zip whole,
        so that every save after the zip fails. A run writes its zip with room for so many pages and more, and
        not with less: each round tries as many rooms as there are workers, side by side."""
        def zip_written(worker, pages):
            world = self.world(worker, next(self.numbers))
            world.disk.fill(leave=pages * 4096)
            trace = world.root.with_suffix(".strace")
            world.run(recording(trace))
            world.disk.empty()
            calls = parse_trace(trace.read_text(errors="replace"), world.setup.reporter.cwd)
            shutil.rmtree(world.root, ignore_errors=True)
            trace.unlink()
            return any(c.name.startswith("rename") and c.result and c.result.startswith("0")
                       and c.paths[-1].endswith(".package.zip") for c in calls)

        pages = self.scenario.disk_bytes // 4096
        low, high = 0, None  # the most room known too little, the least known enough
        tries = [1 << n for n in range(len(workers))]
        with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
            while high is None or high - low > 1:
                written = dict(zip(tries, pool.map(zip_written, workers, tries)))
                enough = [room for room, ok in written.items() if ok]
                high = min(enough + ([high] if high is not None else []), default=None)
                low = max([low] + [room for room, ok in written.items() if not ok and (high is None or room < high)])
                if high is None:
                    assert low < pages, "no room on the small disk lets the run write its zip"
                    tries = [low << (n + 1) for n in range(len(workers))]
                else:
                    tries = sorted({low + (high - low) * (n + 1) // (len(workers) + 1)
                                    for n in range(len(workers))} - {low, high})
        return high

    def follow_up(self, world):
        for _ in range(MAX_FOLLOW_UPS):
            status = world.run()
            if status != 0:
                world.problem("an ordinary run after it ended with status %s" % status)
            if world.nothing_left():
                return
        world.problem("still unfinished after %d ordinary runs" % MAX_FOLLOW_UPS)

    def case(self, worker, call, kind, reference):
        case = next(self.numbers)
        world = self.world(worker, case)
        before = world.outside_places()
        trace = world.root.with_suffix(".strace")
        self.fill(world)
        status = world.run(injecting(call, kind, trace), "%s at call %d" % (kind, call.index))
        if worker.disk is not None:
            worker.disk.empty()
        calls = parse_trace(trace.read_text(errors="replace") if trace.exists() else "", world.setup.reporter.cwd)
        miss = injected(calls, call, kind, world.names())
        if miss:
            world.problem("not swept: " + miss)
        if kind == KILL and status != -signal.SIGKILL:
            world.problem("the run was to be killed, and ended with status %s" % status)
        if kind == ENOSPC and (status is None or status < 0):
            world.problem("the run ended %s" % ("hung" if status is None else "by signal %d" % -status))
        self.follow_up(world)
        world.check_end(before, reference)
        outcome = Outcome(call, kind, world.problems, world.runs, len(world.crashes), world.elapsed)
        self.keep_or_clean(world, outcome)
        return outcome

    def keep_or_clean(self, world, outcome):
        """A case that found something keeps its files (and its trace) to look at; the others go."""
        trace = world.root.with_suffix(".strace")
        if outcome.problems:
            kept = self.base / "found" / world.root.name
            shutil.copytree(world.root, kept, symlinks=True, dirs_exist_ok=True)
            if trace.exists():
                shutil.copy(trace, kept.with_suffix(".strace"))
        shutil.rmtree(world.root, ignore_errors=True)
        trace.unlink(missing_ok=True)

    def swept(self, calls):
        """The calls this sweep walks: all, or all but the writes to the reporter's own log."""
        return [c for c in calls if self.log_writes or not is_log_write(c)]

    def run(self):
        """Sweeps the scenario; returns (the recorded calls, every outcome, the uninterrupted one first)."""
        memory = pathlib.Path("/dev/shm")
        shared = memory.is_dir() and os.access(memory, os.W_OK | os.X_OK)
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="qor-sweep-", dir=memory if shared else self.base))
        workers = [Worker(self.base, n, self.disk_factory if self.scenario.full_disk else None)
                   for n in range(self.workers_wanted)]
        try:
            if self.scenario.full_disk:
                self.room = self.calibrate(workers)
            calls, reference, first = self.record(workers[0])
            todo = queue.Queue()
            for call in self.swept(calls):
                for kind in (KILL, ENOSPC):
                    todo.put((call, kind))
            outcomes = []

            def work(worker):
                done = []
                while True:
                    try:
                        call, kind = todo.get_nowait()
                    except queue.Empty:
                        return done
                    try:
                        done.append(self.case(worker, call, kind, reference))
                    except Exception as e:  # one case the harness could not run is reported, the others go on
                        done.append(Outcome(call, kind, ["the sweep could not run this case: %r" % e], 0, 0, 0.0))

            with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
                for done in pool.map(work, workers):
                    outcomes += done
            outcomes.sort(key=lambda o: (o.call.index, o.kind))
            return calls, [first] + outcomes
        finally:
            for worker in workers:
                worker.close()
            shutil.rmtree(self.scratch, ignore_errors=True)


def is_log_write(call):
    return call.name in WRITES and call.shown.startswith("%s <logs>/" % call.name)


def describe(outcome):
    """The point of a case as a report names it: the kind, the call's place in the run, what it does, its ordinal."""
    call = outcome.call
    if call is None:
        return "the uninterrupted run"
    return "%s at call %d: %s #%d%s (%s)" % (outcome.kind, call.index, call.name, call.ordinal,
                                           "" if call.main_thread else " of another thread", call.shown)


def report(scenario, calls, outcomes, seconds):
    """The figures of a scenario's sweep, and every case that found something, grouped by what it found."""
    swept = {o.call.index: o.call for o in outcomes if o.call is not None}.values()
    kinds = {}
    for call in swept:
        kinds[call.name] = kinds.get(call.name, 0) + 1
    failing = [o for o in outcomes if o.problems]
    passed_over = len(calls) - len(swept)
    lines = ["sweep %s: %d calls swept (%s)%s; %d cases (%d killed, %d refused, 1 uninterrupted), %d runs, "
             "%d crashes; %d cases found something; %.0f s" % (
                 scenario.name, len(swept), ", ".join("%s %d" % kv for kv in sorted(kinds.items())),
                 ", %d writes to its own log not swept in this setting" % passed_over if passed_over else "",
                 len(outcomes), sum(o.kind == KILL for o in outcomes), sum(o.kind == ENOSPC for o in outcomes),
                 sum(o.runs for o in outcomes), sum(o.crashes for o in outcomes), len(failing), seconds)]
    groups = {}
    for outcome in failing:
        # Cases that found the same, but for the numbers of runs and calls, are one group.
        found = tuple(sorted({re.sub(r"\d+", "N", re.sub(r"^run \d+ \([^)]*\)", "a run", p))
                              for p in outcome.problems}))
        groups.setdefault(found, []).append(outcome)
    for number, (found, cases) in enumerate(groups.items(), 1):
        lines.append("  %s/%d: %d case%s found:" % (scenario.name, number, len(cases), "s" if len(cases) > 1 else ""))
        lines += ["      " + p for p in cases[0].problems]
        lines.append("    at:")
        lines += ["      " + describe(o) for o in cases]
    return "\n".join(lines)
