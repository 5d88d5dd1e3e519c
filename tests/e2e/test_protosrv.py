"""Black-box tests of qorprotosrv with one client: the connect-back, the three connections, the
diagnostic protocol, the command line, the log and the fatal exits. The client is the independent
peer tests/peers/protocol_client.py, which speaks raw sockets."""

import json
import os
import re
import socket
import stat
import subprocess
import time
from pathlib import Path

import pytest

import protocol_client as pc
from protosrv_support import data_pattern, ipv6_loopback, log_events, log_texts, server_binary

BINARY = server_binary()
PUBKEY = "qor-test-proxy-public-key"


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Served:
    """One server run with a callback listener; the client's session once it connected back."""

    def __init__(self, tmp_path, transport="tcp4", args=(), env=None, argv_edit=None):
        self.callback = pc.CallbackListener(transport)
        self.server = pc.ServerProcess(BINARY, tmp_path, self.callback.descriptor, extra_args=args, env=env)
        if argv_edit:
            argv_edit(self.server.argv)
        self.server.start()
        try:
            handshake = self.callback.accept_server(timeout=60, give_up=self.server.exited)
            # The server's socket file as it listens: once the client's three connections are made it stops
            # listening, and the file goes.
            self.socket_file = os.stat(handshake.descriptor.path) if handshake.descriptor.kind == "domain" else None
            self.session = pc.Session(handshake, 20)
        except BaseException:
            self.close()
            raise

    def finish(self):
        """Says goodbye and returns the exit code."""
        self.session.goodbye()
        return self.server.wait(20)

    def close(self):
        if getattr(self, "session", None):
            self.session.close()
        self.server.stop()
        self.callback.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def texts(self):
        return log_texts(self.server.log_dir)


@pytest.mark.parametrize("transport", ["tcp4", "tcp6", "localhost", "domain"])
def test_one_client_from_connect_back_to_goodbye(tmp_path, transport):
    if transport in ("tcp6", "localhost") and not ipv6_loopback():
        pytest.skip("no IPv6 loopback")
    with Served(tmp_path, transport) as run:
        session = run.session
        handshake = session.handshake
        # The peer has checked the bytes: N, the text, one zero; loopback or the callback's directory.
        assert handshake.raw == bytes([len(handshake.text) + 1]) + handshake.text.encode() + b"\0"
        if transport == "domain":
            socket_file = handshake.descriptor.path
            info = run.socket_file
            assert stat.S_ISSOCK(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o600
            assert re.fullmatch(r"[0-9a-f]{32}", os.path.basename(socket_file))
            assert handshake.peer_cred[0] == run.server.process.pid

        assert session.echo("grüße \"quoted\" \\ ✓") == "grüße \"quoted\" \\ ✓"
        info = session.info()
        assert (info["fromListener"], info["testMode"], info["edition"], info["clients"]) == (False, False, 1, 1)
        assert session.ping() == {"op": "Pong"}
        assert session.send_data(3_000_000) == data_pattern(3_000_000)  # larger than the socket buffers
        assert session.send_data(1) == data_pattern(1)
        assert session.unknown_op("Shutdown") == {"error": "unknown op"}
        assert run.finish() == 0  # goodbye closed the pipes and the callback connection
        if transport == "domain":
            assert not os.path.exists(socket_file)

        texts = run.texts
        for line in ("Callback: " + run.callback.descriptor, handshake.text, "Starting dispatch loop",
                     "QT was initialized using QCoreApplication", "WebDatasourceDir: ."):
            assert line in texts
        assert texts.index("Callback: " + run.callback.descriptor) < texts.index(handshake.text) \
            < texts.index("Starting dispatch loop")
        assert any(t.startswith("ProtocolServer Main - AppConfig::IsOnlineServer(): 0 GetProductNameForClientInfo(): ")
                   for t in texts)
        dumps = [t for t in texts if t.startswith("crash-dumps-directory: ")]
        assert dumps == ["crash-dumps-directory: " + run.server.log_dir + "/crashdumps"]
        assert any(re.fullmatch(r"crash-correlation-id: [0-9a-f]{32}", t) for t in texts)
        assert log_events(run.server.log_dir)[-1]["k"] == "close-log"


def test_admin_connection_answers_while_the_request_connection_is_busy(tmp_path):
    with Served(tmp_path) as run:
        session = run.session
        # A request that has not arrived whole yet keeps the request side waiting; Ping still works.
        session.send_raw("request", b"\x10\x00\x00\x00{\"op\":")
        assert session.ping() == {"op": "Pong"}
        assert session.ping() == {"op": "Pong"}
        session.pipes["request"].close()  # the first client going away ends the process through Fatal
        assert run.server.wait(20) == 1


@pytest.mark.parametrize("test_mode, expected", [(False, 44), (True, 48)])
def test_connection_classes(tmp_path, test_mode, expected):
    with Served(tmp_path, args=["-test"] if test_mode else []) as run:
        classes = run.session.list_connection_classes()
        assert len(classes) == expected and len(set(classes)) == expected
        assert run.session.info()["testMode"] is test_mode
        assert run.finish() == 0


def test_definitions_and_flags_from_the_command_line(tmp_path):
    args = ["-DPlain", "-DKey=a=b", "-dLower=1", "-D=x", "-D", "-DEmpty=", "-DdbPassword=hunter2",
            "-DOverride=HiveConnectionClass,0x5D240A34:on,KVSConnectionClasses:OFF", "-drivers", "/nowhere",
            "-e", "5", "-lc", "de_DE", "-max_logfiles", "0", "-nlt", "-DLogLevel=verbose", "-s"]
    with Served(tmp_path, args=args, argv_edit=lambda argv: argv.__setitem__(1, "-C")) as run:
        s = run.session
        assert s.get_option("Plain") == (True, "1")
        assert s.get_option("Key") == (True, "a=b")
        assert s.get_option("Empty") == (True, "")
        assert s.get_option("Lower")[0] is False and s.get_option("ower")[0] is False
        assert s.get_option("Override")[0] is False
        assert s.get_option("dbPassword") == (True, "***")
        info = s.info()
        assert info["options"]["dbPassword"] == "***" and "rivers" not in json.dumps(info["options"])
        assert (info["edition"], info["language"]) == (5, "de_DE")
        assert s.is_feature_on("HiveConnectionClass") and s.is_feature_on("LogActivityContext")
        assert not s.is_feature_on("KVSConnectionClasses") and not s.is_feature_on("NoSuchFlag")
        assert len(s.list_connection_classes()) == 45  # hive joins the 44
        assert run.finish() == 0  # "-s" as the last argument started no listen mode

    texts = run.texts
    for line in ("No log truncation", "Keep all log files",
                 "An invalid value 'verbose' was specified for LogLevel. LogLevel reset to 'Info'.",
                 "Application option override: dbPassword=***"):
        assert line in texts
    assert not any(t.startswith("Listening for clients") for t in texts)
    assert "hunter2" not in (Path(run.server.log_dir) / "qorprotosrv.txt").read_text()


def test_stops_run_in_their_fixed_order(tmp_path):
    trace = tmp_path / "trace.txt"
    with Served(tmp_path, env={"QOR_STARTUP_TRACE": str(trace)}, args=["-needs_qt"]) as run:
        assert run.finish() == 0
    stops = [line for line in trace.read_text().splitlines() if line.startswith("stop ")]
    assert stops == ["stop WdcWebViewBridge", "stop ShutdownCrashHandler", "stop DeinitializeAsyncTask",
                     "stop DeinitializeTBB", "stop LogClose", "stop CancelSet", "stop CleanupThread",
                     "stop StopResourceRegistrationCache", "stop ShutdownServices",
                     "stop DeinitializeStaticRepository", "stop StopAssertHooks", "stop StopICU"]
    assert "QT was initialized using QApplication" in run.texts


def run_fatal(tmp_path, args):
    """Runs the server without a client; returns (exit code, stderr, log texts, seconds)."""
    env = pc.ServerProcess.isolated_env(str(tmp_path))
    started = time.monotonic()
    done = subprocess.run([BINARY, *args], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    log_dir = Path(env["XDG_STATE_HOME"]) / "Qorvane" / "Logs"
    return done.returncode, done.stderr, log_texts(log_dir), time.monotonic() - started


def test_missing_public_key_ends_through_fatal_before_any_connect_back(tmp_path):
    with pc.CallbackListener("tcp4") as callback:
        code, stderr, texts, _ = run_fatal(tmp_path, ["-c", callback.descriptor])
        assert code == 1
        assert "proxy public key is empty error=1" in texts
        assert "proxy public key is empty error=1" in stderr
        with pytest.raises(pc.PeerTimeout):
            callback.accept(timeout=0.3)
        fatal = [e for e in log_events(Path(tmp_path) / "state/Qorvane/Logs") if e["sev"] == "fatal"]
        assert len(fatal) == 1 and "err" in fatal[0]


@pytest.mark.parametrize("args, message", [
    (["-pubkey", PUBKEY], "!callback.isEmpty()"),
    (["-pubkey", PUBKEY, "-c", ""], "!callback.isEmpty()"),
    (["-pubkey", PUBKEY, "-srm", "-c", "qor.tcp://127.0.0.1:9"], "!callback.isEmpty()"),
    (["-pubkey", PUBKEY, "-c", "127.0.0.1:9"], "Connection string must be of form scheme://rest"),
    (["-pubkey", PUBKEY, "-c", "QOR.TCP://127.0.0.1:9"], "Unknown connection string scheme"),
    (["-pubkey", PUBKEY, "-c", "qor.tcp://127.0.0.1"], "Socket connection must be of form qor.tcp://[host]:port"),
    (["-pubkey", PUBKEY, "-c", "qor.tcp://127.0.0.1:Auto"], 'Port must be numeric or "auto"'),
    (["-pubkey", PUBKEY, "-c", "qor.domain:///tmp/domain/"], "Local Domain must be non-empty"),
    (["-pubkey", PUBKEY, "-c", "qor.domain:///nonexistent-qor-dir/domain/cb"], None),
    (["-pubkey", PUBKEY, "-c", "qor.tcp://127.0.0.1:{closed}"], None),
])
def test_bad_command_lines_end_through_fatal(tmp_path, args, message):
    args = [a.replace("{closed}", str(closed_port())) for a in args]
    code, stderr, texts, seconds = run_fatal(tmp_path, args)
    assert code == 1, stderr
    fatal = [t for t in texts if t.endswith(" error=1")]
    assert len(fatal) == 1 and fatal[0] in stderr
    if message:
        assert fatal[0] == message + " error=1"
    assert seconds < 30


def test_a_fatal_error_with_nobody_reading_standard_error_still_exits_with_1(tmp_path):
    env = pc.ServerProcess.isolated_env(str(tmp_path))
    read_end, write_end = os.pipe()
    os.close(read_end)  # whoever read the server's standard error stream is gone
    try:
        done = subprocess.run([BINARY, "-c", "qor.tcp://127.0.0.1:9"], env=env, cwd=tmp_path, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=write_end, timeout=60)
    finally:
        os.close(write_end)
    assert done.returncode == 1  # not ended by SIGPIPE
    assert "proxy public key is empty error=1" in log_texts(Path(env["XDG_STATE_HOME"]) / "Qorvane" / "Logs")


@pytest.mark.parametrize("closes, seconds, message", [
    (True, 5, "closed its connect-back connection before it made its connections"),
    (False, 20, "did not make its connections within 10000 ms of the connect-back."),
], ids=["callback closed", "callback held"])
def test_a_first_client_that_does_not_make_its_connections_ends_the_server(tmp_path, closes, seconds, message):
    with pc.CallbackListener("tcp4") as callback:
        server = pc.ServerProcess(BINARY, tmp_path, callback.descriptor).start()
        data = None
        try:
            handshake = callback.accept_server(timeout=60, give_up=server.exited)
            data = handshake.descriptor.connect()  # one of its three connections, and no more
            if closes:
                handshake.close()
            assert server.wait(seconds) == 1
            fatal = [t for t in log_texts(server.log_dir) if t.endswith(" error=1")]
            assert len(fatal) == 1 and message in fatal[0], fatal
            handshake.close()
        finally:
            if data:
                data.close()
            server.stop()


def test_first_client_sending_an_oversize_frame_ends_through_fatal(tmp_path):
    with Served(tmp_path) as run:
        run.session.send_raw("request", (16 * 1024 * 1024 + 1).to_bytes(4, "little"))
        assert run.server.wait(20) == 1
        assert any(t.endswith("outside 1..16777216 error=1") for t in run.texts)


def test_a_listen_descriptor_that_does_not_parse_ends_only_the_listen_task_and_the_exit_says_so(tmp_path):
    with Served(tmp_path, args=["-s", "no-scheme-here"]) as run:
        assert run.session.echo("served") == "served"
        assert run.finish() == 1  # listen mode failed: not a success
    assert "Listen mode ended for a failure: Connection string must be of form scheme://rest" in run.texts
