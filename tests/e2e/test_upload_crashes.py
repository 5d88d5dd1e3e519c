"""Black-box tests of "send-crashes" against the local collection service: a crash the
reporter simulates reaches the service encrypted and verified, interrupted uploads resume
with the missing parts only, every failure is recorded in its package, and a file name
with a line feed names its package whole and forges no console line."""

import json
import os
import zipfile

import pytest

from service_process import ServiceProcess
from upload_harness import UploadSetup, closed_port, killed_while_held, parts_of, sha256

# Small parts, so that even a small package is uploaded in several.
PART_SIZE = 2048


@pytest.fixture
def service(tmp_path):
    with ServiceProcess(tmp_path / "svc") as svc:
        yield svc


def summary(succeeded, failed, endpoint):
    return ("Upload Result Summary: Successfully uploaded '%d' crash package(s). Failed to upload '%d' crash "
            "package(s). Upload Endpoint: '%s'. " % (succeeded, failed, endpoint))


def kinds_since(service, count):
    return [(e["kind"], e["part"]) for e in service.requests()[count:]]


def test_a_simulated_crash_is_uploaded_encrypted_and_verified(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service, {"servercrashupload.preserve_upload_packages": "true"})
    dump = setup.simulate_crash()
    result = setup.run("send-crashes")
    assert result.returncode == 0, result

    [upload] = service.completed_uploads()
    assert upload["verification"]["ok"], upload["verification"]
    assert upload["encrypted"] and upload["type"] == "crash"
    assert upload["custom_metadata"]["type"] == "cash-upload-metadata"
    assert upload["custom_metadata"]["data"]["process"] == "qorcrashreporter"

    [(name, (status, record))] = setup.states().items()
    assert status == "complete" and record["upload-status"] == "Complete"
    assert setup.results(record) == [("Success", "Upload successful")]
    # What the service decrypted is the package's zip, byte for byte, holding the crash's files.
    package_zip = setup.data / (name + ".package.zip")
    assert sha256(upload["verification"]["zip_path"]) == sha256(package_zip)
    crash_dir = (setup.dumps / dump).parent
    with zipfile.ZipFile(package_zip) as archive:
        assert sorted(archive.namelist()) == sorted(p.name for p in crash_dir.iterdir())
    assert setup.summary() == [summary(1, 0, service.url)]


@pytest.mark.parametrize("interruption", ["503 on part 2", "killed during part 3"])
def test_an_interrupted_upload_resumes_with_the_missing_parts_only(tmp_path, service, interruption):
    setup = UploadSetup(tmp_path / "reporter", service, parts_of(PART_SIZE))
    setup.simulate_crash()
    if interruption.startswith("503"):
        service.add_fault(kind="part-upload", nth=2, action="status", status=503)
        first = setup.run("send-crashes")
        assert first.returncode == 0, first
        assert setup.summary() == [summary(0, 1, service.url)]
        done_before = 1
    else:
        killed_while_held(setup, service, kind="part-upload", nth=3, phase="mid-body")
        done_before = 2
    service.clear_faults()
    [(status, record)] = setup.states().values()
    assert status in ("pendingretry", "started")

    seen = len(service.requests())
    second = setup.run("send-crashes")
    assert second.returncode == 0, second
    [upload] = service.completed_uploads()
    assert upload["verification"]["ok"], upload["verification"]
    count = len(upload["parts"])
    assert count >= 4, upload["parts"]
    # No new registration or upload id: the missing parts, then the completion.
    missing = [item for n in range(done_before + 1, count + 1) for item in (("part-address", n), ("part-upload", n))]
    assert kinds_since(service, seen) == [("key", None)] + missing + [("complete-address", None), ("complete", None)]
    for n in range(1, done_before + 1):
        assert upload["parts"][str(n)]["puts"] == 1, upload["parts"]
    [(status, record)] = setup.states().values()
    assert status == "complete"
    assert [code for code, _ in setup.results(record)][-1] == "Success"
    assert any("was partially uploaded previously and upload will resume" in m
               for m in setup.reporter.messages("crashes-upload"))


def test_one_refused_registration_fails_only_its_package(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service)
    for _ in range(3):
        setup.simulate_crash()
    service.add_fault(kind="register", nth=2, action="status", status=403)
    result = setup.run("send-crashes")
    assert result.returncode == 0, result

    states = setup.states()  # in package-name order, the order of the upload
    assert [status for status, _ in states.values()] == ["complete", "pendingretry", "complete"]
    codes = [[code for code, _ in setup.results(record)] for _, record in states.values()]
    assert codes == [["Success"], ["ClientError"], ["Success"]]
    assert setup.summary() == [summary(2, 1, service.url)]
    [failure] = [e for e in setup.reporter.events() if e["k"] == "crashes-upload" and isinstance(e["v"], dict)]
    assert failure["sev"] == "error"
    assert failure["v"]["message"] == "Crash upload failed."
    assert failure["v"]["package-name"] == list(states)[1]
    assert "HTTP code: '403'" in failure["v"]["exception"]
    assert len(service.completed_uploads()) == 2


def test_an_unreachable_service_is_retried_then_given_up(tmp_path, service):
    # The key comes from the service; the uploads go where nothing listens.
    nowhere = "https://127.0.0.1:%d" % closed_port()
    # Finished packages are kept, so the one given up can be looked at.
    setup = UploadSetup(tmp_path / "reporter", service, {"servercrashupload.upload_endpoint": nowhere,
                                                          "servercrashupload.delete_completed_dumps": "false"})
    setup.simulate_crash()
    for attempt in range(1, 4):
        result = setup.run("send-crashes")
        assert result.returncode == 0, result
        [(status, record)] = setup.states().values()
        assert status == "pendingretry"
        results = setup.results(record)
        assert [code for code, _ in results] == ["NetworkError"] * attempt
        # The real cause, not a time-out.
        assert "Connection refused" in results[-1][1], results[-1]
        assert setup.summary() == [summary(0, 1, nowhere)]

    result = setup.run("send-crashes")
    assert result.returncode == 0, result
    [(status, record)] = setup.states().values()
    assert status == "failed" and record["upload-status"] == "Failed"
    assert [code for code, _ in setup.results(record)][:3] == ["NetworkError"] * 3
    assert "Checking for crashes that need uploading: Found '0' package(s) to upload." in \
        setup.reporter.messages("crashes-upload")


def test_a_name_with_a_line_feed_is_taken_whole_and_starts_no_line_of_its_own(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service)
    cid = "5e1f0c2d3b4a59687766554433221100"
    folder = setup.dumps / (cid + ".crash")
    folder.mkdir(parents=True)
    (folder / "wor\nker.100.dmp").write_bytes(os.urandom(3000))
    result = setup.run("send-crashes")
    assert result.returncode == 0, result

    name = "wor\nker.100." + cid
    [upload] = service.completed_uploads()
    assert upload["metadata"]["client-issue-id"] == name
    assert upload["custom_metadata"]["data"]["process"] == "wor\nker"
    assert list(setup.states()) == [name]
    # The name shows its line feed escaped: no console line starts with its second half. (A
    # message's own line feeds stay: a zip's contents show one file to a line.)
    for line in result.stdout.splitlines() + result.stderr.splitlines():
        assert not line.startswith("ker.100"), line
    assert "wor\\nker.100.dmp" in result.stdout
    # The log stays one JSON object per line.
    lines = setup.reporter.log_file.read_bytes().split(b"\n")
    assert lines[-1] == b""
    for line in lines[:-1]:
        json.loads(line)
