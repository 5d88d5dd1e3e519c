"""The suite's rules for skipped black-box tests, the same as the unit tests' (TestMain.cpp).

Every skip names its reason: pytest lists them (-rs), and each is added as "<test>: <reason>" to the
file $QOR_SKIP_REPORT names. When $QOR_ALLOWED_SKIP_REASONS names the file of allowed reasons
(scripts/test sets both), a test skipped for a reason that starts with none of them fails instead.
A test expected to fail (pytest.xfail, or the xfail mark) is a skip by another name: it is listed
and judged the same way, by its reason. So is a file skipped whole as it is collected (a skip at
module level, pytest.importorskip), whose failure names the reason. A file whose tests were all
skipped ends with SKIPPED_EXIT_STATUS, which CTest reports as skipped, not passed."""

import os

import pytest

SKIPPED_EXIT_STATUS = 77


def allowed_reasons():
    """The allowed reasons, or None when every reason is allowed. A list that cannot be read allows nothing."""
    path = os.environ.get("QOR_ALLOWED_SKIP_REASONS")
    if not path:
        return None
    try:
        with open(path) as f:
            return [line.strip() for line in f if line.strip() and not line.startswith("#")]
    except OSError:
        return []


def skip_allowed(reason):
    allowed = allowed_reasons()
    return allowed is None or any(reason == a or reason.startswith(a + ":") for a in allowed)


def report_skip(test, reason):
    path = os.environ.get("QOR_SKIP_REPORT")
    if not path:
        return
    line = " ".join(("%s: %s" % (test, reason)).splitlines()) + "\n"
    # One write of one line, so that tests running side by side do not mix their lines.
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def skip_reason(report):
    if isinstance(report.longrepr, tuple):
        reason = report.longrepr[2]
    else:
        reason = str(report.longrepr)
    return reason[len("Skipped: "):] if reason.startswith("Skipped: ") else reason


def judge_skip(report, test, reason, kind="skipped"):
    """Lists a skip, and fails `report` when its reason is not allowed."""
    report_skip(test, reason)
    if not skip_allowed(reason):
        report.outcome = "failed"
        report.longrepr = "%s for a reason that is not allowed here (%s): %s" % (
            kind, os.environ["QOR_ALLOWED_SKIP_REASONS"], reason)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.skipped:
        return
    if hasattr(report, "wasxfail"):
        # pytest.xfail's reason comes as "reason: <reason>", the mark's as it is.
        reason = report.wasxfail
        reason = reason[len("reason: "):] if reason.startswith("reason: ") else reason
        judge_skip(report, report.nodeid + " (expected to fail)", reason, "expected to fail")
        if report.failed:
            del report.wasxfail
        return
    judge_skip(report, report.nodeid, skip_reason(report))


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    report = outcome.get_result()
    if report.skipped:
        judge_skip(report, report.nodeid, skip_reason(report), "skipped whole")


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    # A file skipped whole as it is collected has no tests: pytest says none were collected.
    if reporter is None or exitstatus not in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED):
        return
    ran = sum(len(reporter.stats.get(kind, [])) for kind in ("passed", "failed", "error", "xfailed", "xpassed"))
    if ran == 0 and reporter.stats.get("skipped"):
        session.exitstatus = SKIPPED_EXIT_STATUS


@pytest.fixture(scope="session")
def object_store(tmp_path_factory):
    """A one-node S3-compatible object store (tests/peers/object_store.py), up for the whole session.

    Every tests/e2e file is a pytest session (and a CTest test) of its own, so a store starts once
    for each file that asks for it: the tests against it live in one file, and the store starts
    once per suite run."""
    from object_store import ObjectStore
    with ObjectStore(tmp_path_factory.mktemp("object-store")) as store:
        yield store
