"""Soak test of "send-crashes": crashes keep arriving while runs are killed with SIGKILL at
random moments, the collection service injects faults and the encryption switch flips
between runs. Afterwards every crash has been uploaded exactly once and verified by the
service, and no dump was deleted before its package was Complete.

A package may fail three attempts before it is given up (and its dump deleted): a run that
is killed or meets a fault costs the package it was sending one attempt. So whenever a
package has used two, the next run goes without faults and is not killed; that run sends
it. Any package the reporter gives up on all the same fails the test, and so does an
attempt that ends otherwise than with a kill, an injected fault or success.

Settings (environment): QOR_SOAK_CRASHES, QOR_SOAK_RUNS (defaults fit CI: well under two
minutes), QOR_SOAK_SEED to repeat a run (the seed is printed first). QOR_SOAK=long is 200
crashes over 600 runs.

How long a run may take follows from its work, not from one fixed figure: a run sends every
package still outstanding one after another (the first uninterrupted run of the long setting
may find seventy and more), so its bound grows with them. A run that hangs is caught sooner: its log
must move at least once within the longest HTTP time-out the reporter is configured with (every
wait the reporter makes on the service ends there) plus a margin for a loaded machine."""

import json
import os
import pathlib
import random
import signal
import subprocess
import time

from service_process import ServiceProcess
from upload_harness import UploadSetup, completed_by_issue, product_crash

LONG = os.environ.get("QOR_SOAK") == "long"
CRASHES = int(os.environ.get("QOR_SOAK_CRASHES", 200 if LONG else 24))
RUNS = int(os.environ.get("QOR_SOAK_RUNS", 600 if LONG else 45))
NO_ENCRYPTION = ("--enable-features", "0x314434D8")
STATE_TYPE = ".crash-package."
HTTP_TIMEOUT_MINUTES = 1  # GET, POST and PUT alike
SILENCE_LIMIT = HTTP_TIMEOUT_MINUTES * 60 + 30  # seconds a run may log nothing
# A run's bound: a start (key, clean-up of the previous run, packaging) and then each
# outstanding package, with room for a machine under load (about 2 s a package is usual there).
RUN_START_ALLOWANCE = 60
PACKAGE_ALLOWANCE = 10
GIVEN_UP = ("will be marked as failed", "as failed due to full dumps")
# What an attempt may end with here: a kill, a fault the service injected, or success.
# Anything else is the reporter failing by itself.
EXPECTED_RESULTS = (
    ("Unknown", "Client failed to try upload package in previous run."),
    ("ClientError", "HTTP code: '5"),
    ("ClientError", "Unable to retrieve JSON data from network reply"),
    ("NetworkError", ""),
    ("Success", "Upload successful"),
)


def fault_rule(rng):
    """One fault of the kinds a real service or network shows, at a random place."""
    nth = rng.randint(1, 6)
    return rng.choice([
        # Most often in the middle of a package's parts: the next run resumes it.
        dict(kind="part-upload", nth=nth, action="status", status=503),
        dict(kind="part-upload", nth=nth, action="status", status=503),
        dict(kind="part-upload", nth=nth, action="drop", after_body=True),
        dict(kind="part-upload", nth=nth, action="drop", after_body=True),
        dict(kind="part-address", nth=nth, action="status", status=500),
        dict(kind="register", nth=nth, action="status", status=502),
        dict(kind="upload-id", nth=nth, action="drop"),
        dict(kind="complete-address", nth=nth, action="bad-json"),
        dict(kind="complete", nth=nth, action="status", status=500),
        # Completed by the service, but the answer comes late: a kill then leaves a
        # package the service holds and the reporter does not know it sent.
        dict(kind="complete", nth=nth, action="hold", phase="before-reply", timeout=1),
        dict(kind="key", action="status", status=503),
    ])


def state_files(data):
    """Package name -> [(status word, [(result code, message)])] of every crash package state file."""
    found = {}
    for path in data.glob("*" + STATE_TYPE + "*"):
        name, _, status = path.name.partition(STATE_TYPE)
        if "." in status:
            continue
        record = json.loads(path.read_text())
        results = [(r["upload-result-code"], r["upload-message"]) for r in record["upload-results"]]
        found.setdefault(name, []).append((status, results))
    return found


def unexpected_results(states):
    return [(name, result) for name, entries in states.items() for _, results in entries for result in results
            if not any(result[0] == code and text in result[1] for code, text in EXPECTED_RESULTS)]


def attempts_used(states):
    """The most attempts any unfinished package will have recorded once the next run has
    settled the previous one (Pending and Started gain one)."""
    most = 0
    for entries in states.values():
        for status, results in entries:
            if status in ("pending", "started"):
                most = max(most, len(results) + 1)
            elif status == "pendingretry":
                most = max(most, len(results))
    return most


def finish(process, log_file, outstanding, what):
    """Waits for a run of the reporter; fails (after killing it) one that hangs or outlasts its work."""
    deadline = time.monotonic() + RUN_START_ALLOWANCE + PACKAGE_ALLOWANCE * outstanding
    seen, moved = None, time.monotonic()
    try:
        while process.poll() is None:
            now = time.monotonic()
            try:
                stat = os.stat(log_file)
                mark = (stat.st_size, stat.st_mtime_ns)
            except FileNotFoundError:
                mark = None
            if mark != seen:
                seen, moved = mark, now
            if now - moved > SILENCE_LIMIT or now > deadline:
                reason = "logged nothing for %ds" % SILENCE_LIMIT if now - moved > SILENCE_LIMIT \
                    else "did not end within its bound for %d outstanding packages" % outstanding
                tail = pathlib.Path(log_file).read_text(errors="replace").splitlines()[-5:] \
                    if pathlib.Path(log_file).exists() else []
                raise AssertionError((what, "send-crashes " + reason, tail))
            time.sleep(0.2)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=30)
    return process.returncode


def test_killed_runs_faults_and_a_flipping_switch_lose_no_crash_and_send_none_twice(tmp_path):
    seed = int(os.environ.get("QOR_SOAK_SEED", random.randrange(1 << 30)))
    print("soak: seed %d (QOR_SOAK_SEED repeats it)" % seed, flush=True)
    rng = random.Random(seed)
    with ServiceProcess(tmp_path / "svc") as service:
        setup = UploadSetup(tmp_path / "reporter", service, {
            "servercrashupload.upload_part_size_in_bytes": 4096,
            **{"servercrashupload.http_%s_timeout_in_minutes" % verb: HTTP_TIMEOUT_MINUTES
               for verb in ("get", "post", "put")}})
        crashes = {}  # package name -> its dump

        def add_crashes(count):
            for _ in range(count):
                cid = "%032x" % rng.getrandbits(128)
                pid = rng.randint(100, 99999)
                name = product_crash(setup.dumps, cid, "proc%d" % (len(crashes) % 5), pid,
                                     size=rng.randint(4000, 40000), seed=rng.getrandbits(32))
                crashes[name] = setup.dumps / (cid + ".crash") / ("%s.%d.dmp" % (name.split(".")[0], pid))

        def check(after):
            """No crash sent twice; a dump is gone only once its upload completed; none given up."""
            uploads = completed_by_issue(service)
            for name, sent in uploads.items():
                assert len(sent) == 1, (seed, after, name, "uploaded %d times" % len(sent))
                assert sent[0]["verification"]["ok"], (seed, after, name, sent[0]["verification"])
            for name, dump in crashes.items():
                if not dump.exists():
                    assert name in uploads, (seed, after, name, "dump deleted before its package was Complete")
            texts = [e["v"] for e in setup.reporter.events() if isinstance(e["v"], str)] \
                if setup.reporter.log_file.exists() else []
            given_up = [t for t in texts if any(g in t for g in GIVEN_UP)]
            assert given_up == [], (seed, after, given_up)
            states = state_files(setup.data)
            assert unexpected_results(states) == [], (seed, after)
            assert attempts_used(states) < 3, (seed, after, states)

        add_crashes(CRASHES // 3)
        full_run = 2.0  # seconds an uninterrupted run took last
        killed = encrypted_runs = 0
        longest = (0, 0)  # the longest uninterrupted run: (seconds, packages outstanding at its start)
        encrypt = True
        for run in range(RUNS):
            if run % 3 == 0 and len(crashes) < CRASHES:
                add_crashes(min(rng.randint(1, 4), CRASHES - len(crashes)))
            careful = attempts_used(state_files(setup.data)) >= 2
            # Mostly the other way than last time: an upload started one way goes on the other.
            encrypt = (not encrypt) if rng.random() < 0.8 else encrypt
            encrypted_runs += encrypt
            service.clear_faults()
            if not careful:
                for _ in range(rng.randint(0, 3)):
                    service.add_fault(**fault_rule(rng))
            outstanding = len(crashes) - len(completed_by_issue(service))
            started = time.monotonic()
            process = setup.start("send-crashes", *(() if encrypt else NO_ENCRYPTION))
            if not careful and rng.random() < 0.6:
                try:
                    process.wait(timeout=rng.uniform(0, full_run * 1.2))
                except subprocess.TimeoutExpired:
                    process.send_signal(signal.SIGKILL)
                    killed += 1
            if finish(process, setup.reporter.log_file, outstanding, (seed, "run %d" % run)) == 0:
                full_run = max(0.3, time.monotonic() - started)
                longest = max(longest, (round(full_run, 1), outstanding))
            # A held request whose client is gone is let go before the next run.
            service.release()
            check("run %d" % run)

        # Every crash arrived; runs without faults send what is left and clean up.
        add_crashes(CRASHES - len(crashes))
        service.clear_faults()
        for final in range(3):
            outstanding = len(crashes) - len(completed_by_issue(service))
            process = setup.start("send-crashes", *(() if final % 2 else NO_ENCRYPTION))
            returncode = finish(process, setup.reporter.log_file, outstanding, (seed, "final run %d" % final))
            assert returncode == 0, (seed, "final run %d" % final, returncode)
            check("final run %d" % final)

        uploads = completed_by_issue(service)
        assert sorted(uploads) == sorted(crashes), (seed, set(crashes) ^ set(uploads))
        assert not any(dump.exists() for dump in crashes.values()), seed
        assert state_files(setup.data) == {}, (seed, state_files(setup.data))
        encrypted = sum(u[0]["encrypted"] for u in uploads.values())
        print("soak: seed %d, %d crashes, %d runs (%d killed, %d with encryption), %d uploads encrypted; "
              "longest uninterrupted run %.1f s with %d packages outstanding"
              % (seed, len(crashes), RUNS, killed, encrypted_runs, encrypted, *longest))
