"""Black-box tests of "send-crashes" (and "send-logs") where a read fails or a record names more
than the reporter ever wrote: a state file, a crash manifest or a dump that cannot be opened or
read in one run (one call refused, EACCES, or failed, EIO, through strace) is no damage, and the
package is left as it is until a later run reads it; a zip is a whole set of its own, kept when
its encrypted copy is gone or its record damaged; a generation far past any the reporter wrote
costs a run nothing; the dump-directory locks live under directories that another user could not
replace, refused with the directory named, and a lock file held for a moment by a run pruning it
keeps no run out."""

import fcntl
import grp
import json
import os
import pwd
import shutil
import subprocess
import threading
import time
import zipfile

import pytest

from build_kind import TIME_SCALE
from protosrv_support import NOBODY
from service_process import ServiceProcess
from upload_harness import UploadSetup, _under_strace, completed_by_issue, parts_of, product_crash

CID = "0123456789abcdef0123456789abcdef"
NO_FULL_DUMPS = "--no-full-dumps"
AT_REST = {"qorcrashreporter-data.lock", "leftover-files.json"}


@pytest.fixture
def service(tmp_path):
    with ServiceProcess(tmp_path / "svc") as svc:
        yield svc


def failing_once(setup, path, call, error, when, *extra):
    """One "send-crashes" run in which the `when`th `call` ("openat" or "read"; strace's when=, so
    "2" is the second such call on `path` and "1+" every one) made on `path` fails with `error`;
    the run itself must end well. The trace shows the call was hit."""
    trace = setup.root / "fault.trace"
    wrapper = _under_strace("-e", "signal=none", "-o", str(trace), "-P", str(path), "-e", "trace=" + call,
                            "-e", "inject=%s:error=%s:when=%s" % (call, error, when))
    result = subprocess.run(wrapper + setup.args("send-crashes", *extra), env=setup.reporter.env,
                            cwd=setup.reporter.cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            errors="replace", timeout=180 * TIME_SCALE)
    assert result.returncode == 0, result.stdout[-3000:]
    hits = [line for line in trace.read_text().splitlines() if "(INJECTED)" in line]
    assert hits and (when.endswith("+") or len(hits) == 1), trace.read_text()
    return hits


def left_in_data(setup):
    return sorted(p.name for p in setup.data.iterdir() if p.name not in AT_REST)


def dump_of(upload, name="worker.4242.dmp"):
    with zipfile.ZipFile(upload["verification"]["zip_path"]) as archive:
        return archive.read(name)


def warnings(setup):
    return [e["v"] for e in setup.reporter.events() if e["sev"] == "warn" and isinstance(e["v"], str)]


# A state file that cannot be opened (EACCES) or read (EIO) once in a run leaves its package as
# it is: a Complete one is not packaged and sent again, a waiting one keeps its upload, history
# and files. The next run reads it and goes on.
@pytest.mark.parametrize("status, delete_completed, call, error, when", [
    ("complete", "false", "openat", "EACCES", "2"),
    ("complete", "true", "read", "EIO", "3"),
    ("pendingretry", "true", "openat", "EACCES", "2"),
])
def test_a_state_file_that_cannot_be_read_leaves_its_package_as_it_is(tmp_path, service, status, delete_completed,
                                                                      call, error, when):
    setup = UploadSetup(tmp_path / "reporter", service,
                        {"servercrashupload.delete_completed_dumps": delete_completed})
    name = product_crash(setup.dumps, CID)
    if status == "pendingretry":
        service.add_fault(kind="register", action="status", status=503)
    setup.send_crashes()
    service.clear_faults()
    [(found, before)] = setup.states().items()
    assert found == name and before[0] == status
    files_before = left_in_data(setup)

    failing_once(setup, setup.data / ("%s.crash-package.%s" % (name, status)), call, error, when)
    assert setup.states() == {name: before}, "the package is left as it was"
    assert left_in_data(setup) == files_before
    assert len(completed_by_issue(service).get(name, [])) == (status == "complete")
    assert sum("cannot be read now" in text and name in text for text in warnings(setup)) == 1

    setup.send_crashes()
    [upload] = completed_by_issue(service)[name]
    assert upload["verification"]["ok"], upload["verification"]
    if status == "pendingretry":
        # The history was never lost: the failed attempt's result is still there.
        [(_, (_, record))] = setup.states().items()
        assert [r["upload-result-code"] for r in record["upload-results"]][-1] == "Success"
        assert len(record["upload-results"]) == 2, record
    setup.send_crashes()
    if delete_completed == "true":
        assert setup.states() == {} and left_in_data(setup) == [] and not (setup.dumps / (CID + ".crash")).exists()


# With full dumps not allowed, a waiting package whose manifest cannot be opened or read once is
# not taken for a package marked as holding full dumps: it is not failed, and its dump is sent.
@pytest.mark.parametrize("call, error, when", [("openat", "EACCES", "2"), ("read", "EIO", "3")])
def test_a_manifest_that_cannot_be_read_fails_no_package(tmp_path, service, call, error, when):
    setup = UploadSetup(tmp_path / "reporter", service)
    name = product_crash(setup.dumps, CID)
    service.add_fault(kind="register", action="status", status=503)
    setup.send_crashes(NO_FULL_DUMPS)
    service.clear_faults()
    [manifest] = (setup.dumps / (CID + ".crash")).glob("*.manifest")

    failing_once(setup, manifest, call, error, when, NO_FULL_DUMPS)
    assert {n: s for n, (s, _) in setup.states().items()} == {name: "pendingretry"}

    for _ in range(3):
        setup.send_crashes(NO_FULL_DUMPS)
    [upload] = completed_by_issue(service)[name]
    assert upload["verification"]["ok"], upload["verification"]
    assert setup.states() == {} and not (setup.dumps / (CID + ".crash")).exists()


# A dump and its log replaced by copies of themselves (cp -p, then mv: the same bytes and times
# under new inodes) are the files the package took; a run in which the dump cannot be read cannot
# tell, which is no change: the crash is not packaged again, and a later run finishes it.
@pytest.mark.parametrize("delete_completed", ["false", "true"])
def test_a_dump_that_cannot_be_read_has_not_changed(tmp_path, service, delete_completed):
    setup = UploadSetup(tmp_path / "reporter", service,
                        {"servercrashupload.delete_completed_dumps": delete_completed})
    name = product_crash(setup.dumps, CID)
    setup.send_crashes()
    folder = setup.dumps / (CID + ".crash")
    for file in ("worker.4242.dmp", "worker.4242.log"):
        shutil.copy2(folder / file, folder / (file + ".copy"))
        os.replace(folder / (file + ".copy"), folder / file)

    failing_once(setup, folder / "worker.4242.dmp", "openat", "EACCES", "1+")
    assert list(setup.states()) == [name], "packaged again"
    setup.send_crashes()
    assert list(completed_by_issue(service)) == [name] and len(completed_by_issue(service)[name]) == 1
    assert list(setup.states()) == ([name] if delete_completed == "false" else [])


# A package zipped and encrypted whose attempt failed; then the product rewrote the dump, and the
# encrypted copy was deleted or its record damaged. The zip still holds the crash as it was
# packaged: it is encrypted again and sent, and the dump as it is now goes as a package of its own.
@pytest.mark.parametrize("harm", ["copy deleted", "record damaged"])
def test_a_sound_zip_outlives_its_encrypted_copy(tmp_path, service, harm):
    setup = UploadSetup(tmp_path / "reporter", service)
    name = product_crash(setup.dumps, CID)
    dump = setup.dumps / (CID + ".crash") / "worker.4242.dmp"
    first = dump.read_bytes()
    service.add_fault(kind="register", action="status", status=503)
    setup.send_crashes()
    service.clear_faults()
    [copy] = setup.data.glob("*.zip.enc")
    [record] = setup.data.glob("*.zip.qormeta")
    dump.write_bytes(os.urandom(7000))
    second = dump.read_bytes()
    if harm == "copy deleted":
        copy.unlink()
    else:
        record.write_text('{"enc-key-id": ')

    for _ in range(3):
        setup.send_crashes()
    uploads = completed_by_issue(service)
    assert sorted(uploads) == [name, name + ".2"], sorted(uploads)
    assert [u["verification"]["ok"] for u in uploads[name] + uploads[name + ".2"]] == [True, True]
    assert dump_of(uploads[name][0]) == first and dump_of(uploads[name + ".2"][0]) == second
    assert setup.states() == {} and [n for n in left_in_data(setup) if not n.endswith(".corrupt")] == []


# A state file whose generations lie far past any the reporter writes (a damaged record): clean-up
# finds the files no entry names by one listing, and the run ends as any other.
def test_a_generation_far_past_any_written_costs_a_run_nothing(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service)
    name = product_crash(setup.dumps, CID)
    service.add_fault(kind="register", action="status", status=503)
    setup.send_crashes()
    service.clear_faults()
    [state] = setup.data.glob(name + ".crash-package.pendingretry")
    record = json.loads(state.read_text())
    record.update({"zip-generation": 4000000000, "encryption-generation": 99999999999})
    state.write_text(json.dumps(record))
    # What a run stopped while making the next batch left, under a generation of its own.
    (setup.data / (name + ".package.7.zip")).write_bytes(b"PK")

    result = setup.run("send-crashes", timeout=60)
    assert result.returncode == 0, result
    [upload] = completed_by_issue(service)[name]
    assert upload["verification"]["ok"], upload["verification"]
    assert left_in_data(setup) == [name + ".crash-package.complete"]


def test_an_earlier_logs_package_of_a_far_generation_is_cleaned_up(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service, parts_of(4096))
    logs = setup.reporter.cwd / "support-logs.zip"
    with zipfile.ZipFile(logs, "w") as archive:
        archive.writestr("product.log", os.urandom(20000))
    args = ("send-logs", "--zipped-logs-file", logs, "--type", "Application", "--email", "a@b.co")
    service.add_fault(kind="part-upload", nth=2, action="status", status=500)
    assert setup.run(*args).returncode == 255
    service.clear_faults()
    [state] = [p for p in setup.data.glob("*.zipped-logs-package.*")
               if p.suffix in (".pending", ".started", ".pendingretry", ".complete")]
    record = json.loads(state.read_text())
    record["encryption-generation"] = 4000000000
    state.write_text(json.dumps(record))

    result = setup.run(*args, timeout=60)
    assert result.returncode == 0, result
    assert len(service.completed_uploads()) == 1
    assert [n for n in left_in_data(setup) if not n.endswith(".zipped-logs-package.metadata")] == []


def group_has_other_members(gid, uid):
    """Whether another account than `uid` and root is a member of group `gid` (named in it, or its own group)."""
    names = {pwd.getpwuid(uid).pw_name, pwd.getpwuid(0).pw_name}
    try:
        if any(member not in names for member in grp.getgrgid(gid).gr_mem):
            return True
    except KeyError:
        pass
    return any(entry.pw_gid == gid and entry.pw_uid not in (uid, 0) for entry in pwd.getpwall())


# The directories above the dump-directory locks (here $XDG_STATE_HOME, which stands for
# ~/.local/state) are refused only when another user could replace the lock directory: a
# directory that only this account (and root) may change is no threat, whatever its mode.
@pytest.mark.parametrize("case", ["group of the account", "every user", "group of others", "another owner"])
def test_a_directory_above_the_locks_is_refused_only_when_another_user_could_replace_them(tmp_path, service, case):
    setup = UploadSetup(tmp_path / "reporter", service)
    state = setup.reporter.lock_dir.parent.parent
    name = product_crash(setup.dumps, CID)
    uid, gid = os.geteuid(), os.getegid()
    if case == "group of the account":
        os.chmod(state, 0o775)
        refused = group_has_other_members(gid, uid) and "may write to it, is not sticky and has other members"
    elif case == "every user":
        os.chmod(state, 0o777)
        refused = "every user may write to"
    else:
        if uid != 0:
            pytest.skip("not root: giving a directory to another group or user needs it")
        if case == "group of others":
            others = grp.getgrgid(NOBODY).gr_gid
            assert group_has_other_members(others, uid)
            os.chown(state, uid, others)
            os.chmod(state, 0o775)
            refused = "may write to it, is not sticky and has other members"
        else:
            os.chown(state, NOBODY, gid)
            os.chmod(state, 0o755)
            refused = "belongs to another user"

    result = setup.run("send-crashes")
    if not refused:
        assert result.returncode == 0, result
        assert [u["verification"]["ok"] for u in completed_by_issue(service)[name]] == [True]
        return
    assert result.returncode == 252, result
    [message] = [m for m in setup.reporter.messages("crashes-upload") if m.startswith("Unexpected TPath error")]
    assert "'%s'" % state in message and refused in message, message
    assert setup.states() == {} and service.requests("register") == []


# A run prunes a lock file unused for 30 days only while it holds it, for a moment. A run that
# needs that directory meanwhile waits for the moment to pass instead of taking the lock for
# another run's. Played here by the test, which holds such a lock file for a second.
def test_a_lock_file_held_while_it_is_pruned_keeps_no_run_out(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service)
    setup.send_crashes()
    [lock_file] = setup.reporter.lock_dir.glob("*.lock")
    month_ago = time.time() - 31 * 24 * 3600
    os.utime(lock_file, (month_ago, month_ago))
    name = product_crash(setup.dumps, CID)

    with open(lock_file, "r+b") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        release = threading.Timer(1.0, fcntl.flock, (held, fcntl.LOCK_UN))
        release.start()
        try:
            result = setup.run("send-crashes")
        finally:
            release.join()
    assert result.returncode == 0, result
    assert [u["verification"]["ok"] for u in completed_by_issue(service)[name]] == [True]
