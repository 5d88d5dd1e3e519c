"""Black-box tests of qorprotosrv against another local user (uid 65534) who floods every new listener of the
server's user: four processes of that user, started before the server, watch the socket tables for a new loopback
listener of the server's user and keep 4,000 connects each in flight to it, resetting each that connects. No
session may end for it, neither the first client's nor a listen-mode registrant's, whether the client connects at
once or once the flood is under way, and the server's queue of connections is as long as the system allows. Each
test runs in a network namespace of its own, where the other user's sockets meet only this test's. The clients
are the independent peer tests/peers/protocol_client.py.

QOR_FLOOD=heavy runs 30 sessions of each kind; otherwise 8."""

import contextlib
import os
import time

import pytest

import protocol_client as pc
from protosrv_support import (NOBODY, PLAYS_ANOTHER_USER, ListenerFlood, log_texts, own_network_namespace,
                              server_binary)

BINARY = server_binary()
SESSIONS = 30 if os.environ.get("QOR_FLOOD") == "heavy" else 8
# Seconds a client waits after the connect-back before it makes its connections, by turns: at once, or once the
# flood has filled whatever it can fill.
PAUSES = (0.0, 0.5)

pytestmark = PLAYS_ANOTHER_USER


@pytest.fixture
def namespace():
    with own_network_namespace():
        yield


def serve(listener, server, pause):
    """One session on listener: the connect-back, a pause, the three connections, Echo and Goodbye."""
    handshake = listener.accept_server(timeout=60, give_up=server.exited)
    time.sleep(pause)
    with pc.Session(handshake, 20) as session:
        assert session.echo("through the flood") == "through the flood"
        session.goodbye()


def first_clients(tmp_path, stack, flood_started):
    """Every session the first client of a server of its own; returns what ended each session that ended."""
    callbacks = [stack.enter_context(pc.CallbackListener("tcp4")) for _ in range(SESSIONS)]
    flood_started()
    ended = []
    for index, callback in enumerate(callbacks):
        server = pc.ServerProcess(BINARY, tmp_path / str(index), callback.descriptor)
        try:
            server.start()
            serve(callback, server, PAUSES[index % len(PAUSES)])
            assert server.wait(20) == 0
        except (AssertionError, pc.PeerError, OSError) as e:
            ended.append("session %d: %s; %s" % (index, e, server.stderr_tail(300).strip()))
        finally:
            server.stop()
    return ended


def registrants(tmp_path, stack, flood_started):
    """Every session a listen-mode registrant of one server; returns what ended each session that ended."""
    callback = stack.enter_context(pc.CallbackListener("tcp4"))
    listen = stack.enter_context(pc.CallbackListener("tcp4"))
    clients = [stack.enter_context(pc.CallbackListener("tcp4")) for _ in range(SESSIONS)]
    flood_started()
    server = pc.ServerProcess(BINARY, tmp_path, callback.descriptor, listen=listen.descriptor)
    stack.callback(server.stop)
    server.start()
    first = stack.enter_context(pc.connect_session(callback, timeout=60, give_up=server.exited, op_timeout=20))
    channel = listen.accept_server(timeout=60, give_up=server.exited)
    stack.callback(channel.close)
    ended = []
    for index, client in enumerate(clients):
        try:
            pc.register(channel.descriptor, client.descriptor, timeout=20)
            serve(client, server, PAUSES[index % len(PAUSES)])
        except (AssertionError, pc.PeerError, OSError) as e:
            ended.append("session %d: %s" % (index, e))
    assert first.echo("first") == "first"
    first.goodbye()
    assert server.wait(20) == 0
    assert not any(t.startswith("Listen mode ended") for t in log_texts(server.log_dir))
    return ended


@pytest.mark.parametrize("kind", [first_clients, registrants], ids=["first client", "registrants"])
def test_another_users_flood_of_every_new_listener_ends_no_session(tmp_path, namespace, kind):
    with contextlib.ExitStack() as stack:
        flood = []

        def flood_started():
            # The clients' own listeners were there before it: it floods only the server's.
            flood.append(stack.enter_context(ListenerFlood(NOBODY, os.geteuid())))

        ended = kind(tmp_path, stack, flood_started)
        report = flood[0].report()
    # A short queue of connections overflows under the flood: the kernel then answers with SYN cookies and drops
    # the final acknowledgement of connections that only the client believes made, or lets a later connection
    # overtake an earlier one, and connections get their roles in the order they are taken.
    assert report["listeners"], "the other user found no listener of the server's"
    short = sorted({seen["backlog"] for seen in report["listeners"].values() if seen["backlog"] < report["somaxconn"]})
    assert not ended and not short, "%d of %d sessions ended; queues of %s connections, not the system's %d\n%s" % (
        len(ended), SESSIONS, short, report["somaxconn"], "\n".join(ended))
