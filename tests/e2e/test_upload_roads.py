"""Black-box tests of "send-crashes" and "send-logs" against the local collection service on
the roads where crashes used to be lost or sent twice: a crash dated in a daylight-saving
change, two crashes of one process name and pid, a state file left twice, an upload resumed
after the encryption switch flipped, a completion the service refuses for good, two
"send-crashes" runs on one data directory, and two "send-logs" runs at once."""

import calendar
import json
import os
import shutil
import zipfile

import pytest

from service_process import ServiceProcess
from upload_harness import UploadSetup, completed_by_issue, held_in_its_upload, parts_of, product_crash

NO_ENCRYPTION = ("--enable-features", "0x314434D8")
PART_SIZE = 2048


@pytest.fixture
def service(tmp_path):
    with ServiceProcess(tmp_path / "svc") as svc:
        yield svc


def send_crashes(setup, *extra):
    result = setup.run("send-crashes", *extra)
    assert result.returncode == 0, result
    return result


def set_aside(*dirs):
    return [os.path.join(base, name) for d in dirs for base, _, names in os.walk(d) for name in names
            if name.endswith(".corrupt")]


def assert_each_uploaded_once(service, names):
    uploads = completed_by_issue(service)
    assert sorted(uploads) == sorted(names), uploads.keys()
    for name in names:
        [upload] = uploads[name]
        assert upload["verification"]["ok"], upload["verification"]


def test_a_crash_dated_in_the_spring_forward_hour_is_read_back_and_sent_once(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service)
    setup.reporter.env["TZ"] = "Europe/Berlin"
    name = product_crash(setup.dumps, "0123456789abcdef0123456789abcdef")
    # 02:30 UTC on the day the clocks go forward: read as local time, no such time exists.
    stamp = calendar.timegm((2024, 3, 31, 2, 30, 0))
    for path in (setup.dumps / "0123456789abcdef0123456789abcdef.crash").iterdir():
        os.utime(path, (stamp, stamp))

    for _ in range(3):
        send_crashes(setup)
    assert_each_uploaded_once(service, [name])
    assert not (setup.dumps / "0123456789abcdef0123456789abcdef.crash").exists()
    assert set_aside(setup.dumps, setup.data) == []
    assert setup.states() == {}


def test_two_crashes_of_one_process_and_pid_are_each_sent_once(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service)
    shared = setup.dumps / "worker"
    shared.mkdir(parents=True)
    (shared / "20240101_101500-1_worker.4711.dmp").write_bytes(os.urandom(5000))
    (shared / "20240102_101500-2_worker.4711.dmp").write_bytes(os.urandom(5000))
    names = ["worker.4711.20240101_101500-1", "worker.4711.20240102_101500-2"]

    send_crashes(setup)
    # Each package zipped its own dump and a manifest of its own.
    for name, upload in ((n, completed_by_issue(service)[n][0]) for n in names):
        with zipfile.ZipFile(upload["verification"]["zip_path"]) as archive:
            dumps = [e for e in archive.namelist() if e.endswith(".dmp")]
            assert dumps == ["%s_worker.4711.dmp" % name.split(".")[-1]], archive.namelist()
            [manifest] = [json.loads(archive.read(e)) for e in archive.namelist() if e.endswith(".manifest")]
        assert manifest["package-name"] == name
    for _ in range(2):
        send_crashes(setup)
    assert_each_uploaded_once(service, names)
    assert list(shared.iterdir()) == []
    assert setup.states() == {}


def test_a_state_file_left_twice_is_settled_and_the_crash_sent_once(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service)
    name = product_crash(setup.dumps, "fedcba9876543210fedcba9876543210")
    service.add_fault(kind="register", action="status", status=503)
    send_crashes(setup)
    [(status, record)] = setup.states().values()
    assert status == "pendingretry"
    # The same package under a second status, as a restored backup leaves it.
    state = setup.data / (name + ".crash-package.pendingretry")
    shutil.copy(state, setup.data / (name + ".crash-package.pending"))
    service.clear_faults()

    send_crashes(setup)
    assert any("has two state files; keeping" in e["v"] for e in setup.reporter.events() if isinstance(e["v"], str))
    [(status, record)] = setup.states().values()
    assert status == "complete"
    assert [code for code, _ in setup.results(record)] == ["ClientError", "Success"]
    send_crashes(setup)
    assert_each_uploaded_once(service, [name])
    assert setup.states() == {}


@pytest.mark.parametrize("first", ["plain", "encrypted"])
def test_an_upload_resumed_after_the_encryption_switch_flipped_sends_the_same_file(tmp_path, service, first):
    setup = UploadSetup(tmp_path / "reporter", service, parts_of(PART_SIZE))
    name = product_crash(setup.dumps, "00112233445566778899aabbccddeeff", size=12000)
    flags_first, flags_then = (NO_ENCRYPTION, ()) if first == "plain" else ((), NO_ENCRYPTION)
    service.add_fault(kind="part-upload", nth=3, action="status", status=503)
    send_crashes(setup, *flags_first)
    [(status, record)] = setup.states().values()
    assert status == "pendingretry"
    service.clear_faults()
    seen = len(service.requests())

    send_crashes(setup, *flags_then)
    [(status, record)] = setup.states().values()
    assert status == "complete", setup.results(record)
    [upload] = service.uploads()
    assert upload["completed"] and upload["verification"]["ok"], upload["verification"]
    assert upload["encrypted"] == (first == "encrypted")
    # The parts already sent stayed; no new registration and no new upload id.
    kinds = {e["kind"] for e in service.requests()[seen:]}
    assert not kinds & {"register", "upload-id"}, kinds
    assert [upload["parts"][str(n)]["puts"] for n in (1, 2)] == [1, 1]
    send_crashes(setup)
    assert_each_uploaded_once(service, [name])


def test_a_completion_refused_for_good_is_uploaded_afresh_by_the_next_run(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service, parts_of(PART_SIZE))
    cid = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"
    name = product_crash(setup.dumps, cid, size=12000)
    # One part's reply names a tag the service never gave: that upload can never be completed.
    service.add_fault(kind="part-upload", nth=2, action="header", name="ETag", value='"0000bogus"')
    send_crashes(setup)
    [(status, record)] = setup.states().values()
    assert status == "pendingretry"
    assert [code for code, _ in setup.results(record)] == ["ClientError"]

    send_crashes(setup)
    [(status, record)] = setup.states().values()
    assert status == "complete", setup.results(record)
    assert [code for code, _ in setup.results(record)] == ["ClientError", "Success"]
    refused, sent = service.uploads()
    assert not refused["completed"] and sent["completed"]
    assert refused["crash_id"] == sent["crash_id"], "registered once"
    send_crashes(setup)
    assert_each_uploaded_once(service, [name])
    assert not (setup.dumps / (cid + ".crash")).exists()
    assert setup.states() == {}


def test_a_run_on_a_data_directory_that_another_run_works_in_touches_nothing(tmp_path, service):
    # Two configurations: own homes, so own log directories (and log-directory locks), one
    # data directory and one dump directory.
    shared = {"servercrashupload.data.dir": tmp_path / "data", "servercrashupload.dump.dirs": tmp_path / "dumps",
              **parts_of(PART_SIZE)}
    first, second = (UploadSetup(tmp_path / who, service, shared) for who in ("first", "second"))
    for setup in (first, second):
        setup.data, setup.dumps = tmp_path / "data", tmp_path / "dumps"
    name = product_crash(first.dumps, "00ff11ee22dd33cc44bb55aa66997788", size=12000)

    # The first run is held in the middle of its second part while the second run starts.
    service.add_fault(kind="part-upload", nth=2, action="hold", phase="mid-body", timeout=120)
    with held_in_its_upload(service, first.start("send-crashes")):
        files = {p: p.stat().st_mtime_ns for p in (tmp_path / "data").iterdir()}
        result = second.run("send-crashes")
        assert result.returncode == 254, result
        assert {p: p.stat().st_mtime_ns for p in (tmp_path / "data").iterdir()} == files
        assert any(m.startswith("Another instance of QorCrashReporter is still running")
                   for m in second.reporter.messages("crashes-upload")), second.reporter.events()
    [(status, record)] = first.states().values()
    assert status == "complete", first.results(record)
    assert [code for code, _ in first.results(record)] == ["Success"]
    [upload] = service.uploads()
    assert upload["completed"] and upload["verification"]["ok"], upload["verification"]
    send_crashes(second)
    assert_each_uploaded_once(service, [name])
    assert second.states() == {}


def user_zip(path, seed):
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("product.log", os.urandom(9000 + seed))
    return path


def test_two_send_logs_runs_at_once_each_upload_their_own_package(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service, parts_of(4096))
    first_zip = user_zip(setup.reporter.cwd / "first.zip", 1)
    second_zip = user_zip(setup.reporter.cwd / "second.zip", 2)
    args = ("--type", "Application", "--email", "a@b.co")

    # The first run is held in the middle of its first part while the second runs through.
    service.add_fault(kind="part-upload", action="hold", phase="mid-body", timeout=120)
    with held_in_its_upload(service, setup.start("send-logs", "--zipped-logs-file", first_zip, *args)):
        second = setup.run("send-logs", "--zipped-logs-file", second_zip, *args)
        assert second.returncode == 0, second
    names = sorted(u["upload_name"] for u in service.completed_uploads())
    assert names == ["first.zip", "second.zip"]
    assert all(u["verification"]["ok"] for u in service.completed_uploads())
    # Each run removed its own files; only the metadata records of earlier packages may stay.
    assert [p.name for p in setup.data.iterdir() if not p.name.endswith(".metadata")] == []
