"""Black-box tests of qorprotosrv and the signals a user or the system may send it: SIGTERM, SIGINT, SIGHUP (its
terminal closed) and SIGPWR (the power failing) stop it in order, as after the first client's Goodbye, with
every client's session ended, the stop steps run and its socket files removed, unless it was started with that
signal ignored; SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM and SIGXFSZ end nothing. The clients are the independent
peer tests/peers/protocol_client.py."""

import os
import signal
import time
from pathlib import Path

import pytest

import protocol_client as pc
from build_kind import RUNTIME_THREADS
from protosrv_support import Listening, SignalStorm, serve_once, server_binary, server_socket_files

BINARY = server_binary()

STOPS = ["stop ShutdownCrashHandler", "stop DeinitializeAsyncTask", "stop DeinitializeTBB", "stop LogClose",
         "stop CancelSet", "stop CleanupThread", "stop StopResourceRegistrationCache", "stop ShutdownServices",
         "stop DeinitializeStaticRepository", "stop StopAssertHooks", "stop StopICU"]


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGPWR],
                         ids=lambda s: signal.Signals(s).name)
def test_a_stop_signal_ends_every_session_and_runs_the_stops(tmp_path, signum):
    trace = tmp_path / "trace.txt"
    with Listening(tmp_path, "domain", env={"QOR_STARTUP_TRACE": str(trace)}) as run:
        client = run.client()
        half = run.registrant()  # takes the connect-back but never makes its connections
        pc.register(run.descriptor, half.descriptor)
        half_handshake = half.accept_server(timeout=20)
        stalled = pc.open_registrant(run.descriptor, b"\x40\x00")
        try:
            assert client.echo("before") == "before"
            first_directory = run.first.handshake.descriptor.directory
            started = time.monotonic()
            os.kill(run.pid, signum)
            assert run.server.wait(10) == 0
            assert time.monotonic() - started < 5
            for session in (run.first, client):
                session.wait_server_closed(5)
            assert pc.wait_closed(half_handshake.sock, 5, "half client's callback") in ("eof", "reset")
            assert pc.closure(stalled, 1) in ("eof", "reset")
            for directory in (first_directory, run.descriptor.directory):
                assert server_socket_files(directory) == []
        finally:
            client.close()
            half_handshake.close()
            half.close()
            stalled.close()
    stops = [line for line in trace.read_text().splitlines() if line.startswith("stop ")]
    assert stops == STOPS
    texts = run.texts()
    assert "Stopping on %s" % signal.Signals(signum).name in texts
    assert sum(t.endswith("closed: the server is shutting down") for t in texts) == 3, texts


@pytest.mark.parametrize("signum", [signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGXFSZ],
                         ids=lambda s: signal.Signals(s).name)
def test_a_signal_that_asks_for_nothing_it_does_ends_nothing(tmp_path, signum):
    # A stray one, however many, ends no session.
    with Listening(tmp_path, "domain") as run:
        with run.client() as client:
            for _ in range(3):
                os.kill(run.pid, signum)
            assert run.first.echo("first") == "first"
            assert client.echo("still") == "still"
            with run.client() as late:  # and listen mode goes on
                assert late.echo("late") == "late"
                late.goodbye()
            client.goodbye()
        run.first.goodbye()
        assert run.server.wait(20) == 0
    assert not any(t.startswith("Stopping on") for t in run.texts())


@pytest.mark.parametrize("limit", [0, 512])
def test_a_file_size_limit_fails_the_writes_which_are_told_once_and_end_nothing(tmp_path, limit):
    if limit == 0 and RUNTIME_THREADS:
        pytest.skip("sanitizer build: the thread sanitizer's runtime writes a file of its own before the server "
                    "starts, which a limit of 0 bytes ends")
    # Its log outgrows the limit at once: the writes past it fail, the first failure is told on standard error (no
    # more: every later write fails too), and the server goes on. Its standard error is a pipe, as a terminal would
    # be: a file there would be held to the limit too.
    with pc.CallbackListener("domain") as callback:
        server = pc.ServerProcess(BINARY, tmp_path, callback.descriptor)
        server.argv = ["bash", "-c", 'set -o pipefail; prlimit --fsize=%d -- "$@" 2>&1 >/dev/null | cat >&2' % limit,
                       "bash"] + server.argv
        serve_once(server, callback)
    log = Path(server.log_dir) / "qorprotosrv.txt"
    assert log.stat().st_size == limit
    told = [line for line in (tmp_path / "server.stderr").read_text().splitlines() if str(log) in line]
    assert len(told) == 1 and "File too large" in told[0], told


def test_a_stop_signal_before_the_first_client_connects_ends_the_server(tmp_path):
    with pc.CallbackListener("tcp4") as callback:
        server = pc.ServerProcess(BINARY, tmp_path, callback.descriptor).start()
        try:
            handshake = callback.accept_server(timeout=60, give_up=server.exited)
            os.kill(server.process.pid, signal.SIGTERM)
            assert server.wait(10) == 0
            assert pc.wait_closed(handshake.sock, 5, "callback") in ("eof", "reset")
            handshake.close()
        finally:
            server.stop()


def test_any_number_of_signals_interrupts_no_wait(tmp_path):
    # The crash handler's own signal, which the server takes and goes on: every wait that a signal interrupts
    # goes on too, whoever's it is (a listen task's, a client's, the first client's).
    with Listening(tmp_path) as run:
        storm = SignalStorm(run.pid, signal.SIGRTMAX - 2, seconds=8)
        try:
            served = 0
            while any(r.poll() is None for r in storm.runs):
                with run.client(timeout=10) as client:
                    assert client.echo(str(served)) == str(served)
                    client.goodbye()
                assert run.first.echo("first") == "first"
                served += 1
            assert storm.sent() > 10_000
        finally:
            storm.close()
        assert served >= 2
        run.first.goodbye()
        assert run.server.wait(20) == 0
        assert not any("Interrupted system call" in t for t in run.texts())


@pytest.mark.parametrize("signum", [signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGPWR],
                         ids=lambda s: signal.Signals(s).name)
def test_a_stop_signal_ignored_when_the_server_started_stays_ignored(tmp_path, signum):
    # As under nohup (SIGHUP), a service manager that ignores it, or a shell's background job (SIGINT): whoever
    # started the server so meant it to go on through that signal.
    ignoring = lambda argv: ["env", "--ignore-signal=" + signal.Signals(signum).name[3:], "--"] + argv
    with Listening(tmp_path, "domain", wrap=ignoring) as run:
        with run.client() as client:
            for _ in range(3):
                os.kill(run.pid, signum)
            time.sleep(0.5)
            assert run.first.echo("first") == "first"
            assert client.echo("still") == "still"
            client.goodbye()
        run.first.goodbye()
        assert run.server.wait(20) == 0
    assert not any(t.startswith("Stopping on") for t in run.texts())
