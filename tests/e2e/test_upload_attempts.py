"""Black-box tests of "send-crashes" against the local collection service where a local failure
must never count as an attempt to deliver a crash, and files made again must never be sent with
what belongs to other bytes: the encrypted copy and its record made again after they were deleted
(the run killed, or refused a write, as the new record takes its name), a data directory full to
its last page, an address in the configuration that no run can use, a zip made again after the
crash's files changed, a dump that grew before its package's first zip, and an upload whose every
part was sent when its zip is gone.

Faults at one system call are injected with strace: a probe run of the same scenario in a setup of
its own finds the ordinal of the call (as strace counts it: per system call, per process), and the
real run is refused or killed at that call."""

import os
import signal
import subprocess
import zipfile

import pytest

from service_process import ServiceProcess
from small_disk import SmallDisk
from upload_harness import UploadSetup, completed_by_issue, faulted, parts_of, product_crash, rename_ordinal, traced

NO_ENCRYPTION = ("--enable-features", "0x314434D8")
PARTS = parts_of(4096)
GIVEN_UP = ("will be marked as failed",)
CIDS = ["%032x" % (0xa11ce + i) for i in range(8)]


@pytest.fixture
def service(tmp_path):
    with ServiceProcess(tmp_path / "svc") as svc:
        yield svc


def given_up(setup):
    return [t for t in setup.texts() if any(g in t for g in GIVEN_UP)]


def sent_once(setup, service, name, folder, runs=5, *extra):
    """Ordinary runs until the crash's folder is gone: the crash reached the service once, verified,
    and nothing was given up on the way."""
    for _ in range(runs):
        setup.send_crashes(*extra)
        if not folder.exists():
            break
    assert given_up(setup) == []
    [upload] = completed_by_issue(service)[name]
    assert upload["verification"]["ok"], upload["verification"]
    assert not folder.exists() and setup.states() == {}
    return upload


# An encrypted package's attempt fails (at registration); its encrypted copy (or the copy and the
# zip) is deleted to make room; the next run is killed, or refused the rename with a full disk, as
# the new encryption record takes its name. The copy and its record are one set: the crash still
# reaches the service once, decryptable, and nothing is given up.
@pytest.mark.parametrize("zip_too", [False, True], ids=["copy deleted", "copy and zip deleted"])
@pytest.mark.parametrize("kill", [True, False], ids=["killed", "refused"])
def test_an_encrypted_copy_made_again_is_never_sent_with_an_earlier_record(tmp_path, service, kill, zip_too):
    def failed_attempt_then_deleted(root, cid):
        setup = UploadSetup(root, service, PARTS)
        name = product_crash(setup.dumps, cid, size=10000)
        service.add_fault(kind="register", action="status", status=502)
        setup.send_crashes()
        service.clear_faults()
        [(status, record)] = setup.states().values()
        assert status == "pendingretry" and len(record["upload-results"]) == 1
        files = record["package-data-files"]
        os.unlink(files["encrypted-package-file"])
        if zip_too:
            os.unlink(files["zipped-package-file"])
        return setup, name

    probe, _ = failed_attempt_then_deleted(tmp_path / "probe", CIDS[0])
    assert traced(probe, tmp_path / "probe.trace") == 0
    ordinal = rename_ordinal(tmp_path / "probe.trace", r"\.qormeta$")

    setup, name = failed_attempt_then_deleted(tmp_path / "reporter", CIDS[1])
    returncode = faulted(setup, ordinal, kill)
    assert returncode == (-signal.SIGKILL if kill else 0), returncode
    sent_once(setup, service, name, setup.dumps / (CIDS[1] + ".crash"))


# The data directory is full to its last page: there is room for the zip, and none for any save after
# it (the one that would keep the package for the next run included). However many runs meet that
# (here four, someone deleting what the run left between them), the package is never given up, its
# dump stays, and once there is room again the crash is sent once.
def test_a_data_directory_full_to_its_last_page_costs_no_attempt(tmp_path, service):
    page = 4096
    with SmallDisk(tmp_path / "disk", 4 << 20) as disk:
        # How many pages the crash's zip takes, from a run that makes it and fails at registration.
        probe = UploadSetup(tmp_path / "probe", service, data=disk.path / "probe")
        product_crash(probe.dumps, CIDS[2], size=300_000)
        service.add_fault(kind="register", action="status", status=502)
        probe.send_crashes(*NO_ENCRYPTION)
        service.clear_faults()
        [zip_file] = [p for p in probe.data.iterdir() if p.name.endswith(".zip")]
        zip_pages = -(-zip_file.stat().st_size // page)
        for path in probe.data.iterdir():
            path.unlink()
        probe.data.rmdir()

        setup = UploadSetup(tmp_path / "reporter", service, data=disk.path / "data")
        name = product_crash(setup.dumps, CIDS[3], size=300_000)
        folder = setup.dumps / (CIDS[3] + ".crash")
        setup.data.mkdir()
        for run in range(4):
            # The state file once made, the run finds room for exactly the zip.
            state_pages = sum(-(-p.stat().st_size // page) for p in setup.data.iterdir())
            disk.fill(leave=(zip_pages + (0 if state_pages else 1)) * page)
            setup.run("send-crashes", *NO_ENCRYPTION)
            disk.empty()
            assert folder.exists() and completed_by_issue(service).get(name) is None, run
            for path in setup.data.iterdir():
                if path.name.endswith(".zip"):
                    path.unlink()
            states = setup.states()
            assert [s for s, _ in states.values()] in ([], ["pending"], ["pendingretry"]), (run, states)
        assert given_up(setup) == []
        sent_once(setup, service, name, folder, 5, *NO_ENCRYPTION)


# An address in the configuration that no run can use (not a URL, or a scheme the run cannot speak)
# is the configuration's fault, not a failed delivery: every run stops at once with one line naming
# the setting and its value and exit status 255, and touches no package. Once it is corrected, the
# crash is sent.
@pytest.mark.parametrize("address", ["not a url", "htps://collector.example/crash"])
def test_an_address_no_run_can_use_stops_every_run_and_touches_no_package(tmp_path, service, address):
    setup = UploadSetup(tmp_path / "reporter", service, {"servercrashupload.upload_endpoint": address})
    name = product_crash(setup.dumps, CIDS[4])
    folder = setup.dumps / (CIDS[4] + ".crash")
    before = sorted(p.name for p in folder.iterdir())
    for _ in range(4):
        result = setup.run("send-crashes")
        assert result.returncode == 255, result
        refusal = "setting 'servercrashupload.upload_endpoint' is '%s', which is no address" % address
        assert [line for line in result.stdout.splitlines() if refusal in line], result.stdout
        assert setup.states() == {} and sorted(p.name for p in folder.iterdir()) == before
    setup.config.write_text(setup.config.read_text().replace(
        "servercrashupload.upload_endpoint: %s\n" % address, ""))
    sent_once(setup, service, name, folder)


def zipped(upload, entry):
    with zipfile.ZipFile(upload["verification"]["zip_path"]) as archive:
        return archive.read(entry) if entry in archive.namelist() else None


# After a failed attempt the product writes on in the crash's log, and the package's zip (and its
# encrypted copy) is deleted before any of it was sent. The zip made again starts a new upload: it
# takes the log as it is now, and the log goes with the crash.
@pytest.mark.parametrize("encrypted", [True, False], ids=["encrypted", "plain"])
def test_a_zip_made_again_takes_the_crashs_files_as_they_are_now(tmp_path, service, encrypted):
    flags = () if encrypted else NO_ENCRYPTION
    setup = UploadSetup(tmp_path / "reporter", service, PARTS)
    name = product_crash(setup.dumps, CIDS[5], size=10000)
    folder = setup.dumps / (CIDS[5] + ".crash")
    log = folder / "worker.4242.log"
    service.add_fault(kind="register", action="status", status=502)
    setup.send_crashes(*flags)
    service.clear_faults()
    with open(log, "a") as f:
        f.write("and what came after\n")
    [(_, record)] = setup.states().values()
    for kind in ("zipped-package-file", "encrypted-package-file"):
        if kind in record["package-data-files"]:
            os.unlink(record["package-data-files"][kind])
    written = log.read_bytes()
    upload = sent_once(setup, service, name, folder, 5, *flags)
    assert zipped(upload, "worker.4242.log") == written


# A dump that grew after its package was made and before the package's first zip (a run on a full
# data directory in between) goes up once, as it is when the zip is made: the zip still to come takes
# it, and it is not packaged again as a crash of its own.
def test_a_dump_that_grew_before_its_first_zip_is_sent_once(tmp_path, service):
    with SmallDisk(tmp_path / "disk", 2 << 20) as disk:
        setup = UploadSetup(tmp_path / "reporter", service, data=disk.path / "data")
        name = product_crash(setup.dumps, CIDS[6], size=900_000)
        folder = setup.dumps / (CIDS[6] + ".crash")
        dump = folder / "worker.4242.dmp"
        disk.fill(leave=400_000)
        setup.send_crashes()
        disk.empty()
        assert [s for s, _ in setup.states().values()] == ["pendingretry"]
        with open(dump, "ab") as writer:
            writer.write(os.urandom(50_000))
        whole = dump.read_bytes()
        upload = sent_once(setup, service, name, folder)
        assert zipped(upload, "worker.4242.dmp") == whole
        assert len(service.completed_uploads()) == 1


# Every part of an upload was sent and the service completed it, but its reply was lost (the run
# timed out waiting). The zip and encrypted copy are then deleted. The next attempt needs none of
# their bytes: it posts the completion of the same upload again, and the crash is sent once.
def test_an_upload_whose_parts_were_all_sent_is_completed_without_its_files(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service,
                        {**PARTS, "servercrashupload.http_post_timeout_in_minutes": 0.05})
    name = product_crash(setup.dumps, CIDS[7], size=10000)
    folder = setup.dumps / (CIDS[7] + ".crash")
    service.add_fault(kind="complete", action="hold", phase="before-reply", timeout=6)
    setup.send_crashes()
    service.release()
    service.clear_faults()
    [(status, record)] = setup.states().values()
    assert status == "pendingretry"
    for kind in ("zipped-package-file", "encrypted-package-file"):
        os.unlink(record["package-data-files"][kind])
    sent_once(setup, service, name, folder)
    assert len(service.uploads()) == 1, "no second upload"


# After its zip was made, a crash's dump and log are replaced by copies of themselves with the same
# bytes and times and new inodes (cp -p and mv, as a backup restored does). A file is known by its
# bytes where only its inode changed: they are the files the zip took, not new ones, so the crash
# goes up once and its files go with it.
def test_a_copy_of_a_crashs_file_with_its_bytes_and_time_is_the_same_file(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service, PARTS)
    name = product_crash(setup.dumps, CIDS[0], size=10000)
    folder = setup.dumps / (CIDS[0] + ".crash")
    service.add_fault(kind="register", action="status", status=502)
    setup.send_crashes()
    service.clear_faults()
    for file in sorted(folder.iterdir()):
        subprocess.run(["cp", "-p", str(file), str(file) + ".copy"], check=True)
        subprocess.run(["mv", str(file) + ".copy", str(file)], check=True)
    sent_once(setup, service, name, folder)
    assert len(service.completed_uploads()) == 1
