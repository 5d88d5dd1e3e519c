"""Black-box tests of "send-logs" against the local collection service: the user's zip is
uploaded encrypted with the user's details and kept; a missing zip is refused; a failed
upload leaves no encrypted copy of the logs behind once the next run is done."""

import zipfile

import pytest

from service_process import ServiceProcess
from upload_harness import UploadSetup, parts_of, sha256


@pytest.fixture
def setup(tmp_path):
    with ServiceProcess(tmp_path / "svc") as svc:
        setup = UploadSetup(tmp_path / "reporter", svc, parts_of(4096))
        setup.service = svc
        yield setup


def user_zip(setup):
    path = setup.reporter.cwd / "support-logs.zip"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("product.log", "line\n" * 4000)
        archive.writestr("product_1.log", bytes(range(256)) * 64)
    return path


def send_logs(setup, zip_path):
    return setup.run("send-logs", "--zipped-logs-file", zip_path, "--type", "Application", "--email", "a@b.co",
                     "--support-case-number", "CS-1234")


def leftovers(setup):
    return sorted(p.name for p in setup.data.iterdir()) if setup.data.exists() else []


def test_the_users_zip_is_uploaded_and_kept(setup):
    zip_path = user_zip(setup)
    digest = sha256(zip_path)
    result = send_logs(setup, zip_path)
    assert result.returncode == 0, result

    [upload] = setup.service.completed_uploads()
    assert upload["verification"]["ok"], upload["verification"]
    assert upload["type"] == "logs" and upload["upload_name"] == "support-logs.zip" and upload["encrypted"]
    details = upload["custom_metadata"]["data"]
    assert (details["LogsType"], details["EmailAddress"], details["SupportCaseNumber"]) == \
        ("Application", "a@b.co", "CS-1234")
    assert sha256(upload["verification"]["zip_path"]) == digest
    assert sha256(zip_path) == digest  # the user's zip stays as it was
    assert leftovers(setup) == []      # the package's own files are gone
    assert ("Upload Result Summary: Successfully uploaded '1' log package(s). Upload Endpoint: '%s'. "
            % setup.service.url) in setup.reporter.messages("msg")  # written straight to the platform log


def test_a_missing_zip_is_refused(setup):
    missing = setup.reporter.cwd / "no-such-logs.zip"
    result = send_logs(setup, missing)
    assert result.returncode == 255, result
    assert "Unable to open file '%s'" % missing in result.stdout
    assert leftovers(setup) == []
    assert setup.service.requests("register") == []


def test_a_failed_upload_leaves_no_encrypted_copy_after_the_next_run(setup):
    zip_path = user_zip(setup)
    setup.service.add_fault(kind="part-upload", nth=2, action="status", status=500)
    failed = send_logs(setup, zip_path)
    assert failed.returncode == 255, failed
    assert "HTTP code: '500'" in failed.stdout
    assert any(name.endswith(".zip.enc") for name in leftovers(setup)), leftovers(setup)

    setup.service.clear_faults()
    result = send_logs(setup, zip_path)
    assert result.returncode == 0, result
    assert len(setup.service.completed_uploads()) == 1
    # Only the earlier package's metadata record may stay; nothing encrypted does.
    assert [name for name in leftovers(setup) if not name.endswith(".zipped-logs-package.metadata")] == []
