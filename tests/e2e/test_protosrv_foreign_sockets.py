"""Black-box tests of qorprotosrv with sockets that other users may reach: the server does not listen where
another user could rename or replace its socket file, or a directory or link on the way to it, and it does not
talk to a callback socket, Unix-domain or TCP, that another user listens on. Other users are played by
processes running as uid 65534. The clients are the independent peer tests/peers/protocol_client.py."""

import os
import shutil
import socket
import time

import pytest

import protocol_client as pc
from protosrv_support import (PLAYS_ANOTHER_USER, NOBODY, ForeignListener, ForeignTcpListeners, Listening,
                              captured_localhost, ipv6_loopback, localhost_on_both, log_texts, serve_once,
                              server_binary)

BINARY = server_binary()


@pytest.fixture
def shared_directory():
    """A short directory for socket files; the test sets who may write to it."""
    directory = pc.short_socket_directory("qs")
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


def private(mode, owner=None):
    """The socket directory itself, with mode and owner."""
    def layout(base):
        os.chmod(base, mode)
        if owner is not None:
            os.chown(base, owner, owner)
        return base, base
    return layout


def parent_of_another_user(base):
    """The client's private directory inside one of another user, who may rename it and put a directory of
    their own, with a socket of their own, in its place."""
    os.chown(base, NOBODY, NOBODY)
    os.chmod(base, 0o755)
    directory = os.path.join(base, "d")
    os.mkdir(directory, 0o700)
    return directory, base + " on the way"


def through_link_of(owner=None):
    """A private directory reached through a link in a sticky directory; the link's owner (this user when None)
    may replace it."""
    def layout(base):
        os.chmod(base, 0o1777)
        real = os.path.join(base, "real")
        os.mkdir(real, 0o700)
        path = os.path.join(base, "link")
        os.symlink(real, path)
        if owner is not None:
            os.lchown(path, owner, owner)
        return path, "the link %s on the way" % path
    return layout


def of_another_user(layout, served):
    return pytest.param(layout, served, marks=PLAYS_ANOTHER_USER)


@pytest.mark.parametrize("layout, served", [
    (private(0o777), False),                          # anyone may rename or replace files in it
    (private(0o775), False),                          # so may the members of its group
    of_another_user(private(0o700, NOBODY), False),   # its owner, another user, may
    (private(0o1777), True),                          # sticky: only the owner of a file may rename or remove it
    (private(0o700), True),
    of_another_user(parent_of_another_user, False),   # every directory on the way counts
    of_another_user(through_link_of(NOBODY), False),  # and every link
    (through_link_of(), True),
], ids=["0777", "0775", "another owner", "sticky", "private", "parent of another user", "link of another user",
        "link of this user"])
def test_the_server_listens_only_where_nobody_else_can_replace_its_socket(tmp_path, shared_directory, layout, served):
    directory, named = layout(shared_directory)
    callback = pc.CallbackListener("domain", directory=directory)
    server = pc.ServerProcess(BINARY, tmp_path, callback.descriptor).start()
    try:
        if served:
            with pc.connect_session(callback, timeout=60, give_up=server.exited, op_timeout=20) as session:
                assert session.echo("served") == "served"
                session.goodbye()
            assert server.wait(20) == 0
            return
        assert server.wait(60) == 1
        with pytest.raises(pc.PeerTimeout):
            callback.accept(timeout=0.2)  # it never connected back
        fatal = [t for t in log_texts(server.log_dir) if t.endswith(" error=1")]
        assert len(fatal) == 1 and named in fatal[0], fatal
        assert os.listdir(directory) == ["cb"]
    finally:
        server.stop()
        callback.close()


@PLAYS_ANOTHER_USER
def test_the_connect_back_refuses_a_callback_that_another_user_listens_on(tmp_path, shared_directory):
    os.chmod(shared_directory, 0o1777)
    path = os.path.join(shared_directory, "cb")
    foreign = ForeignListener(path, NOBODY, seconds=20)
    server = pc.ServerProcess(BINARY, tmp_path, pc.Descriptor.domain(shared_directory, "cb").text).start()
    try:
        assert server.wait(30) == 1
        result = foreign.result(30)
        assert result["received"] == b"", "the other user was sent %r" % result["received"]
        fatal = [t for t in log_texts(server.log_dir) if t.endswith(" error=1")]
        assert len(fatal) == 1 and "does not run under this user" in fatal[0], fatal
    finally:
        foreign.close()
        server.stop()


@PLAYS_ANOTHER_USER
def test_a_registrant_cannot_point_the_connect_back_at_another_users_socket(tmp_path):
    with Listening(tmp_path, "domain") as run:
        directory = run.descriptor.directory
        os.chmod(directory, 0o1777)
        foreign = ForeignListener(os.path.join(directory, "foreign"), NOBODY, seconds=20)
        try:
            pc.register(run.descriptor, pc.Descriptor.domain(directory, "foreign").text)
            with run.client() as client:  # listening goes on
                assert client.echo("served") == "served"
                client.goodbye()
            run.first.goodbye()
            assert run.server.wait(20) == 0
            result = foreign.result(30)
            assert result["received"] == b"", "the other user was sent %r" % result["received"]
        finally:
            foreign.close()
        assert sum("does not run under this user" in t for t in run.texts()) == 1


# ---------------------------------------------------------------------------------------------
# Listen mode

@PLAYS_ANOTHER_USER
def test_listen_mode_does_not_listen_under_a_directory_of_another_user(tmp_path, shared_directory):
    directory, named = parent_of_another_user(shared_directory)
    listen = pc.CallbackListener("domain", directory=directory)
    callback = pc.CallbackListener("domain")
    server = pc.ServerProcess(BINARY, tmp_path, callback.descriptor, listen=listen.descriptor).start()
    try:
        with pc.connect_session(callback, timeout=60, give_up=server.exited, op_timeout=20) as first:
            deadline = time.monotonic() + 20
            while not any(t.startswith("Listen mode ended") for t in log_texts(server.log_dir)):
                assert time.monotonic() < deadline, "listen mode did not end"
                time.sleep(0.1)
            assert first.echo("served") == "served"  # the first client is served all the same
            first.goodbye()
        assert server.wait(20) == 1  # but listen mode failed
        with pytest.raises(pc.PeerTimeout):
            listen.accept(timeout=0.2)
        assert os.listdir(directory) == ["cb"]
        ended = [t for t in log_texts(server.log_dir) if t.startswith("Listen mode ended for a failure: ")]
        assert len(ended) == 1 and named in ended[0], ended
    finally:
        server.stop()
        callback.close()
        listen.close()


# ---------------------------------------------------------------------------------------------
# TCP connect-backs

@pytest.fixture
def foreign_tcp():
    listeners = ForeignTcpListeners(NOBODY)
    yield listeners
    listeners.close()


def need_ipv6_loopback():
    if not ipv6_loopback():
        pytest.skip("no IPv6 loopback")


def refusals(texts):
    return [t for t in texts if "refused to connect back to a peer that does not run under this user" in t]


@PLAYS_ANOTHER_USER
def test_a_tcp_connect_back_passes_over_another_users_listener_to_the_clients(tmp_path, foreign_tcp):
    need_ipv6_loopback()
    callback = captured_localhost(foreign_tcp)
    server = pc.ServerProcess(BINARY, tmp_path, callback.descriptor)
    server.argv = localhost_on_both(server.argv, tmp_path)
    try:
        serve_once(server, callback)
    finally:
        callback.close()
    assert foreign_tcp.report()["received"] == b""
    refused = refusals(log_texts(server.log_dir))
    assert len(refused) == 1 and "(uid %d)" % NOBODY in refused[0], refused


@PLAYS_ANOTHER_USER
def test_a_tcp_connect_back_to_a_port_another_user_took_ends_the_server(tmp_path, foreign_tcp):
    # The client went, and another user listens on the port it had.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    assert foreign_tcp.bind("127.0.0.1", port)
    server = pc.ServerProcess(BINARY, tmp_path, "qor.tcp://127.0.0.1:%d" % port).start()
    try:
        assert server.wait(60) == 1
    finally:
        server.stop()
    assert foreign_tcp.report()["received"] == b""
    fatal = [t for t in log_texts(server.log_dir) if t.endswith(" error=1")]
    assert len(fatal) == 1 and refusals(fatal) and "(uid %d)" % NOBODY in fatal[0], fatal


@PLAYS_ANOTHER_USER
def test_registrants_named_localhost_are_called_back_past_another_users_listeners(tmp_path, foreign_tcp):
    need_ipv6_loopback()
    with Listening(tmp_path, wrap=lambda argv: localhost_on_both(argv, tmp_path)) as run:
        # More than may be served at once: none is taken, and none holds a slot.
        count = 66
        for i in range(count):
            listener = captured_localhost(foreign_tcp)
            try:
                pc.register(run.descriptor, listener.descriptor)
                with pc.Session(listener.accept_server(timeout=10), 20) as client:
                    assert client.echo(str(i)) == str(i)
                    client.goodbye()
            finally:
                listener.close()
        with run.client() as plain:
            assert plain.echo("plain") == "plain"
            plain.goodbye()
        run.first.goodbye()
        assert run.server.wait(20) == 0
        assert len(refusals(run.texts())) == count
        assert not any("clients are served already" in t for t in run.texts())
    assert foreign_tcp.report()["received"] == b""
