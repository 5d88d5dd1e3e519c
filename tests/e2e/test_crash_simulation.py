"""Black-box tests of "simulate-crash": each crash type ends the program by its signal and
leaves exactly one minidump where the crash handler puts it, and the independent reader of
tests/peers validates it; the preparations (log rotation, heap, JVM) and their failures."""

import re
import signal

import pytest

from build_kind import SHADOW_MEMORY, needs_jvm, needs_plain_memory
from crashreporter_harness import DUMP_PATH, LIBJVM, PROGRAM, Reporter, dumps_in, files_in
from minidump_reader import MinidumpReader

SIMULATED = "This is a simulated crash for testing purposes!"


@pytest.fixture
def reporter(tmp_path):
    return Reporter(tmp_path)


def simulate(reporter, *args, timeout=120):
    dumps = reporter.root / "dumps"
    result = reporter.run("--command", "simulate-crash", "--crashdumps-dir", dumps, *args, timeout=timeout)
    return result, dumps


def only_dump(dumps, result):
    """The one dump of the run: at <dumps>/<id>.crash/qorcrashreporter.<pid>.dmp, valid, and
    named for the correlation id the log reported."""
    found = dumps_in(dumps)
    assert len(found) == 1, (found, result)
    match = DUMP_PATH.fullmatch(found[0])
    assert match, found[0]
    summary = MinidumpReader(str(dumps / found[0])).summary()
    assert summary["cpu"] == "amd64" and summary["os"] == "linux"
    assert str(PROGRAM) in summary["module_names"]
    assert any("libc.so" in name for name in summary["module_names"])
    assert summary["thread_count"] >= 1 and summary["memory_range_count"] >= 1
    return summary, match.group(1), int(match.group(2))


CRASHES = [
    # type, signal that ends the process, line the type logs before the crash
    ("AccessViolation", signal.SIGSEGV, "Performing an access violation."),
    ("LogicAssertFailure", signal.SIGABRT, None),
    ("OutOfMemory", signal.SIGSEGV, "Successfully received a memory allocation failure"),
    ("StackOverflow", signal.SIGSEGV, "Overflowing stack... on call count 1."),
    ("MultipleCrashes", signal.SIGSEGV, "Spawning 3 threads wherein each will attempt to crash..."),
]


@pytest.mark.parametrize("crash_type,expected_signal,line", CRASHES, ids=[c[0] for c in CRASHES])
def test_each_crash_type_ends_by_its_signal_with_one_valid_dump(reporter, crash_type, expected_signal, line):
    if crash_type == "OutOfMemory" and SHADOW_MEMORY:
        pytest.skip("sanitizer build: the sanitizer's shadow memory does not fit under the lowered limit")
    result, dumps = simulate(reporter, "--type", crash_type)
    assert result.signal == expected_signal, result
    summary, correlation_id, pid = only_dump(dumps, result)
    assert summary["exception_code"] == expected_signal

    events = reporter.events()
    [start] = [e for e in events if e["k"] == "crash-reporting" and isinstance(e["v"], dict)]
    assert start["v"] == {"crash-correlation-id": correlation_id, "crash-dumps-directory": str(dumps)}
    assert start["pid"] == pid
    [fatal] = [e for e in events if e["v"] == SIMULATED]
    assert (fatal["k"], fatal["sev"], fatal["err"]["id"]) == ("crash-simulation", "fatal", "0x2EEA6078")
    if line:
        assert line in reporter.messages("crash-simulation")
    # A crash in the main thread is recorded as the main thread's; one of the crashing
    # tasks otherwise.
    if crash_type == "MultipleCrashes":
        assert summary["crashing_thread_id"] != pid and summary["thread_count"] >= 2
    else:
        assert summary["crashing_thread_id"] == pid


def test_logic_assertion_is_logged_before_the_abort(reporter):
    result, dumps = simulate(reporter, "--type", "LogicAssertFailure")
    assert result.signal == signal.SIGABRT, result
    [failure] = [e for e in reporter.events() if e.get("err", {}).get("id") == "0x9FE4A633"]
    assert failure["sev"] == "fatal" and "undefined" in failure["v"]
    # The assertion names the product's source line, not the line of the call here.
    assert "modules/server/qorcrashreporter/main/main:272:" in failure["v"], failure


@needs_plain_memory
def test_out_of_memory_lowers_the_address_space_limit_first(reporter):
    result, _ = simulate(reporter, "--type", "OutOfMemory")
    assert result.signal == signal.SIGSEGV, result
    messages = reporter.messages("crash-simulation")
    # The run starts right after the fatal line.
    assert messages.index(SIMULATED) + 1 == messages.index("Allocating all virtual memory blocks...")
    [reduce] = [m for m in messages if m.startswith("Reducing resource limit")]
    assert re.fullmatch(r"Reducing resource limit of process's virtual memory from '\d+' bytes to '209715200' bytes\.",
                        reduce)
    attempts = [m for m in messages if m.startswith("Attempting to allocate memory")]
    assert attempts[0] == "Attempting to allocate memory until an error occurs (Attempt count: 1) ..."
    assert messages[-2:] == ["Successfully received a memory allocation failure", "Performing an access violation."]


def test_multiple_crashes_leave_exactly_one_dump_every_time(reporter):
    for attempt in range(10):
        run = Reporter(reporter.root / str(attempt))
        result, dumps = simulate(run, "--type", "MultipleCrashes", timeout=60)
        assert result.signal == signal.SIGSEGV, (attempt, result)
        summary, _, _ = only_dump(dumps, result)
        assert summary["exception_code"] == signal.SIGSEGV
        assert not any((dumps / "temp").iterdir()), "temporary files left behind"


def test_rotated_logs_before_the_crash(reporter):
    result, dumps = simulate(reporter, "--rotate-log-interval", "1", "--rotate-log-n-times", "2")
    assert result.signal == signal.SIGSEGV, result
    only_dump(dumps, result)
    logs = sorted(p for p in reporter.log_dir.iterdir() if p.is_file())
    assert len(logs) >= 3, logs
    lines = [m for log in logs for m in reporter.messages("crash-simulation", log)]
    assert lines.count("Dummy log line after log rotation.") == 2
    assert "Received request to rotate logs 2 times." in lines
    rotations = [e for log in logs for e in reporter.events(log) if e["k"] == "rotate-log"]
    assert len(rotations) >= 2

    # The log copied beside the dump is the file written when the crash came, with the
    # lines that explain it, not the file the run started with.
    [dump] = dumps_in(dumps)
    copy = dumps / dump.replace(".dmp", ".log")
    current = [log for log in logs if not any(e["k"] == "rotate-log" for e in reporter.events(log))]
    assert len(current) == 1, current
    assert copy.read_bytes() == current[0].read_bytes()
    assert SIMULATED in reporter.messages("crash-simulation", copy)
    assert "Performing an access violation." in reporter.messages("crash-simulation", copy)


@pytest.mark.parametrize("args,message", [
    (["--rotate-log-n-times", "1"], "Rotate logs simulation requested, but log rotation is not enabled! "
                                    "Set rotate logs interval to 1, to simulate log rotation."),
    (["--acquire-heap-lock"], "AcquireHeapLock: only supported on Windows platform."),
])
def test_refused_preparations_end_before_the_crash(reporter, args, message):
    result, dumps = simulate(reporter, *args)
    assert result.returncode == 255, result
    assert message in result.stdout, result
    assert dumps_in(dumps) == []
    assert SIMULATED not in reporter.messages("crash-simulation")
    [fatal] = [e for e in reporter.events() if e["sev"] == "fatal"]
    assert message in fatal["v"]


def test_incompressible_heap_of_the_requested_size_before_the_crash(reporter):
    result, dumps = simulate(reporter, "--min-crash-size", str(256 * 1024), "--write-incompressible-data")
    assert result.signal == signal.SIGSEGV, result
    only_dump(dumps, result)


def test_missing_jvm_library_ends_the_command_before_the_simulation_starts(reporter):
    missing = reporter.root / "no" / "libjvm.so"
    result, dumps = simulate(reporter, "--load-jvm-from-path", missing)
    assert result.returncode == 255, result
    assert result.stdout.endswith("JVM library not found: %s\n" % missing), result
    assert reporter.messages("crash-simulation") == []
    assert "Loading the JVM" in reporter.messages("crash-reporting")
    assert dumps_in(dumps) == []


@needs_jvm
def test_with_a_jvm_both_our_dump_and_the_jvm_error_file_appear(reporter):
    result, dumps = simulate(reporter, "--load-jvm-from-path", LIBJVM)
    # The JVM reports the fault as its own fatal error and aborts; the dump still holds
    # the original fault.
    assert result.signal == signal.SIGABRT, result
    summary, _, pid = only_dump(dumps, result)
    assert summary["exception_code"] == signal.SIGSEGV
    error_files = [f for f in files_in(dumps) if f.startswith("hs_err_")]
    assert len(error_files) == 1, files_in(dumps)
    assert re.fullmatch(r"hs_err_qorcrashreporter_pid_%d\.[0-9a-f]{32}\.log" % pid, error_files[0]), error_files
    assert "SIGSEGV" in (dumps / error_files[0]).read_text(errors="replace")
    # The loader's own line goes to standard error.
    assert re.search(r"\[%d\] \[INFO\] .* : Loading JVM library %s\n" % (pid, re.escape(str(LIBJVM))), result.stderr)
