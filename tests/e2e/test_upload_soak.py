"""Soak test of "send-crashes": crashes keep arriving while runs are killed with SIGKILL at
random moments, the collection service injects faults and the encryption switch flips
between runs. Afterwards every crash has been uploaded exactly once and verified by the
service, and no dump was deleted before its package was Complete.

The roads where a crash was once lost are walked on the way:
- Some runs are killed as they are about to rename a file they have just saved (a state
  file taking its new status, a record taking its name): the moment is drawn from all the
  renames the run's work takes, so kills fall at its start, in its middle and at its end.
- Some dumps are still being written while the reporter runs: held open and growing until
  their writer closes them, or closed part-written and grown again later. Each crash's dump
  must reach the service as it was last written; a part sent before it grew may reach it too,
  as an upload of its own.
- A second configuration with a home (and so a log directory) of its own shares the data and
  dump directories, and now and then runs side by side with the first: one of the two works,
  the other finds the data directory taken (exit 254) and touches nothing.
- Files that are no crash artifacts lie among the crashes (a note in the dump directory that
  a crash manifest names, a note in a crash folder) and must be left as they are.
- The data directory lies on a small file system of its own, which now and then is full for a
  stretch of runs (room left for a few pages, or none): the reporter cannot write its zips,
  encrypted copies or records then. That is no attempt at delivery: no package may be given up
  or lose a crash for it, and a run may end early (exit 252) when not even its bookkeeping fits.
- Between runs a package's zip or encrypted copy is deleted now and then (to make room, as an
  admin would): the next attempt makes it again from the crash's files.
- Between runs a dump or a log is now and then replaced by a copy of itself with the same bytes
  and times (`cp -p` and `mv`, as a backup restored or a disk moved leaves it): the same file to
  the reporter, never a crash to send again.
- In the long setting (run as root, which can play another user) another user who may read the
  dump directory holds a lock on it (flock on the directory itself) for stretches of runs: no run
  may be stopped or delayed by that.

A package may fail three attempts before it is given up (and its dump deleted): a run that
is killed or meets a fault costs the package it was sending one attempt. So whenever a
package has used two, the next run goes without faults, is not killed and finds room on the
disk; that run sends it. Any package the reporter gives up on all the same fails the test, and
so does an attempt that ends otherwise than with a kill, an injected fault or success. Every
kind of kill, a full disk and a deleted zip or encrypted copy must each have happened at least
once, or the test did not walk the roads it claims to.

Settings (environment): QOR_SOAK_CRASHES, QOR_SOAK_RUNS (defaults fit CI: well under two
minutes), QOR_SOAK_SEED to repeat a run (the seed is printed first). QOR_SOAK=long is 200
crashes over 600 runs.

How long a run may take follows from its work, not from one fixed figure: a run sends every
package still outstanding one after another (the first uninterrupted run of the long setting
may find seventy and more), so its bound grows with them. A run that hangs is caught sooner: its log
must move at least once within the longest HTTP time-out the reporter is configured with (every
wait the reporter makes on the service ends there) plus a margin for a loaded machine."""

import json
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import time
import zipfile

from service_process import ServiceProcess
from small_disk import SmallDisk
from upload_harness import LockedByAnotherUser, UploadSetup, completed_by_issue, parts_of, product_crash

LONG = os.environ.get("QOR_SOAK") == "long"
CRASHES = int(os.environ.get("QOR_SOAK_CRASHES", 200 if LONG else 24))
RUNS = int(os.environ.get("QOR_SOAK_RUNS", 600 if LONG else 45))
NO_ENCRYPTION = ("--enable-features", "0x314434D8")
STATE_TYPE = ".crash-package."
HTTP_TIMEOUT_MINUTES = 1  # GET, POST and PUT alike
SILENCE_LIMIT = HTTP_TIMEOUT_MINUTES * 60 + 30  # seconds a run may log nothing
# A run's bound: a start (key, clean-up of the previous run, packaging) and then each
# outstanding package, with room for a machine under load (about 2 s a package is usual there).
RUN_START_ALLOWANCE = 60
PACKAGE_ALLOWANCE = 10
GIVEN_UP = ("will be marked as failed", "as failed due to full dumps")
# What an attempt may end with here: a kill, a fault the service injected, or success.
# Anything else is the reporter failing by itself.
EXPECTED_RESULTS = (
    ("Unknown", "Client failed to try upload package in previous run."),
    ("ClientError", "HTTP code: '5"),
    ("ClientError", "Unable to retrieve JSON data from network reply"),
    ("NetworkError", ""),
    ("Success", "Upload successful"),
)
# How a run may end: done, killed here, or the data directory found taken by the other configuration;
# a run that cannot fetch the encryption key (a fault on the key) stops there with 255, and one that
# cannot save its bookkeeping on a full disk stops with a path error, 252.
EXIT_STATUSES = (0, -signal.SIGKILL, 254)
NO_KEY = 255
NO_ROOM = 252
# The data directory's file system, and the room a full one leaves: none, or a few pages.
DISK_BYTES = 64 << 20
ROOM_WHEN_FULL = (0, 4096, 16384, 65536)
# Files a package makes of its crash, which an admin may delete to make room (from its second zip
# or encryption on, their names carry its generation: "<name>.package.2.zip", "<id>.2.zip.enc").
DERIVED = re.compile(r"\.package(\.\d+)?\.zip$|\.zip\.enc$")
# Renames one package's whole way takes (its state, records and parts: about 25 with
# encryption, 6 for a package that only needs its completion), and those of a run's start.
RENAMES_PER_PACKAGE = 20
RENAMES_AT_START = 5


def fault_rule(rng):
    """One fault of the kinds a real service or network shows, at a random place."""
    nth = rng.randint(1, 6)
    return rng.choice([
        # Most often in the middle of a package's parts: the next run resumes it.
        dict(kind="part-upload", nth=nth, action="status", status=503),
        dict(kind="part-upload", nth=nth, action="status", status=503),
        dict(kind="part-upload", nth=nth, action="drop", after_body=True),
        dict(kind="part-upload", nth=nth, action="drop", after_body=True),
        dict(kind="part-address", nth=nth, action="status", status=500),
        dict(kind="register", nth=nth, action="status", status=502),
        dict(kind="upload-id", nth=nth, action="drop"),
        dict(kind="complete-address", nth=nth, action="bad-json"),
        dict(kind="complete", nth=nth, action="status", status=500),
        # Completed by the service, but the answer comes late: a kill then leaves a
        # package the service holds and the reporter does not know it sent.
        dict(kind="complete", nth=nth, action="hold", phase="before-reply", timeout=1),
        dict(kind="key", action="status", status=503),
    ])


def killed_at_rename(nth):
    """A command line that runs a program and kills it (SIGKILL) as its nth rename begins:
    whatever it saved last is written and not yet under its name."""
    calls = "rename,renameat,renameat2"
    # A traced process cannot be traced again: the leak checker of a sanitizer build, which
    # stops the process that way at its exit, is off for it.
    sanitizer = ["env", "ASAN_OPTIONS=%s:detect_leaks=0" % os.environ.get("ASAN_OPTIONS", "")]
    # Not with --seccomp-bpf: that strace then fails the call without delivering the signal.
    return ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls,
            "-e", "inject=%s:error=EIO:signal=SIGKILL:when=%d" % (calls, nth), "--", *sanitizer]


def state_files(data):
    """Package name -> [(status word, [(result code, message)])] of every crash package state file.
    The status is the one the file holds: a run killed between a save and its rename leaves a
    file named after the status before, which the next run settles to the one it holds."""
    found = {}
    for path in data.glob("*" + STATE_TYPE + "*"):
        name, _, status = path.name.partition(STATE_TYPE)
        if "." in status:
            continue
        record = json.loads(path.read_text())
        results = [(r["upload-result-code"], r["upload-message"]) for r in record["upload-results"]]
        found.setdefault(name, []).append((record["upload-status"].lower(), results))
    return found


def unexpected_results(states):
    return [(name, result) for name, entries in states.items() for _, results in entries for result in results
            if not any(result[0] == code and text in result[1] for code, text in EXPECTED_RESULTS)]


def attempts_used(states):
    """The most attempts any unfinished package will have recorded once the next run has
    settled the previous one (Pending and Started gain one)."""
    most = 0
    for entries in states.values():
        for status, results in entries:
            if status in ("pending", "started"):
                most = max(most, len(results) + 1)
            elif status == "pendingretry":
                most = max(most, len(results))
    return most


def finish(process, log_file, outstanding, what):
    """Waits for a run of the reporter; fails (after killing it) one that hangs or outlasts its work."""
    deadline = time.monotonic() + RUN_START_ALLOWANCE + PACKAGE_ALLOWANCE * outstanding
    seen, moved = None, time.monotonic()
    try:
        while process.poll() is None:
            now = time.monotonic()
            try:
                stat = os.stat(log_file)
                mark = (stat.st_size, stat.st_mtime_ns)
            except FileNotFoundError:
                mark = None
            if mark != seen:
                seen, moved = mark, now
            if now - moved > SILENCE_LIMIT or now > deadline:
                reason = "logged nothing for %ds" % SILENCE_LIMIT if now - moved > SILENCE_LIMIT \
                    else "did not end within its bound for %d outstanding packages" % outstanding
                tail = pathlib.Path(log_file).read_text(errors="replace").splitlines()[-5:] \
                    if pathlib.Path(log_file).exists() else []
                raise AssertionError((what, "send-crashes " + reason, tail))
            time.sleep(0.2)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=30)
    return process.returncode


def kill_when_due(runs):
    """Kills each (process, moment) at its moment unless it ended before; a moment of None is no kill."""
    while True:
        now = time.monotonic()
        due = [(process, at) for process, at in runs if at is not None and process.poll() is None]
        for process, at in due:
            if now >= at:
                process.send_signal(signal.SIGKILL)
        if all(now >= at for _, at in due):
            return
        time.sleep(0.01)


def dump_in(upload, entry):
    """The bytes of `entry` in an upload's zip, or None when the zip has no such entry."""
    with zipfile.ZipFile(upload["verification"]["zip_path"]) as archive:
        return archive.read(entry) if entry in archive.namelist() else None


class GrowingDumps:
    """Dumps their process is still writing while the reporter runs. A held one stays open
    and grows a piece at every run until its writer closes it whole: the reporter must wait
    for it. A regrown one is closed part-written and grown whole a few runs later, between
    two runs (a writer coming back while a run deletes the part it sent would lose what it
    writes whatever the reporter did): the reporter may send the part it found, and then the
    whole as a crash of its own; a writer that finds the part sent and deleted adds nothing."""

    def __init__(self, rng, written):
        self.rng = rng
        self.written = written  # dump -> its bytes as last written, kept up to date here
        self.held = {}     # dump -> [open file, pieces still to write]
        self.regrown = {}  # dump -> [runs to wait, the rest to write]
        self.count = 0

    def start(self, dump, held):
        whole = self.written[dump]
        cuts = sorted(self.rng.sample(range(1, len(whole)), 3))
        pieces = [whole[a:b] for a, b in zip([0] + cuts, cuts + [len(whole)])]
        self.count += 1
        if held:
            writer = open(dump, "wb")
            writer.write(pieces[0])
            writer.flush()
            self.held[dump] = [writer, pieces[1:]]
            self.written[dump] = pieces[0]
        else:
            part = b"".join(pieces[:2])
            dump.write_bytes(part)
            self.regrown[dump] = [self.rng.randint(1, 3), b"".join(pieces[2:])]
            self.written[dump] = part

    def write_on(self):
        """A piece more in every dump held open, while a run goes on."""
        for dump, (writer, pieces) in list(self.held.items()):
            piece = pieces.pop(0)
            writer.write(piece)
            writer.flush()
            self.written[dump] += piece
            if not pieces:
                writer.close()
                del self.held[dump]

    def come_back(self):
        """Writers of closed dumps whose time has come write the rest, between runs."""
        for dump, later in list(self.regrown.items()):
            later[0] -= 1
            if later[0] > 0:
                continue
            del self.regrown[dump]
            try:
                # Opened as its writer would open it again: a dump that is gone stays gone.
                fd = os.open(dump, os.O_WRONLY | os.O_APPEND)
            except FileNotFoundError:
                continue
            with os.fdopen(fd, "ab") as writer:
                writer.write(later[1])
            self.written[dump] += later[1]

    def finish(self):
        while self.held or self.regrown:
            self.write_on()
            self.come_back()

    def holds_open(self, dump):
        return dump in self.held


class Decoys:
    """Files among the crashes that are no crash artifacts: none may be changed or deleted."""

    def __init__(self):
        self.files = {}

    def put(self, path, text):
        path.write_text(text)
        self.files[path] = (text, path.stat().st_mtime_ns)

    def touched(self):
        return [str(p) for p, (text, mtime) in self.files.items()
                if not p.exists() or p.read_text() != text or p.stat().st_mtime_ns != mtime]


def test_killed_runs_faults_growing_dumps_and_a_shared_data_directory_lose_no_crash_and_send_none_twice(tmp_path):
    assert shutil.which("strace"), "strace is missing: scripts/setup installs it"
    seed = int(os.environ.get("QOR_SOAK_SEED", random.randrange(1 << 30)))
    print("soak: seed %d (QOR_SOAK_SEED repeats it)" % seed, flush=True)
    rng = random.Random(seed)
    with ServiceProcess(tmp_path / "svc") as service, SmallDisk(tmp_path / "disk", DISK_BYTES) as disk:
        settings = {**parts_of(4096),
                    **{"servercrashupload.http_%s_timeout_in_minutes" % verb: HTTP_TIMEOUT_MINUTES
                       for verb in ("get", "post", "put")}}
        # The dump directory lies below a folder whose name holds a full-dump marker.
        setup = UploadSetup(tmp_path / "app-fullstack", service, settings, data=disk.path / "data")
        second = UploadSetup(tmp_path / "second", service, settings, shares=setup)
        setups = (setup, second)
        crashes = {}  # package name -> its dump
        written = {}  # dump -> its bytes as last written
        growing = GrowingDumps(rng, written)
        decoys = Decoys()
        setup.dumps.mkdir(parents=True)
        notes = setup.dumps / "admin-notes.txt"
        decoys.put(notes, "the admin's own notes\n")

        def add_crashes(count):
            for _ in range(count):
                cid = "%032x" % rng.getrandbits(128)
                pid = rng.randint(100, 99999)
                process = "proc%d" % (len(crashes) % 5)
                name = product_crash(setup.dumps, cid, process, pid, size=rng.randint(4000, 40000),
                                     seed=rng.getrandbits(32))
                folder = setup.dumps / (cid + ".crash")
                dump = folder / ("%s.%d.dmp" % (process, pid))
                crashes[name] = dump
                written[dump] = dump.read_bytes()
                if len(crashes) == 1:
                    # A manifest of the product's that names the admin's notes as the crash's.
                    listed = [(dump, "ProcessMiniDump"), (notes, "Unknown")]
                    (folder / ("%s.%d.manifest" % (process, pid))).write_text(json.dumps({
                        "manifest-version": "1.2",
                        "crash-artifact-files": [
                            {"filename": str(path), "type": kind, "size": path.stat().st_size,
                             "last-write-time": "2024-05-01T10:00:00Z", "upload-permission": "Allowed"}
                            for path, kind in listed]}))
                    decoys.put(folder / "operator-notes.txt", "not a crash artifact\n")
                elif rng.random() < 0.25:
                    growing.start(dump, held=rng.random() < 0.5)

        def outstanding_count():
            """Crashes with no upload yet, and those that may be sent again once grown: what a run may find to do."""
            uploads = completed_by_issue(service)
            sent = {name for name in crashes if name in uploads}
            return len(crashes) - len(sent) + len(growing.regrown) + len(growing.held)

        def uploads_of(uploads, name):
            """The uploads of a crash: under its package name, or under that name and a number
            when its dump was packaged again after it grew."""
            again = re.compile(re.escape(name) + r"\.\d+")
            return [u for issue, sent in uploads.items() if issue == name or again.fullmatch(issue) for u in sent]

        def check(after):
            """No crash sent twice; a dump is gone only once an upload holds it as last written; none given
            up; no decoy touched."""
            uploads = completed_by_issue(service)
            for name, sent in uploads.items():
                assert len(sent) == 1, (seed, after, name, "uploaded %d times" % len(sent))
                assert sent[0]["verification"]["ok"], (seed, after, name, sent[0]["verification"])
            for name, dump in crashes.items():
                if growing.holds_open(dump):
                    assert dump.exists(), (seed, after, name, "dump deleted while it was being written")
                elif not dump.exists():
                    holding = [u for u in uploads_of(uploads, name) if dump_in(u, dump.name) == written[dump]]
                    assert holding, (seed, after, name, "dump deleted before a package holding it was Complete")
            assert decoys.touched() == [], (seed, after)
            for each in setups:
                texts = [e["v"] for e in each.reporter.events() if isinstance(e["v"], str)] \
                    if each.reporter.log_file.exists() else []
                given_up = [t for t in texts if any(g in t for g in GIVEN_UP)]
                assert given_up == [], (seed, after, given_up)
            states = state_files(setup.data)
            assert unexpected_results(states) == [], (seed, after)
            assert attempts_used(states) < 3, (seed, after, states)

        def delete_derived():
            """Now and then deletes some of the zips and encrypted copies the last run left (surely the
            first time there are any); returns how many."""
            made = sorted(p for p in setup.data.glob("*") if DERIVED.search(p.name)) if setup.data.exists() else []
            if not made or (derived_deleted and rng.random() < 0.7):
                return 0
            gone = [p for p in made if rng.random() < 0.5] or made[:1]
            for path in gone:
                path.unlink(missing_ok=True)
            return len(gone)

        def replace_by_copies():
            """Now and then replaces some dumps and logs by copies of themselves, bytes and times kept (surely
            the first time there are any); returns how many. Not a dump some writer still has open."""
            found = [path for dump in crashes.values() if not growing.holds_open(dump) and dump not in growing.regrown
                     for path in (dump, dump.with_suffix(".log")) if path.exists()]
            if not found or (copied and rng.random() < 0.7):
                return 0
            chosen = [path for path in found if rng.random() < 0.1] or [rng.choice(found)]
            for path in chosen:
                copy = path.with_name(path.name + ".copy")
                subprocess.run(["cp", "-p", str(path), str(copy)], check=True)
                subprocess.run(["mv", str(copy), str(path)], check=True)
            return len(chosen)

        add_crashes(CRASHES // 3)
        # Each kind of run the test claims to walk comes by construction, in the first runs that may
        # cost an attempt: a kill at the run's first rename (a run with crashes to package surely
        # renames a state file into place), a part refused (which leaves the package's zip and
        # encrypted copy for the next run to delete), a kill as soon as the run starts, and a full
        # disk. Chance brings more of each afterwards.
        forced = ["rename", "part refused", "clock", "full"]
        full_run = 2.0  # seconds an uninterrupted run took last
        clock_kills = rename_kills = side_by_side = locked_out = 0
        # Another user's lock on the dump directory, for stretches of runs (long setting only).
        foreign = LockedByAnotherUser(setup.dumps) if LONG and os.geteuid() == 0 else None
        foreign_for = foreign_runs = 0
        encrypted_runs = full_runs = cut_short = derived_deleted = copied = 0
        full_for = 0  # runs left in the current stretch of a full disk
        room = 0
        longest = (0, 0)  # the longest uninterrupted run: (seconds, packages outstanding at its start)
        encrypt = True
        for run in range(RUNS):
            if foreign and foreign_for == 0 and rng.random() < 0.05:
                foreign_for = rng.randint(3, 15)
                foreign.hold()
            foreign_runs += foreign_for > 0
            if run % 3 == 0 and len(crashes) < CRASHES:
                add_crashes(min(rng.randint(1, 4), CRASHES - len(crashes)))
            growing.come_back()
            derived_deleted += delete_derived()
            copied += replace_by_copies()
            used = attempts_used(state_files(setup.data))
            careful = used >= 2
            force = forced.pop(0) if forced and not careful else None
            if force == "full" or (not force and full_for == 0 and rng.random() < 0.08):
                full_for, room = rng.randint(1, 4), rng.choice(ROOM_WHEN_FULL)
            full = full_for > 0 and not careful and force in (None, "full")
            full_for = max(0, full_for - 1)
            if full:
                disk.fill(leave=room)
            else:
                disk.empty()
            full_runs += full
            # Mostly the other way than last time: an upload started one way goes on the other.
            encrypt = (not encrypt) if rng.random() < 0.8 else encrypt
            encrypted_runs += encrypt
            service.clear_faults()
            allowed = EXIT_STATUSES + ((NO_ROOM,) if full else ())
            if force == "part refused":
                service.add_fault(kind="part-upload", nth=1, action="status", status=503)
            elif not careful and not force:
                for _ in range(rng.randint(0, 3)):
                    rule = fault_rule(rng)
                    service.add_fault(**rule)
                    allowed += (NO_KEY,) if rule["kind"] == "key" else ()
            outstanding = outstanding_count()
            # Mostly the first configuration alone; now and then the second, or both at once.
            # Both at once can cost a package two attempts (one run after the other, each
            # meeting a fault or a kill), so only while none has used one yet.
            chosen = (setup,) if force else \
                rng.choices([(setup,), (second,), (setup, second)], weights=[6, 1, 2 if used == 0 else 0])[0]
            side_by_side += len(chosen) == 2
            runs = []
            started = time.monotonic()
            for each in chosen:
                wrapper, kill_at = (), None
                way = rng.random() if not careful and not force else 1
                if force == "clock":
                    kill_at = started
                elif force == "rename":
                    wrapper = killed_at_rename(1)
                elif way < 0.25:
                    kill_at = started + rng.uniform(0, full_run * 1.2)
                elif way < 0.7 and outstanding:  # a run with nothing to send renames nothing
                    wrapper = killed_at_rename(rng.randint(1, RENAMES_AT_START + RENAMES_PER_PACKAGE * outstanding))
                process = each.start("send-crashes", *(() if encrypt else NO_ENCRYPTION), wrapper=wrapper)
                runs.append((each, process, kill_at, bool(wrapper)))
            growing.write_on()
            kill_when_due([(process, kill_at) for _, process, kill_at, _ in runs])
            for each, process, kill_at, at_rename in runs:
                returncode = finish(process, each.reporter.log_file, outstanding, (seed, "run %d" % run))
                assert returncode in allowed, (seed, "run %d" % run, returncode)
                # Another user's lock on the dump directory never keeps a run out.
                assert not (returncode == 254 and len(runs) == 1 and foreign_for > 0), (seed, "run %d" % run)
                locked_out += returncode == 254
                cut_short += returncode == NO_ROOM
                clock_kills += returncode == -signal.SIGKILL and kill_at is not None
                rename_kills += returncode == -signal.SIGKILL and at_rename
                if returncode == 0 and len(runs) == 1:
                    full_run = max(0.3, time.monotonic() - started)
                    longest = max(longest, (round(full_run, 1), outstanding))
            # A held request whose client is gone is let go before the next run.
            service.release()
            if foreign_for > 0:
                foreign_for -= 1
                if foreign_for == 0:
                    foreign.release()
            check("run %d" % run)

        # Every crash arrived and every writer is done; runs without faults send what is left and clean up.
        if foreign:
            foreign.release()
        add_crashes(CRASHES - len(crashes))
        growing.finish()
        service.clear_faults()
        disk.empty()
        for final in range(3):
            outstanding = outstanding_count()
            process = setup.start("send-crashes", *(() if final % 2 else NO_ENCRYPTION))
            returncode = finish(process, setup.reporter.log_file, outstanding, (seed, "final run %d" % final))
            assert returncode == 0, (seed, "final run %d" % final, returncode)
            check("final run %d" % final)

        # Each crash reached the service once as it was last written (a part sent before its
        # dump grew may have reached it as well), and every upload is of a crash.
        uploads = completed_by_issue(service)
        for name, dump in crashes.items():
            holding = [u["metadata"]["client-issue-id"] for u in uploads_of(uploads, name)
                       if dump_in(u, dump.name) == written[dump]]
            assert len(holding) == 1, (seed, name, holding)
        of_crashes = {u["metadata"]["client-issue-id"] for name in crashes for u in uploads_of(uploads, name)}
        assert set(uploads) == of_crashes, (seed, "uploads of no crash", set(uploads) - of_crashes)
        regrown = [name for name in crashes if len(uploads_of(uploads, name)) > 1]
        assert not any(dump.exists() for dump in crashes.values()), seed
        assert state_files(setup.data) == {}, (seed, state_files(setup.data))
        left = sorted(p.name for p in setup.data.iterdir())
        # The lock, and the record of the decoys reported once as left in the dump directory.
        assert left == ["leftover-files.json", "qorcrashreporter-data.lock"], (seed, "left in the data directory", left)
        assert decoys.touched() == [], seed
        encrypted = sum(u[0]["encrypted"] for u in uploads.values())
        print("soak: seed %d, %d crashes (%d growing, %d of them sent part-written first), %d runs (%d killed by the "
              "clock, %d at a rename, %d side by side with %d locked out, %d with encryption, %d on a full disk of "
              "which %d ended early), %d zips or encrypted copies deleted, %d dumps or logs replaced by copies, "
              "%d uploads (%d encrypted); longest uninterrupted run %.1f s with %d packages outstanding"
              % (seed, len(crashes), growing.count, len(regrown), RUNS, clock_kills, rename_kills, side_by_side,
                 locked_out, encrypted_runs, full_runs, cut_short, derived_deleted, copied, len(uploads), encrypted,
                 *longest))
        walked = {"killed by the clock": clock_kills, "killed at a rename": rename_kills, "on a full disk": full_runs,
                  "with a zip or encrypted copy deleted": derived_deleted, "with a dump or log replaced by a copy": copied}
        if foreign:
            print("soak: %d runs with another user's lock on the dump directory" % foreign_runs)
            walked["with another user's lock on the dump directory"] = foreign_runs
        assert all(walked.values()), (seed, "no run", [kind for kind, count in walked.items() if not count])
