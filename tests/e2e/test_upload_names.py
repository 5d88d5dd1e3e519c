"""Black-box tests of "send-crashes" against the local collection service for the names the
reporter meets in dump directories: a file name whose bytes are no UTF-8 is sent and cleaned
up like any other and shown escaped, and a message's own line feeds stay line feeds on the
console while the names inside it cannot start a line of their own."""

import os

import pytest

from service_process import ServiceProcess
from upload_harness import UploadSetup, completed_by_issue

CID = "0123456789abcdef0123456789abcdef"


@pytest.fixture
def service(tmp_path):
    with ServiceProcess(tmp_path / "svc") as svc:
        yield svc


def crash_folder(setup):
    folder = setup.dumps / (CID + ".crash")
    folder.mkdir(parents=True)
    return folder


# A process name in Latin-1 (the byte 0xE9, no UTF-8), and one that starts with a byte-order
# mark: every file operation uses the bytes the directory listing gave.
@pytest.mark.parametrize("process", [b"w\xe9rker", b"\xef\xbb\xbfworker", b"\xff\xfe"])
def test_a_name_that_is_no_utf8_is_sent_and_cleaned_up_by_its_bytes(tmp_path, service, process):
    setup = UploadSetup(tmp_path / "reporter", service)
    folder = crash_folder(setup)
    dump = os.path.join(bytes(folder), process + b".4242.dmp")
    log = os.path.join(bytes(folder), process + b".4242.log")
    with open(dump, "wb") as f:
        f.write(os.urandom(5000))
    with open(log, "wb") as f:
        f.write(b"the crash's log\n")

    result = setup.send_crashes()
    [(name, [upload])] = completed_by_issue(service).items()
    assert upload["verification"]["ok"], upload["verification"]
    shown = "".join("\\x%02x" % (ord(c) - 0xdc00) if 0xdc80 <= ord(c) <= 0xdcff else c
                    for c in process.decode("utf-8", "surrogateescape"))
    # The service is sent valid Unicode: the bytes escaped in the name, the process and the entries.
    assert name == shown + ".4242." + CID
    assert upload["custom_metadata"]["data"]["process"] == shown
    assert sorted(upload["verification"]["zip_entries"]) == sorted(
        [shown + ".4242.dmp", shown + ".4242.log", shown + ".4242." + CID + ".manifest"])
    [(status, _)] = setup.states().values()
    assert status == "complete"
    # Messages show the bytes escaped; the log stays valid UTF-8 throughout.
    assert any(shown + ".4242.dmp" in m for m in setup.reporter.messages("crashes-upload")), result
    setup.reporter.log_file.read_bytes().decode("utf-8")

    setup.send_crashes()
    assert not folder.exists()
    assert setup.states() == {}
    assert len(service.completed_uploads()) == 1


# The zip's contents are listed one file to a line; a name holding a line feed shows it
# escaped and so starts no line of its own.
def test_a_messages_line_feeds_stay_while_a_names_are_escaped(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service)
    folder = crash_folder(setup)
    (folder / "worker.77.dmp").write_bytes(os.urandom(3000))
    (folder / "worker.77.log").write_text("log\n")
    (folder / "wor\n[INFO]: ker.77.dmp").write_bytes(os.urandom(3000))

    result = setup.send_crashes()
    lines = result.stdout.splitlines()
    assert "'%s" % (folder / "worker.77.dmp") in lines, result
    assert str(folder / "worker.77.log") in lines, result
    assert str(folder / ("worker.77.%s.manifest" % CID)) in lines, result
    assert "'%s" % (folder / "wor\\n[INFO]: ker.77.dmp") in lines, result
    for line in lines + result.stderr.splitlines():
        assert not line.startswith("[INFO]: ker"), line
        assert line == "" or line.startswith(("[", "Log file located at ", "Following files were deleted: ", "'", ".",
                                              str(setup.root))), line


# A name holding the byte 0xE9, which is no UTF-8, and one holding the four characters "\xe9"
# stay two names where they leave the program: each crash has an issue id of its own, and each
# file a zip entry of its own (the backslash is shown escaped as well).
def test_a_stray_byte_and_the_text_of_its_escape_are_two_names(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service)
    folder = bytes(crash_folder(setup))
    for process in (b"w\xe9rker", b"w\\xe9rker"):
        with open(os.path.join(folder, process + b".4242.dmp"), "wb") as f:
            f.write(os.urandom(3000))
    other = os.path.join(os.path.dirname(folder), b"fedcba9876543210fedcba9876543210.crash")
    os.mkdir(other)
    for name in (b"worker.77.dmp", b"worker.77.\xe9.log", b"worker.77.\\xe9.log"):
        with open(os.path.join(other, name), "wb") as f:
            f.write(os.urandom(2000))

    setup.send_crashes()
    uploads = completed_by_issue(service)
    assert sorted(uploads) == sorted(["w\\xe9rker.4242." + CID, "w\\\\xe9rker.4242." + CID,
                                      "worker.77.fedcba9876543210fedcba9876543210"]), sorted(uploads)
    assert all(len(sent) == 1 and sent[0]["verification"]["ok"] for sent in uploads.values()), uploads
    [sent] = uploads["worker.77.fedcba9876543210fedcba9876543210"]
    entries = sent["verification"]["zip_entries"]
    assert {"worker.77.\\xe9.log", "worker.77.\\\\xe9.log"} <= set(entries) and len(entries) == len(set(entries)), entries
