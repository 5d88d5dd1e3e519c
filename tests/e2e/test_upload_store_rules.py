"""Black-box tests of "send-crashes" where the collection service answers as the object store
behind it does: every failure message quotes the store's reason. The local collection service
plays the store's answers (fault_plan.py: store-error)."""

import json

import pytest

from service_process import ServiceProcess
from upload_harness import UploadSetup, completed_by_issue, product_crash

CID = "5a17e0c0ffee00000000000000000001"
GIVEN_UP = "will be marked as failed"


@pytest.fixture
def service(tmp_path):
    with ServiceProcess(tmp_path / "svc") as svc:
        yield svc


def delivered_once(setup, service, name, runs=6):
    """Ordinary runs until the package is complete: it never was given up, and the service holds it
    once, verified."""
    for _ in range(runs):
        states = setup.states()
        if name not in states or states[name][0] == "complete":
            break
        setup.send_crashes()
        assert not any(GIVEN_UP in t for t in setup.texts()), setup.texts()
    [upload] = completed_by_issue(service)[name]
    assert upload["verification"]["ok"], upload["verification"]
    return upload


# Every failure quotes the store's reason, a refusal (4xx) as a server error (5xx): the code and
# message of its <Error> document, never the rest of it (the document names the request's signed
# address), or the first 2 KiB of another body.
@pytest.mark.parametrize("status,code", [(403, "AccessDenied"), (503, "SlowDown")])
def test_a_failure_message_quotes_the_stores_reason(tmp_path, service, status, code):
    setup = UploadSetup(tmp_path / "reporter", service, {"servercrashupload.upload_part_size_in_bytes": 4096})
    name = product_crash(setup.dumps, CID, size=20000)
    service.add_fault(kind="part-upload", nth=2, action="store-error", status=status, code=code,
                      message="The store says no.")
    setup.send_crashes()
    [(_, record)] = setup.states().values()
    [(result_code, message)] = setup.results(record)
    assert result_code == "ClientError"
    assert "HTTP code: '%d'" % status in message and "Server response: '%s (The store says no.)'" % code in message, \
        message
    assert "Signature=" not in message.replace("X-Qor-Signature=***", ""), message
    [event] = [e for e in setup.reporter.events() if e["k"] == "crashes-upload" and isinstance(e["v"], dict)]
    assert "%s (The store says no.)" % code in event["v"]["exception"]
    delivered_once(setup, service, name)
