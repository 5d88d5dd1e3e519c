"""Black-box tests of "send-crashes" against the local collection service where a crash could
be lost or never sent: a state file whose name and content disagree after a kill between its
save and its rename, dumps still being written or growing after they were packaged, files a
crash manifest names that are no part of its crash, process names long enough to push the
package's file names past the file system's limit, a data directory with no room left, a
completion the service refuses in the body of a success reply, and a package's zip and
encrypted copy deleted to make room."""

import json
import os
import zipfile

import pytest

from service_process import ServiceProcess
from small_disk import SmallDisk
from upload_harness import UploadSetup, completed_by_issue, parts_of, product_crash

NO_ENCRYPTION = ("--enable-features", "0x314434D8")
CID_A = "0123456789abcdef0123456789abcdef"
CID_B = "fedcba9876543210fedcba9876543210"


@pytest.fixture
def service(tmp_path):
    with ServiceProcess(tmp_path / "svc") as svc:
        yield svc


def zip_names(upload):
    with zipfile.ZipFile(upload["verification"]["zip_path"]) as archive:
        return sorted(archive.namelist())


def listing_crash(dumps, listed):
    """Crash A of "alpha" 100 whose product manifest names its own dump and the files `listed`
    (path, kind) as the crash's; returns the package name."""
    folder = dumps / (CID_A + ".crash")
    folder.mkdir(parents=True)
    dump = folder / "alpha.100.dmp"
    dump.write_bytes(os.urandom(3000))
    entries = [{"filename": str(path), "type": kind, "size": os.stat(path).st_size,
                "last-write-time": "2024-05-01T10:00:00Z", "upload-permission": "Allowed"}
               for path, kind in [(dump, "ProcessMiniDump")] + listed]
    (folder / "alpha.100.manifest").write_text(json.dumps({"crash-artifact-files": entries,
                                                           "manifest-version": "1.2"}))
    return "alpha.100." + CID_A


# Result codes: the failed attempt, the attempt a kill cut short, the upload.
FAILED, UNFINISHED, SUCCESS = "ClientError", "Unknown", "Success"


# A run killed between the save of a state file's new status and its rename leaves the file
# named after the old status. Each row is such a file, made by hand from the state a failed
# attempt left: the status its content holds, the name it keeps, and the results the package
# ends with: the content is the newer, so the package is handled as a package of its status.
# (A first attempt killed as it began, Started named pending, holds no result yet: the next
# run settles a Pending and a Started package alike, so no outcome there tells the two apart.)
@pytest.mark.parametrize("content, name_word, results", [
    ("Started", "pendingretry", [FAILED, UNFINISHED, SUCCESS]),  # killed once the service answered a retry
    ("PendingRetry", "started", [FAILED, SUCCESS]),              # killed as a failed attempt was recorded
])
def test_a_state_file_named_after_its_old_status_is_settled_and_sent(tmp_path, service, content, name_word,
                                                                     results):
    setup = UploadSetup(tmp_path / "reporter", service, {"servercrashupload.delete_completed_dumps": "false"})
    name = product_crash(setup.dumps, CID_A)
    service.add_fault(kind="register", action="status", status=503)
    setup.send_crashes(*NO_ENCRYPTION)
    service.clear_faults()
    [(status, record)] = setup.states().values()
    assert status == "pendingretry" and len(record["upload-results"]) == 1
    old = setup.data / (name + ".crash-package.pendingretry")
    record["upload-status"] = content
    old.unlink()
    (setup.data / (name + ".crash-package." + name_word)).write_text(json.dumps(record))

    setup.send_crashes(*NO_ENCRYPTION)
    [upload] = completed_by_issue(service)[name]
    assert upload["verification"]["ok"], upload["verification"]
    # One state file, whose name and content agree.
    assert {n: (s, r["upload-status"]) for n, (s, r) in setup.states().items()} == {name: ("complete", "Complete")}
    assert [code for code, _ in setup.results(setup.states()[name][1])] == results


# Process names as long as a dump's file name allows ("<process>.<pid>.dmp" within 255 bytes)
# give package names that no file name derived from them may carry whole.
@pytest.mark.parametrize("length", [150, 151, 200, 246])
def test_a_crash_of_a_process_with_a_long_name_is_sent_and_cleaned_up(tmp_path, service, length):
    setup = UploadSetup(tmp_path / "reporter", service, parts_of(2048))
    process = ("worker-" * 40)[:length]
    product_crash(setup.dumps, CID_A, process, 777, size=5000)
    # The first attempt fails after its records are made: the retry renames and reads them all.
    service.add_fault(kind="part-upload", nth=2, action="status", status=503)
    setup.send_crashes()
    service.clear_faults()
    [(status, _)] = setup.states().values()
    assert status == "pendingretry"
    setup.send_crashes()

    [(name, [upload])] = completed_by_issue(service).items()
    assert upload["verification"]["ok"], upload["verification"]
    assert upload["custom_metadata"]["data"]["process"] == process
    # Shortened where it must be, the name still tells the process, pid and crash.
    assert name.endswith(".777." + CID_A) and name.startswith(process[:100]), name
    setup.send_crashes()
    assert setup.states() == {} and not (setup.dumps / (CID_A + ".crash")).exists()


# A crash manifest the product wrote may name any file: the package takes only the files of
# its own crash, of a supported kind, inside the directories configured when it is made, and
# deletes no other.
def test_a_file_a_manifest_names_in_a_dump_directory_added_later_stays_with_its_own_crash(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service)
    dumps2 = setup.root / "dumps2"
    b = product_crash(dumps2, CID_B, "beta", 200)
    b_dump = dumps2 / (CID_B + ".crash") / "beta.200.dmp"
    a = listing_crash(setup.dumps, [(b_dump, "ProcessMiniDump")])
    setup.send_crashes()
    assert "beta.200.dmp" not in zip_names(completed_by_issue(service)[a][0])

    setup.config.write_text(setup.config.read_text().replace(
        "servercrashupload.dump.dirs: %s" % setup.dumps, "servercrashupload.dump.dirs: [%s, %s]" % (setup.dumps, dumps2)))
    setup.send_crashes()
    [upload] = completed_by_issue(service)[b]
    assert upload["verification"]["ok"] and "beta.200.dmp" in zip_names(upload)


def test_a_file_a_manifest_names_that_is_no_crash_artifact_is_neither_sent_nor_deleted(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service)
    notes = setup.dumps / "admin-notes.txt"
    notes.parent.mkdir(parents=True)
    notes.write_text("the admin's notes")
    a = listing_crash(setup.dumps, [(notes, "Unknown")])
    setup.send_crashes()
    [upload] = completed_by_issue(service)[a]
    assert zip_names(upload) == ["alpha.100.dmp", "alpha.100.manifest"]
    setup.send_crashes()
    assert not (setup.dumps / (CID_A + ".crash")).exists()
    assert notes.read_text() == "the admin's notes"


def test_a_dump_another_crashs_manifest_names_stays_until_its_own_package_is_sent(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service)
    b = product_crash(setup.dumps, CID_B, "beta", 200)
    b_dump = setup.dumps / (CID_B + ".crash") / "beta.200.dmp"
    a = listing_crash(setup.dumps, [(b_dump, "ProcessMiniDump")])
    # A is sent first (name order); B's registration fails, in this run and the next.
    service.add_fault(kind="register", nth=2, action="status", status=503)
    setup.send_crashes()
    assert "beta.200.dmp" not in zip_names(completed_by_issue(service)[a][0])
    service.clear_faults()
    service.add_fault(kind="register", nth=1, action="status", status=503)
    setup.send_crashes()
    assert setup.states()[b][0] == "pendingretry" and b_dump.exists()
    assert not (setup.dumps / (CID_A + ".crash")).exists()

    service.clear_faults()
    setup.send_crashes()
    [upload] = completed_by_issue(service)[b]
    assert upload["verification"]["ok"] and "beta.200.dmp" in zip_names(upload)


def dump_in_zip(upload, name):
    with zipfile.ZipFile(upload["verification"]["zip_path"]) as archive:
        return archive.read(name)


def test_a_dump_still_being_written_is_sent_once_its_writer_is_done(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service)
    folder = setup.dumps / (CID_A + ".crash")
    folder.mkdir(parents=True)
    whole = os.urandom(2_000_000)
    with open(folder / "worker.777.dmp", "wb") as writer:
        writer.write(whole[:100_000])
        writer.flush()
        setup.send_crashes()
        assert completed_by_issue(service) == {} and setup.states() == {}
        writer.write(whole[100_000:])
    setup.send_crashes()
    [upload] = completed_by_issue(service)["worker.777." + CID_A]
    assert upload["verification"]["ok"] and dump_in_zip(upload, "worker.777.dmp") == whole
    setup.send_crashes()
    assert not folder.exists() and setup.states() == {}


# A writer that closed the dump and went on later is not seen while it is away: the part
# written by then is packaged, and the dump that grew afterwards is kept and sent on its own.
@pytest.mark.parametrize("first_attempt", ["sent", "failed"])
def test_a_dump_that_grew_after_it_was_packaged_is_kept_and_sent_again(tmp_path, service, first_attempt):
    setup = UploadSetup(tmp_path / "reporter", service)
    folder = setup.dumps / (CID_A + ".crash")
    folder.mkdir(parents=True)
    whole = os.urandom(2_000_000)
    dump = folder / "worker.777.dmp"
    dump.write_bytes(whole[:100_000])
    if first_attempt == "failed":
        service.add_fault(kind="register", action="status", status=503)
    setup.send_crashes()
    service.clear_faults()
    with open(dump, "ab") as writer:
        writer.write(whole[100_000:])
    # The next run sends what the package holds (again, when the first attempt failed)
    # and, as a crash of its own, the grown dump.
    setup.send_crashes()
    uploads = [u for sent in completed_by_issue(service).values() for u in sent]
    assert len(uploads) == 2 and all(u["verification"]["ok"] for u in uploads)
    assert sorted(len(dump_in_zip(u, "worker.777.dmp")) for u in uploads) == [100_000, 2_000_000]
    assert dump.read_bytes() == whole
    setup.send_crashes()
    setup.send_crashes()
    assert not folder.exists() and setup.states() == {}
    assert len(service.completed_uploads()) == 2


def logged(setup, text):
    return [e["v"] for e in setup.reporter.events() if isinstance(e["v"], str) and text in e["v"]]


# The data directory on a file system of 2 MiB with room left for the zip (a 900 kB dump, 400 kB
# free) but not for it, or for the zip but not for its encrypted copy (a 600 kB dump, 900 kB free).
# However many runs meet it, that is no delivery attempt: the package keeps no result and is not
# given up, its dump stays, every run warns naming the directory; once there is room again the
# crash is sent once.
@pytest.mark.parametrize("dump_size, free", [(900_000, 400_000), (600_000, 900_000)], ids=["zip", "encrypted copy"])
def test_a_full_data_directory_is_no_delivery_attempt(tmp_path, service, dump_size, free):
    with SmallDisk(tmp_path / "disk", 2 << 20) as disk:
        data = disk.path / "data"
        setup = UploadSetup(tmp_path / "reporter", service, data=data)
        name = product_crash(setup.dumps, CID_A, size=dump_size)
        dump = setup.dumps / (CID_A + ".crash") / "worker.4242.dmp"
        disk.fill(leave=free)
        for run in range(4):
            setup.send_crashes()
            warning = "Package '%s' is not sent in this run: a file in '%s' could not be written" % (name, data)
            assert logged(setup, warning), (run, setup.reporter.log_file.read_text()[-3000:])
        [(status, record)] = setup.states().values()
        assert (status, record["upload-results"]) == ("pendingretry", [])
        assert dump.exists() and completed_by_issue(service) == {}

        disk.empty()
        setup.send_crashes()
        [upload] = completed_by_issue(service)[name]
        assert upload["verification"]["ok"], upload["verification"]
        setup.send_crashes()
        assert setup.states() == {} and not dump.exists()
        assert len(service.completed_uploads()) == 1


# A log the crashed product writes on after its package was made (here while the data directory
# was full, so that no zip could be made) goes up as it was when the zip was made, and is deleted
# with the rest of the crash.
def test_a_log_written_on_before_the_zip_was_made_goes_up_as_the_zip_took_it(tmp_path, service):
    with SmallDisk(tmp_path / "disk", 2 << 20) as disk:
        setup = UploadSetup(tmp_path / "reporter", service, data=disk.path / "data")
        name = product_crash(setup.dumps, CID_A, size=900_000)
        log = setup.dumps / (CID_A + ".crash") / "worker.4242.log"
        disk.fill(leave=400_000)
        setup.send_crashes()
        disk.empty()
        with open(log, "a") as f:
            f.write("and what came after\n")
        setup.send_crashes()
        [upload] = completed_by_issue(service)[name]
        with zipfile.ZipFile(upload["verification"]["zip_path"]) as archive:
            assert archive.read("worker.4242.log") == log.read_bytes()
        setup.send_crashes()
        assert setup.states() == {} and not log.parent.exists()


# The service answers the completion with 200 and an <Error> document, as object stores do when a
# completion fails after the status line went out. That attempt failed as a server error does; the
# next one posts the completion again, with the parts already sent, and the crash is sent once.
def test_a_completion_refused_in_the_body_of_its_reply_is_posted_again(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service, parts_of(4096))
    name = product_crash(setup.dumps, CID_A, size=10000)
    dump = setup.dumps / (CID_A + ".crash") / "worker.4242.dmp"
    service.add_fault(kind="complete", action="error-document")
    setup.send_crashes()
    [(status, record)] = setup.states().values()
    [(code, message)] = setup.results(record)
    assert status == "pendingretry" and code == "ClientError" and "InternalError" in message, message
    assert completed_by_issue(service) == {} and dump.exists()

    parts_sent = len(service.requests("part-upload"))
    setup.send_crashes()
    assert len(service.requests("part-upload")) == parts_sent, "the parts sent are not sent again"
    [upload] = completed_by_issue(service)[name]
    assert upload["verification"]["ok"], upload["verification"]
    assert len(service.uploads()) == 1 and len(service.requests("complete")) == 2
    setup.send_crashes()
    assert setup.states() == {} and not dump.exists()


# After a failed attempt the package's zip and encrypted copy are deleted (to make room). The next
# attempt makes them again from the crash's files and sends them as a new upload.
@pytest.mark.parametrize("encrypted", [True, False], ids=["encrypted", "plain"])
def test_a_zip_and_encrypted_copy_deleted_after_a_failed_attempt_are_made_again(tmp_path, service, encrypted):
    flags = () if encrypted else NO_ENCRYPTION
    setup = UploadSetup(tmp_path / "reporter", service, parts_of(4096))
    name = product_crash(setup.dumps, CID_A, size=10000)
    service.add_fault(kind="part-upload", nth=2, action="status", status=503)
    setup.send_crashes(*flags)
    service.clear_faults()
    derived = [p for p in setup.data.iterdir() if p.name.endswith((".package.zip", ".zip.enc"))]
    assert len(derived) == (2 if encrypted else 1), derived
    for path in derived:
        path.unlink()

    setup.send_crashes(*flags)
    [upload] = completed_by_issue(service)[name]
    assert upload["verification"]["ok"] and upload["encrypted"] == encrypted, upload["verification"]
    assert [code for code, _ in setup.results(setup.states()[name][1])] == [FAILED, SUCCESS]
    setup.send_crashes(*flags)
    assert setup.states() == {} and not (setup.dumps / (CID_A + ".crash")).exists()
