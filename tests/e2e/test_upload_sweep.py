"""The sweep: every system call of a "send-crashes" run that changes or reads a file, faulted, and
every request boundary of its upload, killed at in series, loses no crash, sends none twice, costs
no attempt the service's word did not make and leaves nothing behind (syscall_sweep.py says how
and what is checked after each case).

Scenarios of the system-call walk, each a run from starting files of its own:
- a new crash, with encryption and without; two new crashes;
- a retry after a failed attempt (the registration refused), and the same where full dumps
  are not allowed (every run with --no-full-dumps);
- a crash sent in an earlier run whose files and Complete state file are kept
  (delete_completed_dumps: false);
- a resume after some parts were sent (the third part refused);
- the zip and encrypted copy deleted (to make room) after a failed attempt, with encryption;
  and the encrypted copy alone;
- a run on a full data disk: room for the zip, and for no save after it;
- a crash folder with files left on purpose (a note the product's manifest names, a note
  among the crash's files).
Scenarios of the kill series: a new crash of five parts; the same crash resumed after its first
two parts were sent (the third refused); two new crashes of two parts each.

Settings (environment): the default (CI) walks the crash sent and kept (every change but the
writes to the reporter's own log file, every open and read), the retry where full dumps are not
allowed (every open and read of a file, directories aside), and the kill series of two crashes
(each boundary, killed once and twice in a row); a scenario chosen by name is walked as CI walks
its kind (every change but the log's writes, every open and read; series of one and two kills);
QOR_SWEEP=long walks every scenario and every call, the log writes too, and every series of one
to four kills, and prints the table of all (per scenario and fault: calls or boundaries swept,
cases, runs, found, seconds). QOR_SWEEP_SCENARIOS (names, comma-separated) chooses scenarios by name in either
setting; QOR_SWEEP_WORKERS sets how many cases run side by side (default: the processors but
two, at most six). The figures of each scenario (what was swept, by name, cases, runs, crashes,
what was found, grouped) are printed, and appended to the file QOR_SWEEP_REPORT names when it
is set.

The long setting takes longer than CTest gives a test; run it with pytest, from tests/e2e:
    QOR_SWEEP=long QOR_BUILD_DIR=$PWD/../../build PYTHONPATH=../peers:. python3 -m pytest -q -s \\
        -p no:cacheprovider test_upload_sweep.py"""

import json
import os
import shutil
import time

import pytest

from build_kind import RUNTIME_THREADS
from small_disk import SmallDisk
from syscall_sweep import EACCES, EIO, KillSeries, Scenario, Sweep, another_crash, figures, report, table

# The part size of the scenarios whose crashes go up in several parts, in one place (with any
# setting a part size this small needs). Their crashes are sized in parts, so that each
# scenario's road stays the same whatever the size.
PART_BYTES = 4096
PART_SIZE = {"servercrashupload.upload_part_size_in_bytes": PART_BYTES,
             "servercrashupload.upload_part_size_minimum_in_bytes": 1}


def parts(count):
    """The size of a dump whose package takes `count` parts (its log and the zip take a little more)."""
    return int((count - 0.6) * PART_BYTES)


def new_crash(world, cid):
    world.crash(cid, size=parts(3))


def two_new_crashes(world, cid, size=parts(3)):
    world.crash(cid, size=size)
    world.crash(another_crash(cid, 1), pid=4343, size=size, seed=2)


def delivered(world, cid):
    new_crash(world, cid)
    world.run(what="the run that sent it")


def failed_attempt(world, cid):
    new_crash(world, cid)
    world.service.add_fault(kind="register", action="status", status=503)
    world.run(what="an attempt the service failed")
    world.service.clear_faults()


def some_parts_sent(world, cid, size=parts(4)):
    world.crash(cid, size=size)
    world.service.add_fault(kind="part-upload", nth=3, action="status", status=503)
    world.run(what="an attempt the service failed")
    world.service.clear_faults()


def derived_files_deleted(world, cid):
    failed_attempt(world, cid)
    for path in world.data.iterdir():
        if path.name.endswith((".package.zip", ".zip.enc")):
            path.unlink()


def encrypted_copy_deleted(world, cid):
    failed_attempt(world, cid)
    for path in world.data.iterdir():
        if path.name.endswith(".zip.enc"):
            path.unlink()


def large_crash(world, cid):
    world.crash(cid, size=16_000)


def files_left_on_purpose(world, cid):
    name = world.crash(cid, size=parts(3))
    dump, log = world.crashes[name]
    # The product's manifest does not name the log: it is no file of the crash, and stays.
    world.crashes[name].remove(log)
    notes = world.setup.dumps / "admin-notes.txt"
    world.product_file(notes, b"the admin's own notes\n")
    listed = [(dump, "ProcessMiniDump"), (notes, "Unknown")]
    manifest = {"manifest-version": "1.2", "crash-artifact-files": [
        {"filename": str(path), "type": kind, "size": path.stat().st_size, "last-write-time": "2024-05-01T10:00:00Z",
         "upload-permission": "Allowed"} for path, kind in listed]}
    world.product_file(dump.parent / "worker.4242.manifest", json.dumps(manifest).encode(), crash=name)
    world.product_file(dump.parent / "operator-notes.txt", b"not a crash artifact\n")


SCENARIOS = [
    Scenario("new-crash-encrypted", new_crash, settings=PART_SIZE),
    Scenario("new-crash-plain", new_crash, encrypted=False, settings=PART_SIZE),
    Scenario("two-crashes", two_new_crashes, settings=PART_SIZE),
    Scenario("retry-after-failed-attempt", failed_attempt, settings=PART_SIZE),
    Scenario("delivered-and-kept", delivered, settings=PART_SIZE, kept=True),
    Scenario("retry-without-full-dumps", failed_attempt, settings=PART_SIZE, arguments=("--no-full-dumps",)),
    Scenario("resume-after-parts-sent", some_parts_sent, settings=PART_SIZE),
    Scenario("derived-files-deleted-encrypted", derived_files_deleted),
    Scenario("encrypted-copy-deleted", encrypted_copy_deleted),
    Scenario("full-disk", large_crash, full_disk=True),
    Scenario("files-left-on-purpose", files_left_on_purpose, encrypted=False, settings=PART_SIZE),
]
SERIES = [
    Scenario("kills-new-crash", lambda world, cid: world.crash(cid, size=parts(5)), settings=PART_SIZE),
    Scenario("kills-resumed-crash", lambda world, cid: some_parts_sent(world, cid, size=parts(5)), settings=PART_SIZE),
    Scenario("kills-two-crashes", lambda world, cid: two_new_crashes(world, cid, size=parts(2)), settings=PART_SIZE),
]
LONG = os.environ.get("QOR_SWEEP") == "long"
# CI: a crash sent and kept, whose Complete state file a run reads (every change but the log's
# writes, every open and read); a retry where full dumps are no longer allowed (every open and
# read of a file: its state file, manifest and records); the kill series of two crashes, once and
# twice in a row.
CI = {"delivered-and-kept": dict(log_writes=False),
      "retry-without-full-dumps": dict(log_writes=False, faults=(EACCES, EIO), listings=False),
      "kills-two-crashes": dict(lengths=(1, 2))}


def chosen():
    every = SCENARIOS + SERIES
    named = os.environ.get("QOR_SWEEP_SCENARIOS")
    if named:
        wanted = named.split(",")
        unknown = set(wanted) - {s.name for s in every}
        assert not unknown, "no such scenario: %s" % ", ".join(sorted(unknown))
        return [s for s in every if s.name in wanted]
    if LONG:
        return every
    return [s for s in every if s.name in CI]


def workers():
    return int(os.environ.get("QOR_SWEEP_WORKERS", max(2, min(6, (os.cpu_count() or 4) - 2))))


@pytest.fixture(scope="module")
def rows():
    """The figures of every scenario walked, printed as one table at the end."""
    found = []
    yield found
    if found:
        text = table(found)
        print("\n" + text, flush=True)
        if os.environ.get("QOR_SWEEP_REPORT"):
            with open(os.environ["QOR_SWEEP_REPORT"], "a") as f:
                f.write(text + "\n")


# A faulted run is matched to the uninterrupted one call by call: under the thread sanitizer's
# timing the system's files (the service's certificate, the locale's) are read a varying number
# of times, which shifts every call after them.
@pytest.mark.skipif(RUNTIME_THREADS, reason="sanitizer build: the thread sanitizer's timing changes how often "
                    "the system's files are read, which shifts the calls a faulted run is matched by")
@pytest.mark.parametrize("scenario", chosen(), ids=lambda s: s.name)
def test_a_fault_at_any_file_call_or_request_of_a_run_loses_no_crash(tmp_path, scenario, rows):
    assert shutil.which("strace"), "strace is missing: scripts/setup installs it"
    started = time.monotonic()

    def small_disk(path):
        return SmallDisk(path, scenario.disk_bytes).__enter__()

    # A scenario chosen by name outside the long setting is walked as CI walks its kind.
    series = scenario in SERIES
    setting = {} if LONG else CI.get(scenario.name, dict(lengths=(1, 2)) if series else dict(log_writes=False))
    if series:
        walk = KillSeries(scenario, tmp_path, workers(), **setting)
    else:
        walk = Sweep(scenario, tmp_path, workers(), disk_factory=small_disk, **setting)
    points, outcomes = walk.run()
    seconds = time.monotonic() - started
    text = report(scenario, points, outcomes, seconds)
    rows += figures(scenario.name, outcomes, seconds)
    print(text, flush=True)
    if os.environ.get("QOR_SWEEP_REPORT"):
        with open(os.environ["QOR_SWEEP_REPORT"], "a") as f:
            f.write(text + "\n")
    assert not any(o.problems for o in outcomes), text
