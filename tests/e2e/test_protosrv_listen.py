"""Black-box tests of qorprotosrv's listen mode ("-s"): clients served at once, hostile registrants
and clients, the limit on clients, and the exit while listen-mode clients are still attached. The
clients are the independent peer tests/peers/protocol_client.py."""

import time
from pathlib import Path

import pytest

import protocol_client as pc
from protosrv_support import Listening, data_pattern, log_texts, server_binary

BINARY = server_binary()


def rss_kib(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.mark.parametrize("transport", ["tcp4", "domain"])
def test_two_listen_mode_clients_are_served_at_once(tmp_path, transport):
    with Listening(tmp_path, transport) as run:
        with run.client() as a, run.client() as b:
            # Both are attached together with the first client, and each gets its own answers.
            assert run.first.echo("1") == "1" and a.echo("a") == "a" and b.echo("b") == "b"
            assert a.info()["clients"] == 3 and b.info()["clients"] == 3
            assert a.info()["fromListener"] is True and run.first.info()["fromListener"] is False
            assert b.send_data(200_000) == data_pattern(200_000)
            assert a.ping() == {"op": "Pong"} and b.ping() == {"op": "Pong"}
            if transport == "domain":
                for s in (a, b):
                    assert s.handshake.descriptor.directory == run.descriptor.directory
            a.goodbye()
            assert b.echo("still here") == "still here"
            b.goodbye()
        run.first.goodbye()
        assert run.server.wait(20) == 0
        texts = run.texts()
        assert sum(t.startswith("Listen mode: serving the client at ") for t in texts) == 2


def test_hostile_registrants_are_closed_and_the_next_client_is_served(tmp_path):
    with Listening(tmp_path, "domain") as run:
        with run.client() as warm:  # the first listen-mode client sets the baseline
            assert warm.echo("warm") == "warm"
            warm.goodbye()
        baseline = rss_kib(run.server.process.pid)
        outcomes = {}
        for kind in ("huge-length", "oversize", "truncated", "zero-length", "not-utf8", "not-a-descriptor",
                     "remote-callback", "foreign-directory", "idle", "stalled"):
            outcomes[kind] = pc.hostile_registration(run.descriptor, kind, timeout=8)
        for kind, outcome in outcomes.items():
            assert outcome["outcome"] in ("eof", "reset"), outcome
        assert outcomes["idle"]["seconds"] < 7 and outcomes["stalled"]["seconds"] < 7
        assert outcomes["huge-length"]["seconds"] < 2
        assert rss_kib(run.server.process.pid) - baseline < 8 * 1024

        with run.client() as next_client:
            assert next_client.echo("served") == "served"
            next_client.goodbye()
        run.first.goodbye()
        assert run.server.wait(20) == 0
        refused = [t for t in run.texts() if t.startswith("Listen mode: refused a registrant")]
        assert len(refused) == len(outcomes)
        assert any("4294967295 bytes; at most 4096" in t for t in refused)
        assert any("not complete within 5000 ms" in t for t in refused)
        assert any("is not a loopback address" in t for t in refused)
        assert any("does not lie in the listen directory" in t for t in refused)


def test_hostile_listen_mode_clients_end_alone(tmp_path):
    with Listening(tmp_path) as run:
        # A frame longer than the protocol allows ends that client only.
        with run.client() as oversize:
            oversize.send_raw("request", (16 * 1024 * 1024 + 1).to_bytes(4, "little"))
            oversize.wait_server_closed(10)
        # A long frame announced and then stalled holds only what arrived.
        baseline = rss_kib(run.server.process.pid)
        stalled = run.client()
        stalled.send_raw("request", (16 * 1024 * 1024).to_bytes(4, "little") + b"x" * 1024)
        time.sleep(0.5)
        assert rss_kib(run.server.process.pid) - baseline < 8 * 1024  # 16 MiB if held whole
        with run.client() as good:
            assert good.send_data(16 * 1024 * 1024) == data_pattern(16 * 1024 * 1024)
            good.goodbye()
        stalled.close()
        assert run.first.echo("first is fine") == "first is fine"
        run.first.goodbye()
        assert run.server.wait(20) == 0
        assert any("Background task failed" in t and "outside 1..16777216" in t for t in run.texts())


def test_at_most_64_clients_at_once_and_finished_ones_are_let_go(tmp_path):
    with Listening(tmp_path) as run:
        # More clients one after the other than may be served at once: each must be served.
        for i in range(70):
            with run.client() as c:
                c.goodbye()
        sessions = [run.client() for _ in range(64)]
        try:
            assert run.first.echo("here") == "here" and all(s.echo("here") == "here" for s in sessions)
            assert sessions[-1].info()["clients"] == 65
            extra = pc.registrant_listener(run.descriptor, "tcp4")
            try:
                assert pc.register(run.descriptor, extra.descriptor) in ("eof", "reset")
                with pytest.raises(pc.PeerTimeout):
                    extra.accept(timeout=1.5)
                sessions.pop().goodbye()
                deadline = time.monotonic() + 15
                while True:  # once one has gone, a new client is served again
                    try:
                        late = pc.register_client(run.descriptor, "tcp4", timeout=3, op_timeout=20)
                        break
                    except pc.PeerError:
                        if time.monotonic() > deadline:
                            raise
                assert late.echo("late") == "late"
                late.goodbye()
                late.close()
            finally:
                extra.close()
        finally:
            for s in sessions:
                s.close()
        run.first.goodbye()
        assert run.server.wait(20) == 0
        assert any(t.endswith("64 clients are served already") for t in run.texts())


def test_exit_with_listen_mode_clients_still_attached(tmp_path):
    with Listening(tmp_path, "domain") as run:
        idle = [run.client() for _ in range(2)]
        busy = run.client()
        busy.send_raw("request", (1024).to_bytes(4, "little") + b"{")  # a request that never ends
        # A registrant that takes the connect-back but never connects its three pipes.
        half = pc.registrant_listener(run.descriptor)
        pc.register(run.descriptor, half.descriptor)
        half_handshake = half.accept_server(timeout=20)
        try:
            started = time.monotonic()
            run.first.goodbye()
            assert run.server.wait(10) == 0
            assert time.monotonic() - started < 5
            for s in idle + [busy]:
                s.wait_server_closed(5)
            assert pc.wait_closed(half_handshake.sock, 5, "half client's callback") in ("eof", "reset")
        finally:
            for s in idle + [busy]:
                s.close()
            half_handshake.close()
            half.close()
        texts = run.texts()
        assert sum(t.endswith("closed: the server is shutting down") for t in texts) == 4, texts
        assert not any("still running at shutdown" in t for t in texts)


def test_listen_task_ends_when_the_listen_peer_goes(tmp_path):
    with Listening(tmp_path) as run:
        run.channel.close()  # the "-s" peer closes its connection: no more registrations
        time.sleep(0.5)
        with pytest.raises((pc.PeerError, OSError)):
            with run.client():
                pass
        assert run.first.echo("first goes on") == "first goes on"
        run.first.goodbye()
        assert run.server.wait(20) == 0
