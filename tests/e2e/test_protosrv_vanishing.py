"""Black-box tests of qorprotosrv's listen mode against clients that go away or never take the
connect-back: their slots, threads, descriptors and socket files must come back at once (or within the
connect-back limit), and a normal client registering meanwhile is served. The clients are the
independent peer tests/peers/protocol_client.py."""

import time

import pytest

import protocol_client as pc
from protosrv_support import (Listening, descriptors, reset_at_once, server_binary, server_socket_files, settled,
                              threads)

BINARY = server_binary()
SLOTS = 64


def baseline(run):
    """Descriptors and threads of the server once a listen-mode client has come and gone."""
    with run.client() as warm:
        warm.goodbye()
    time.sleep(0.3)
    return descriptors(run.pid), threads(run.pid)


def assert_back_to(run, base, seconds=10):
    fds = settled(lambda: descriptors(run.pid), base[0] + 2, seconds)
    tasks = settled(lambda: threads(run.pid), base[1] + 1, seconds)
    assert fds <= base[0] + 2 and tasks <= base[1] + 1, \
        "descriptors %d (were %d), threads %d (were %d)" % (fds, base[0], tasks, base[1])


def serve_one(run, text="served"):
    """A normal client registers and is served at once, not refused until some limit runs out."""
    with run.client(timeout=10) as client:
        assert client.echo(text) == text
        client.goodbye()


def finish(run, base):
    """Nothing is left of the clients that went, none was refused for want of a slot, and the server ends."""
    assert_back_to(run, base)
    assert not any("clients are served already" in t for t in run.texts())
    run.first.goodbye()
    assert run.server.wait(20) == 0


@pytest.mark.parametrize("transport", ["tcp4", "domain"])
def test_clients_that_vanish_after_the_connect_back_free_their_slots_at_once(tmp_path, transport):
    with Listening(tmp_path, transport) as run:
        base = baseline(run)
        # As many clients as may be served register and take the connect-back; then all go at once,
        # half of them resetting their connections.
        gone = []
        for _ in range(SLOTS):
            listener = run.registrant()
            pc.register(run.descriptor, listener.descriptor)
            gone.append((listener, listener.accept_server(timeout=20)))
        assert threads(run.pid) > base[1] + SLOTS // 2  # each is being served
        for i, (listener, handshake) in enumerate(gone):
            pc.vanish(handshake.sock, reset=i % 2 == 0)
            listener.close()

        # Each client's thread sees its client go on its own time; once they are back, so are
        # their slots, and the next client is served without waiting for any limit.
        assert_back_to(run, base)
        serve_one(run)
        finish(run, base)


def test_one_session_after_another_with_clients_that_vanish_or_reset(tmp_path):
    with Listening(tmp_path) as run:
        base = baseline(run)
        ways = ("served", "close", "reset", "reset after its data connection")
        for i in range(200):
            way = ways[i % len(ways)]
            if way == "served":
                serve_one(run, str(i))
                continue
            listener = run.registrant()
            try:
                pc.register(run.descriptor, listener.descriptor)
                handshake = listener.accept_server(timeout=10)
                if way.endswith("data connection"):
                    pc.vanish(handshake.descriptor.connect(), reset=True)
                pc.vanish(handshake.sock, reset=way.startswith("reset"))
            finally:
                listener.close()
        finish(run, base)


def test_connect_backs_that_cannot_complete_give_up_and_free_their_slots(tmp_path):
    with Listening(tmp_path, "domain") as run:
        base = baseline(run)
        directory = run.descriptor.directory
        with pc.FullBacklogListener(directory) as never_accepts:
            for _ in range(SLOTS):
                assert pc.register(run.descriptor, never_accepts.descriptor) in ("eof", "reset")
            # Within the connect-back limit every slot is free again, while the listener stays open.
            deadline = time.monotonic() + 20
            while True:
                try:
                    late = run.client(timeout=2)
                    break
                except pc.PeerError:
                    assert time.monotonic() < deadline, "no slot came free"
            with late:
                assert late.echo("served") == "served"
                late.goodbye()
            assert_back_to(run, base)
            assert server_socket_files(directory) == [run.descriptor.name]
        assert any("connect" in t and "timed out" in t for t in run.texts())
        run.first.goodbye()
        assert run.server.wait(20) == 0


def test_the_exit_ends_pending_connect_backs_and_leaves_no_socket_file(tmp_path):
    with Listening(tmp_path, "domain") as run:
        directory = run.descriptor.directory
        with pc.FullBacklogListener(directory) as never_accepts:
            for _ in range(8):
                pc.register(run.descriptor, never_accepts.descriptor)
            time.sleep(0.5)
            started = time.monotonic()
            run.first.goodbye()
            assert run.server.wait(10) == 0
            assert time.monotonic() - started < 3  # not the 5 s given to tasks that do not end
            assert server_socket_files(directory) == []
        assert not any("still running at shutdown" in t for t in run.texts())


def test_connections_reset_as_soon_as_they_are_made_do_not_end_listen_mode(tmp_path):
    with Listening(tmp_path) as run:
        # Peers that go while their connections are being taken are peers that vanished, whichever step
        # notices: none of them ends listen mode. The server asks whose a connection is before anything else, so
        # each reset that lands before that question is such a peer; among 300, many do.
        reset_at_once(run.descriptor, 300)
        for i in range(3):
            serve_one(run, str(i))
        assert pc.closure(run.channel.sock, 0.1) == "open"  # the "-s" peer was not left
        run.first.goodbye()
        assert run.server.wait(20) == 0
        texts = run.texts()
        assert not any(t.startswith(("Listen mode ended", "Background task failed")) for t in texts), texts[-5:]
        # Peers that go are told in runs, not a line each.
        told = [t for t in texts if t.startswith(("IPC_SocketServer::Accept:", "IPC_AsynchronousListener:",
                                                  "Listen mode: refused a registrant", "Listen mode: still"))]
        assert len(told) <= 12, told
        # The case under test: whether the listener took the connection after its reset or the server asked after it.
        assert any(t.startswith(("IPC_SocketServer::Accept: a connection closed by its peer before it was accepted",
                                 "IPC_AsynchronousListener: closed a connection that its peer had reset"))
                   for t in told), told


def test_clients_that_do_not_make_their_connections_in_time_are_let_go_and_free_their_slots(tmp_path):
    with Listening(tmp_path) as run:
        base = baseline(run)
        stalled = []
        try:
            # As many as may be served at once take the connect-back and hold it, half with none of their
            # connections made, half with two of the three.
            for i in range(SLOTS):
                listener = run.registrant()
                stalled.append((listener, []))
                pc.register(run.descriptor, listener.descriptor)
                handshake = listener.accept_server(timeout=20)
                stalled[-1][1].append(handshake.sock)
                stalled[-1][1].extend(handshake.descriptor.connect() for _ in range(2 * (i % 2)))
            # Each is let go 10 s after its connect-back, and its slot with it.
            for _, (callback, *_) in stalled:
                assert pc.wait_closed(callback, 20, "callback of a client without its connections") in ("eof", "reset")
            serve_one(run)
        finally:
            for listener, sockets in stalled:
                for s in sockets:
                    s.close()
                listener.close()
        finish(run, base)
        let_go = [t for t in run.texts() if "did not make its connections within 10000 ms" in t]
        assert len(let_go) == SLOTS
