"""Black-box tests of qorprotosrv when the client's address is a name and the name server never answers: the
connect-back, the first client's or the listen server's, gives up within its bound of 5 s, resolving included, and
a stop signal ends a server that is resolving at once. The name server is the test's own, in a network and a mount
namespace of the test's own (needs root). The clients are the independent peer tests/peers/protocol_client.py."""

import contextlib
import os
import signal
import time

import pytest

import protocol_client as pc
from protosrv_support import SilentNameServer, log_texts, own_network_namespace, server_binary, with_etc_files

BINARY = server_binary()
NOWHERE = "qor.tcp://nosuch.example:9"
BOUND = 5.0
SLACK = 2.0  # for a loaded machine; a resolver that is waited for takes 10 s

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="not root: a name server of the test's own needs it")


@pytest.fixture
def name_server():
    with own_network_namespace(), SilentNameServer() as server:
        yield server


def start(tmp_path, name_server, callback, listen=None):
    server = pc.ServerProcess(BINARY, tmp_path, callback, listen=listen)
    server.argv = with_etc_files(server.argv, tmp_path, name_server.etc())
    return server.start()


@pytest.mark.parametrize("stop", [None, signal.SIGTERM], ids=["bound", "stopped"])
@pytest.mark.parametrize("role", ["first client", "listen server"])
def test_a_connect_back_to_a_name_that_does_not_resolve(tmp_path, name_server, role, stop):
    failure = 'IPC_Network::Resolve(hostname="nosuch.example")'
    with pc.CallbackListener("tcp4") as callback, contextlib.ExitStack() as stack:
        if role == "first client":
            server = start(tmp_path, name_server, NOWHERE)
        else:  # the first client is served meanwhile
            server = start(tmp_path, name_server, callback.descriptor, listen=NOWHERE)
            first = stack.enter_context(pc.connect_session(callback, timeout=60, give_up=server.exited, op_timeout=20))
        stack.callback(server.stop)
        asked = name_server.first_query(60)
        if stop:
            time.sleep(1)
            os.kill(server.process.pid, stop)
            assert server.wait(BOUND + SLACK + 5) == 0
            assert time.monotonic() - asked < 1 + SLACK, "the stop waited for the resolver"
        elif role == "first client":
            assert server.wait(BOUND + SLACK + 10) == 1
            assert time.monotonic() - asked < BOUND + SLACK, "the connect-back outlasted its bound"
            assert failure in server.stderr_tail()
        else:
            while not any(t.startswith("Listen mode ended for a failure: " + failure) for t in log_texts(server.log_dir)):
                assert time.monotonic() - asked < BOUND + SLACK, "the connect-back outlasted its bound"
                time.sleep(0.05)
            assert first.echo("first") == "first"
            first.goodbye()
            assert server.wait(20) == 1  # listen mode failed
