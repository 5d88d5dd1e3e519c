"""The sweep: every system call of a "send-crashes" run that changes the file system, killed at
and refused, loses no crash, sends none twice and leaves nothing behind (syscall_sweep.py
says how and what is checked after each).

Scenarios, each a run from starting files of its own:
- a new crash, with encryption and without;
- a retry after a failed attempt (the registration refused);
- a resume after some parts were sent (the third part refused);
- the zip and encrypted copy deleted (to make room) after a failed attempt, with encryption;
  and the encrypted copy alone;
- a run on a full data disk: room for the zip, and for no save after it;
- a crash folder with files left on purpose (a note the product's manifest names, a note
  among the crash's files).

Settings (environment): the default (CI) sweeps two scenarios (the encrypted copy deleted,
the full disk), every call of each but the writes to the reporter's own log file;
QOR_SWEEP=long sweeps every scenario and every call, the log writes too. QOR_SWEEP_SCENARIOS
(names, comma-separated) chooses scenarios by name in either setting; QOR_SWEEP_WORKERS sets
how many cases run side by side (default: the processors but two, at most six). The figures
of each scenario (calls swept by name, cases, runs, crashes, what was found, grouped) are
printed, and appended to the file QOR_SWEEP_REPORT names when it is set.

The long setting takes longer than CTest gives a test; run it with pytest, from tests/e2e:
    QOR_SWEEP=long QOR_BUILD_DIR=$PWD/../../build PYTHONPATH=../peers:. python3 -m pytest -q -s \
        -p no:cacheprovider test_upload_sweep.py"""

import json
import os
import shutil
import time

import pytest

from small_disk import SmallDisk
from syscall_sweep import Scenario, Sweep, report

PART_SIZE = {"servercrashupload.upload_part_size_in_bytes": 4096, "servercrashupload.upload_part_size_minimum_in_bytes": 1}


def new_crash(world, cid):
    world.crash(cid)


def failed_attempt(world, cid):
    world.crash(cid)
    world.service.add_fault(kind="register", action="status", status=503)
    world.run(what="an attempt the service failed")
    world.service.clear_faults()


def some_parts_sent(world, cid):
    world.crash(cid, size=16000)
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
    name = world.crash(cid)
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
    Scenario("retry-after-failed-attempt", failed_attempt, settings=PART_SIZE),
    Scenario("resume-after-parts-sent", some_parts_sent, settings=PART_SIZE),
    Scenario("derived-files-deleted-encrypted", derived_files_deleted),
    Scenario("encrypted-copy-deleted", encrypted_copy_deleted),
    Scenario("full-disk", large_crash, full_disk=True),
    Scenario("files-left-on-purpose", files_left_on_purpose, encrypted=False, settings=PART_SIZE),
]
CI = ("encrypted-copy-deleted", "full-disk")
LONG = os.environ.get("QOR_SWEEP") == "long"


def chosen():
    named = os.environ.get("QOR_SWEEP_SCENARIOS")
    if named:
        wanted = named.split(",")
        unknown = set(wanted) - {s.name for s in SCENARIOS}
        assert not unknown, "no such scenario: %s" % ", ".join(sorted(unknown))
        return [s for s in SCENARIOS if s.name in wanted]
    if LONG:
        return SCENARIOS
    return [s for s in SCENARIOS if s.name in CI]


def workers():
    return int(os.environ.get("QOR_SWEEP_WORKERS", max(2, min(6, (os.cpu_count() or 4) - 2))))


@pytest.mark.parametrize("scenario", chosen(), ids=lambda s: s.name)
def test_a_kill_or_a_refusal_at_any_file_system_change_of_a_run_loses_no_crash(tmp_path, scenario):
    assert shutil.which("strace"), "strace is missing: scripts/setup installs it"
    started = time.monotonic()

    def small_disk(path):
        return SmallDisk(path, scenario.disk_bytes).__enter__()

    calls, outcomes = Sweep(scenario, tmp_path, workers(), disk_factory=small_disk, log_writes=LONG).run()
    text = report(scenario, calls, outcomes, time.monotonic() - started)
    print(text, flush=True)
    if os.environ.get("QOR_SWEEP_REPORT"):
        with open(os.environ["QOR_SWEEP_REPORT"], "a") as f:
            f.write(text + "\n")
    assert not any(o.problems for o in outcomes), text
