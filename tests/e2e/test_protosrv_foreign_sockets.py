"""Black-box tests of qorprotosrv with Unix-domain sockets in directories that other users may write to:
the server does not listen where another user could rename or replace its socket file, and it does not
talk to a callback socket that another user listens on. Other users are played by processes running as
uid 65534. The clients are the independent peer tests/peers/protocol_client.py."""

import os
import shutil

import pytest

import protocol_client as pc
from protosrv_support import NOBODY, ForeignListener, Listening, log_texts, server_binary

BINARY = server_binary()
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="not root: playing another user needs it")


@pytest.fixture
def shared_directory():
    """A short directory for socket files; the test sets who may write to it."""
    directory = pc.short_socket_directory("qs")
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


@pytest.mark.parametrize("mode, owner, served", [
    (0o777, None, False),     # anyone may rename or replace files in it
    (0o775, None, False),     # so may the members of its group
    (0o700, NOBODY, False),   # its owner, another user, may
    (0o1777, None, True),     # sticky: only the owner of a file may rename or remove it
    (0o700, None, True),
])
def test_the_server_listens_only_where_nobody_else_can_replace_its_socket(tmp_path, shared_directory, mode,
                                                                          owner, served):
    os.chmod(shared_directory, mode)
    if owner is not None:
        os.chown(shared_directory, owner, owner)
    callback = pc.CallbackListener("domain", directory=shared_directory)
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
        assert len(fatal) == 1 and shared_directory in fatal[0], fatal
        assert not [n for n in os.listdir(shared_directory) if n != "cb"]
    finally:
        server.stop()
        callback.close()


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
