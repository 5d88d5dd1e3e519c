"""Black-box tests of "send-crashes" where the collection service answers as the object store
behind it does: a part size under the store's least is raised to it, an upload the store no
longer has (aborted after a run was killed) is begun anew in the same run, one whose part tags it
does not know is begun anew by the next, an upload resumed from an earlier run never gives its
package up, and every failure message quotes the store's reason. The local collection service
plays the store's answers (fault_plan.py: store-minimum, abort-upload, store-error)."""

import json

import pytest

from service_process import ServiceProcess
from upload_harness import LEAST_PART_SIZE, UploadSetup, completed_by_issue, killed_while_held, parts_of, product_crash

MiB = 1024 * 1024
CID = "5a17e0c0ffee00000000000000000001"
GIVEN_UP = "will be marked as failed"
PART_SIZE_WARNING = ("Config setting 'servercrashupload.upload_part_size_in_bytes' value '%d' is under the least part "
                     "size of %d bytes that the store takes")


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


# A part size under the store's least (5 MiB, or the least part size configured) is raised to it,
# with one warning a run: the store takes the upload at once, where it refused the completion of
# every attempt (400 EntityTooSmall) until the package was given up and its dump deleted.
@pytest.mark.parametrize("part_size,least", [(MiB, None), (4096, 8192)], ids=["1 MiB", "under a least of 8 KiB"])
def test_a_part_size_under_the_stores_least_is_raised_to_it(tmp_path, service, part_size, least):
    settings = {"servercrashupload.upload_part_size_in_bytes": part_size}
    if least:
        settings[LEAST_PART_SIZE] = least
    least = least or 5 * MiB
    setup = UploadSetup(tmp_path / "reporter", service, settings)
    name = product_crash(setup.dumps, CID, size=least + least // 3)
    service.add_fault(kind="complete", action="store-minimum", bytes=least, times=0)
    setup.send_crashes()

    [upload] = completed_by_issue(service)[name]
    assert upload["verification"]["ok"], upload["verification"]
    sizes = [upload["parts"][n]["size"] for n in sorted(upload["parts"], key=int)]
    assert len(sizes) == 2 and sizes[0] == least, sizes
    warnings = [t for t in setup.texts() if t.startswith(PART_SIZE_WARNING % (part_size, least))]
    assert len(warnings) == 1, setup.texts()


# An upload begun in parts under the least part size in force (by the last release, which took any
# part size, or before the least was raised) is not resumed: the store would refuse its completion.
# It is begun anew in parts of the least size, at no cost of an attempt.
def test_an_upload_begun_in_parts_under_the_least_is_begun_anew(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service, parts_of(4096))
    name = product_crash(setup.dumps, CID, size=20000)
    service.add_fault(kind="part-upload", nth=2, action="status", status=503)
    setup.send_crashes()
    service.clear_faults()
    [(status, record)] = setup.states().values()
    assert status == "pendingretry"
    progress = json.loads(open(record["package-data-files"]["parts-uploaded-file"]).read())
    assert progress["max-part-size"] == 4096 and progress["upload-id"]

    setup.config.write_text(setup.config.read_text().replace("%s: 1\n" % LEAST_PART_SIZE,
                                                             "%s: 8192\n" % LEAST_PART_SIZE))
    service.add_fault(kind="complete", action="store-minimum", bytes=8192, times=0)
    setup.send_crashes()
    [upload] = completed_by_issue(service)[name]
    assert upload["verification"]["ok"], upload["verification"]
    assert upload["upload_id"] != progress["upload-id"]
    assert upload["parts"]["1"]["size"] == 8192
    [(status, record)] = setup.states().values()
    assert status == "complete"
    assert [code for code, _ in setup.results(record)] == ["ClientError", "Success"]
    assert any("its upload was begun in parts of 4096 bytes" in t for t in setup.texts()), setup.texts()


# A run is killed in the middle of the parts, or after every part was sent and before the
# completion; the store then aborts the incomplete upload (its rule for incomplete uploads). The
# next run meets 404 NoSuchUpload at the next part or at the completion, or, at the completion, 500
# InternalError ("This multipart completion is already in progress", as a one-node Ceph RADOS
# gateway answers), forgets the upload and sends the crash with a new one in the same run: no
# failure is recorded. Before, every later run sent into the dead upload until the package was
# given up and its dump deleted.
ABORTED_AT_COMPLETION = dict(status=500, code="InternalError", message="This multipart completion is already in progress")


@pytest.mark.parametrize("killed_at,nth,met_at,answer", [
    ("part-upload", 3, "part-upload", {}),
    ("complete-address", 1, "complete", {}),
    ("complete-address", 1, "complete", ABORTED_AT_COMPLETION),
], ids=["in the middle of the parts", "before the completion", "before the completion, answered 500"])
def test_an_upload_the_store_aborted_is_begun_anew_in_the_same_run(tmp_path, service, killed_at, nth, met_at, answer):
    setup = UploadSetup(tmp_path / "reporter", service, parts_of(4096))
    name = product_crash(setup.dumps, CID, size=20000)
    killed_while_held(setup, service, kind=killed_at, nth=nth, phase="headers")
    [dead] = service.uploads()
    assert not dead["completed"]

    service.add_fault(kind=met_at, action="abort-upload", **answer)
    setup.send_crashes()
    [upload] = completed_by_issue(service)[name]
    assert upload["verification"]["ok"], upload["verification"]
    assert upload["upload_id"] != dead["upload_id"]
    [(status, record)] = setup.states().values()
    assert status == "complete"
    assert "ClientError" not in [code for code, _ in setup.results(record)], setup.results(record)
    said = "(HTTP code '500', InternalError)" if answer else "(HTTP code '404', NoSuchUpload)"
    assert any("upload '%s' %s" % (dead["upload_id"], said) in t or
               "upload '%s', begun by an earlier run %s" % (dead["upload_id"], said) in t
               for t in setup.texts()), setup.texts()
    assert any("is sent with a new upload in this run; that costs no attempt" in t for t in setup.texts())


# The same server error at a resumed completion may be a reply lost after the store completed the
# upload (a gateway in front gave up waiting). The completion is posted once more before the upload
# is begun anew: a store completes a completed upload again with success, so the crash is stored
# once, under the upload it was sent with.
def test_a_resumed_completion_served_but_answered_with_a_server_error_is_not_sent_twice(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service, parts_of(4096))
    name = product_crash(setup.dumps, CID, size=20000)
    killed_while_held(setup, service, kind="complete-address", nth=1, phase="headers")
    [sent] = service.uploads()

    service.add_fault(kind="complete", action="status", status=504, served=True)
    setup.send_crashes()
    [upload] = completed_by_issue(service)[name]
    assert upload["verification"]["ok"], upload["verification"]
    assert upload["upload_id"] == sent["upload_id"] and len(service.uploads()) == 1, service.uploads()
    [(status, record)] = setup.states().values()
    assert status == "complete" and [code for code, _ in setup.results(record)] == ["Success"], setup.results(record)


# An upload resumed from an earlier run that keeps failing (here the store refuses its next part
# with 503 in three runs in a row) never gives its package up: it may fail for what happened to it
# since, which says nothing of whether the package can be delivered. After its third recorded
# failure the next attempt starts a new upload, which the store takes.
def test_a_resumed_upload_that_keeps_failing_is_begun_anew_before_its_package_is_given_up(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service, parts_of(4096))
    name = product_crash(setup.dumps, CID, size=20000)
    killed_while_held(setup, service, kind="part-upload", nth=3, phase="headers")
    service.add_fault(kind="part-upload", action="store-error", status=503, code="SlowDown", times=3,
                      message="Please reduce your request rate.")
    delivered_once(setup, service, name)
    assert len(service.uploads()) == 2
    [(status, record)] = setup.states().values()
    assert status == "complete"
    # The killed run had saved two parts' tags: it cost nothing.
    resumed = [r for r in record["upload-results"] if r.get("upload-kind") == "resumed"]
    assert len(resumed) == 3 and len(record["upload-results"]) == 4, record["upload-results"]
    assert all("SlowDown (Please reduce your request rate.)" in r["upload-message"] for r in resumed)
    assert record["upload-results"][-1]["upload-result-code"] == "Success"


# The store refuses a completion for a part it holds under another tag than the one listed (400
# InvalidPart): the upload can never be completed as recorded. That is the store's word on a
# request that reached it: the attempt counts, its message names the store's reason, the upload is
# forgotten, and the next run sends the crash with a new upload.
def test_a_completion_refused_for_an_unknown_part_is_sent_with_a_new_upload(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service, parts_of(4096))
    name = product_crash(setup.dumps, CID, size=20000)
    service.add_fault(kind="complete", action="store-error", status=400, code="InvalidPart",
                      message="One or more of the specified parts could not be found.")
    setup.send_crashes()
    [(status, record)] = setup.states().values()
    assert status == "pendingretry"
    [(code, message)] = setup.results(record)
    assert code == "ClientError" and "InvalidPart (One or more of the specified parts" in message, message
    assert "parts-uploaded-file" not in record["package-data-files"]
    delivered_once(setup, service, name, runs=1)
    assert len(service.uploads()) == 2


# Every failure quotes the store's reason, a refusal (4xx) as a server error (5xx): the code and
# message of its <Error> document, never the rest of it (the document names the request's signed
# address), or the first 2 KiB of another body.
@pytest.mark.parametrize("status,code", [(403, "AccessDenied"), (503, "SlowDown")])
def test_a_failure_message_quotes_the_stores_reason(tmp_path, service, status, code):
    setup = UploadSetup(tmp_path / "reporter", service, parts_of(4096))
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
