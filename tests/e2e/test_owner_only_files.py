"""Black-box tests of where and how qorcrashreporter writes: never through a link planted at
a name it writes, directories it computes taken as they are, crash-dump scratch space that
is the account's own, and a desktop log directory made on a fresh account."""

import os
import pathlib
import stat

import pytest

import protocol_client as pc
from crashreporter_harness import DUMP_PATH, Reporter, dumps_in
from protosrv_support import log_texts, server_binary
from upload_harness import closed_port

# Client-side encryption off: no collection service is needed for the runs here.
NO_ENCRYPTION = ("--enable-features", "0x314434D8")
OTHER_USER = 4242


@pytest.fixture
def reporter(tmp_path):
    return Reporter(tmp_path)


def write_config(reporter, **settings):
    config = reporter.cwd / "reporter.yml"
    config.write_text("".join("servercrashupload.%s: %s\n" % item for item in settings.items()))
    return config


def simulated_crash(reporter, dumps):
    result = reporter.run("--command", "simulate-crash", "--crashdumps-dir", dumps)
    assert result.signal is not None, result
    [dump] = dumps_in(dumps)
    assert DUMP_PATH.fullmatch(dump), dump
    return dumps / dump


def plant_link(at, target):
    at.parent.mkdir(parents=True, exist_ok=True)
    at.symlink_to(target)


# ----- item: no save follows a link ---------------------------------------------------------


def test_a_link_planted_in_a_crash_folder_is_never_written_through(reporter):
    dumps, data = reporter.root / "dumps", reporter.root / "data"
    dump = simulated_crash(reporter, dumps)
    victim = reporter.root / "victim.txt"
    victim.write_text("precious")
    # The crash folder is written by other processes: a name beside the manifest is theirs to take.
    # The manifest the reporter writes is named after the package: "<process>.<pid>.<crash id>".
    manifest = dump.parent / ("%s.%s.manifest" % (dump.stem, dump.parent.name[:-len(".crash")]))
    for name in (manifest.name + ".tmp", manifest.name + ".tmp-0", dump.name + ".tmp"):
        plant_link(dump.parent / name, victim)
    config = write_config(reporter, **{"dump.dirs": dumps, "data.dir": data,
                                       "upload_endpoint": "https://127.0.0.1:%d" % closed_port()})
    result = reporter.run("--command", "send-crashes", "--config-file", config, *NO_ENCRYPTION)
    assert result.returncode == 0, result
    assert victim.read_text() == "precious"
    # The manifest was still written, as a file of its own beside the dump.
    assert stat.S_ISREG(os.lstat(manifest).st_mode)
    assert '"crash-artifact-files"' in manifest.read_text()


@pytest.mark.parametrize("name,command,status", [
    ("qorcrashreporter.txt", "write-dump", 252),      # the log cannot be opened: nothing runs
    ("qorcrashreporter.lock", "send-crashes", 252),   # the lock cannot be taken: nothing is uploaded
])
def test_a_link_at_the_log_or_lock_file_is_refused(reporter, name, command, status):
    victim = reporter.root / "victim.txt"
    victim.write_text("precious")
    dangling = reporter.root / "made-through-a-link"
    plant_link(reporter.log_dir / name, victim)
    plant_link(reporter.log_dir / (name + ".dangling"), dangling)
    result = reporter.run("--command", command, *NO_ENCRYPTION)
    assert result.returncode == status, result
    assert victim.read_text() == "precious"

    # A dangling link is not followed to create the file it names.
    os.unlink(reporter.log_dir / name)
    os.rename(reporter.log_dir / (name + ".dangling"), reporter.log_dir / name)
    result = reporter.run("--command", command, *NO_ENCRYPTION)
    assert result.returncode == status, result
    assert not os.path.lexists(dangling)


# ----- item: computed directories are not "sanitised" ----------------------------------------


def test_directories_with_an_apostrophe_are_used_as_they_are(tmp_path):
    reporter = Reporter(tmp_path / "o'brien")
    state = reporter.root / "state"
    (reporter.root / "home" / "Library").mkdir(parents=True)
    result = reporter.run("--command", "send-crashes", *NO_ENCRYPTION)
    assert result.returncode == 0, result
    assert result.stdout.startswith("Log file located at %s\n" % reporter.log_file), result
    assert reporter.log_file.is_file() and (reporter.log_dir / "qorcrashreporter.lock").is_file()
    # The data directory's default is the home's Library, and the dumps' the log directory.
    assert (reporter.root / "home" / "Library" / "Qorvane" / "qorcrashreporter").is_dir()
    assert (reporter.log_dir / "crashdumps" / "temp").is_dir()
    assert state.is_dir() and not (tmp_path / "obrien").exists()

    # A value from the configuration file still loses its quoting.
    config = write_config(reporter, **{"log.dir": "'%s'" % (tmp_path / "quoted" / "logs")})
    result = reporter.run("--command", "write-dump", "--config-file", config)
    assert result.returncode == 0, result
    assert (tmp_path / "quoted" / "logs" / "qorcrashreporter.txt").is_file()


# ----- item: crash-dump scratch space in a shared directory -----------------------------------


def shared_directory(path, kind):
    if kind == "owned by another user" and os.geteuid() != 0:
        pytest.skip("not root: giving a directory to another user needs it")
    if kind == "link":
        target = path.parent / "elsewhere"
        target.mkdir(mode=0o700)
        path.symlink_to(target)
        return target
    path.mkdir()
    if kind == "writable by others":
        os.chmod(path, 0o1777)
    else:
        os.chown(path, OTHER_USER, OTHER_USER)
        os.chmod(path, 0o700)
    return path


@pytest.mark.parametrize("kind", ["writable by others", "owned by another user", "link"])
def test_a_shared_temporary_dump_directory_is_not_used(reporter, kind):
    shared = shared_directory(reporter.root / "tmp" / "crashdumps-temp", kind)
    runtime = reporter.root / "runtime"
    runtime.mkdir(mode=0o700)
    reporter.env["XDG_RUNTIME_DIR"] = str(runtime)
    dumps = reporter.root / "dumps"
    result = reporter.run("--command", "write-dump", "--source", "desktop", "--crashdumps-dir", dumps)
    assert result.returncode == 0, result
    assert len(dumps_in(dumps)) == 1
    assert os.listdir(shared) == []
    private = runtime / "crashdumps-temp"
    assert private.is_dir() and stat.S_IMODE(os.lstat(private).st_mode) == 0o700
    warnings = [e["v"] for e in reporter.events() if e["sev"] == "warn" and isinstance(e["v"], str)]
    assert any("'%s'" % (reporter.root / "tmp" / "crashdumps-temp") in w and str(private) in w for w in warnings), \
        warnings


def test_the_protocol_server_keeps_out_of_a_shared_temporary_dump_directory(tmp_path):
    binary = server_binary()
    callback = pc.CallbackListener("tcp4")
    server = pc.ServerProcess(binary, tmp_path, callback.descriptor)
    shared = pathlib.Path(server.env["TMPDIR"]) / "crashdumps-temp"
    shared_directory(shared, "writable by others")
    server.start()
    try:
        session = pc.connect_session(callback, timeout=60, give_up=server.exited, op_timeout=20)
        session.goodbye()
        assert server.wait(20) == 0
    finally:
        server.stop()
        callback.close()
    assert os.listdir(shared) == []
    private = pathlib.Path(server.env["XDG_RUNTIME_DIR"]) / "crashdumps-temp"
    assert private.is_dir() and stat.S_IMODE(os.lstat(private).st_mode) == 0o700
    assert any("'%s'" % shared in t and str(private) in t for t in log_texts(server.log_dir)), log_texts(server.log_dir)


def test_a_private_temporary_dump_directory_is_used(reporter):
    dumps = reporter.root / "dumps"
    result = reporter.run("--command", "write-dump", "--source", "desktop", "--crashdumps-dir", dumps)
    assert result.returncode == 0, result
    temp = reporter.root / "tmp" / "crashdumps-temp"
    assert temp.is_dir() and stat.S_IMODE(os.lstat(temp).st_mode) == 0o700
    assert len(dumps_in(dumps)) == 1


# ----- item: the desktop log directory on a fresh account ------------------------------------


def test_desktop_source_on_a_fresh_account_makes_its_log_directory(reporter):
    result = reporter.run("--command", "write-dump", "--source", "desktop")
    assert result.returncode == 0, result
    assert result.stdout == "Log file located at %s\n" % reporter.log_file
    for directory in (reporter.log_dir, reporter.log_dir.parent):
        assert stat.S_IMODE(os.lstat(directory).st_mode) == 0o700, directory
    assert len(dumps_in(reporter.log_dir / "crashdumps")) == 1
