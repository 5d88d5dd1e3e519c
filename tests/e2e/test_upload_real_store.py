"""Black-box tests of "send-crashes" against a real S3-compatible object store: a one-node RADOS
gateway (tests/peers/object_store.py), started once for this file, behind the collection service
in its store mode (tests/peers/store_collection_service.py). The upload id and the part and
completion addresses come from the store, and the reporter sends its parts and its completion to
the store itself, which judges them by its own rules.

Each crash must be in the store once, its object the package zip (decrypted with the service's
key when it was encrypted) holding the crash's own files, and nothing of the crash left in the
dump directory or the data directory."""

import hashlib
import xml.etree.ElementTree as ElementTree
import zipfile

import pytest

from reference_uploader import ReferenceUploader, client_fields, compact_json, completion_document
from service_process import StoreServiceProcess
from upload_harness import UploadSetup, completed_by_issue, held_in_its_upload, product_crash

MiB = 1 << 20
# The store's least size of a part that is not the last.
STORE_PART_SIZE = 5 * MiB
STORE_PARTS = {"servercrashupload.upload_part_size_in_bytes": STORE_PART_SIZE}
NO_ENCRYPTION = ("--enable-features", "0x314434D8")
CIDS = ["%032x" % (0x5703e000 + i) for i in range(8)]
# Dumps of random bytes, whose zips are a little larger than they are.
ONE_PART, TWO_PARTS, THREE_PARTS = 6000, STORE_PART_SIZE + 300_000, 2 * STORE_PART_SIZE + 300_000
GIVEN_UP = "will be marked as failed"


@pytest.fixture
def service(tmp_path, object_store):
    with StoreServiceProcess(tmp_path / "svc", object_store.info_file) as svc:
        yield svc


def digests(files):
    return {name: hashlib.sha256(data).hexdigest() for name, data in files.items()}


def texts(setup):
    return [e["v"] for e in setup.reporter.events() if isinstance(e["v"], str)] \
        if setup.reporter.log_file.exists() else []


def leftovers(directory):
    """What the data directory holds beyond the lock file every run keeps there."""
    return sorted(p.name for p in directory.iterdir() if not p.name.endswith(".lock"))


class Crash:
    """A crash the product left (a dump of `size` random bytes and its log) and the checks of its
    delivery."""

    def __init__(self, setup, n, size):
        self.setup = setup
        self.name = product_crash(setup.dumps, CIDS[n], size=size, seed=n)
        self.folder = setup.dumps / (CIDS[n] + ".crash")
        self.files = {p.name: p.read_bytes() for p in self.folder.iterdir()}

    def delivered_once(self, service, encrypted=True):
        """The crash is in the store once and whole, and after one more run (which deletes what was
        delivered, and sends nothing) nothing of it is left here; returns its upload."""
        setup = self.setup
        setup.send_crashes()
        completed = completed_by_issue(service).get(self.name, [])
        assert len(completed) == 1, "completed in the store: %d; packages left: %s; given up: %s" % (
            len(completed), {n: (s, setup.results(r)) for n, (s, r) in setup.states().items()},
            [t for t in texts(setup) if GIVEN_UP in t])
        [upload] = completed
        assert upload["verification"]["ok"], upload["verification"]
        assert upload["encrypted"] is encrypted
        with zipfile.ZipFile(upload["verification"]["zip_path"]) as archive:
            entries = {n: archive.read(n) for n in archive.namelist()}
        # The crash's own files byte for byte, and the manifest the reporter completed beside the dump.
        assert digests({n: entries.pop(n, b"") for n in self.files}) == digests(self.files)
        assert [n.endswith(".manifest") for n in entries] == [True], sorted(entries)
        assert not self.folder.exists()
        assert leftovers(setup.data) == []
        assert [t for t in texts(setup) if GIVEN_UP in t] == []
        return upload


def part_addresses(service, after_seq=0):
    return [e["part"] for e in service.requests("part-address") if e["seq"] > after_seq]


def killed_at(setup, service, **where):
    """A "send-crashes" run killed while the service holds its request for an address (`where`:
    kind and part); returns the held request's sequence number."""
    service.add_fault(action="hold", phase="headers", **where)
    process = setup.start("send-crashes")
    try:
        service.wait_held(timeout=60)
        [held] = service.holds()
    finally:
        process.kill()
        process.wait(timeout=30)
    service.release()
    service.clear_faults()
    return held["seq"]


@pytest.mark.parametrize("encrypted, size, parts", [
    (True, ONE_PART, 1), (True, THREE_PARTS, 3), (False, ONE_PART, 1), (False, TWO_PARTS, 2),
], ids=["encrypted, one part", "encrypted, three parts", "plain, one part", "plain, two parts"])
def test_a_crash_goes_to_the_store_once_and_whole(tmp_path, service, encrypted, size, parts):
    setup = UploadSetup(tmp_path / "reporter", service, STORE_PARTS)
    crash = Crash(setup, 0, size)
    setup.send_crashes(*(() if encrypted else NO_ENCRYPTION))
    crash.delivered_once(service, encrypted)
    assert part_addresses(service) == list(range(1, parts + 1))
    assert service.open_store_uploads() == []


# Killed with two of three parts in the store: the next run sends the third part only, into the
# same upload, and completes it with all three tags.
def test_a_run_killed_between_parts_is_resumed_with_the_missing_part(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service, STORE_PARTS)
    crash = Crash(setup, 1, THREE_PARTS)
    held = killed_at(setup, service, kind="part-address", part=3)
    [upload] = service.uploads()
    assert [(p["part"], p["size"]) for p in upload["store"]["parts"]] == [(1, STORE_PART_SIZE), (2, STORE_PART_SIZE)]

    setup.send_crashes()
    assert crash.delivered_once(service)["upload_id"] == upload["upload_id"]
    assert part_addresses(service, held) == [3]
    assert service.open_store_uploads() == []


# The store completed the upload but its reply never reached the reporter, which timed out: the
# next run posts the same completion again, the store answers it as done, and the crash is in the
# store once.
def test_a_completion_whose_reply_was_lost_is_posted_again(tmp_path, object_store):
    with StoreServiceProcess(tmp_path / "svc", object_store.info_file, relay=["complete"]) as service:
        setup = UploadSetup(tmp_path / "reporter", service,
                            {**STORE_PARTS, "servercrashupload.http_post_timeout_in_minutes": 0.1})
        crash = Crash(setup, 2, TWO_PARTS)
        service.add_fault(kind="complete", action="hold", phase="before-reply", timeout=60)
        setup.send_crashes()
        service.release()
        service.clear_faults()
        [(status, _)] = setup.states().values()
        assert status == "pendingretry"

        setup.send_crashes()
        crash.delivered_once(service)
        service.wait_requests(kind="complete", count=2)
        assert [e["store"]["status"] for e in service.requests("complete")] == [200, 200]
        assert len(service.uploads()) == 1


def store_error(body):
    """(Code, Message) of the store's <Error> document."""
    root = ElementTree.fromstring(body)
    return root.findtext("Code"), root.findtext("Message") or ""


# The service in front of the store, driven by the reference uploader: an upload through it is
# verified from the object in the store, and the store refuses what breaks its own rules with
# these answers (the reporter must cope with each of them).
def test_the_store_behind_the_service_answers_by_its_own_rules(tmp_path, object_store, service):
    client = ReferenceUploader(service.url, service.ca_file)
    payload = tmp_path / "package.zip"
    with zipfile.ZipFile(payload, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr("qorvane.4242.dmp", hashlib.sha256(b"seed").digest() * (TWO_PARTS // 32))
    size = payload.stat().st_size
    record = {"type": "cash-upload-metadata", "data": {"host": "h", "domain": "d", "process": "qorvane"}}

    def opened(n, part_size=STORE_PART_SIZE):
        """A new upload of the zip with every part sent; returns its ids, addresses and tags."""
        name = CIDS[n]
        crash_id = client.register()
        upload_id = client.request_upload_id(crash_id, "crash", name, compact_json({**client_fields(name), **record}))
        tags = {}
        for part, offset in enumerate(range(0, size, part_size), 1):
            tags[part] = client.put_part(client.location(crash_id, "crash", name, upload_id, part), str(payload),
                                         offset, min(part_size, size - offset))
        completion = client.location(crash_id, "crash", name, upload_id)
        return upload_id, tags, completion, lambda part: client.location(crash_id, "crash", name, upload_id, part)

    def complete(completion, tags):
        status, _, body = client.request("POST", completion, completion_document(tags).encode())
        return (status,) + (store_error(body) if status >= 300 else ())

    answers = {}
    upload_id, tags, completion, address = opened(0)
    assert completion.startswith(object_store.info["endpoint"] + "/")
    assert address(1).startswith(object_store.info["endpoint"] + "/")
    answers["completion"] = complete(completion, tags)
    answers["the same completion again"] = complete(completion, tags)
    [upload] = service.completed_uploads()
    assert upload["upload_id"] == upload_id and upload["verification"]["ok"], upload["verification"]
    with open(upload["verification"]["zip_path"], "rb") as f:
        assert f.read() == payload.read_bytes()

    _, tags, completion, _ = opened(1, part_size=MiB)
    answers["completion of parts under 5 MiB"] = complete(completion, tags)

    upload_id, tags, completion, address = opened(2)
    service.abort_in_store(upload_id)
    status, _, body = client.request("PUT", address(3), b"x" * 100)
    answers["a part sent after the store aborted the upload"] = (status,) + store_error(body)
    answers["completion after the store aborted the upload"] = complete(completion, tags)

    upload_id, tags, completion, _ = opened(3)
    service.overwrite_part_in_store(upload_id, 1)
    answers["completion listing a part whose tag the store replaced"] = complete(completion, tags)

    assert answers == {
        "completion": (200,),
        "the same completion again": (200,),
        "completion of parts under 5 MiB": (400, "EntityTooSmall", ""),
        "a part sent after the store aborted the upload": (404, "NoSuchUpload", ""),
        "completion after the store aborted the upload":
            (500, "InternalError", "This multipart completion is already in progress"),
        "completion listing a part whose tag the store replaced": (400, "InvalidPart", ""),
    }
    # Failed completions leave their uploads open in the store (until a lifecycle rule removes them).
    assert len(service.open_store_uploads()) == 2


# The store takes no part under 5 MiB but the last. A part size configured under that is raised
# to it, with one warning that names the setting and both sizes, and the crash goes up in parts
# of 5 MiB in its first run.
def test_a_part_size_under_the_stores_least_is_raised_to_it(tmp_path, service):
    setting = "servercrashupload.upload_part_size_in_bytes"
    setup = UploadSetup(tmp_path / "reporter", service, {setting: MiB})
    crash = Crash(setup, 3, TWO_PARTS)
    setup.send_crashes()
    crash.delivered_once(service)
    assert part_addresses(service) == [1, 2]
    warned = [e["v"] for e in setup.reporter.events() if e["sev"] == "warn" and setting in str(e["v"])]
    assert len(warned) == 1 and str(MiB) in warned[0] and str(STORE_PART_SIZE) in warned[0], warned
    assert service.open_store_uploads() == []


# A run is killed with parts in the store, or with every part there and before the completion;
# then the store aborts the upload, as a lifecycle rule for incomplete uploads does. The next run
# finds the upload gone and starts a new one at once: the crash is in the store once, and nothing
# is given up.
@pytest.mark.parametrize("killed_at_request", [dict(kind="part-address", part=3), dict(kind="complete-address")],
                         ids=["between parts", "after the last part"])
def test_an_upload_the_store_aborted_after_a_kill_is_started_afresh(tmp_path, service, killed_at_request):
    setup = UploadSetup(tmp_path / "reporter", service, STORE_PARTS)
    crash = Crash(setup, 4, THREE_PARTS)
    killed_at(setup, service, **killed_at_request)
    [dead] = service.uploads()
    service.abort_in_store(dead["upload_id"])

    setup.send_crashes()
    assert crash.delivered_once(service)["upload_id"] != dead["upload_id"]
    assert service.open_store_uploads() == []


# The store holds another tag for part 1 than the one the reporter saved (the part was sent to it
# again with other bytes while the reporter waited for its completion address): the store answers
# the completion with 400 InvalidPart. That completion can never succeed: the failure names the
# store's reason, the package is not given up on it, and a fresh upload puts the crash in the store
# once.
def test_a_part_whose_tag_the_store_does_not_know_ends_in_a_fresh_upload(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service, STORE_PARTS)
    crash = Crash(setup, 5, TWO_PARTS)
    service.add_fault(kind="complete-address", action="hold", phase="headers")
    running = setup.start("send-crashes")
    with held_in_its_upload(service, running):
        [stale] = service.uploads()
        service.overwrite_part_in_store(stale["upload_id"], 1)
    [(status, record)] = setup.states().values()
    assert status == "pendingretry"
    [(_, refused)] = setup.results(record)

    for _ in range(2):  # the attempts left before the package could be given up
        setup.send_crashes()
    assert crash.delivered_once(service)["upload_id"] != stale["upload_id"]
    # The refused upload stays open in the store until the service's lifecycle rule removes it.
    assert [u["upload_id"] for u in service.open_store_uploads()] in ([], [stale["upload_id"]])
    assert "InvalidPart" in refused, refused
