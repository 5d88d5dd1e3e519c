"""Self-checks of the protocol client peer against a small fake server written here."""

import json
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import uuid

import pytest

import protocol_client as pc
from protosrv_support import NOBODY, PLAYS_ANOTHER_USER, hold_connection, ipv6_loopback
from protocol_client import CallbackListener, HandshakeError, PeerClosed, PeerTimeout, ProtocolError


def _recv_all(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def _shut(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


class FakeServer(threading.Thread):
    """Plays the server for one client: connect-back with handshake, three accepts, the diagnostic ops.

    handshake(own descriptor bytes) -> the bytes to send instead of the right handshake;
    mutate(op, reply frame) -> (bytes to write instead, close afterwards).
    """

    OPTIONS = {"LogLevel": "info"}

    def __init__(self, callback, handshake=None, mutate=None, from_listener=False):
        super().__init__(daemon=True)
        self.mutate, self.from_listener = mutate, from_listener
        if callback.startswith("qor.tcp://"):
            host, _, port = callback[len("qor.tcp://"):].rpartition(":")
            self.listener = socket.create_server(("127.0.0.1", 0))
            own = "qor.tcp://127.0.0.1:%d" % self.listener.getsockname()[1]
            self.back = socket.create_connection((host.strip("[]"), int(port)), timeout=5)
        else:
            directory, _, name = callback[len("qor.domain://"):].partition("/domain/")
            self.listener = socket.socket(socket.AF_UNIX)
            own_name = uuid.uuid4().hex
            self.listener.bind(directory + "/" + own_name)
            self.listener.listen()
            own = "qor.domain://%s/domain/%s" % (directory, own_name)
            self.back = socket.socket(socket.AF_UNIX)
            self.back.connect(directory + "/" + name)
        self.own = own
        text = own.encode()
        self.back.sendall(handshake(text) if handshake else bytes([len(text) + 1]) + text + b"\0")

    def run(self):
        self.listener.settimeout(10)
        data, admin, request = (self.listener.accept()[0] for _ in range(3))
        threading.Thread(target=self.serve, args=(admin, None), daemon=True).start()
        self.serve(request, data)
        for sock in (data, admin, request, self.back, self.listener):
            _shut(sock)

    def answer(self, request):
        op = request.get("op")
        return {"Echo": lambda: {"op": "Echo", "text": request.get("text")},
                "Info": lambda: {"op": "Info", "fromListener": self.from_listener, "testMode": False,
                                 "edition": 1, "language": "en", "options": self.OPTIONS},
                "GetOption": lambda: {"key": request["key"], "set": request["key"] in self.OPTIONS,
                                      "value": self.OPTIONS.get(request["key"], "")},
                "IsFeatureOn": lambda: {"name": request["name"], "on": False},
                "ListConnectionClasses": lambda: {"classes": ["alpha", "beta"]},
                "SendData": lambda: {"ok": True}, "Goodbye": lambda: {"ok": True},
                "Ping": lambda: {"op": "Pong"}}.get(op, lambda: {"error": "unknown op"})()

    def serve(self, conn, data):
        try:
            while True:
                request = json.loads(_recv_all(conn, struct.unpack("<I", _recv_all(conn, 4))[0]))
                if request.get("op") == "SendData":  # data first: a peer that reads in turn would stall
                    data.sendall(pc.frame(b"\xab" * request["bytes"]))
                reply = pc.frame(json.dumps(self.answer(request), separators=(",", ":"), ensure_ascii=False).encode())
                reply, close = self.mutate(request.get("op"), reply) if self.mutate else (reply, False)
                conn.sendall(reply)
                if close:
                    _shut(conn)
                if close or request.get("op") == "Goodbye":
                    return
        except (OSError, ValueError):
            return


class FakeListenServer(threading.Thread):
    """Connects back to the "-s" address, then reads registrations (at most 4 KiB, within idle_limit)."""

    def __init__(self, callback, idle_limit=1.0):
        super().__init__(daemon=True)
        self.channel = FakeServer(callback)  # the same connect-back; its listener takes registrations
        self.idle_limit, self.registrations, self.clients = idle_limit, [], []
        self.stopped = False

    def run(self):
        self.channel.listener.settimeout(0.2)
        while not self.stopped:
            try:
                conn = self.channel.listener.accept()[0]
            except socket.timeout:
                continue
            conn.settimeout(self.idle_limit)
            try:
                head = _recv_all(conn, 4)
                (n,) = struct.unpack("=I", head)
                if not 0 < n <= pc.REGISTRATION_MAX:
                    continue
                body = _recv_all(conn, n)
                self.registrations.append(head + body)
                client = FakeServer(body.decode("utf-8"), from_listener=True)
                client.start()
                self.clients.append(client)
            except (OSError, ValueError):
                pass
            finally:
                conn.close()


@pytest.mark.parametrize("transport", pc.TRANSPORTS)
def test_full_session(transport):
    if transport in ("tcp6", "localhost") and not ipv6_loopback():
        pytest.skip("no IPv6 loopback")
    with CallbackListener(transport) as callback:
        fake = FakeServer(callback.descriptor)
        fake.start()
        with pc.connect_session(callback, timeout=5, op_timeout=10) as session:
            text = session.handshake.text
            assert session.handshake.raw == bytes([len(text) + 1]) + text.encode() + b"\0"
            assert session.handshake.descriptor.kind == ("domain" if transport == "domain" else "tcp")
            if transport == "domain":
                assert session.handshake.peer_cred[0] == os.getpid()  # the fake runs in this process
            assert session.echo("grüße \"quoted\" \\ ok") == "grüße \"quoted\" \\ ok"
            assert session.info()["fromListener"] is False
            assert session.ping() == {"op": "Pong"}
            assert session.get_option("LogLevel") == (True, "info")
            assert session.get_option("Nope")[0] is False
            assert session.is_feature_on("0x5D240A34") is False
            assert session.list_connection_classes() == ["alpha", "beta"]
            assert session.send_data(1 << 20) == b"\xab" * (1 << 20)  # larger than a socket buffer
            assert session.unknown_op() == {"error": "unknown op"}
            session.goodbye()
            assert [r["sent"].get("op") for r in session.transcript][-1] == "Goodbye"
        fake.join(5)


def test_descriptor_texts():
    for text, kind, fields in [("qor.tcp://127.0.0.1:5000", "tcp", ("127.0.0.1", 5000)),
                               ("qor.tcp://[::1]:65535", "tcp", ("::1", 65535)),
                               ("qor.domain:///tmp/q/domain/cb", "domain", ("/tmp/q", "cb")),
                               ("qor.domain:///a/domain/b/domain/c", "domain", ("/a", "b/domain/c"))]:
        d = pc.Descriptor.parse(text)
        assert (d.kind, (d.host, d.port) if kind == "tcp" else (d.directory, d.name), d.text) == (kind, fields, text)
    for bad in ["qor.tcp://::1:5000", "qor.tcp://h:auto", "qor.tcp://h:070", "qor.tcp://h:70000", "qor.tcp://h",
                "QOR.TCP://h:1", "qor.pipe://auto", "qor.domain:///tmp/domain/", "no scheme"]:
        with pytest.raises(ValueError):
            pc.Descriptor.parse(bad)


HEX = b"0123456789abcdef" * 2


def well_framed(text):
    return bytes([len(text) + 1]) + text + b"\0"


WRONG_HANDSHAKES = [
    ("tcp4", lambda t: b"\0", "length byte is 0"),
    ("tcp4", lambda t: bytes([len(t)]) + t, "does not end with a zero byte"),
    ("tcp4", lambda t: bytes([len(t) + 2]) + t + b"\0", "incomplete handshake"),
    ("tcp4", lambda t: bytes([len(t) + 2]) + t[:5] + b"\0" + t[5:] + b"\0", "zero byte inside"),
    ("tcp4", lambda t: well_framed(t) + b"x", "unexpected byte"),
    ("tcp4", lambda t: well_framed(b"qor.pipe://auto"), "not a server descriptor"),
    ("tcp4", lambda t: well_framed(b"\xff\xfe"), "not a server descriptor"),
    ("tcp4", lambda t: well_framed(b"qor.tcp://10.1.2.3:5000"), "loopback"),
    ("tcp4", lambda t: well_framed(b"qor.domain:///tmp/domain/" + HEX), "callback's kind"),
    ("domain", lambda t: well_framed(b"qor.domain:///elsewhere/domain/" + HEX), "callback's directory"),
    ("domain", lambda t: well_framed(t[:-32] + b"cb2"), "32 lower-case"),
]


@pytest.mark.parametrize("transport,handshake,message", WRONG_HANDSHAKES)
def test_rejects_wrong_handshake(transport, handshake, message):
    with CallbackListener(transport) as callback:
        fake = FakeServer(callback.descriptor, handshake=handshake)
        try:
            with pytest.raises(HandshakeError, match=message):
                callback.accept_server(timeout=5, read_timeout=1)
        finally:
            _shut(fake.back)
            fake.listener.close()


def test_rejects_callback_closed_after_handshake_and_missing_connect_back():
    with CallbackListener("tcp4") as callback:
        fake = FakeServer(callback.descriptor)
        # Shut, not closed: a connection whose socket its process let go names no user, and is not taken.
        fake.back.shutdown(socket.SHUT_WR)
        with pytest.raises(HandshakeError, match="closed the callback connection"):
            callback.accept_server(timeout=5)
        _shut(fake.back)
        fake.listener.close()
        with pytest.raises(PeerTimeout):
            callback.accept_server(timeout=0.3)
        with pytest.raises(pc.PeerError, match="exited"):
            callback.accept_server(timeout=5, give_up=lambda: "server exited with code 1")


def _reply_with(data, close=False):
    return lambda op, reply: (data, close) if op == "Echo" else (reply, False)


@pytest.mark.parametrize("mutate,error,message", [
    (_reply_with(pc.frame(b'{"op": "Echo", "text": "a"}')), ProtocolError, "not compact"),
    (_reply_with(pc.frame(b'{"op":"Echo","text":"b"}')), ProtocolError, "expected"),
    (_reply_with(pc.frame(b'{"op":"Echo","text":"a","text":"a"}')), ProtocolError, "duplicate key"),
    (_reply_with(pc.frame(b'["a"]')), ProtocolError, "not a JSON object"),
    (_reply_with(pc.frame(b'{"op":"Echo","text":"a"')), ProtocolError, "not JSON"),
    (_reply_with(struct.pack("<I", 0)), ProtocolError, "frame length 0"),
    (_reply_with(struct.pack("<I", pc.FRAME_MAX + 1)), ProtocolError, "frame length"),
    (_reply_with(struct.pack("<I", 100) + b"{}", close=True), PeerClosed, "closed after 2 of 100"),
    (_reply_with(b""), PeerTimeout, "waiting for a frame on request"),
    (_reply_with(pc.frame(b'{"error":"bad"}')), pc.ServerError, "bad"),
])
def test_rejects_wrong_responses(mutate, error, message):
    with CallbackListener("tcp4") as callback:
        FakeServer(callback.descriptor, mutate=mutate).start()
        with pc.connect_session(callback, timeout=5, op_timeout=1) as session:
            with pytest.raises(error, match=message):
                session.echo("a")


def test_unknown_op_and_send_data_checks():
    assert pc.check_response({"op": "Nope"}, {"op": "Nope"})
    assert pc.check_response({"op": "SendData", "bytes": 4}, {"ok": True}, b"abc")
    assert pc.check_response({"op": "ListConnectionClasses"}, {"classes": ["a", "a"]})
    assert pc.check_response({"op": "Info"}, {"fromListener": 0, "testMode": False, "edition": 1,
                                              "language": "en", "options": {}})
    assert not pc.check_response({"op": "Ping"}, {"op": "Pong"})


@pytest.mark.parametrize("transport", ["tcp4", "domain"])
def test_listen_mode_registration_and_hostile_registrants(transport):
    with CallbackListener(transport) as s_callback:
        listen = FakeListenServer(s_callback.descriptor, idle_limit=1.0)
        listen.start()
        try:
            channel = s_callback.accept_server(timeout=5)
            for kind in ("huge-length", "oversize", "truncated", "stalled", "idle", "zero-length"):
                result = pc.hostile_registration(channel.descriptor, kind, timeout=4)
                assert result["outcome"] in ("eof", "reset") and result["seconds"] < 3, result
            with pc.register_client(channel.descriptor, timeout=5) as client:
                assert client.info()["fromListener"] is True
                client.goodbye()
            [registration] = listen.registrations  # the hostile ones were all refused
            body = registration[4:].decode()
            assert struct.unpack("=I", registration[:4])[0] == len(body.encode())
            # The registrant's callback lies where a listen server accepts one.
            assert body.startswith("qor.domain://%s/domain/" % channel.descriptor.directory
                                   if transport == "domain" else "qor.tcp://127.0.0.1:")
            channel.close()
        finally:
            listen.stopped = True
            listen.join(5)


FAKE_PROGRAM = """#!{python}
import sys
sys.path[:0] = [{e2e!r}, {peers!r}]
import test_peer_protocol_client as t
t.fake_main(sys.argv[1:])
"""


def fake_main(argv):
    """The fake as a program with the server's options: "-c", "-s", "-pubkey"; exits like the server."""
    values = {k: v for k, v in zip(argv, argv[1:]) if k in ("-c", "-s", "-pubkey")}
    with open("fake_argv.json", "w") as f:
        json.dump({"argv": argv, "home": os.environ["HOME"]}, f)
    if not values.get("-pubkey"):
        os._exit(1)
    if values.get("-s"):
        FakeListenServer(values["-s"]).start()
    FakeServer(values["-c"]).run()
    os._exit(0)


def run_cli(tmp_path, *args):
    program = tmp_path / "fake-qorprotosrv"
    program.write_text(FAKE_PROGRAM.format(python=sys.executable, e2e=os.path.dirname(__file__),
                                           peers=os.path.dirname(pc.__file__)))
    program.chmod(0o755)
    result = subprocess.run([sys.executable, pc.__file__, "--server", str(program), "--workdir",
                             str(tmp_path / "w"), "--handshake-timeout", "20", *args],
                            capture_output=True, text=True, timeout=120)
    return result.returncode, json.loads(result.stdout)


def test_cli_runs_a_scripted_session_with_listen_mode(tmp_path):
    code, report = run_cli(tmp_path, "--transport", "domain", "--listen", "--test-mode", "--define", "LogLevel=debug")
    assert code == 0 and report["ok"], report
    assert report["server"]["exit_code"] == 0
    assert [s["sent"].get("op") for s in report["steps"] if "admin" not in s["pipe"]] == \
        [s.get("op") for s in pc.DEFAULT_SCRIPT if "op" in s]
    assert report["listen"]["steps"][1]["received"]["fromListener"] is True
    assert report["steps"][6]["data"]["bytes"] == 65536
    started = json.loads((tmp_path / "w" / "fake_argv.json").read_text())
    assert {"-c", "-s", "-pubkey", "-test", "-DLogLevel=debug"} <= set(started["argv"])
    assert started["home"] == str(tmp_path / "w" / "home")


def test_cli_reports_a_server_that_exits_without_connecting_back(tmp_path):
    code, report = run_cli(tmp_path, "--pubkey", "")
    assert code == 1 and not report["ok"]
    assert "exited with code 1" in report["error"] and report["server"]["exit_code"] == 1


def test_a_full_backlog_listener_takes_no_further_connection(tmp_path):
    directory = pc.short_socket_directory()
    try:
        with pc.FullBacklogListener(directory) as full:
            late = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            late.setblocking(False)
            with pytest.raises(BlockingIOError):
                late.connect(full.descriptor_obj.path)
            late.close()
        assert os.listdir(directory) == []
    finally:
        os.rmdir(directory)


@PLAYS_ANOTHER_USER
@pytest.mark.parametrize("transport", ["tcp4", "domain"])
def test_the_callback_listener_takes_only_a_connection_of_the_servers_user(transport):
    # Another user connects to the callback first and waits; the server's connect-back is still the one taken.
    # (The domain callback lies in a directory others may enter, and its socket file is open to them.)
    directory = tempfile.mkdtemp(prefix="qp", dir="/tmp") if transport == "domain" else None
    if directory:
        os.chmod(directory, 0o755)
    opened = (lambda s: os.chmod(s.getsockname(), 0o777)) if directory else None
    try:
        with CallbackListener(transport, directory=directory, before_listen=opened) as callback:
            intruder = hold_connection(callback.descriptor_obj, 20, NOBODY)
            server = None
            try:
                assert select.select(callback.sockets, [], [], 10)[0], "the other user did not connect"
                server = FakeServer(callback.descriptor)
                handshake = callback.accept_server(timeout=10)
                handshake.close()
                assert handshake.text == server.own
                assert intruder.communicate(timeout=30)[0].strip() == "closed"
                assert callback.refused == 1
            finally:
                intruder.kill()
                intruder.wait()
                if server:
                    _shut(server.back)
                    _shut(server.listener)
    finally:
        if directory:
            shutil.rmtree(directory, ignore_errors=True)
