"""Self-checks of the local collection service, driven by the reference uploader."""

import glob
import hashlib
import json
import os
import socket
import ssl
import subprocess
import threading
import time
import zipfile

import pytest

from reference_uploader import (ReferenceUploader, UploadError, client_fields, compact_json,
                                completion_document, encrypt_package)
from service_process import ServiceProcess

CRASH_NAME = "0123456789abcdef0123456789abcdef"
CRASH_RECORD = {"type": "cash-upload-metadata", "data": {"host": "build-7", "domain": "corp.example", "process": "qorvane"}}
LOGS_RECORD = {"type": "CustomerUploadDetails", "data": {
    "LogsType": "HealthCheck", "SupportCaseNumber": "SC-42", "EmailAddress": "a@b.example",
    "PodId": "5f0c8f6e-1b7a-4c1e-9d3e-0a1b2c3d4e5f", "DomainName": "corp.example"}}


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    with ServiceProcess(tmp_path_factory.mktemp("service")) as svc:
        yield svc


@pytest.fixture(autouse=True)
def no_leftover_faults(request):
    yield
    if "service" in request.fixturenames:
        svc = request.getfixturevalue("service")
        svc.clear_faults()
        svc.release()


def make_zip(directory, payload_size, name="package.zip"):
    path = os.path.join(str(directory), name)
    payload = hashlib.sha256(b"seed").digest() * (payload_size // 32 + 1)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr("qorvane.12345.dmp", payload[:payload_size])
        archive.writestr("crash.manifest", '{"executable":"qorvane"}')
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def uploads_of(svc, crash_id):
    return list(svc.state()["packages"][crash_id]["uploads"].values())


def test_encrypted_upload_resumes_after_injected_part_failure(service, tmp_path):
    zip_path = make_zip(tmp_path, 5000)
    client = ReferenceUploader(service.url, service.ca_file, customer_id="customer 7/ä")
    key_id, public_pem = client.download_key(service.key_url)
    assert key_id == service.key_id
    enc_path = str(tmp_path / "package.zip.enc")
    record = encrypt_package(zip_path, enc_path, key_id, public_pem, CRASH_RECORD)
    crash_id = client.register()
    document = compact_json({**client_fields(CRASH_NAME), **record})
    first_seq = len(service.requests())

    service.add_fault(kind="part-upload", nth=2, action="status", status=503)
    progress = {}
    with pytest.raises(UploadError) as failure:
        client.upload(enc_path, crash_id, "crash", CRASH_NAME, document, 2048, progress)
    assert failure.value.status == 503
    assert list(progress["parts"]) == [1]
    assert not uploads_of(service, crash_id)[0]["completed"]

    client.upload(enc_path, crash_id, "crash", CRASH_NAME, document, 2048, progress)

    [upload] = uploads_of(service, crash_id)
    assert upload["verification"]["ok"], upload["verification"]
    assert read(upload["verification"]["zip_path"]) == read(zip_path)
    assert upload["encrypted"] and upload["custom_metadata"] == CRASH_RECORD
    assert upload["customer_id"] == "customer 7/ä"
    assert [upload["parts"][n]["size"] for n in ("1", "2", "3")] == [2048, 2048, os.path.getsize(enc_path) - 4096]
    puts = [(e["part"], e["status"]) for e in service.requests("part-upload") if e["seq"] > first_seq]
    assert puts == [(1, 200), (2, 503), (2, 200), (3, 200)]
    assert all(e["headers"]["User-Agent"].startswith("qorcrashreporter/") for e in service.requests())


def test_plain_logs_upload_through_base_path_with_awkward_ids_and_tags(tmp_path):
    with ServiceProcess(tmp_path / "svc", base_path="/collect", awkward_ids=True, etag_style="xml-hostile") as svc:
        assert svc.url.endswith("/collect")
        zip_path = make_zip(tmp_path, 2500, "support logs (2) ä.zip")
        client = ReferenceUploader(svc.url, svc.ca_file)
        crash_id = client.register()
        assert " " in crash_id and "/" in crash_id
        document = compact_json({**client_fields("support logs (2) ä.zip"), **LOGS_RECORD})
        client.upload(zip_path, crash_id, "logs", "support logs (2) ä.zip", document, 1000, {})

        [upload] = uploads_of(svc, crash_id)
        assert upload["verification"]["ok"], upload["verification"]
        assert not upload["encrypted"] and upload["type"] == "logs"
        assert upload["upload_name"] == "support logs (2) ä.zip"
        assert read(upload["verification"]["zip_path"]) == read(zip_path)
        assert all("&" in p["etag"] and "<" in p["etag"] for p in upload["parts"].values())


@pytest.fixture
def open_upload(service, tmp_path):
    """A registered crash with an upload id, part 1 uploaded and a second part address handed out."""
    client = ReferenceUploader(service.url, service.ca_file)
    key_id, public_pem = client.download_key(service.key_url)
    zip_path = make_zip(tmp_path, 3000)
    record = encrypt_package(zip_path, str(tmp_path / "p.enc"), key_id, public_pem)
    crash_id = client.register()
    upload_id = client.request_upload_id(crash_id, "crash", CRASH_NAME, compact_json({**client_fields(CRASH_NAME), **record}))
    tag = client.put_part(client.location(crash_id, "crash", CRASH_NAME, upload_id, 1), str(tmp_path / "p.enc"), 0, 2048)
    return {"client": client, "crash_id": crash_id, "upload_id": upload_id, "tag": tag, "record": record,
            "part2": client.location(crash_id, "crash", CRASH_NAME, upload_id, 2),
            "complete": client.location(crash_id, "crash", CRASH_NAME, upload_id),
            "address": client._address(crash_id, "crash", CRASH_NAME)}


def _metadata_with(record, **changes):
    fields = list({**client_fields(CRASH_NAME), **record}.items())
    fields = [(k, changes.get(k, v)) for k, v in fields]
    return fields


REFUSALS = [
    ("registration without Content-Type", lambda o, url: ("POST", url + "/crash?customerId=", b"", {}),
     400, "bad-content-type"),
    ("registration without customerId", lambda o, url: ("POST", url + "/crash", b"", {"Content-Type": "application/json"}),
     400, "bad-query"),
    ("another program's User-Agent", lambda o, url: ("GET", url + "/crash/key", b"", {"User-Agent": "curl/8.0"}),
     400, "bad-user-agent"),
    ("metadata members out of order",
     lambda o, url: ("POST", o["address"], json.dumps(dict(reversed(_metadata_with(o["record"]))), separators=(",", ":")).encode(),
                     {"Content-Type": "application/json"}), 400, "bad-metadata"),
    ("metadata with blanks",
     lambda o, url: ("POST", o["address"], json.dumps(dict(_metadata_with(o["record"]))).encode(),
                     {"Content-Type": "application/json"}), 400, "bad-metadata"),
    ("encryption record with an 8-byte IV",
     lambda o, url: ("POST", o["address"], compact_json(dict(_metadata_with(o["record"], **{"enc-iv": "AAAAAAAAAAA="}))).encode(),
                     {"Content-Type": "application/json"}), 400, "bad-metadata"),
    ("beta flag sent as text",
     lambda o, url: ("POST", o["address"], compact_json(dict(_metadata_with(o["record"], **{"client-product-beta": "false"}))).encode(),
                     {"Content-Type": "application/json"}), 400, "bad-metadata"),
    ("metadata for an unknown crash id",
     lambda o, url: ("POST", url + "/crash/nope/crash/%s?customerId=" % CRASH_NAME,
                     compact_json(dict(_metadata_with(o["record"]))).encode(), {"Content-Type": "application/json"}),
     404, "no-such-crash"),
    ("part number 0",
     lambda o, url: ("GET", o["address"].replace("?", "/%s/0?" % o["upload_id"]), b"", {}), 400, "bad-part-number"),
    ("location not sent byte for byte",
     lambda o, url: ("PUT", o["part2"].replace("%2F", "/"), b"x" * 952, {}), 403, "signature-mismatch"),
    ("part sent chunked", lambda o, url: ("PUT", o["part2"], b"3\r\nabc\r\n0\r\n\r\n",
                                         {"Transfer-Encoding": "chunked", "Content-Length": None}), 411, "length-required"),
    ("completion with a wrong tag",
     lambda o, url: ("POST", o["complete"], completion_document({1: '"0000"'}).encode(), {}), 400, "invalid-part"),
    ("completion with a line break",
     lambda o, url: ("POST", o["complete"], completion_document({1: o["tag"]}).replace("<Part>", "\n<Part>").encode(), {}),
     400, "bad-xml"),
    ("completion with an unescaped ampersand",
     lambda o, url: ("POST", o["complete"], completion_document({1: o["tag"]}).replace("</ETag>", "&</ETag>").encode(), {}),
     400, "bad-xml"),
    ("completion missing an uploaded part",
     lambda o, url: ("POST", o["complete"], b"<CompleteMultipartUpload></CompleteMultipartUpload>", {}), 400, "missing-parts"),
    ("completion with a form Content-Type",
     lambda o, url: ("POST", o["complete"], completion_document({1: o["tag"]}).encode(),
                     {"Content-Type": "application/x-www-form-urlencoded"}), 400, "bad-content-type"),
]


def test_service_refuses_what_breaks_the_protocol(service, open_upload):
    client = open_upload["client"]
    failures = []
    for description, make, status, code in REFUSALS:
        method, url, body, headers = make(open_upload, service.url)
        got_status, _, reply = client.request(method, url, body, headers)
        got_code = json.loads(reply).get("error") if reply.startswith(b"{") else reply[:80]
        if (got_status, got_code) != (status, code):
            failures.append("%s: expected %s %s, got %s %s" % (description, status, code, got_status, got_code))
    assert not failures, "\n".join(failures)
    [upload] = uploads_of(service, open_upload["crash_id"])
    assert not upload["completed"] and list(upload["parts"]) == ["1"]


def test_held_part_from_a_vanished_client_is_discarded(service, open_upload):
    store = os.path.join(service.workdir, "uploads")
    service.add_fault(kind="part-upload", action="hold", phase="mid-body", after_bytes=1000)
    before = len(service.requests("part-upload"))
    target = open_upload["part2"].split("://", 1)[1]
    host_port, path = target.split("/", 1)
    context = ssl.create_default_context(cafile=service.ca_file)
    raw = socket.create_connection(("127.0.0.1", int(host_port.rsplit(":", 1)[1])), timeout=10)
    with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
        tls.sendall(("PUT /%s HTTP/1.1\r\nHost: %s\r\nUser-Agent: qorcrashreporter/1\r\n"
                     "Content-Length: 4000\r\n\r\n" % (path, host_port)).encode() + b"x" * 2000)
        service.wait_held(timeout=10)
        [hold] = service.holds()
        assert (hold["kind"], hold["part"], hold["phase"]) == ("part-upload", 2, "mid-body")
    assert service.release() == 1
    service.wait_requests("part-upload", count=before + 1, timeout=10)
    entry = service.requests("part-upload")[-1]
    assert entry["status"] is None and "ended after 2000 of 4000" in entry["error"]
    assert list(uploads_of(service, open_upload["crash_id"])[0]["parts"]) == ["1"]
    assert not glob.glob(os.path.join(store, "*", "*.tmp"))


# A request released with drop goes no further, though the client sent its whole body: the
# state a client killed where it was held leaves at the service.
def test_a_held_part_released_with_drop_is_not_stored(service, open_upload):
    service.add_fault(kind="part-upload", action="hold", phase="headers")
    before = len(service.requests("part-upload"))
    outcome = []

    def put():
        try:
            outcome.append(open_upload["client"].put_part(open_upload["part2"], __file__, 0, 100))
        except (OSError, UploadError) as e:
            outcome.append(e)
    sender = threading.Thread(target=put)
    sender.start()
    try:
        service.wait_held(timeout=10)
        time.sleep(0.2)  # the body is in the service's socket by now
    finally:
        assert service.release(drop=True) == 1
        sender.join(timeout=30)
    assert len(outcome) == 1 and not isinstance(outcome[0], str), outcome
    service.wait_requests("part-upload", count=before + 1, timeout=10)
    entry = service.requests("part-upload")[-1]
    assert entry["status"] is None and "dropped where it was held" in entry["error"]
    assert list(uploads_of(service, open_upload["crash_id"])[0]["parts"]) == ["1"]


FAULTS = [
    ("dropped connection", dict(kind="register", action="drop", reset=True), OSError),
    ("part reply without etag", dict(kind="part-upload", action="header", name="ETag", value=None), UploadError),
    ("truncated JSON reply", dict(kind="register", action="bad-json"), json.JSONDecodeError),
    ("refused registration", dict(kind="register", action="status", status=403), UploadError),
]


@pytest.mark.parametrize("rule, error", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_injected_faults_reach_the_client(service, open_upload, tmp_path, rule, error):
    service.add_fault(**rule)
    client = open_upload["client"]
    with pytest.raises(error):
        if rule["kind"] == "register":
            client.register()
        else:
            client.put_part(open_upload["part2"], __file__, 0, 100)
    client.register()  # the fault fired once and is spent


# The document comes in the encoding it declares: UTF-16 with its byte-order mark, and the
# white space before it in the same encoding.
@pytest.mark.parametrize("declared, start", [("UTF-8", b"  \n<?xml"), ("UTF-16", b"\xff\xfe \x00 \x00\n\x00<\x00?\x00"),
                                            ("UTF-16BE", b"\x00 \x00 \x00\n\x00<\x00?")])
def test_a_completion_refused_in_the_body_of_a_200_reply_leaves_the_upload_open(service, open_upload, tmp_path,
                                                                                 declared, start):
    client = open_upload["client"]
    encrypted = str(tmp_path / "p.enc")
    rest = client.put_part(open_upload["part2"], encrypted, 2048, os.path.getsize(encrypted) - 2048)
    parts = {1: open_upload["tag"], 2: rest}
    service.add_fault(kind="complete", action="error-document", code="InternalError", declared=declared)
    status, headers, body = client.request("POST", open_upload["complete"], completion_document(parts).encode())
    assert status == 200 and headers["Content-Type"] == "application/xml"
    assert body.startswith(start), body[:16]
    text = body.decode(declared)
    assert text.lstrip().startswith('<?xml version="1.0" encoding="%s"?>' % declared)
    assert "<Error><Code>InternalError</Code>" in text
    assert not uploads_of(service, open_upload["crash_id"])[0]["completed"]
    client.complete(open_upload["complete"], parts)
    assert uploads_of(service, open_upload["crash_id"])[0]["completed"]


def test_the_stores_answers_an_aborted_upload_and_its_least_part_size(service, open_upload, tmp_path):
    """The store's answers the service plays: an <Error> document naming its code and the request,
    its least part size at the completion, and an upload aborted for good."""
    client = open_upload["client"]
    encrypted = str(tmp_path / "p.enc")
    service.add_fault(kind="part-upload", action="store-error", status=403, code="AccessDenied", message="No.")
    status, headers, body = client.request("PUT", open_upload["part2"], read(encrypted)[2048:])
    assert status == 403 and headers["Content-Type"] == "application/xml"
    assert b"<Error><Code>AccessDenied</Code><Message>No.</Message><Resource>/store/" in body
    rest = client.put_part(open_upload["part2"], encrypted, 2048, os.path.getsize(encrypted) - 2048)
    parts = {1: open_upload["tag"], 2: rest}

    # The first part holds 2048 bytes: under a least of 4096, the completion is refused and the upload stays open.
    service.add_fault(kind="complete", action="store-minimum", bytes=4096)
    status, _, body = client.request("POST", open_upload["complete"], completion_document(parts).encode())
    assert status == 400 and b"<Code>EntityTooSmall</Code>" in body
    # Aborted: the completion (and every later one) answers as the rule says, a part 404 NoSuchUpload.
    service.add_fault(kind="complete", action="abort-upload", status=500, code="InternalError")
    for _ in range(2):
        status, _, body = client.request("POST", open_upload["complete"], completion_document(parts).encode())
        assert status == 500 and b"<Code>InternalError</Code>" in body
    status, _, body = client.request("PUT", open_upload["part2"], b"x" * 10)
    assert status == 404 and b"<Code>NoSuchUpload</Code>" in body
    [upload] = uploads_of(service, open_upload["crash_id"])
    assert not upload["completed"] and upload["aborted"]["code"] == "InternalError"


def test_delay_and_hold_before_reply(service, open_upload):
    client = open_upload["client"]
    service.add_fault(kind="register", action="delay", seconds=0.5)
    started = time.monotonic()
    client.register()
    assert time.monotonic() - started >= 0.5

    # Held after the part is stored but before its tag is sent: the state a client killed
    # at that moment leaves behind.
    service.add_fault(kind="part-upload", action="hold", phase="before-reply")
    tags = []
    sender = threading.Thread(target=lambda: tags.append(client.put_part(open_upload["part2"], __file__, 0, 100)))
    sender.start()
    try:
        service.wait_held(timeout=10)
        assert "2" in uploads_of(service, open_upload["crash_id"])[0]["parts"] and not tags
    finally:
        service.release()
        sender.join(timeout=30)
    assert len(tags) == 1 and tags[0].startswith('"')


@pytest.mark.parametrize("mode", ["untrusted", "wrong-host"])
def test_certificates_the_test_ca_must_refuse(tmp_path, mode):
    with ServiceProcess(tmp_path / mode, mode=mode) as svc:
        client = ReferenceUploader(svc.url, svc.ca_file)
        with pytest.raises(ssl.SSLCertVerificationError):
            client.download_key(svc.key_url)
        svc.wait_requests("tls-handshake", timeout=10)
        assert svc.requests("tls-handshake") and not svc.requests("key")


def test_libcurl_trusts_the_test_ca(service):
    result = subprocess.run(["curl", "-sS", "--fail", "--cacert", service.ca_file, "-A", "qorcrashreporter/1",
                             "-D", "-", service.key_url], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "key-id: " + service.key_id in result.stdout and "BEGIN PUBLIC KEY" in result.stdout
