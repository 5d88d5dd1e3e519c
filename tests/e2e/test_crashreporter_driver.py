"""Black-box tests of qorcrashreporter's driver: the directories it settles, its log file,
"write-dump", the lock file around "send-crashes", the hand-over to the upload clients and
the exit statuses it maps failures to."""

import fcntl
import re

import pytest

from crashreporter_harness import DUMP_PATH, PROGRAM, Reporter, dumps_in, files_in
from minidump_reader import MinidumpReader

# Client-side encryption off: the upload clients run without a collection service's key.
NO_ENCRYPTION = ("--enable-features", "0x314434D8")
FOUND_NOTHING = "Checking for crashes that need uploading: Found '0' package(s) to upload."


@pytest.fixture
def reporter(tmp_path):
    return Reporter(tmp_path)


def start_event(reporter):
    [event] = [e for e in reporter.events() if e["k"] == "crash-reporting" and isinstance(e["v"], dict)]
    return event["v"]


def test_write_dump_leaves_a_valid_dump_and_exits_0(reporter):
    dumps = reporter.root / "dumps"
    result = reporter.run("--command", "write-dump", "--crashdumps-dir", dumps)
    assert result.returncode == 0, result
    assert result.stdout == "Log file located at %s\n" % reporter.log_file

    [dump] = dumps_in(dumps)
    match = DUMP_PATH.fullmatch(dump)
    assert match, dump
    summary = MinidumpReader(str(dumps / dump)).summary()
    assert summary["exception_code"] == 0xFFFFFFFF  # written on request, not by a fault
    assert summary["crashing_thread_id"] == int(match.group(2))
    assert str(PROGRAM) in summary["module_names"]
    assert start_event(reporter) == {"crash-correlation-id": match.group(1), "crash-dumps-directory": str(dumps)}

    events = reporter.events()
    lines = [(e["sev"], e["v"]) for e in events if e["k"] == "minidump-write"]
    assert lines == [("warn", "Writing process minidump..."), ("warn", "Minidump write completed successfully.")]
    # The exit hook ran: the start-up services stopped, then the log was closed.
    assert events[-1]["k"] == "close-log"


def test_log_file_and_server_directories_by_default(reporter):
    result = reporter.run("--command", "write-dump")
    assert result.returncode == 0, result
    assert result.stdout.startswith("Log file located at %s\n" % reporter.log_file)
    dumps = reporter.log_dir / "crashdumps"
    assert start_event(reporter)["crash-dumps-directory"] == str(dumps)
    assert len(dumps_in(dumps)) == 1
    assert (dumps / "temp").is_dir()  # the server's temporary dump directory
    messages = reporter.messages("crash-reporting")
    assert re.fullmatch(r"Version: \S+ \nQorCrash: v2\.62\.0", messages[0])


def test_configured_directories_and_the_options_that_win_over_them(reporter):
    config = reporter.cwd / "reporter.yml"
    config.write_text("servercrashupload.log.dir: %s\nservercrashupload.dump.dirs: %s\n"
                      % (reporter.root / "conf-logs", reporter.root / "conf-dumps"))
    result = reporter.run("--command", "write-dump", "--config-file", config)
    assert result.returncode == 0, result
    # The server log directory is created when missing.
    assert result.stdout == "Log file located at %s\n" % (reporter.root / "conf-logs" / "qorcrashreporter.txt")
    assert len(dumps_in(reporter.root / "conf-dumps")) == 1

    result = reporter.run("--command", "write-dump", "--config-file", config,
                          "--crashdumps-dir", reporter.root / "opt-dumps",
                          "--crashdumps-temp-dir", reporter.root / "opt-temp")
    assert result.returncode == 0, result
    assert len(dumps_in(reporter.root / "opt-dumps")) == 1
    assert (reporter.root / "opt-temp").is_dir() and not (reporter.root / "opt-dumps" / "temp").exists()
    assert len(dumps_in(reporter.root / "conf-dumps")) == 1


def test_desktop_directories(reporter):
    reporter.log_dir.mkdir(parents=True)
    result = reporter.run("--command", "write-dump", "--source", "desktop")
    assert result.returncode == 0, result
    dumps = reporter.log_dir / "crashdumps"
    assert start_event(reporter)["crash-dumps-directory"] == str(dumps)
    assert len(dumps_in(dumps)) == 1
    assert (reporter.root / "tmp" / "crashdumps-temp").is_dir()


def test_dump_directory_override_does_not_move_our_own_dumps(reporter):
    result = reporter.run("--command", "send-crashes", "--crash-dump-directories", reporter.root / "elsewhere")
    assert result.returncode == 255, result
    assert start_event(reporter)["crash-dumps-directory"] == str(reporter.log_dir / "crashdumps")


def hold_lock(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    handle = open(path, "a")
    fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return handle


def test_held_lock_gives_254_and_touches_nothing(reporter):
    dumps = reporter.log_dir / "crashdumps"
    (dumps / "0123456789abcdef0123456789abcdef.crash").mkdir(parents=True)
    (dumps / "0123456789abcdef0123456789abcdef.crash" / "product.42.dmp").write_bytes(b"MDMP")
    # The instance that holds the lock writes its log: a refused run must leave it whole.
    running_log = ('{"k":"crash-reporting","v":{"crash-correlation-id":"0123"}}\n'
                   '{"k":"crashes-upload","v":"Checking for crashes that need uploading..."}\n')
    reporter.log_file.write_text(running_log)
    lock = reporter.log_dir / "qorcrashreporter.lock"
    for run, rotation in enumerate(([], ["--rotate-log-interval", "1"]), start=1):
        with hold_lock(lock):
            before = {f: (reporter.root / f).read_bytes() for f in files_in(reporter.root)}
            result = reporter.run("--command", "send-crashes", *rotation)
        assert result.returncode == 254, result
        # The upload activity's warnings are shown on the console as well.
        assert result.stdout.startswith("Log file located at %s\n[WARN]: Another instance" % reporter.log_file)
        # The running instance's log keeps every line; the refusal is added after them.
        log = reporter.log_file.read_text()
        assert log.startswith(running_log), log
        warnings = [e for e in reporter.events() if e["k"] == "crashes-upload" and e["v"].startswith("Another")]
        assert len(warnings) == run
        warning = warnings[-1]
        assert warning["sev"] == "warn"
        assert warning["v"].startswith("Another instance of QorCrashReporter is still running. This instance will "
                                       "exit. Exception message: TLockFile: ")
        assert not [e for e in reporter.events() if e["k"] == "close-log"], "the refused run closed the other's log"
        # Nothing else is new or changed.
        log_name = reporter.log_file.relative_to(reporter.root).as_posix()
        after = {f: (reporter.root / f).read_bytes() for f in files_in(reporter.root)}
        assert {f: b for f, b in after.items() if f != log_name} == {f: b for f, b in before.items() if f != log_name}
        running_log = log


def test_send_crashes_takes_the_lock_and_hands_over_to_the_upload_client(reporter):
    result = reporter.run("--command", "send-crashes", "--no-full-dumps", *NO_ENCRYPTION)
    assert result.returncode == 0, result
    assert result.stdout.startswith("Log file located at %s\n" % reporter.log_file)
    lock = reporter.log_dir / "qorcrashreporter.lock"
    assert lock.exists()  # never deleted, and released at exit
    with hold_lock(lock):
        pass
    assert FOUND_NOTHING in reporter.messages("crashes-upload")


def test_send_crashes_also_holds_the_data_directory_lock(reporter):
    shared = reporter.root / "shared"
    config = reporter.cwd / "one-directory.yml"
    config.write_text("servercrashupload.log.dir: %s\nservercrashupload.data.dir: %s\n" % (shared, shared))
    # One directory for logs and data: the run holds both of its locks.
    result = reporter.run("--command", "send-crashes", "--config-file", config, *NO_ENCRYPTION)
    assert result.returncode == 0, result
    assert FOUND_NOTHING in reporter.messages("crashes-upload", shared / "qorcrashreporter.txt")
    with hold_lock(shared / "qorcrashreporter-data.lock"):
        result = reporter.run("--command", "send-crashes", "--config-file", config, *NO_ENCRYPTION)
    assert result.returncode == 254, result
    assert FOUND_NOTHING not in reporter.messages("crashes-upload", shared / "qorcrashreporter.txt")


def test_send_logs_needs_no_lock(reporter):
    reporter.log_dir.mkdir(parents=True)
    with hold_lock(reporter.log_dir / "qorcrashreporter.lock"):
        result = reporter.run("--command", "send-logs", "--zipped-logs-file", "logs.zip", "--email", "a@b.co",
                              *NO_ENCRYPTION)
    # The logs client ran: it looked for the zip.
    assert result.returncode == 255, result
    assert result.stdout.endswith("\nUnable to open file 'logs.zip' (QorvaneException_AutoGenError_0x8F230BE0)\n")

    result = reporter.run("--command", "send-logs", "--source", "desktop", "--zipped-logs-file", "logs.zip",
                          "--email", "a@b.co")
    assert result.returncode == 255, result
    # Found while settling the desktop's directories, before anything started.
    assert result.stdout == "Desktop options were not specified by user.\n"


def test_lock_file_in_the_log_directory_for_the_desktop_too(reporter):
    reporter.log_dir.mkdir(parents=True)
    with hold_lock(reporter.log_dir / "qorcrashreporter.lock"):
        result = reporter.run("--command", "send-crashes", "--source", "desktop", "--repository-path",
                              reporter.root / "repo")
    assert result.returncode == 254, result


def test_feature_names(tmp_path):
    result = Reporter(tmp_path / "known").run("--command", "send-crashes", "--enable-features", "LogActivityContext,,0x314434d8",
                          "--disable-features", "LogActivityContext")
    # The flag switched client-side encryption off: no key was needed.
    assert result.returncode == 0 and FOUND_NOTHING in result.stdout, result

    for option in ("--enable-features", "--disable-features"):
        reporter = Reporter(tmp_path / option)
        result = reporter.run("--command", "send-crashes", option, "LogActivityContext,NoSuchFeature")
        assert result.returncode == 255, result
        assert result.stdout.startswith(
            "Failed to find registered feature flag for feature name 'NoSuchFeature'"), result
        assert files_in(reporter.root) == []  # nothing started


def test_server_log_directory_that_cannot_be_created(reporter):
    blocker = reporter.root / "a-file"
    blocker.write_text("")
    config = reporter.cwd / "reporter.yml"
    config.write_text("servercrashupload.log.dir: %s\n" % (blocker / "logs"))
    result = reporter.run("--command", "write-dump", "--config-file", config)
    assert result.returncode == 255, result
    assert result.stdout.startswith("Failed to create logs directory '%s'. Please run %s from a directory for which "
                                    "the user has write permissions." % (blocker / "logs", PROGRAM)), result


def test_path_errors_map_to_253_and_252(reporter):
    # A configuration file that is not there.
    result = reporter.run("--command", "write-dump", "--config-file", reporter.root / "missing.yml")
    assert result.returncode == 253, result
    assert "QorCrashReporter could not find or move file, directory, or link. This instance will exit. " \
           "Exception message: TFilesystem: " in result.stdout

    # The status follows the kind of failure, whatever words the path holds.
    worded = reporter.root / "TLockFile-TFilesystem"
    worded.mkdir()
    result = reporter.run("--command", "write-dump", "--config-file", worded / "TLockFile-settings.yml")
    assert result.returncode == 253, result
    assert "Another instance" not in result.stdout, result
    result = reporter.run("--command", "write-dump", "--config-file", worded)
    assert result.returncode == 252, result
    assert result.stdout.startswith("Unexpected TPath error. This instance will exit. Exception message: "), result

    # A lock file that is a directory is neither missing nor held.
    (reporter.log_dir / "qorcrashreporter.lock").mkdir(parents=True)
    result = reporter.run("--command", "send-crashes")
    assert result.returncode == 252, result
    [warning] = [e for e in reporter.events() if e["k"] == "crashes-upload"]
    assert warning["v"].startswith("Unexpected TPath error. This instance will exit. Exception message: ")


# A data directory or a dump directory that is a file is a mistake of the configuration: one
# line names it, the run ends with the status of a path error, and nothing is made beside it.
@pytest.mark.parametrize("which", ["data", "dumps"])
def test_a_directory_of_the_configuration_that_is_a_file(reporter, which):
    place = reporter.root / "place"
    place.mkdir()
    blocker = place / which
    blocker.write_text("not a directory\n")
    dirs = {"data": reporter.root / "data-dir", "dumps": reporter.root / "dumps-dir", which: blocker}
    config = reporter.cwd / "reporter.yml"
    config.write_text("servercrashupload.data.dir: %s\nservercrashupload.dump.dirs: %s\n" % (dirs["data"], dirs["dumps"]))
    result = reporter.run("--command", "send-crashes", "--config-file", config, *NO_ENCRYPTION)
    assert result.returncode == 252, result
    what = {"data": "data directory", "dumps": "dump directory"}[which]
    line = "The %s '%s' is not a directory." % (what, blocker)
    warnings = [e["v"] for e in reporter.events() if e["sev"] in ("warn", "error", "fatal")]
    assert warnings == ["Unexpected TPath error. This instance will exit. Exception message: " + line], warnings
    assert sorted(p.name for p in place.iterdir()) == [which], "made beside it"
    assert blocker.read_text() == "not a directory\n"
