"""Black-box tests of qorprotosrv against another local user (uid 65534) who wants to keep TCP clients from being
served: by connections that vanish as soon as they are made, and by a listener at the first address of a client's
name that never answers. Each test runs in a network namespace of its own, where the other user's sockets meet
only this test's. The clients are the independent peer tests/peers/protocol_client.py."""

import contextlib
import os

import pytest

import protocol_client as pc
from protosrv_support import (NOBODY, PLAYS_ANOTHER_USER, HangingListeners, VanishingStranger, hung_localhost,
                              localhost_on_both, log_texts, own_network_namespace, server_binary)

BINARY = server_binary()

pytestmark = PLAYS_ANOTHER_USER


@pytest.fixture
def namespace():
    with own_network_namespace():
        yield


def serve(session, text):
    assert session.echo(text) == text


def listen_mode_went_on(server):
    texts = log_texts(server.log_dir)
    assert not any(t.startswith(("Listen mode ended", "Background task failed")) for t in texts), texts[-5:]


# ---------------------------------------------------------------------------------------------
# Connections that vanish at once

class Attack:
    """A server whose every new listener the other user reaches first; the clients' own listeners it spares."""

    def __init__(self, tmp_path, stack, listen, stranger_first):
        self.stack = stack
        self.stranger = None
        if stranger_first:
            self.start_stranger()
        self.callback = stack.enter_context(pc.CallbackListener("tcp4", before_listen=self.spare))
        self.listen = stack.enter_context(pc.CallbackListener("tcp4", before_listen=self.spare)) if listen else None
        self.server = pc.ServerProcess(BINARY, tmp_path, self.callback.descriptor,
                                       listen=self.listen.descriptor if self.listen else None)
        stack.callback(self.server.stop)
        self.server.start()

    def start_stranger(self):
        self.stranger = self.stack.enter_context(VanishingStranger(NOBODY, os.geteuid()))

    def spare(self, sock):
        if self.stranger:
            self.stranger.spare(sock)

    def called_back(self, listener):
        """The server's handshake on listener, once the other user has been at the server's listener."""
        handshake = listener.accept_server(timeout=60, give_up=self.server.exited)
        self.stack.callback(handshake.close)
        if self.stranger:
            self.stranger.wait_hit(handshake.descriptor.port)
        return handshake

    def session(self, listener):
        return self.stack.enter_context(pc.Session(self.called_back(listener), 20))

    def registrant(self, channel):
        listener = pc.CallbackListener("tcp4", before_listen=self.spare)
        pc.register(channel.descriptor, listener.descriptor)
        return self.stack.enter_context(pc.Session(self.called_back(listener), 20, owned_listener=listener))


@pytest.mark.parametrize("attacked", ["first client", "listen mode", "registrants"])
def test_connections_of_another_user_that_vanish_at_once_end_no_session(tmp_path, namespace, attacked):
    # The other user watches the socket tables for listeners of the server's user and connects to each at once,
    # resetting or closing every connection before the client makes its own.
    with contextlib.ExitStack() as stack:
        run = Attack(tmp_path, stack, listen=attacked != "first client", stranger_first=attacked != "registrants")
        first = run.session(run.callback)
        serve(first, "first")
        if run.listen:
            channel = run.called_back(run.listen)
            if attacked == "registrants":
                run.start_stranger()  # only the registrants' servers are new to it
            for i in range(5):
                client = run.registrant(channel)
                serve(client, "registrant %d" % i)
                client.goodbye()
            assert pc.closure(channel.sock, 0.1) == "open"  # listen mode goes on
        first.goodbye()
        assert run.server.wait(20) == 0
    listen_mode_went_on(run.server)


# ---------------------------------------------------------------------------------------------
# A first address that hangs

@pytest.mark.parametrize("hung", ["first client", "registrants", "-s peer"])
def test_a_first_address_that_never_answers_leaves_the_next_its_chance(tmp_path, namespace, hung):
    # "localhost" is ::1 first, then 127.0.0.1; the client listens at 127.0.0.1 only, and the other user holds ::1
    # on the same port with a queue that stays full.
    with contextlib.ExitStack() as stack:
        hanging = stack.enter_context(HangingListeners(NOBODY))
        plain = stack.enter_context(pc.CallbackListener("tcp4"))
        hung_one = stack.enter_context(hung_localhost(hanging))
        callback = hung_one if hung == "first client" else plain
        listen = None
        if hung != "first client":
            listen = hung_one if hung == "-s peer" else stack.enter_context(pc.CallbackListener("tcp4"))
        server = pc.ServerProcess(BINARY, tmp_path, callback.descriptor, listen=listen.descriptor if listen else None)
        server.argv = localhost_on_both(server.argv, tmp_path)
        stack.callback(server.stop)
        server.start()

        first = stack.enter_context(pc.connect_session(callback, timeout=60, give_up=server.exited, op_timeout=20))
        serve(first, "first")
        if listen:
            channel = listen.accept_server(timeout=20, give_up=server.exited)
            stack.callback(channel.close)
            for i in range(3):
                registrant = (stack.enter_context(hung_localhost(hanging)) if hung == "registrants"
                              else stack.enter_context(pc.CallbackListener("tcp4")))
                pc.register(channel.descriptor, registrant.descriptor)
                with pc.Session(registrant.accept_server(timeout=20, give_up=server.exited), 20) as client:
                    serve(client, "registrant %d" % i)
                    client.goodbye()
        first.goodbye()
        assert server.wait(20) == 0
    listen_mode_went_on(server)
