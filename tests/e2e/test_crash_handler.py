"""Black-box tests of the crash handler: a small program crashes on demand under it, and the
dump it leaves is validated by the independent minidump reader of tests/peers."""

import os
import re
import resource
import signal
import subprocess
from pathlib import Path

import pytest

from build_kind import LIBJVM, needs_jvm, threads_of_ours
from minidump_reader import MinidumpReader

BUILD_DIR = Path(os.environ.get("QOR_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
CRASHME = BUILD_DIR / "platform" / "qorcore" / "qorcore_crashme"
DUMP_NAME = re.compile(r"[0-9a-f]{32}\.crash/qorcore_crashme\.(\d+)\.dmp")


def no_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Run:
    """One run of the crashing program in its own directories."""

    def __init__(self, root, scenario, *extra, timeout=60):
        self.root = root
        self.temp = root / "tmp"
        self.dumps = root / "dumps"
        self.log = root / "app.log"
        root.mkdir(parents=True)
        self.log.write_text('{"k":"open-log"}\n')
        env = {**os.environ, "HOME": str(root), "TMPDIR": str(root),
               "XDG_STATE_HOME": str(root / "state"), "XDG_CONFIG_HOME": str(root / "config")}
        self.result = subprocess.run([str(CRASHME), scenario, str(self.temp), str(self.dumps), str(self.log), *extra],
                                     capture_output=True, text=True, timeout=timeout, env=env,
                                     preexec_fn=no_core_files)
        match = re.search(r"^dump=(.*)$", self.result.stdout, re.M)
        assert match, self.result.stdout + self.result.stderr
        self.announced = Path(match.group(1))

    @property
    def signal(self):
        return -self.result.returncode if self.result.returncode < 0 else None

    def dumps_found(self):
        return sorted(p.relative_to(self.dumps).as_posix() for p in self.dumps.rglob("*.dmp"))

    def only_dump(self):
        """Checks that exactly one dump lies at the announced place, named for the process."""
        found = self.dumps_found()
        assert found == [self.announced.relative_to(self.dumps).as_posix()], found
        assert DUMP_NAME.fullmatch(found[0]), found[0]
        assert not any(self.temp.iterdir()), "temporary files left behind"
        log_copy = self.announced.with_suffix(".log")
        assert log_copy.read_text() == self.log.read_text()
        return MinidumpReader(str(self.announced)).summary()


@pytest.fixture(autouse=True)
def built():
    if not CRASHME.exists():
        pytest.fail("%s is not built" % CRASHME)


@pytest.mark.parametrize("scenario,expected_signal", [
    ("segv", signal.SIGSEGV),
    ("abort", signal.SIGABRT),
    ("stack-overflow", signal.SIGSEGV),
])
def test_crash_ends_by_its_signal_and_leaves_one_valid_dump(tmp_path, scenario, expected_signal):
    run = Run(tmp_path / scenario, scenario)
    assert run.signal == expected_signal, run.result
    summary = run.only_dump()
    assert summary["exception_code"] == expected_signal
    assert summary["cpu"] == "amd64" and summary["os"] == "linux"
    pid = int(DUMP_NAME.fullmatch(run.dumps_found()[0]).group(1))
    assert summary["crashing_thread_id"] == pid  # the main thread crashed
    assert str(CRASHME) in summary["module_names"]
    assert any("libc.so" in name for name in summary["module_names"])
    assert summary["memory_range_count"] >= 1


def test_threads_crashing_at_once_leave_exactly_one_dump_every_time(tmp_path):
    for attempt in range(10):
        run = Run(tmp_path / str(attempt), "threads")
        assert run.signal == signal.SIGSEGV, run.result
        summary = run.only_dump()
        assert summary["exception_code"] == signal.SIGSEGV
        # the main thread and the four that crashed
        assert threads_of_ours(summary["thread_count"], 5), summary["thread_count"]


def test_requested_dump_leaves_the_process_running(tmp_path):
    run = Run(tmp_path / "request", "request")
    assert run.result.returncode == 0, run.result
    assert "written=1" in run.result.stdout
    summary = run.only_dump()
    assert summary["exception_code"] == 0xFFFFFFFF  # dump requested
    assert threads_of_ours(summary["thread_count"], 4), summary["thread_count"]
    assert not summary["warnings"]


@needs_jvm
def test_with_a_jvm_both_the_dump_and_the_jvm_error_file_appear(tmp_path):
    run = Run(tmp_path / "jvm", "jvm", str(LIBJVM), timeout=120)
    # The JVM reports the fault and aborts; the dump still tells the original fault.
    assert run.signal == signal.SIGABRT, run.result
    summary = run.only_dump()
    assert summary["exception_code"] == signal.SIGSEGV
    pid = DUMP_NAME.fullmatch(run.dumps_found()[0]).group(1)
    error_file = run.dumps / ("hs_err_crashme_pid_%s.log" % pid)
    assert error_file.exists(), sorted(os.listdir(run.dumps))
    assert "SIGSEGV" in error_file.read_text(errors="replace")
