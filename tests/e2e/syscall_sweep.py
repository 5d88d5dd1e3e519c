"""Walks every system call of a "send-crashes" run that changes or reads a file, and every request
boundary of its upload.

A scenario makes the starting files of a run (crashes in a dump directory, and what earlier
runs left in the data directory, made by running the reporter against the collection service
with faults). The run is recorded once with strace. Every call of it that changes the file
system (a file created or truncated, written, synced, renamed, linked, deleted, its mode, owner
or times changed, a directory made or removed) is one point of the sweep, and so is every open
of and every read from a file or directory in the case's own places (its home, configuration,
dump, data, log and temporary directories) or of the certificate it trusts (the collection
service's). Each point is then run from starting files made
afresh the same way: a change once with the run killed (SIGKILL) as that call begins and once
with the call refused (ENOSPC; EPERM for a change of mode, owner or times); an open refused with
EACCES, a read failed with EIO. A fault is transient: only that one call fails. Ordinary runs
follow until nothing is left to do, and then:
- every crash reached the collection service exactly once, and the service verified it;
- no crash file was deleted before its package was Complete at the service (checked after
  every run);
- but for a package given up after three attempts that were each one the rules below allow (a
  run killed four times in a row after its registration went out gives its crash up): it need
  not reach the service, and its files may go;
- no file outside the reporter's places changed (its data and log directories, its temporary
  directory, the crash handler's folder in the dump directory, and the manifests it writes
  beside a crash; a crash's own files may only go once the crash was sent);
- nothing the reporter made is left behind (no temporary file, no zip, encrypted copy or
  record of a finished package: the files left are those an uninterrupted run leaves);
- every attempt a package was charged (checked after every run) is one the service's word
  made: a failure the service answered a request for that package with; or the run was killed
  after it sent a request for that package and before it recorded progress on it (a part's
  tag saved, the completion posted), once. A local failure (a refused write, a full disk, a
  file that cannot be read) is no attempt at delivery, and a run killed before a package's
  first request, or after progress on it, costs that package nothing.

The kill series walks the requests instead: a run is killed while the service holds its nth
request of a kind (registration, part upload, completion), either as the request arrives (the
service never serves it) or once it was served (its reply never goes). One to four runs in a
row are killed at the same boundary, then ordinary runs follow, with the same checks. The
boundaries are those the scenario's uninterrupted run reaches; a later run of a series that
ends before its boundary ends the series there.

Requests are told apart by package from what the service holds (crash ids, upload tokens);
a registration the service cannot name (it never led to an upload) belongs to the package
whose turn it was: the first in name order, after the package of the run's request before it,
not delivered when the run began (packages are sent one at a time, in name order).

strace counts the calls it tampers with per system call and per thread ("when=N" is the
Nth call of that name in that thread), so each point is named by its call's ordinal among
the calls of its name in its thread. Socket and terminal writes count as writes too and
are recorded with the rest, and so are reads of anything. Random names (temporary files,
names made of a new UUID, the crash ids of each case's own crashes) differ from run to run,
so calls are compared by pattern. Every injected run's own trace is read back: the call
refused or killed must be the one intended (same name, ordinal and pattern), or the point is
reported as not swept rather than taken as swept. A recording without a call of a kind the
sweep walks (a change, a read), or an uninterrupted run without a request of the kinds the kill
series walks, is a finding: a trace that parses to nothing sweeps nothing.

Every call may be swept, or every call but the writes to the reporter's own log file (the
lines it logs: about half of a run's changes, and a kill at one leaves the files as a kill at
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
import urllib.parse
import zipfile

from build_kind import RUNTIME_FILES, TIME_SCALE
from service_process import ServiceProcess
from upload_harness import UploadSetup, product_crash, sha256

# The faults: a kill, and the error a refused call fails with: a write of any kind finds the disk
# full, a change of mode, owner or times is not permitted, an open is denied, a read meets an I/O error.
KILL, ENOSPC, EPERM, EACCES, EIO, NONE = "kill", "ENOSPC", "EPERM", "EACCES", "EIO", "uninterrupted"
# Where the kill series kills a run: as its request arrives (never served), or once it was served.
ARRIVED, SERVED = "arrived", "served"
SERIES_LENGTHS = (1, 2, 3, 4)
# The requests whose boundaries the kill series walks.
BOUNDARY_KINDS = ("register", "part-upload", "complete")
NO_ENCRYPTION = ("--enable-features", "0x314434D8")
STATE_TYPE = ".crash-package."
PROGRESS_TYPE = ".uploaded.parts"
TEMPORARY = re.compile(r"\.(tmp|partial)-[0-9a-f]{32}|\.corrupt$")
# A dump directory's lock file is named after the directory's device and inode, which each case's
# copy of the starting files has anew.
RANDOM_NAMES = [(re.compile(r"\.(tmp|partial)-[0-9a-f]{32}"), r".\1-*"),
                (re.compile(r"(/qorcrashreporter-locks/)\d+-\d+\.lock$"), r"\1<dumps>.lock"),
                (re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<uuid>")]
# The results a run adds for a package the run before left unfinished, and for one it gives up.
UNFINISHED_RESULT = "Client failed to try upload package in previous run."
GIVEN_UP_RESULT = "Failed to upload package after"
# What a run logs as it gives a package up (the package's files may be gone by the run's end), and why.
GIVEN_UP = {"will be marked as failed": "attempts", "as failed due to full dumps": "full dumps"}
# Where a run may change anything: its data and log directories (and the folders above the log
# directory, which it makes), the directory of its dump-directory locks, its temporary directory,
# the crash handler's folder in the dump directory, and the manifests it writes beside a crash's files.
REPORTER_PLACES = re.compile(r"<data>(/|$)|<logs>(/|$)|<root>/state(/Qorvane)?$|<root>/state/Qorvane/qorcrashreporter-locks(/|$)"
                             r"|<root>/tmp(/|$)|<dumps>/temp(/|$)"
                             r"|<dumps>/.*\.manifest(\.tmp-\*)?$")
# The case's own places, where every open and read is swept: anything named by a placeholder.
CASE_PLACES = re.compile(r"<(root|data|logs|dumps|pki)>(/|$)")
# Files the reporter keeps in its data directory when it is done: its lock, and the record of
# files it found left in a dump directory (reported once).
DATA_DIRECTORY_AT_REST = {"qorcrashreporter-data.lock", "leftover-files.json"}
RUN_TIMEOUT = 120 * TIME_SCALE
# The runs leave no core files (a killed or refused run may crash): the limit is inherited.
resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
# Ordinary runs after a faulted one until nothing is left to do: a package given up after
# three failed attempts is deleted within this many.
MAX_FOLLOW_UPS = 5
# The failed attempts after which a package is given up (its files deleted undelivered).
MAX_ATTEMPTS = 3
# A collection service keeps everything it received; a new one now and then keeps its
# state (and so every look at it) small.
CASES_PER_SERVICE = 25
# How often a run killed at a request boundary is looked at while it runs.
HOLD_POLL_SECONDS = 0.01

# Calls that name the file they change by path, and those that change the file of a descriptor.
METADATA_CALLS = {"chmod", "fchmod", "fchmodat", "chown", "fchown", "lchown", "fchownat", "utime", "utimes",
                  "futimesat", "utimensat"}
PATH_CALLS = {"open", "openat", "creat", "truncate", "rename", "renameat", "renameat2", "link", "linkat",
              "symlink", "symlinkat", "unlink", "unlinkat", "mkdir", "mkdirat", "rmdir", "mknod", "mknodat",
              "chmod", "fchmodat", "chown", "lchown", "fchownat", "utime", "utimes", "futimesat", "utimensat"}
FD_CALLS = {"write", "writev", "pwrite64", "pwritev", "pwritev2", "ftruncate", "fallocate", "fsync", "fdatasync",
            "sync_file_range", "sendfile", "copy_file_range", "fchmod", "fchown"}
OPENS = {"open", "openat"}
WRITES = {"write", "writev", "pwrite64", "pwritev", "pwritev2"}
# Reads of a file's bytes or of a directory's entries.
READS = {"read", "readv", "pread64", "preadv", "preadv2", "getdents64"}
RECORDED = sorted(PATH_CALLS | FD_CALLS | READS | {"execve", "clock_nanosleep"})

STRACE = ["strace", "-f", "-y", "-qq", "-s", "8", "-e", "signal=none"]
SKIP_SLEEPS = ["-e", "inject=clock_nanosleep:retval=0"]

_LINE = re.compile(r"^(\d+)\s+([a-z0-9_]+)\((.*)$")
# The end of a call that returned: strace pads short calls with spaces before the "=".
_RESULT = re.compile(r"^(.*)\)\s+= (.*)$")
# A path that names a file through one of the process's descriptors (a change made through a
# descriptor opened with O_PATH).
_OWN_DESCRIPTOR = re.compile(r"^/proc/(?:self|thread-self)/fd/(\d+)$")
_TOKEN = re.compile(r'"((?:[^"\\]|\\.)*)"|(\d+|AT_FDCWD)<((?:[^>\\]|\\.)*)>')


def _unescape(text):
    """A string as strace prints it (C escapes; bytes outside printable ASCII escaped) back to text."""
    if "\\" not in text:
        return text
    return codecs.escape_decode(text.encode())[0].decode("utf-8", "replace")


def _is_file(path):
    """Whether a descriptor's path names a file or directory: not a terminal, a null device, a pipe or
    a socket; a file in memory (/dev/shm) is a file like any other."""
    device = path.startswith(("/proc/", "/sys/")) or (path.startswith("/dev/") and not path.startswith("/dev/shm/"))
    return path.startswith("/") and not device


@dataclasses.dataclass
class Call:
    """One system call of a traced run."""
    name: str
    main_thread: bool
    ordinal: int            # among the calls of this name in this thread, from 1 (strace's "when=")
    paths: list             # the files the arguments name, absolute
    target: str             # the file it changes or reads (an open's: the file it opened)
    changes_files: bool
    result: str             # None when the call never returned (the thread was killed in it)
    reads_file: bool = False  # an open of a file, or a read from one
    named: list = None      # the paths as the call names them, where one is a descriptor's (/proc/self/fd/N)
    directory: bool = False  # an open or a read of a directory (its listing)
    index: int = 0          # its place among the swept calls of the run, from 1
    shown: str = ""         # what it does, as a report names it
    key: str = ""           # what its arguments name, as patterns: what an injected run's call must match

    def pattern(self, names, use_target=False, as_named=False):
        """What the call does, with the names of one run's own files and random names replaced; `as_named`:
        with the paths as the call names them (the descriptors' files are known only when the opens were
        traced too)."""
        paths = [self.target] if use_target and self.name in OPENS and self.target else \
            self.named if as_named and self.named else self.paths
        return "%s %s" % (self.name, " -> ".join(names.pattern(p) for p in paths))

    def faults(self):
        """The faults its case runs meet: a change killed at and refused, an open denied, a read failed."""
        found = []
        if self.changes_files:
            found += [KILL, EPERM if self.name in METADATA_CALLS else ENOSPC]
        if self.reads_file:
            found.append(EACCES if self.name in OPENS else EIO)
        return found


@dataclasses.dataclass(frozen=True)
class Boundary:
    """Where the kill series kills a run: its `nth` request of `kind`."""
    kind: str
    nth: int
    index: int = 0

    def __str__(self):
        return "%s #%d" % (self.kind, self.nth)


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
    descriptors = {}  # descriptor -> the file an open of the trace last gave it
    for line in text.splitlines():
        m = _LINE.match(line)
        if not m:
            continue  # "<... resumed>", "+++ killed +++" and the like
        tid, name, rest = m.groups()
        main = main or tid
        if rest.endswith("<unfinished ...>"):
            args, result = rest[:-len("<unfinished ...>")], None
        else:
            ended = _RESULT.match(rest)
            args, result = ended.groups() if ended else (rest, None)
            if result is not None and result.strip() == "?":
                result = None
        counts[(tid, name)] = counts.get((tid, name), 0) + 1
        tokens = [(_unescape(t.group(1)), None) if t.group(1) is not None else (None, _unescape(t.group(3)))
                  for t in _TOKEN.finditer(args)]
        paths, target, changes, reads, directory = [], None, False, False, name == "getdents64"
        named = None  # the paths as the call names them, where they name a file through a descriptor
        if name in PATH_CALLS:
            directory = str(cwd)
            for string, annotated in tokens:
                if annotated is not None:
                    directory = annotated
                elif string is not None:
                    path = string if string.startswith("/") else os.path.join(directory, string)
                    own = _OWN_DESCRIPTOR.match(path)
                    if own and int(own.group(1)) in descriptors:
                        named = list(paths) if named is None else named
                        named.append(path)
                        path = descriptors[int(own.group(1))]
                    elif named is not None:
                        named.append(path)
                    paths.append(path)
            if not paths and tokens and tokens[0][1] is not None and name in ("utimensat", "futimesat"):
                paths = [tokens[0][1]]  # no path: the descriptor's own file (futimens)
            flags = _TOKEN.sub("", args)
            changes = name not in OPENS or "O_CREAT" in flags or "O_TRUNC" in flags
            target = paths[-1] if paths else None
            if name in OPENS and result:
                opened = _TOKEN.search(result)
                target = _unescape(opened.group(3)) if opened and opened.group(3) is not None else target
                if opened and opened.group(2) is not None and opened.group(2).isdigit():
                    descriptors[int(opened.group(2))] = target
            reads = name in OPENS and target is not None
            directory = name in OPENS and "O_DIRECTORY" in flags
        elif name in FD_CALLS or name in READS:
            files = [p for s, p in tokens if p is not None]
            written = files[1] if name == "copy_file_range" and len(files) > 1 else files[0] if files else None
            if written is not None:
                paths = [written]
                target = written
                changes = name in FD_CALLS and _is_file(written)
                reads = name in READS and _is_file(written)
        calls.append(Call(name, tid == main, counts[(tid, name)], paths, target, changes, result, reads, named,
                          directory))
    return calls


def recording(trace_file):
    """The command line that records a run: every call that may change or read a file, sleeps skipped."""
    return [*STRACE, "-o", str(trace_file), "-e", "trace=" + ",".join(RECORDED), *SKIP_SLEEPS, "--"]


def injecting(call, kind, trace_file):
    """The command line that kills the run as `call` begins, or fails `call` with the error `kind`."""
    action = "error=EIO:signal=SIGKILL" if kind == KILL else "error=" + kind
    # Not with --seccomp-bpf for a kill: strace then fails the call without delivering the signal.
    seccomp = ["--seccomp-bpf"] if kind != KILL else []
    return [STRACE[0], *seccomp, *STRACE[1:], "-o", str(trace_file), "-e", "trace=execve,clock_nanosleep," + call.name,
            "-e", "inject=%s:%s:when=%d" % (call.name, action, call.ordinal), *SKIP_SLEEPS, "--"]


def injected(calls, call, kind, names):
    """What went wrong with an injection, read from its run's trace: None when exactly `call` was hit."""
    if kind != KILL:
        hits = [c for c in calls if c.name == call.name and c.result and "(INJECTED)" in c.result]
    else:
        hits = [c for c in calls if c.name == call.name and c.result is None]
    if not hits:
        return "the run never reached %s #%d (it made %d such calls)" % (
            call.name, call.ordinal, sum(c.name == call.name and c.main_thread == call.main_thread for c in calls))
    if len(hits) > 1:
        return "%d calls were hit: %s" % (len(hits), "; ".join("%s #%d" % (c.pattern(names), c.ordinal) for c in hits))
    [hit] = hits
    if (hit.main_thread, hit.ordinal, hit.pattern(names, as_named=True)) != (call.main_thread, call.ordinal, call.key):
        return "the calls shifted: %s #%d%s was hit instead" % (
            hit.pattern(names, as_named=True), hit.ordinal, "" if hit.main_thread else " (another thread)")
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


def failed_at_the_service(request):
    """Whether the service's word on a request was a failure: an error status, a dropped connection or a
    reply the service spoilt on purpose. A request its client cut short (a local failure while sending its
    body) is none."""
    fault = (request.get("fault") or {}).get("action")
    return ((request.get("status") or 0) >= 400 or bool(request.get("dropped"))
            or fault in ("status", "body", "bad-json", "error-document", "drop", "header"))


@dataclasses.dataclass
class Run:
    """What one run of a case did, as the checks need it."""
    what: str
    requests: list          # the requests it sent, key downloads and handshakes aside, in order
    killed: bool
    held: int = None        # the request it was killed in (its sequence number at the service)
    tags_before: dict = dataclasses.field(default_factory=dict)  # package name -> tags recorded before it
    tags_after: dict = dataclasses.field(default_factory=dict)


class World:
    """One case: a reporter of its own (home, dump and data directories) against a worker's collection
    service, the crashes a scenario puts there, and what its runs did."""

    def __init__(self, root, service, settings, encrypted, disk=None, arguments=(), kept=False):
        self.root = pathlib.Path(root)
        self.kept = kept
        self.service = service
        self.disk = disk
        data = None
        if disk is not None:
            data = disk.path / "data"
            shutil.rmtree(data, ignore_errors=True)
        self.setup = UploadSetup(self.root, service, settings, data=data)
        self.flags = (() if encrypted else NO_ENCRYPTION) + tuple(arguments)
        self.crashes = {}        # package name -> [its files]; the first is the primary dump
        self.product_files = {}  # path -> bytes, every file the product put into the dump directory
        self.words = []
        self.runs = 0
        self.run_log = []        # per run: a Run
        self.problems = []
        self.results_seen = {}   # package name -> how many results it held last
        self.attempts = {}       # (package name, run number) -> the attempts that run cost it
        self.overcharged = set() # the packages charged an attempt that the rules do not allow
        self.given_up = {}       # package name -> why a run gave it up (marked it Failed)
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

    def run(self, wrapper=(), what="an ordinary run", boundary=None, phase=None, stderr=None):
        """One "send-crashes" run; returns its exit status (None when it hung and was killed). With a
        `boundary`, the run is killed while the service holds that request of it (`phase`: as it arrives,
        or once served); it then returns None when the run ended before it got there. `stderr`: the file
        its standard error (and a wrapper's) goes to."""
        started = time.monotonic()
        tags_before = self.tags()
        if boundary is not None:
            self.service.add_fault(kind=boundary.kind, nth=boundary.nth, action="hold",
                                   phase="headers" if phase == ARRIVED else "before-reply", timeout=RUN_TIMEOUT)
        # No preexec_fn (the core-file limit is inherited): a child is then started without a full fork.
        with open(stderr, "wb") if stderr else open(os.devnull, "wb") as said:
            process = subprocess.Popen([*wrapper, *self.setup.args("send-crashes", *self.flags)],
                                       env=self.env(wrapper), cwd=self.setup.reporter.cwd, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=said)
        held = None
        if boundary is None:
            status = wait_for(process, RUN_TIMEOUT)
        else:
            status, held = self.kill_when_held(process)
            self.service.clear_faults()
        self.elapsed += time.monotonic() - started
        self.runs += 1
        sent = [r for r in self.service.requests() if r["seq"] > self.mark]
        self.mark = max([self.mark] + [r["seq"] for r in sent])
        sent = [r for r in sent if r.get("kind") not in ("key", "tls-handshake")]
        record = Run(what, sent, status == -signal.SIGKILL, held, tags_before)
        self.run_log.append(record)
        self.observe()
        if boundary is not None and held is None:
            return None
        return status

    def kill_when_held(self, process):
        """Kills `process` as soon as the service holds one of its requests, then lets the service drop
        that request; (exit status, the held request's sequence number or None when none was held)."""
        deadline = time.monotonic() + RUN_TIMEOUT
        while True:
            holds = self.service.holds()
            if holds:
                process.kill()
                status = process.wait()
                self.service.release(holds[0]["id"], drop=True)
                seq = holds[0]["seq"]
                while not any(r["seq"] == seq for r in self.service.requests()):
                    if time.monotonic() > deadline:
                        raise AssertionError("the service never finished the request it held (%d)" % seq)
                    time.sleep(HOLD_POLL_SECONDS)
                return status, seq
            if process.poll() is not None:
                return process.wait(), None
            if time.monotonic() > deadline:
                process.kill()
                process.wait()
                self.problem("a run to be killed at a request boundary hung")
                return None, None
            time.sleep(HOLD_POLL_SECONDS)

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
                  (self.setup.dumps, "<dumps>"), (pathlib.Path(self.service.ca_file).parent, "<pki>")]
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

    def tags(self):
        """Package name -> the part tags its upload progress record holds: {(upload id, part number)}."""
        found = {}
        for name in self.crashes:
            try:
                record = json.loads((self.data / (name + PROGRESS_TYPE)).read_text())
                found[name] = {(record.get("upload-id"), p.get("part-number"))
                               for p in record.get("parts-completed", []) if p.get("part-tag")}
            except (OSError, ValueError, AttributeError, TypeError):
                found[name] = set()
        return found

    def requests_by_package(self, state):
        """Per run: package name -> its requests of that run (see the module's note on registrations)."""
        registered = {p["registered_seq"]: cid for cid, p in state["packages"].items()}
        of_crash, of_token = {}, {}
        for cid, package in state["packages"].items():
            for upload in package["uploads"].values():
                name = upload["metadata"].get("client-issue-id")
                of_crash[cid] = name
                of_token[upload["token"]] = name
        order = sorted(self.crashes)
        delivered = set()
        by_run = []
        for record in self.run_log:
            found = {}
            current = None
            delivered_before = set(delivered)
            for request in record.requests:
                path = urllib.parse.urlsplit(request["target"]).path.split("/")
                if request["kind"] == "register":
                    name = of_crash.get(registered.get(request["seq"]))
                elif request["kind"] in ("part-upload", "complete"):
                    name = of_token.get(path[2] if len(path) > 2 else None)
                else:
                    name = of_crash.get(urllib.parse.unquote(path[2])) if len(path) > 2 else None
                if name is None:
                    later = [n for n in order if n not in delivered_before and (current is None or n > current)]
                    name = later[0] if later else None
                if name is not None:
                    current = name
                    found.setdefault(name, []).append(request)
                    if request["kind"] == "complete" and request.get("status") == 200 and \
                            request["seq"] != record.held:
                        delivered.add(name)
            by_run.append(found)
        return by_run

    def observe(self):
        """After every run: no crash file gone before its package was sent, and no attempt counted that
        the rules do not allow (see the module's note).

        An attempt is a failed result a package gains. The result a run adds for a package the run before left
        unfinished ("failed to try ... in previous run") is that earlier run's attempt; any other failed result
        is the attempt of the run that added it."""
        run = len(self.run_log)
        record = self.run_log[-1]
        after = "after run %d (%s)" % (run, record.what)
        record.tags_after = self.tags()
        # Read after every run: each run's log takes the place of the one before.
        for text in self.log_texts():
            for words, why in GIVEN_UP.items():
                if words in text:
                    self.given_up.update({name: why for name in self.crashes if name in text})
        by_run = None  # worked out only when a package gained a failed result
        for name, entries in self.states().items():
            if any(status == "failed" for status, _ in entries):
                self.given_up.setdefault(name, "attempts")
            results = max((r.get("upload-results", []) for _, r in entries if r is not None), key=len, default=[])
            for number, result in enumerate(results[self.results_seen.get(name, 0):]):
                message = result.get("upload-message", "")
                if result.get("upload-result-code") == "Success" or message.startswith(GIVEN_UP_RESULT):
                    continue
                by_run = by_run or self.requests_by_package(self.service.state())
                by = run - 1 if message.startswith(UNFINISHED_RESULT) else run
                if by < 1:
                    self.problem("%s was charged an attempt before any run: %s" % (
                        self.names().pattern(name), message[:120]))
                    continue
                why = self.not_an_attempt(self.run_log[by - 1], by_run[by - 1].get(name, []), name)
                if why and by == run and number == 0 and run > 1 and self.run_log[run - 2].killed:
                    # The first result a run adds for a package may stand for the killed run before it,
                    # whatever its words.
                    before = self.not_an_attempt(self.run_log[run - 2], by_run[run - 2].get(name, []), name)
                    by, why = (run - 1, None) if before is None else (by, why)
                self.attempts[(name, by)] = self.attempts.get((name, by), 0) + 1
                what = self.run_log[by - 1].what
                shown = self.names().pattern(name)
                if why:
                    self.overcharged.add(name)
                    self.problem("run %d (%s), %s, cost %s an attempt: %s" % (by, what, why, shown, message[:120]))
                elif self.attempts[(name, by)] > 1:
                    self.overcharged.add(name)
                    self.problem("run %d (%s) cost %s %d attempts" % (by, what, shown, self.attempts[(name, by)]))
            self.results_seen[name] = max(self.results_seen.get(name, 0), len(results))
        uploads = None  # asked of the service only when a crash file is gone
        for name, files in self.crashes.items():
            gone = [p for p in files if not p.exists()]
            uploads = uploads or (self.uploads() if gone else None)
            if gone and not any(u["completed"] for u in uploads[name]) and not self.given_up_fairly(name):
                self.problem("%s: %s deleted before its package was Complete%s" % (
                    after, ", ".join(self.names().pattern(str(p)) for p in gone),
                    " (it was given up)" if name in self.given_up else ""))

    def given_up_fairly(self, name):
        """Whether a package was given up after as many attempts as a package is given, each one the rules allow:
        it then need not reach the service, and its files may go."""
        return (self.given_up.get(name) == "attempts" and name not in self.overcharged
                and sum(n for (package, _), n in self.attempts.items() if package == name) >= MAX_ATTEMPTS)

    @staticmethod
    def not_an_attempt(record, requests, name):
        """Why a run's failed result for a package is no attempt (None when it may be one)."""
        if any(failed_at_the_service(r) and r["seq"] != record.held for r in requests):
            return None
        if not requests:
            return "killed before it sent the service a request for it" if record.killed else \
                "which sent the service no request for it and was not killed"
        if not record.killed:
            return "whose requests for it the service answered without a failure (a local failure)"
        progress = []
        if record.tags_after.get(name, set()) - record.tags_before.get(name, set()):
            progress.append("a part's tag saved")
        if any(r["kind"] == "complete" for r in requests):
            progress.append("the completion posted")
        if progress:
            return "killed after it made progress on it (%s)" % ", ".join(progress)
        return None

    def problem(self, text):
        if text not in self.problems:
            self.problems.append(text)

    def at_rest(self, name):
        """Whether a file of the data directory may stay there when every crash was sent."""
        return name in DATA_DIRECTORY_AT_REST or self.kept and name.endswith(STATE_TYPE + "complete")

    def nothing_left(self):
        """No package is unfinished and every crash is gone from the dump directory (or, where a delivered
        crash is kept, every crash has its Complete state file)."""
        left = [p for p in self.data.iterdir() if not self.at_rest(p.name)] if self.data.exists() else []
        if self.kept:
            states = self.states()
            return not left and all(s == "complete" for name in self.crashes for s, _ in states.get(name, [("", 0)]))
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
            given_up = self.given_up.get(name)
            if len(done) != 1 and not (not done and self.given_up_fairly(name)):
                why = ""
                if given_up == "full dumps":
                    why = " (the package was marked Failed: full dumps are no longer allowed)"
                elif given_up:
                    why = " (the package was given up after %d attempts%s)" % (
                        sum(n for (package, _), n in self.attempts.items() if package == name),
                        ", some the rules do not allow" if name in self.overcharged else "")
                self.problem("%s reached the service %d times%s" % (names.pattern(name), len(done), why))
            elif done and self.dump_in(done[0], files[0]) != self.product_files[files[0]]:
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
        left = [p.name for p in self.data.iterdir() if not self.at_rest(p.name)] if self.data.exists() else []
        if left:
            self.problem("the data directory still holds %s" % ", ".join(sorted(names.pattern(n) for n in left)))

    def log_texts(self):
        """The texts of every log file of the reporter's, the rotated ones too."""
        texts = []
        for path in files_under(self.log_dir):
            try:
                texts += [e["v"] for e in self.setup.reporter.events(path) if isinstance(e["v"], str)]
            except OSError:
                pass
        return texts

    @staticmethod
    def dump_in(upload, dump):
        with zipfile.ZipFile(upload["verification"]["zip_path"]) as archive:
            return archive.read(dump.name) if dump.name in archive.namelist() else None


@dataclasses.dataclass
class Scenario:
    """A road of the sweep: `prepare(world, cid)` makes the starting files (crashes, and earlier runs).
    `arguments`: what every run of it adds to "send-crashes"."""
    name: str
    prepare: object
    encrypted: bool = True
    settings: dict = dataclasses.field(default_factory=dict)
    # The data directory lies on a small disk, full when the swept run starts (room for
    # `full_disk` pages more, found by `calibrate`), and emptied before the ordinary runs.
    full_disk: bool = False
    disk_bytes: int = 8 << 20
    arguments: tuple = ()
    # A delivered crash keeps its files and its Complete state file (delete_completed_dumps: false).
    kept: bool = False


@dataclasses.dataclass
class Outcome:
    point: object           # the Call or Boundary of the case; None for the uninterrupted run
    kind: str               # the fault; for the kill series, the phase
    problems: list
    runs: int
    crashes: int
    seconds: float
    length: int = 1         # for the kill series: the runs killed in a row
    killed: int = 0         # ... and how many of them reached the boundary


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


class _Cases:
    """What both walks share: a case's world, its ordinary runs and checks, and workers that run cases side
    by side."""

    def __init__(self, scenario, base, workers, disk_factory=None):
        self.scenario = scenario
        self.base = pathlib.Path(base)
        self.workers_wanted = workers
        self.disk_factory = disk_factory
        self.numbers = itertools.count(1)
        self.scratch = None

    def cid(self, case):
        """A crash id of the case's own: "<scenario tag>00<case number>", 32 hex digits (another_crash
        numbers the case's other crashes where the zeros are)."""
        tag = hashlib.sha256(self.scenario.name.encode()).hexdigest()[:8]
        return "%s00%022x" % (tag, case)

    def world(self, worker, case):
        root = self.scratch / ("w%d" % worker.number) / ("c%d" % case)
        shutil.rmtree(root, ignore_errors=True)
        if worker.disk is not None:
            worker.disk.empty()
        settings = dict(self.scenario.settings)
        if self.scenario.kept:
            settings["servercrashupload.delete_completed_dumps"] = "false"
        world = World(root, worker.fresh_service(), settings, self.scenario.encrypted, worker.disk,
                      self.scenario.arguments, self.scenario.kept)
        self.scenario.prepare(world, self.cid(case))
        return world

    def follow_up(self, world):
        for _ in range(MAX_FOLLOW_UPS):
            status = world.run()
            if status != 0:
                world.problem("an ordinary run after it ended with status %s" % status)
            if world.nothing_left():
                return
        world.problem("still unfinished after %d ordinary runs" % MAX_FOLLOW_UPS)

    def keep_or_clean(self, world, outcome):
        """A case that found something keeps its files (and its trace, and what the traced run said) to look at;
        the others go."""
        kept = self.base / "found" / world.root.name
        if outcome.problems:
            shutil.copytree(world.root, kept, symlinks=True, dirs_exist_ok=True)
        for suffix in (".strace", ".stderr"):
            beside = world.root.with_suffix(suffix)
            if outcome.problems and beside.exists():
                shutil.copy(beside, kept.with_suffix(suffix))
            beside.unlink(missing_ok=True)
        shutil.rmtree(world.root, ignore_errors=True)

    def prepare_workers(self, workers):
        """Anything a scenario needs of its workers before its reference run."""

    def walk(self, todo_items, case):
        """Runs `case(worker, *item)` for every item, over the workers; the outcomes, the reference's first."""
        memory = pathlib.Path("/dev/shm")
        shared = memory.is_dir() and os.access(memory, os.W_OK | os.X_OK)
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="qor-sweep-", dir=memory if shared else self.base))
        workers = [Worker(self.base, n, self.disk_factory if self.scenario.full_disk else None)
                   for n in range(self.workers_wanted)]
        try:
            self.prepare_workers(workers)
            points, reference, first = self.record(workers[0])
            todo = queue.Queue()
            for item in todo_items(points):
                todo.put(item)
            outcomes = []

            def work(worker):
                done = []
                while True:
                    try:
                        item = todo.get_nowait()
                    except queue.Empty:
                        return done
                    try:
                        done.append(case(worker, reference, *item))
                    except Exception as e:  # one case the harness could not run is reported, the others go on
                        done.append(Outcome(item[0], item[1], ["the sweep could not run this case: %r" % e], 0, 0, 0.0))

            with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
                for done in pool.map(work, workers):
                    outcomes += done
            outcomes.sort(key=lambda o: (o.point.index, o.kind, o.length))
            return points, [first] + outcomes
        finally:
            for worker in workers:
                worker.close()
            shutil.rmtree(self.scratch, ignore_errors=True)


class Sweep(_Cases):
    """Every file-system change, open and read of one scenario's run, faulted, over `workers` workers."""

    def __init__(self, scenario, base, workers, disk_factory=None, log_writes=True, faults=None, listings=True):
        """`log_writes`: the writes to the reporter's own log are walked too; `faults`: the faults walked (all
        when None); `listings`: the opens and reads of directories are walked too."""
        super().__init__(scenario, base, workers, disk_factory)
        self.log_writes = log_writes
        self.faults = faults
        self.listings = listings
        self.room = None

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
        names = world.names()
        parsed = parse_trace(trace.read_text(errors="replace"), world.setup.reporter.cwd)
        calls = []
        for call in parsed:
            if call.target and RUNTIME_FILES.search(call.target):
                continue
            call.shown = call.pattern(names, use_target=True)
            call.key = call.pattern(names, as_named=True)
            # Only the opens and reads of the case's own files and of the certificate it trusts (the
            # service's): not the program's libraries, nor the system's files.
            call.reads_file = call.reads_file and bool(CASE_PLACES.match(call.shown.split(" ", 1)[1]))
            if call.changes_files or call.reads_file:
                calls.append(call)
        for index, call in enumerate(calls, 1):
            call.index = index
        if status is None or status < 0:
            world.problem("the uninterrupted run ended %s" % ("hung" if status is None else "by signal %d" % -status))
        if not any(c.changes_files for c in calls):
            world.problem("the trace of the uninterrupted run holds no call that changes a file (%d calls parsed)"
                          % len(parsed))
        if not any(c.reads_file for c in calls):
            world.problem("the trace of the uninterrupted run holds no open or read of the case's files "
                          "(%d calls parsed)" % len(parsed))
        self.follow_up(world)
        reference = world.listing()
        world.check_end(before, reference)
        absolute = [p for p in reference if TEMPORARY.search(p) or p.startswith("<data>/") and
                    not world.at_rest(p.rpartition("/")[2])]
        for pattern in absolute:
            world.problem("left behind by the uninterrupted run: %s" % pattern)
        for call in calls:
            if not call.changes_files:
                continue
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

    def prepare_workers(self, workers):
        if self.scenario.full_disk:
            self.room = self.calibrate(workers)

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

    def case(self, worker, reference, call, kind):
        # The tracer may fail before it starts the program (a machine short of processes or memory for a
        # moment): the program then never ran, and the case is made again from fresh starting files, once.
        for tries in (1, 2):
            case = next(self.numbers)
            world = self.world(worker, case)
            before = world.outside_places()
            trace = world.root.with_suffix(".strace")
            self.fill(world)
            status = world.run(injecting(call, kind, trace), "%s at call %d" % (kind, call.index),
                               stderr=trace.with_suffix(".stderr"))
            if worker.disk is not None:
                worker.disk.empty()
            calls = parse_trace(trace.read_text(errors="replace") if trace.exists() else "", world.setup.reporter.cwd)
            if calls or tries == 2:
                break
            shutil.rmtree(world.root, ignore_errors=True)
            trace.unlink(missing_ok=True)
            trace.with_suffix(".stderr").unlink(missing_ok=True)
        if not calls:
            said = trace.with_suffix(".stderr")
            world.problem("not swept: the tracer never started the program, twice (it ended with status %s%s)" % (
                status, ": " + said.read_text(errors="replace")[-300:].strip() if said.exists() else ""))
        miss = calls and injected(calls, call, kind, world.names())
        if miss:
            world.problem("not swept: " + miss)
        if kind == KILL and status != -signal.SIGKILL:
            world.problem("the run was to be killed, and ended with status %s" % status)
        if kind != KILL and (status is None or status < 0):
            world.problem("the run ended %s" % ("hung" if status is None else "by signal %d" % -status))
        self.follow_up(world)
        world.check_end(before, reference)
        outcome = Outcome(call, kind, world.problems, world.runs, len(world.crashes), world.elapsed)
        self.keep_or_clean(world, outcome)
        return outcome

    def cases(self, calls):
        """The (call, fault) pairs this sweep walks."""
        return [(c, kind) for c in calls if self.log_writes or not is_log_write(c)
                if self.listings or not c.directory for kind in c.faults() if self.faults is None or kind in self.faults]

    def run(self):
        """Sweeps the scenario; returns (the recorded calls, every outcome, the uninterrupted one first)."""
        return self.walk(self.cases, self.case)


class KillSeries(_Cases):
    """Runs of one scenario killed one to four times in a row at each request boundary its uninterrupted run
    reaches, as the request arrives and once it was served, over `workers` workers."""

    def __init__(self, scenario, base, workers, lengths=SERIES_LENGTHS, phases=(ARRIVED, SERVED)):
        super().__init__(scenario, base, workers)
        self.lengths = lengths
        self.phases = phases

    def record(self, worker):
        """The uninterrupted run: the boundaries it reaches, and the end state it leaves."""
        world = self.world(worker, next(self.numbers))
        before = world.outside_places()
        status = world.run(what="the uninterrupted run")
        if status != 0:
            world.problem("the uninterrupted run ended with status %s" % status)
        counts = {}
        for request in world.run_log[-1].requests:
            if request["kind"] in BOUNDARY_KINDS:
                counts[request["kind"]] = counts.get(request["kind"], 0) + 1
        boundaries = [Boundary(kind, n) for kind in BOUNDARY_KINDS for n in range(1, counts.get(kind, 0) + 1)]
        boundaries = [Boundary(b.kind, b.nth, i) for i, b in enumerate(boundaries, 1)]
        if not boundaries:
            world.problem("the uninterrupted run sent no request of the kinds the kill series walks (%s)"
                          % ", ".join(BOUNDARY_KINDS))
        self.follow_up(world)
        reference = world.listing()
        world.check_end(before, reference)
        outcome = Outcome(None, NONE, world.problems, world.runs, len(world.crashes), world.elapsed)
        self.keep_or_clean(world, outcome)
        return boundaries, reference, outcome

    def case(self, worker, reference, boundary, phase, length):
        world = self.world(worker, next(self.numbers))
        before = world.outside_places()
        killed = 0
        for number in range(1, length + 1):
            status = world.run(what="killed at %s, %s, %d of %d" % (boundary, phase, number, length),
                               boundary=boundary, phase=phase)
            if status is None:
                break  # it ended before the boundary: the series is over
            killed += 1
            if status != -signal.SIGKILL:
                world.problem("a run to be killed at %s ended with status %s" % (boundary, status))
        if killed == 0:
            world.problem("the first run never reached %s, which the uninterrupted run reached" % boundary)
        self.follow_up(world)
        world.check_end(before, reference)
        outcome = Outcome(boundary, phase, world.problems, world.runs, len(world.crashes), world.elapsed,
                          length, killed)
        self.keep_or_clean(world, outcome)
        return outcome

    def run(self):
        """Walks the scenario's boundaries; returns (the boundaries, every outcome, the uninterrupted one first)."""
        return self.walk(lambda boundaries: [(b, phase, length) for b in boundaries for phase in self.phases
                                             for length in self.lengths], self.case)


def another_crash(cid, number):
    """The crash id of a case's crash `number` (from 1) beside the one its scenario was given, after it
    in name order."""
    return "%s%02x%s" % (cid[:8], number, cid[10:])


def is_log_write(call):
    return call.name in WRITES and call.shown.startswith("%s <logs>/" % call.name)


def describe(outcome):
    """The point of a case as a report names it: the fault, and the call's place in the run, what it does and
    its ordinal, or the boundary and how many runs in a row were killed there."""
    point = outcome.point
    if point is None:
        return "the uninterrupted run"
    if isinstance(point, Boundary):
        return "killed %d time%s in a row at %s, %s%s" % (
            outcome.length, "" if outcome.length == 1 else "s", point, outcome.kind,
            "" if outcome.killed == outcome.length else " (the series ended after %d)" % outcome.killed)
    return "%s at call %d: %s #%d%s (%s)" % (outcome.kind, point.index, point.name, point.ordinal,
                                           "" if point.main_thread else " of another thread", point.shown)


def figures(name, outcomes, seconds):
    """The rows of the long setting's table for one scenario: one per fault (for the kill series, per phase),
    (scenario, fault, calls or boundaries swept, cases, runs, found, seconds), and the scenario's own ("all",
    the uninterrupted run's case counted in), whose seconds are the time its walk took; a fault's seconds are
    the time its cases' runs took, added up over the workers."""
    rows = []
    for kind in sorted({o.kind for o in outcomes[1:]}):
        mine = [o for o in outcomes[1:] if o.kind == kind]
        rows.append((name, {ARRIVED: "kill as the request arrives", SERVED: "kill once it was served"}.get(kind, kind),
                     len({o.point.index for o in mine}), len(mine), sum(o.runs for o in mine),
                     sum(bool(o.problems) for o in mine), sum(o.seconds for o in mine)))
    swept = {o.point.index for o in outcomes if o.point is not None}
    rows.append((name, "all", len(swept), len(outcomes), sum(o.runs for o in outcomes),
                 sum(bool(o.problems) for o in outcomes), seconds))
    return rows


def report(scenario, points, outcomes, seconds):
    """The figures of a scenario's walk, and every case that found something, grouped by what it found."""
    failing = [o for o in outcomes if o.problems]
    swept = {o.point.index: o.point for o in outcomes if o.point is not None}.values()
    kinds = {}
    for point in swept:
        kind = point.name if isinstance(point, Call) else point.kind
        kinds[kind] = kinds.get(kind, 0) + 1
    faults = {}
    for outcome in outcomes[1:]:
        faults[outcome.kind] = faults.get(outcome.kind, 0) + 1
    passed_over = len(points) - len(swept)
    lines = ["sweep %s: %d %s swept (%s)%s; %d cases (%s, 1 uninterrupted), %d runs, %d crashes; "
             "%d cases found something; %.0f s" % (
                 scenario.name, len(swept), "boundaries" if any(isinstance(p, Boundary) for p in swept) else "calls",
                 ", ".join("%s %d" % kv for kv in sorted(kinds.items())),
                 ", %d more not walked in this setting" % passed_over if passed_over else "",
                 len(outcomes), ", ".join("%d %s" % (n, k) for k, n in sorted(faults.items())),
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


def table(rows):
    """The long setting's table: a row per scenario and fault, one per scenario in bold, and the total."""
    lines = ["| scenario | fault | calls or boundaries | cases | runs | found | seconds |", "|---|---|---|---|---|---|---|"]
    for row in rows:
        whole = row[1] == "all"
        shown = ("**%s**" if whole else "%s") % row[0], row[1], *row[2:6], "%.0f" % row[6]
        lines.append("| %s | %s | %d | %d | %d | %d | %s |" % shown)
    wholes = [row for row in rows if row[1] == "all"]
    totals = tuple(sum(row[i] for row in wholes) for i in range(2, 7))
    lines.append("| **total** | | **%d** | **%d** | **%d** | **%d** | **%.0f** |" % totals)
    return "\n".join(lines)
