"""Black-box tests of qorcrashreporter's command line: help, version, every parse
error as the program words it, the legacy form, and loading the configuration."""

import os
import pathlib
import resource
import signal
import subprocess

import pytest

from build_kind import TIME_SCALE

BUILD_DIR = pathlib.Path(os.environ["QOR_BUILD_DIR"])
PROGRAM = BUILD_DIR / "modules/server/qorcrashreporter/qorcrashreporter"
GOLDEN = pathlib.Path(__file__).with_name("test_crashreporter_cli_help.golden")
REFUSING_SERVICE = "https://127.0.0.1:9"


def help_text(program_as_called=str(PROGRAM)):
    """The help text byte for byte, trailing blanks included: the option library pads its
    lines, and the example line " qorcrashreporter.yml " ends with a blank of its own."""
    return GOLDEN.read_text().replace("{EXE}", program_as_called)


@pytest.fixture
def home(tmp_path):
    """Every default directory of the program points into the test's own directory."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("qorcrashreporter_")}
    for name, sub in (("HOME", "home"), ("TMPDIR", "tmp"), ("XDG_STATE_HOME", "state"),
                      ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache")):
        (tmp_path / sub).mkdir()
        env[name] = str(tmp_path / sub)
    # A collection service that refuses connections: the upload commands stop at once.
    env["qorcrashreporter_upload_endpoint"] = REFUSING_SERVICE
    env["qorcrashreporter_rsa_endpoint"] = REFUSING_SERVICE + "/crash/key"
    work = tmp_path / "work"
    work.mkdir()
    return {"env": env, "cwd": work, "root": tmp_path}


def run(home, args, program=PROGRAM):
    result = subprocess.run([str(program)] + args, env=home["env"], cwd=home["cwd"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode >= 0, f"killed by signal {-result.returncode}: {args}"
    return result


def files_under(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*") if p.is_file())


@pytest.mark.parametrize("args", [[], ["--help"], ["-H"], ["--help", "--command", "bogus", "--source", "moon"],
                                  ["--version", "-H"]])
def test_help_matches_the_golden_text_and_touches_nothing(home, args):
    result = run(home, args)
    assert result.returncode == 0
    assert result.stdout == help_text()
    assert result.stderr == ""
    assert files_under(home["root"]) == []


def test_help_names_the_program_as_it_was_called(home):
    home["cwd"] = PROGRAM.parent
    result = run(home, ["--help"], program="./qorcrashreporter")
    assert result.returncode == 0
    assert result.stdout == help_text("./qorcrashreporter")


def test_version(home):
    result = run(home, ["--version", "--command", "bogus"])
    assert result.returncode == 0
    lines = result.stdout.split("\n")
    assert lines[0].startswith("Version: ") and lines[0].endswith(" ") and len(lines[0]) > len("Version:  ")
    assert lines[1:] == ["QorCrash: v2.62.0", ""]


SEND_LOGS = ["--command", "send-logs", "--zipped-logs-file", "logs.zip"]

PARSE_ERRORS = [
    # The option library's own messages in the first pass.
    (["--command"], "the required argument for option '--command' is missing"),
    (["--rotate-log-interval", "abc", "--command", "send-crashes"],
     "the argument ('abc') for option '--rotate-log-interval' is invalid"),
    # Commands and sources.
    (["--command", "upload"], "Unsupported command 'upload' received."),
    (["--command", "send-crashes", "--source", "cloud"], "Could not parse source value"),
    # Second pass: options that do not belong to the command.
    # (A description of several groups renders with an empty line before the first.)
    (["--command", "send-crashes", "--email", "a@b.co"], "Error in options for command: send-crashes\n\nSend Crash options:\n"),
    (["--command", "send-crashes", "--bogus"], "Error in options for command: send-crashes\n"),
    (["--command", "send-logs", "--no-full-dumps"], "Error in options for command: send-logs\n\nSend zipped Logs options:\n"),
    (["--command", "simulate-crash", "--client-issue-id", "1"], "Error in options for command: simulate-crash\nSimulate crash options:\n"),
    (["--command", "write-dump", "--product-edition", "x"], "Error in options for command: simulate-crash\n"),
    (["--command", "simulate-crash", "--min-crash-size", "big"], "Error in options for command: simulate-crash\n"),
    (["--command", "simulate-crash", "--type"], "Error in options for command: simulate-crash\n"),
    # send-logs requirements and values.
    (["--command", "send-logs", "--type", "Application", "--email", "a@b.co"],
     "Command 'send-logs' is missing required argument, 'zipped-logs-file'"),
    (SEND_LOGS + ["--type", "UPGRADE", "--email", "a@b.co"],
     "Command 'send-logs' is missing required argument. Please include 'pod-id' when logs type is 'Upgrade'"),
    (SEND_LOGS + ["--type", "HealthCheck"],
     "Command 'send-logs' is missing required argument. Please include 'support-case-number' or 'email'"),
    (SEND_LOGS, "Command 'send-logs' is missing required argument. Please include 'support-case-number' or 'email'"),
    (SEND_LOGS + ["--email", "a@b.co; x@@y.org"], "Command option 'email' is not valid, 'a@b.co; x@@y.org'"),
    (SEND_LOGS + ["--email", "user.example.com"], "Command option 'email' is not valid, 'user.example.com'"),
    (SEND_LOGS + ["--type", "upgrade", "--pod-id", "00000000-0000-0000-0000-000000000000"],
     "Command option 'pod-id' is not valid, '00000000-0000-0000-0000-000000000000''"),
    (SEND_LOGS + ["--type", "upgrade", "--pod-id", "not-a-uuid"], "Command option 'pod-id' is not valid, 'not-a-uuid''"),
    (SEND_LOGS + ["--type", "Diagnostics", "--email", "a@b.co"], "Unsupported logs type: Diagnostics\n"),
    (["--command", "simulate-crash", "--type", "Segfault"], "Unsupported crash type: Segfault\n"),
    (["--command", "send-crashes", "--client-product-beta", "yes"],
     "Could not parse client-product-beta type: expected 'true' or 'false'\n"),
    (["--command", "send-crashes", "--delete-completed-dumps", "t"],
     "Could not parse delete-completed-dumps type: expected 'true' or 'false'\n"),
    # Counts and intervals are never negative.
    (["--rotate-log-interval=-5", "--command", "send-crashes"],
     "Command option 'rotate-log-interval' must not be negative, '-5'"),
    (["-R", "-1", "--command", "simulate-crash"], "Command option 'rotate-log-interval' must not be negative, '-1'"),
    (["--command", "simulate-crash", "--rotate-log-n-times=-3"],
     "Command option 'rotate-log-n-times' must not be negative, '-3'"),
    (["--command", "write-dump", "-M", "-100"], "Command option 'min-crash-size' must not be negative, '-100'"),
    # The legacy form (no --command).
    (["--source", "server"], "Error in Legacy options \n"),
    (["--rotate-log-interval", "5"], "Error in Legacy options \n"),
    (["--bogus"], "Error in Legacy options \n"),
    (["-D"], "Error in Legacy options \n"),
    (["--desktop", "--repository-path"], "Error in Legacy options \n"),
    (["-S", "-M", "99"], "'min-crash-size' must be larger than 100 Kilobytes\n"),
    (["--simulate-crash", "--min-crash-size=-1"], "'min-crash-size' must be larger than 100 Kilobytes\n"),
]


@pytest.mark.parametrize("args,message", PARSE_ERRORS, ids=[" ".join(a) or "none" for a, _ in PARSE_ERRORS])
def test_parse_errors_print_the_message_and_the_help_text(home, args, message):
    result = run(home, args)
    assert result.returncode == 255
    out = result.stdout
    # The message, a newline, the help text and a newline, then the line end of the print.
    assert out.startswith(message)
    assert out.endswith("\n" + help_text() + "\n\n")
    assert out.count("=============\nExamples:") == 1
    assert files_under(home["root"]) == []


ACCEPTED = [
    (["--command", "SEND-CRASHES", "--source", "Server", "--no-full-dumps"], "send-crashes"),
    (["--command", "send-logs", "--type", "upgrade", "--zipped-logs-file", "l.zip", "--pod-id",
      "617F3C92-265F-11EC-B286-6C0B84AAADED"], "send-logs"),
    (["--command", "send-logs", "--zipped-logs-file", "l.zip", "--email", "a@b.co, c@d.org"], "send-logs"),
    (["--command", "Simulate-Crash", "-R", "1", "--rotate-log-n-times", "2", "--type", "stackoverflow"], "simulate-crash"),
    (["--command", "write-dump"], "write-dump"),
    # Legacy form.
    (["--desktop", "--repository-path", "/repo"], "send-crashes"),
    (["-L", "log.cfg", "-C", "/crashes"], "send-crashes"),
    (["-S"], "simulate-crash"),
    (["--simulate-crash", "-M", "100", "--desktop"], "simulate-crash"),
]

# What each command does once the command line is accepted: an upload command asks the
# (refusing) collection service for its key and fails, a simulated crash ends the process
# by a signal, a dump request succeeds.
KEY_REFUSED = ("Error occurred with the code 7 trying to download the Qorvane RSA public key from '%s/crash/key'."
               % REFUSING_SERVICE)


def refused_upload(result):
    return result.returncode == 255 and KEY_REFUSED in result.stdout


@pytest.mark.parametrize("args,command", ACCEPTED, ids=[" ".join(a) for a, _ in ACCEPTED])
def test_accepted_command_lines_reach_the_command(home, args, command):
    (home["root"] / "state" / "Qorvane" / "Logs").mkdir(parents=True)  # the desktop's log directory
    result = subprocess.run([str(PROGRAM)] + args, env=home["env"], cwd=home["cwd"], capture_output=True, text=True,
                            timeout=60 * TIME_SCALE, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
    assert result.stdout.startswith("Log file located at "), result
    if command in ("send-crashes", "send-logs"):
        assert refused_upload(result), result
    elif command == "simulate-crash":
        assert result.returncode == -signal.SIGSEGV
    else:
        assert result.returncode == 0


def test_configuration_file_cases(home):
    cwd = home["cwd"]
    good = cwd / "good.yml"
    good.write_text("servercrashupload.data.dir: <%=ENV[HOME]%>/data\nnot a setting\n# comment\n")
    result = run(home, ["--command", "send-crashes", "--config-file", str(good)])
    assert refused_upload(result), result

    # Binary garbage is read as text whose lines are no settings: never a crash.
    (cwd / "garbage.yml").write_bytes(bytes(range(256)) * 64)
    result = run(home, ["-D", "garbage.yml"])
    # Loaded; the upload then stops at the data directory that it does not name.
    assert result.returncode == 255, result
    assert ("Mandatory config setting 'servercrashupload.data.dir' is missing from config file 'garbage.yml'"
            in result.stdout), result

    result = run(home, ["--command", "send-crashes", "--config-file", "missing.yml"])
    assert result.returncode == 253
    assert result.stdout.startswith("QorCrashReporter could not find or move file, directory, or link. "
                                    "This instance will exit. Exception message: TFilesystem: ")
    assert "missing.yml" in result.stdout

    (cwd / "a-directory.yml").mkdir()
    result = run(home, ["-D", "a-directory.yml"])
    assert result.returncode == 252
    assert result.stdout.startswith("Unexpected TPath error. This instance will exit. Exception message: ")
    assert "a-directory.yml" in result.stdout

