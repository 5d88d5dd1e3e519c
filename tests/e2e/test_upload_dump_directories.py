"""Black-box tests of "send-crashes" against the local collection service for what lies in the
dump directories: two configurations with data directories of their own share one dump
directory and still send each crash once."""

import pytest

from crashreporter_harness import files_in
from service_process import ServiceProcess
from upload_harness import UploadSetup, completed_by_issue, held_in_its_upload, product_crash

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


# While one run works on the dump directory (held in its first registration), a run of
# another configuration, with a data directory of its own, finds the dump directory taken:
# it exits 254 and writes nothing, neither into the dump directory nor into its data directory.
def test_a_dump_directory_two_data_directories_share_sends_each_crash_once(tmp_path, service):
    first = UploadSetup(tmp_path / "first", service)
    second = UploadSetup(tmp_path / "second", service, shares_dumps=first)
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

