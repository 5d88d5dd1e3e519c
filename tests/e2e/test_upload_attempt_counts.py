"""Black-box tests of what counts as an attempt to deliver a crash: only the service's word on a
request of it that reached the service. A run killed while it sends a crash costs it one attempt
at most, and none when the run recorded progress on it (a part's tag saved, the completion
posted); a run killed before a crash's first request costs it nothing; a failure of this machine,
with or without an error number, costs nothing. A crash given up after three attempts loses its
dump, so each of these used to delete dumps the service never received."""

import json

import pytest

from service_process import ServiceProcess
from upload_harness import (UploadSetup, completed_by_issue, failing_once_on, faulted, killed_while_held, parts_of,
                            product_crash, rename_ordinal, traced)

NO_ENCRYPTION = ("--enable-features", "0x314434D8")
CID_A = "a0000000000000000000000000000001"
CID_B = "b0000000000000000000000000000002"
GIVEN_UP = "will be marked as failed"


@pytest.fixture
def service(tmp_path):
    with ServiceProcess(tmp_path / "svc") as svc:
        yield svc


def delivered(setup, service, name, runs=4):
    """Ordinary runs until the crash is complete: it is never given up, and reaches the service once,
    verified. Returns its results."""
    for _ in range(runs):
        states = setup.states()
        if states[name][0] == "complete":
            break
        setup.send_crashes()
        assert not any(GIVEN_UP in t for t in setup.texts()), setup.texts()
    [upload] = completed_by_issue(service)[name]
    assert upload["verification"]["ok"], upload["verification"]
    status, record = setup.states()[name]
    assert status == "complete"
    return setup.results(record)


# Four runs in a row, each killed while it sends its second part: each saved the tag of the part
# before, so none costs an attempt, and the fifth run completes the upload. Before, each killed run
# cost one, and the fifth gave the crash up (though the service held every part but one) and
# deleted its dump.
def test_runs_killed_each_a_part_further_cost_no_attempt(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service, {**parts_of(4096),
                                                          "servercrashupload.delete_completed_dumps": "false"})
    name = product_crash(setup.dumps, CID_A, size=30000)
    for _ in range(4):
        killed_while_held(setup, service, kind="part-upload", nth=2, phase="mid-body")
    [(status, record)] = setup.states().values()
    assert status == "started" and record["upload-results"] == []
    assert delivered(setup, service, name) == [("Success", "Upload successful")]
    assert len(service.uploads()) == 1


# A run killed while the service holds the crash's first request (its registration reached the
# service, and no reply came) had no word of the service on the crash: it costs nothing. One
# killed while the service holds its second request (the registration answered, nothing sent yet)
# costs one. Before, both cost one.
@pytest.mark.parametrize("held,results", [("register", []), ("upload-id", ["Unknown"])])
def test_a_killed_run_costs_an_attempt_only_once_the_service_answered_it(tmp_path, service, held, results):
    setup = UploadSetup(tmp_path / "reporter", service, {**parts_of(4096),
                                                          "servercrashupload.delete_completed_dumps": "false"})
    name = product_crash(setup.dumps, CID_A, size=10000)
    killed_while_held(setup, service, kind=held, phase="headers")
    [(status, record)] = setup.states().values()
    assert status == "started" and record["upload-results"] == []
    assert [code for code, _ in delivered(setup, service, name)] == results + ["Success"]


# A run killed before it reached crash B (while it sent crash A, or while it zipped A, when no
# request had been made but the key's) costs B nothing: two refused registrations of B later,
# B is still sent. Before, the killed run cost B an attempt, and the two refusals gave it up.
@pytest.mark.parametrize("killed", ["while sending A", "while zipping A"])
def test_a_run_killed_before_a_crashs_first_request_costs_it_nothing(tmp_path, service, killed):
    def two_crashes(root, cids):
        setup = UploadSetup(root, service, {**parts_of(4096), "servercrashupload.delete_completed_dumps": "false"})
        return setup, product_crash(setup.dumps, cids[0], "alpha", size=10000), \
            product_crash(setup.dumps, cids[1], "beta", size=10000)

    setup, a, b = two_crashes(tmp_path / "reporter", (CID_A, CID_B))
    if killed == "while sending A":
        killed_while_held(setup, service, kind="part-upload", phase="mid-body")
    else:
        probe, _, _ = two_crashes(tmp_path / "probe", (CID_A[::-1], CID_B[::-1]))
        assert traced(probe, tmp_path / "probe.trace") == 0
        registrations = len(service.requests("register"))
        assert faulted(setup, rename_ordinal(tmp_path / "probe.trace", r"\.package\.zip$"), True) < 0
        assert len(service.requests("register")) == registrations, "no request but the key's"
    states = setup.states()
    assert states[b] == ("pending", states[b][1]) and states[b][1]["upload-results"] == []

    for _ in range(2):
        # B's registration is the run's first unless A is still to be registered.
        a_registered = setup.states()[a][1]["remote-package-id"] != "" or setup.states()[a][0] == "complete"
        service.add_fault(kind="register", nth=1 if a_registered else 2, action="status", status=503)
        setup.send_crashes()
        service.clear_faults()
    assert [code for code, _ in setup.results(setup.states()[b][1])] == ["ClientError", "ClientError"]
    assert [code for code, _ in delivered(setup, service, b)] == ["ClientError", "ClientError", "Success"]
    delivered(setup, service, a)


# The encryption record is read back before the crash's attempt begins: one EACCES as it is first
# opened, or one EIO as it is first read, is a failure of this machine. No crash id is registered
# and no attempt counted; the next run sends the crash. Before, the record was first read after
# registration, and the failed read cost an attempt.
@pytest.mark.parametrize("call,error", [("openat", "EACCES"), ("read", "EIO")])
def test_a_read_of_the_encryption_record_that_fails_costs_no_attempt(tmp_path, service, call, error):
    setup = UploadSetup(tmp_path / "reporter", service, parts_of(4096))
    name = product_crash(setup.dumps, CID_A, size=10000)
    # A first attempt without encryption leaves the zip and a failure: the next one encrypts it.
    service.add_fault(kind="register", action="status", status=503)
    setup.send_crashes(*NO_ENCRYPTION)
    service.clear_faults()
    [(status, record)] = setup.states().values()
    assert status == "pendingretry" and len(record["upload-results"]) == 1
    encryption_record = setup.data / (record["local-package-id"] + ".zip.qormeta")

    registrations = len(service.requests("register"))
    assert failing_once_on(setup, encryption_record, call, error) == 0
    [(status, record)] = setup.states().values()
    assert status == "pendingretry" and len(record["upload-results"]) == 1, setup.results(record)
    assert record["remote-package-id"] == "" and len(service.requests("register")) == registrations
    assert any("is not sent in this run" in t for t in setup.texts()), setup.texts()
    assert encryption_record.exists(), "the encrypted copy was made in that run"

    results = delivered(setup, service, name)
    assert [code for code, _ in results] == ["ClientError", "Success"]
    [upload] = completed_by_issue(service)[name]
    assert upload["encrypted"]


# The service hands out tags so long that the progress record would grow past what is read back:
# the save is refused, without an error number, and that is no attempt. However many runs meet it,
# the crash keeps its attempts and waits, with one warning a run; once the tags are short again,
# it is sent. Before, each such run counted an attempt, and the fourth gave the crash up.
def test_a_progress_record_too_large_to_read_back_costs_no_attempt(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service, parts_of(128))
    name = product_crash(setup.dumps, CID_A, size=8000)
    service.add_fault(kind="part-upload", action="header", name="ETag", value="t" * 90000, times=0)
    for _ in range(4):
        setup.send_crashes()
        [(status, record)] = setup.states().values()
        assert status == "pendingretry" and record["upload-results"] == [], setup.results(record)
        warnings = [t for t in setup.texts() if t.startswith("Package '%s' is not sent in this run" % name)]
        assert len(warnings) == 1, setup.texts()
        assert "more than the 4194304 bytes it may hold to be read" in warnings[0], warnings[0]
    service.clear_faults()
    delivered(setup, service, name)
    record = json.loads(next(setup.data.glob("*.crash-package.complete")).read_text())
    assert all(r["upload-result-code"] in ("ClientError", "Success") for r in record["upload-results"])


# The certificates the reporter trusts cannot be read (a bundle missing while the system's
# certificates are reinstalled, say): no request can leave this machine, whatever curl names
# it, so no run costs an attempt, and once the bundle is back the crash is delivered. Before,
# each run cost one, and the fourth gave the crash up and deleted its dump. (With encryption the
# run ends at the key's download, before any package.)
def test_certificates_that_cannot_be_read_cost_no_attempt(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service)
    name = product_crash(setup.dumps, CID_A)
    extra = NO_ENCRYPTION
    trusted = setup.reporter.env["SSL_CERT_FILE"]
    setup.reporter.env["SSL_CERT_FILE"] = str(tmp_path / "no-such-bundle.pem")
    for _ in range(4):
        setup.send_crashes(*extra)
        for status, record in setup.states().values():
            assert status == "pendingretry" and record["upload-results"] == [], setup.results(record)
        assert not any(GIVEN_UP in t for t in setup.texts()), setup.texts()
    assert (setup.dumps / (CID_A + ".crash") / "worker.4242.dmp").exists()
    setup.reporter.env["SSL_CERT_FILE"] = trusted
    setup.send_crashes(*extra)
    [upload] = completed_by_issue(service)[name]
    assert upload["verification"]["ok"], upload["verification"]
    assert [s for s, _ in setup.states().values()] == ["complete"]
