"""Black-box tests of qorquerycli: the command line, the start and stop order (from the
start-up trace named by QOR_STARTUP_TRACE) and the log the run leaves."""

import json
import os
import subprocess
from pathlib import Path

import pytest

PROGRAM = Path(os.environ.get("QOR_BUILD_DIR", "build")) / "querycli" / "qorquerycli"

# The start hook's 24 calls, as the trace shows them at its left margin.
START_CALLS = [
    "TStartup::StartICU",
    "QorQueryCliRunnerBase::StartFeatureFlags",
    "TStartup::StartInitOnce",
    "TStartup::StartAppConfigForTests",
    "AppConfig::SetSpawnsOstra false",
    "TStartup::StartAssertHooks",
    "TStartup::StartThreadContext",
    "TStartup::StartCancelMgr",
    "TStartup::StartSessionContext",
    "TStartup::StartAsyncTask",
    "TStartup::StartSpatialEngine",
    "TStartup::StartTSettings",
    "AppConfig::SetIsInteractive false",
    "AppConfig::SetTestMode false",
    "AppConfig::SetUnitTestFlag false",
    "AppConfig::SetProductEdition -1",
    "TStartup::StartMetrics",
    "QorQueryCliRunnerBase::SetupRepository",
    "TStartup::StartLogging",
    "TStartup::StartDataConnectionCustomizations",
    "TStartup::StartQueryCore",
    "TStartup::StartExternalProtocol",
    "TStartup::StartDriverRepository",
    "RegisterProDataSources::Populate",
    "RegisterDesktopMixins",
    "TStartup::StartOstra",
    "TStartup::StartTelemetryHelper",
]

# The stops on the shutdown stack after a successful start, newest first.
STOPS = [
    "StopTelemetryHelper", "StopOstra", "StopExternalProtocol", "StopQueryCore",
    "StopDataConnectionCustomizations", "StopLogging", "StopMetrics", "StopTSettings",
    "StopSpatialEngine", "StopAsyncTask", "StopSessionContext", "StopCancelMgr",
    "StopThreadContext", "StopAssertHooks", "StopAppConfigForTests", "StopInitOnce", "StopICU",
]


class Run:
    def __init__(self, tmp_path, args, env_extra=None):
        self.root = tmp_path
        for d in ("home", "config", "state", "tmp", "cwd"):
            (tmp_path / d).mkdir(exist_ok=True)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(tmp_path / "home"),
            "XDG_CONFIG_HOME": str(tmp_path / "config"),
            "XDG_STATE_HOME": str(tmp_path / "state"),
            "TMPDIR": str(tmp_path / "tmp"),
            "QOR_STARTUP_TRACE": str(tmp_path / "trace.txt"),
        }
        env.update(env_extra or {})
        self.proc = subprocess.run([str(PROGRAM), *args], cwd=tmp_path / "cwd", env=env,
                                   capture_output=True, text=True, timeout=60)
        self.log_dir = tmp_path / "state" / "Qorvane" / "Logs"

    @property
    def trace(self):
        path = self.root / "trace.txt"
        return path.read_text().splitlines() if path.exists() else []

    def top_level(self, prefix=""):
        return [l for l in self.trace if not l.startswith(" ") and l.startswith(prefix)]

    def log_events(self, name="qorquerycli.txt"):
        return [json.loads(l) for l in (self.log_dir / name).read_text().splitlines()]

    def log_messages(self, name="qorquerycli.txt"):
        return [e["v"] for e in self.log_events(name) if e["k"] == "msg"]


def test_bad_arguments_print_each_error_and_start_nothing(tmp_path):
    run = Run(tmp_path, ["-DLogLevel=info", "--verbose", "query.sql"])
    assert run.proc.returncode != 0
    assert run.proc.stdout.splitlines() == [
        "Error parsing command line options: ",
        "Unrecognized argument '--verbose': expected -DKey or -DKey=Value",
        "Unrecognized argument 'query.sql': expected -DKey or -DKey=Value",
    ]
    assert run.trace == []
    assert not run.log_dir.exists()


def test_valid_run_starts_in_order_and_stops_newest_first(tmp_path):
    run = Run(tmp_path, ["-DLogLevel=chatty", "-DDbPassword=hunter2"])
    assert run.proc.returncode == 0, run.proc.stderr

    starts = run.top_level()[: len(START_CALLS)]
    assert starts == START_CALLS
    assert [l[len("stop "):] for l in run.top_level("stop ")] == STOPS
    # The facilities whose stops do something really came up and went down again
    # (the other stops are empty, so what they started stays up).
    up = {l.strip()[2:].split(" ")[0] for l in run.trace if l.strip().startswith("+ ")}
    down = {l.strip()[2:] for l in run.trace if l.strip().startswith("- ")}
    for facility in ("ThreadContext", "ProcessContext", "SessionContext", "ProtocolPool",
                     "QueryCacheService", "OstraFederationEnginePool", "ApplicationStylesheet",
                     "AsyncTask", "SpatialEngine", "MetricsManager", "MetricsClient",
                     "ScopedMetricsMonitor", "TelemetryHelper", "OstraAPIEnvironment",
                     "StaticRepository", "AssertHooks"):
        assert facility in up and facility in down, facility

    messages = run.log_messages()
    assert "An invalid value 'chatty' was specified for LogLevel. LogLevel reset to 'Info'." in messages
    start = messages.index("Arguments:")
    assert messages[start + 1:start + 5] == [
        f'  argv[0]="{PROGRAM}"',
        '  argv[1]="-DLogLevel=chatty"',
        '  argv[2]="-DDbPassword=***"',
        "",
    ]
    assert "hunter2" not in (run.log_dir / "qorquerycli.txt").read_text()
    assert f"Using driver directory: {tmp_path}/home/Library/Qorvane/Drivers" in messages
    assert (tmp_path / "home" / "Library" / "Qorvane" / "Drivers").is_dir()

    # The log is closed by "StopLogging": it shows the stops up to that one, newest first.
    invoked = [m.split("'")[1] for m in messages
               if m.startswith("ShutdownStack - Invoking callback registered by function")]
    assert invoked == STOPS[: STOPS.index("StopLogging") + 1]
    assert run.log_events()[-1]["k"] == "close-log"


@pytest.mark.parametrize("level,severity,warned", [
    ("Off", None, False),
    ("OFF", None, False),
    ("warn", "warn", False),
    ("nonsense", "info", True),
])
def test_log_level_option(tmp_path, level, severity, warned):
    run = Run(tmp_path, [f"-DLogLevel={level}", "-DLogName=level.txt"])
    assert run.proc.returncode == 0, run.proc.stderr
    log = run.log_dir / "level.txt"
    messages = [e["v"] for e in run.log_events("level.txt") if e["k"] == "msg"] if log.exists() else []
    if severity is None:
        assert messages == []  # logging off
    elif severity == "warn":
        assert "Arguments:" not in messages  # info is below the minimum
    else:
        assert "Arguments:" in messages
    assert any("An invalid value" in m for m in messages) == warned


def test_settings_store_level_loses_to_the_option(tmp_path):
    config = tmp_path / "config" / "Qorvane"
    config.mkdir(parents=True)
    (config / "Settings.ini").write_text("[37]\nLogLevel=error\n")
    quiet = Run(tmp_path, [])
    assert quiet.proc.returncode == 0
    assert "Arguments:" not in quiet.log_messages()  # error from the settings store
    (quiet.log_dir / "qorquerycli.txt").unlink()
    loud = Run(tmp_path, ["-DLogLevel=info"])
    assert "Arguments:" in loud.log_messages()


# The registration table's classes with every flag off, outside test mode, in order.
CLASSES_FLAGS_OFF = [
    "netezza", "athena", "googlebigquery", "aurora", "awshadoophive", "chaos", "hadoophive",
    "composite", "denormalized-cube", "db2", "jdbc", "mysql_odbc", "odbc", "denodo", "drill",
    "essbase", "exasolution", "googlecloudsql", "greenplum", "saphana", "hortonworkshadoophive",
    "maprhadoophive", "marklogic", "monetdb", "mysql", "oracle", "postgres", "presto",
    "progressopenedge", "redshift", "sapbw", "sharepoint", "snowflake", "spark", "splunk",
    "sqlserver", "sybasease", "sybaseiq", "vrex", "vectorwise", "vertica", "bigquery",
    "google-analytics", "zandor",
]


def with_changes(replace=None, insert_after=None, append=()):
    classes = [(replace or {}).get(c, c) for c in CLASSES_FLAGS_OFF]
    for after, name in (insert_after or {}).items():
        classes.insert(classes.index(after) + 1, name)
    return classes + list(append)


@pytest.mark.parametrize("args,env,expected", [
    ([], {}, CLASSES_FLAGS_OFF),
    # Local flags given as options, by name or by hex id.
    (["-DAthenaBaseConnectionClass"], {}, with_changes(replace={"athena": "athena_base"})),
    (["-D0xB7407EE4=true"], {}, with_changes(replace={"redshift": "redshift_base"})),
    (["-DKVSConnectionClasses=on"], {}, with_changes(append=["kvs", "kvsreference"])),
    (["-DHiveConnectionClass"], {}, with_changes(insert_after={"saphana": "hive"})),
    ([], {"QOR_REMOTE_FEATURE_FLAGS": "0xE75D799C"}, with_changes(insert_after={"athena": "amazon-s3"})),
])
def test_all_data_connections_lists_the_registered_classes(tmp_path, args, env, expected):
    run = Run(tmp_path, ["-DAllDataConnections", *args], env)
    assert run.proc.returncode == 0, run.proc.stderr
    assert run.proc.stdout.splitlines() == expected
    if not args and not env:
        assert len(expected) == 44


def test_without_the_option_nothing_is_listed(tmp_path):
    run = Run(tmp_path, [])
    assert run.proc.returncode == 0, run.proc.stderr
    assert run.proc.stdout == ""
    # The registration ran all the same, after the start hook and before the stops.
    top = run.top_level()
    assert top.index("RegisterDataSources::Execute") == len(START_CALLS) + 1  # after the workspace line
    assert top[len(START_CALLS) + 2] == "stop StopTelemetryHelper"
