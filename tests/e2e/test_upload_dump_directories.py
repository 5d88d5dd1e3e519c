"""Black-box tests of "send-crashes" against the local collection service for what lies in the
dump directories: two configurations of one user with data directories of their own share one
dump directory and still send each crash once, through a lock no other user can take; and the
files the reporter leaves there on purpose are reported once and then passed over quietly, never
offered as a crash."""

import os
import stat
import zipfile

import pytest

from crashreporter_harness import files_in
from protosrv_support import PLAYS_ANOTHER_USER
from service_process import ServiceProcess
from upload_harness import LockedByAnotherUser, UploadSetup, completed_by_issue, held_in_its_upload, product_crash

CIDS = ["0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210", "00112233445566778899aabbccddeeff"]


@pytest.fixture
def service(tmp_path):
    with ServiceProcess(tmp_path / "svc") as svc:
        yield svc


def snapshot(directory):
    """Every file below `directory` with its bytes and modification time."""
    found = {}
    for name in files_in(directory):
        path = directory / name
        found[name] = (path.read_bytes(), path.stat().st_mtime_ns)
    return found


# While one run works on the dump directory (held in its first registration), a run of the
# same user's other configuration, with log and data directories of its own, finds the dump
# directory taken: it exits 254 and writes nothing, neither into the dump directory nor into its
# data directory. The lock lies in the user's own directory, owner-only, and nothing of it in
# the dump directory.
def test_a_dump_directory_two_data_directories_share_sends_each_crash_once(tmp_path, service):
    first = UploadSetup(tmp_path / "first", service)
    second = UploadSetup(tmp_path / "second", service, shares_dumps=first, home_of=first)
    names = [product_crash(first.dumps, cid, pid=100 + i, seed=i) for i, cid in enumerate(CIDS)]

    service.add_fault(kind="register", action="hold", phase="headers", timeout=120)
    with held_in_its_upload(service, first.start("send-crashes")):
        before = snapshot(first.dumps)
        result = second.run("send-crashes")
        assert result.returncode == 254, result
        assert snapshot(first.dumps) == before
        assert not second.data.exists() or files_in(second.data) == []
        assert any(m.startswith("Another instance of QorCrashReporter is still running")
                   for m in second.reporter.messages("crashes-upload")), result

    first.send_crashes()
    second.send_crashes()
    uploads = completed_by_issue(service)
    assert sorted(uploads) == sorted(names)
    assert all(len(sent) == 1 and sent[0]["verification"]["ok"] for sent in uploads.values()), uploads
    assert files_in(first.dumps) == []
    locks = first.reporter.lock_dir
    assert stat.S_IMODE(locks.stat().st_mode) == 0o700
    [lock] = locks.iterdir()
    assert stat.S_IMODE(lock.stat().st_mode) == 0o600 and lock.name == "%d-%d.lock" % (
        first.dumps.stat().st_dev, first.dumps.stat().st_ino)


# Another user who may read the dump directories (mode 0755) locks one of them with flock on
# the directory itself: the product's, or only another of the configuration. That stops and
# delays no run: each crash is sent, once.
@PLAYS_ANOTHER_USER
@pytest.mark.parametrize("locked", ["the product's", "another"])
def test_another_user_locking_a_dump_directory_stops_no_run(tmp_path, service, locked):
    other = tmp_path / "other-dumps"
    setup = UploadSetup(tmp_path / "reporter", service)
    setup.config.write_text(setup.config.read_text().replace(
        "servercrashupload.dump.dirs: %s" % setup.dumps, "servercrashupload.dump.dirs: %s,%s" % (setup.dumps, other)))
    names = [product_crash(setup.dumps, cid, pid=100 + i, seed=i) for i, cid in enumerate(CIDS)]
    other.mkdir()
    for directory in (setup.dumps, other):
        directory.chmod(0o755)
    with LockedByAnotherUser(setup.dumps if locked == "the product's" else other):
        for _ in range(2):
            setup.send_crashes()
    uploads = completed_by_issue(service)
    assert sorted(uploads) == sorted(names)
    assert all(len(sent) == 1 and sent[0]["verification"]["ok"] for sent in uploads.values()), uploads
    assert files_in(setup.dumps) == [] and files_in(other) == []


def warnings(setup):
    return [e["v"] for e in setup.reporter.events() if e["sev"] in ("warn", "error", "fatal")]


# Left on purpose: a file of no supported kind, a second manifest the product wrote for a crash,
# and a manifest the product wrote again after its crash was sent. Each is reported by the run
# that leaves it (or first meets it); later runs pass it over, at detail level only.
def test_files_left_on_purpose_are_reported_once_and_never_offered_as_a_crash(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service)
    notes = setup.dumps / "notes.txt"
    notes.parent.mkdir(parents=True)
    notes.write_text("an admin's notes\n")
    gdb, more = setup.dumps / "gdb", setup.dumps / "more"
    gdb.mkdir()
    more.mkdir()
    (gdb / "stacks_worker.4711.11.1690000000.txt").write_text("Thread 1 (LWP 4711):\n")
    (gdb / "worker.4711.11.1690000000.manifest").write_text('{"edition":"Server"}')
    (more / "worker.4711.11.1690000000.manifest").write_text('{"edition":"Pro"}')
    name = product_crash(setup.dumps, CIDS[0], "beta", 77)

    setup.send_crashes()
    assert len(service.completed_uploads()) == 2
    assert [w for w in warnings(setup) if "notes.txt" in w] == [
        "File is not a supported crash artifact file: '%s'." % notes]
    manifest = setup.dumps / (CIDS[0] + ".crash") / (name + ".manifest")
    manifest.write_text('{"edition":"Server","written":"again"}')

    # The run that cleans up leaves the two manifests and reports each once.
    setup.send_crashes()
    reported = [w for w in warnings(setup) if "does not contain a primary crash dump file" in w]
    assert len(reported) == 2, warnings(setup)
    left = files_in(setup.dumps)
    assert "notes.txt" in left and (CIDS[0] + ".crash/" + name + ".manifest") in left, left

    for _ in range(2):
        result = setup.send_crashes()
        assert warnings(setup) == [], result
        assert not any("Error occurred when trying to create upload package" in m
                       for m in setup.reporter.messages("crashes-upload"))
        assert files_in(setup.dumps) == left
    assert len(service.completed_uploads()) == 2


# A crash folder of more files than one package's state file can list: deep folders whose
# names are bytes that are no UTF-8, which the record shows six times as long. The crash is
# sent once, with its primary dump and as many files as fit; the others are reported once and
# left where they are. Every record the reporter writes is read back: no later run sets one
# aside or sends the crash again, and once all is done the data directory stays as it is.
def test_a_crash_folder_of_more_files_than_a_package_holds_is_sent_once(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service)
    name = product_crash(setup.dumps, CIDS[0])
    deep = os.path.join(bytes(setup.dumps / (CIDS[0] + ".crash")), *[b"\xff" * 250] * 13)
    os.makedirs(deep)
    logs = [b"worker.4242.n%d.log" % i for i in range(1800)]
    for log in logs:
        with open(os.path.join(deep, log), "wb") as f:
            f.write(b"a line\n")

    # Warnings are read from the console: a run that logs this much truncates its log file.
    result = setup.send_crashes()
    [sent] = completed_by_issue(service)[name]
    assert sent["verification"]["ok"], sent["verification"]
    with zipfile.ZipFile(sent["verification"]["zip_path"]) as archive:
        entries = set(archive.namelist())
    assert "worker.4242.dmp" in entries and "worker.4242.log" in entries
    zipped = [log for log in logs if log.decode() in entries]
    assert 1000 < len(zipped) < len(logs), len(zipped)
    assert result.stdout.count("more than one package can hold") == 1, result.stdout[-3000:]
    [state] = [p for p in setup.data.iterdir() if ".crash-package." in p.name and not p.name.endswith(".metadata")]
    assert state.stat().st_size <= 32 << 20

    def data_files():
        return {p.name: (p.stat().st_size, p.stat().st_mtime_ns) for p in setup.data.iterdir()}

    before = None
    for run in range(3):
        result = setup.send_crashes()
        assert "[WARN]" not in result.stdout and result.stderr == "", (run, result)
        assert not any(".corrupt" in f for f in data_files()), data_files()
        if run > 0:
            assert data_files() == before, "the data directory changed in a run with nothing to do"
        before = data_files()
    assert len(service.completed_uploads()) == 1
    assert sorted(os.listdir(deep)) == sorted(set(logs) - set(zipped))
