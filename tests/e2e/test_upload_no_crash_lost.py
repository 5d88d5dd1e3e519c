"""Black-box tests of "send-crashes" against the local collection service where a crash could
be lost or never sent: a state file whose name and content disagree after a kill between its
save and its rename, dumps still being written or growing after they were packaged, files a
crash manifest names that are no part of its crash, and process names long enough to push the
package's file names past the file system's limit."""

import json

import pytest

from service_process import ServiceProcess
from upload_harness import UploadSetup, completed_by_issue, product_crash

NO_ENCRYPTION = ("--enable-features", "0x314434D8")
CID_A = "0123456789abcdef0123456789abcdef"


@pytest.fixture
def service(tmp_path):
    with ServiceProcess(tmp_path / "svc") as svc:
        yield svc


# Result codes: the failed attempt, the attempt a kill cut short, the upload.
FAILED, UNFINISHED, SUCCESS = "ClientError", "Unknown", "Success"


# A run killed between the save of a state file's new status and its rename leaves the file
# named after the old status. Each row is such a file, made by hand from the state a failed
# attempt left: the status its content holds, the name it keeps, and the results the package
# ends with: the content is the newer, so the package is handled as a package of its status.
@pytest.mark.parametrize("content, name_word, results", [
    ("Started", "pendingretry", [FAILED, UNFINISHED, SUCCESS]),  # killed as a retry began
    ("PendingRetry", "started", [FAILED, SUCCESS]),              # killed as a failed attempt was recorded
    ("Started", "pending", [FAILED, UNFINISHED, SUCCESS]),       # killed as an attempt began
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
