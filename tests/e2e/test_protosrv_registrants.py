"""Black-box tests of qorprotosrv's listen mode against registrants that start a registration and stall:
no registrant delays another, nor the exit, and waiting for them costs no CPU. The clients are the
independent peer tests/peers/protocol_client.py."""

import struct
import time

import pytest

import protocol_client as pc
from protosrv_support import Listening, flood, server_binary, usage

BINARY = server_binary()

# A length and the first few bytes of the text, and then nothing.
STALLED = struct.pack("=I", 64) + b"qor.tcp://"


def still_open(sock):
    return pc.closure(sock, 0.01) == "open"


@pytest.mark.parametrize("count", [10, 64])
def test_stalled_registrants_do_not_delay_a_normal_client(tmp_path, count):
    with Listening(tmp_path) as run:
        stalled = [pc.open_registrant(run.descriptor, STALLED) for _ in range(count)]
        try:
            time.sleep(0.5)
            before, started = usage(run.pid, run.server.log_dir), time.monotonic()
            with run.client(timeout=10) as client:
                waited = time.monotonic() - started
                # Called back while the stalled registrants are still waited for (a bounded number of
                # them may be given up early to make room).
                assert sum(still_open(s) for s in stalled) >= min(count, 63), "waited %.1f s" % waited
                assert client.echo("served") == "served"
                client.goodbye()
            # Each stalled registrant is closed at its own deadline, and waiting for them costs no CPU.
            for s in stalled:
                assert pc.closure(s, 8) in ("eof", "reset")
            cpu = usage(run.pid, run.server.log_dir)[0] - before[0]
            seconds = time.monotonic() - started
            assert cpu < 0.25 * seconds + 0.5, "%.1f s of CPU in %.1f s" % (cpu, seconds)
        finally:
            for s in stalled:
                s.close()
        refused = [t for t in run.texts() if t.startswith("Listen mode: refused a registrant")]
        assert len(refused) == count
        run.first.goodbye()
        assert run.server.wait(20) == 0


def test_a_stalled_registrant_does_not_delay_the_exit(tmp_path):
    with Listening(tmp_path) as run:
        stalled = pc.open_registrant(run.descriptor, STALLED)
        opened = time.monotonic()
        try:
            time.sleep(0.3)
            run.first.goodbye()
            assert run.server.wait(10) == 0
            # The server ended well before the registrant's 5-s deadline, and closed it.
            assert time.monotonic() - opened < 4
            assert pc.closure(stalled, 0.1) in ("eof", "reset")
        finally:
            stalled.close()


def test_registrants_pushed_out_by_a_flood_are_logged_in_runs(tmp_path):
    with Listening(tmp_path) as run:
        # Connections that send nothing, far more than may wait at once: each new one pushes the oldest out.
        result = flood(run.descriptor, 900, hold=3)
        assert result["connected"] > 200, result
        with run.client(timeout=10) as client:
            assert client.echo("served") == "served"
            client.goodbye()
        run.first.goodbye()
        assert run.server.wait(20) == 0
        texts = run.texts()
        assert 1 <= sum(t.endswith("given up to make room for a newer registrant") for t in texts) <= 2
        assert sum(t.startswith("Listen mode: ") and "registrant" in t for t in texts) <= 8
