"""Black-box tests of qorprotosrv against hostile local peers, with the server held to 256 descriptors: a
flood of connections from the same user or from another one, and a peer of another user that connects
between the connect-back and the client's own connections. The clients are the independent peer
tests/peers/protocol_client.py; hostile peers run as processes of their own, as uid 65534 for another user."""

import time

import pytest

import protocol_client as pc
from protosrv_support import PLAYS_ANOTHER_USER, NOBODY, flood, hold_connection, log_texts, server_binary, usage

BINARY = server_binary()
DESCRIPTOR_LIMIT = 256
FLOOD = 400


def limited_server(tmp_path, callback, listen=None):
    """The server as a child process that may hold at most DESCRIPTOR_LIMIT descriptors."""
    server = pc.ServerProcess(BINARY, tmp_path, callback.descriptor, listen=listen.descriptor if listen else None)
    server.argv[:0] = ["prlimit", "--nofile=%d:%d" % (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT), "--"]
    return server.start()


def assert_bounded(before, after, seconds):
    cpu, descriptors, log_bytes = (b - a for a, b in zip(before, after))
    assert cpu < 0.25 * seconds + 0.5, "%.1f s of CPU in %.1f s" % (cpu, seconds)
    assert descriptors <= 4, "%d more descriptors" % descriptors
    assert log_bytes < 16 * 1024, "the log grew by %d bytes" % log_bytes


# Another user's flood goes to a TCP port: a domain callback's directory stays private to this user.
@pytest.mark.parametrize("transport, uid", [("tcp4", None), pytest.param("tcp4", NOBODY, marks=PLAYS_ANOTHER_USER),
                                            ("domain", None)])
def test_a_flood_after_the_three_connections_leaves_the_session_alone(tmp_path, transport, uid):
    callback = pc.CallbackListener(transport)
    server = limited_server(tmp_path, callback)
    session = None
    try:
        session = pc.connect_session(callback, timeout=60, give_up=server.exited, op_timeout=20)
        assert session.echo("before") == "before"
        pid = server.process.pid
        before, started = usage(pid, server.log_dir), time.monotonic()
        result = flood(session.handshake.descriptor, FLOOD, hold=3, uid=uid)
        time.sleep(3)  # after the attacker has gone, nothing goes on
        after, seconds = usage(pid, server.log_dir), time.monotonic() - started
        assert_bounded(before, after, seconds)
        # The three connections are all a client has; nobody else gets through.
        assert result["connected"] == 0, result
        assert session.echo("after") == "after" and session.ping() == {"op": "Pong"}
        session.goodbye()
        assert server.wait(20) == 0
    finally:
        if session:
            session.close()
        server.stop()
        callback.close()


@PLAYS_ANOTHER_USER
def test_a_flood_of_another_user_on_the_listen_server_stays_bounded(tmp_path):
    callback = pc.CallbackListener("tcp4")
    listen = pc.CallbackListener("tcp4")
    server = limited_server(tmp_path, callback, listen)
    first = channel = None
    try:
        first = pc.connect_session(callback, timeout=60, give_up=server.exited, op_timeout=20)
        channel = listen.accept_server(timeout=60, give_up=server.exited)
        pid = server.process.pid
        before, started = usage(pid, server.log_dir), time.monotonic()
        # The listen server goes on listening: it queues few connections, refuses those of another user
        # and reports the refusals in bursts, not one line each.
        flood(channel.descriptor, FLOOD, hold=3, uid=NOBODY)
        time.sleep(3)
        after, seconds = usage(pid, server.log_dir), time.monotonic() - started
        assert_bounded(before, after, seconds)
        refusals = [t for t in log_texts(server.log_dir) if "does not run under this user" in t]
        assert 1 <= len(refusals) <= 4, refusals

        with pc.register_client(channel.descriptor, "tcp4", timeout=20, op_timeout=20) as late:
            assert late.echo("served") == "served"
            late.goodbye()
        assert first.echo("first") == "first"
        first.goodbye()
        assert server.wait(20) == 0
    finally:
        for item in (first, channel):
            if item:
                item.close()
        server.stop()
        callback.close()
        listen.close()


@PLAYS_ANOTHER_USER
def test_a_refused_peer_does_not_keep_the_server_alive_after_its_client_left(tmp_path):
    callback = pc.CallbackListener("tcp4")
    server = limited_server(tmp_path, callback)
    try:
        handshake = callback.accept_server(timeout=60, give_up=server.exited)
        # Another user's connection comes first; the server refuses and closes it.
        foreign = hold_connection(handshake.descriptor, 20, NOBODY)
        assert foreign.communicate(timeout=30)[0].strip() == "closed"
        # Then the client dies before it made its connections: the server must notice and end at once, as it
        # does for a client that goes away without anyone else connecting.
        handshake.close()
        callback.close()
        assert server.wait(10) == 1
        texts = log_texts(server.log_dir)
        assert any("refused a peer that does not run under this user" in t for t in texts)
        assert any(t.endswith("closed its connect-back connection before it made its connections error=1")
                   for t in texts), texts[-5:]
    finally:
        server.stop()
        callback.close()


@pytest.mark.parametrize("transport", ["tcp4", "domain"])
def test_a_connection_gone_before_it_is_accepted_ends_the_session_at_once(tmp_path, transport):
    callback = pc.CallbackListener(transport)
    server = pc.ServerProcess(BINARY, tmp_path, callback.descriptor).start()
    pipes = []
    try:
        handshake = callback.accept_server(timeout=60, give_up=server.exited)
        # The client's first connection goes at once (reset, where the transport has one); its other two
        # follow, if the server still takes them, and stay open, with the connect-back.
        pc.vanish(handshake.descriptor.connect(), reset=True)
        time.sleep(0.3)
        for _ in range(2):
            try:
                pipes.append(handshake.descriptor.connect())
            except OSError:
                pass
        assert server.wait(15) == 1  # the connection set failed; no role went to the wrong connection
        texts = log_texts(server.log_dir)
        gone = [t for t in texts if "before" in t and "closed" in t]
        assert len(gone) == 1 and gone[0].count("closed") == 1, texts[-5:]
        assert not any("does not run under this user" in t for t in texts)
        handshake.close()
    finally:
        for s in pipes:
            s.close()
        server.stop()
        callback.close()
