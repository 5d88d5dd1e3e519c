"""Runs qorpackagetool, the test program that drives the crash reporter's package manager
(a scan, a zip or a clean-up), on a crash-fixture world and reads what it left behind."""

import hashlib
import json
import os
import pathlib
import subprocess

BUILD_DIR = pathlib.Path(os.environ["QOR_BUILD_DIR"])
TOOL = BUILD_DIR / "modules/server/qorcrashlib/tools/qorpackagetool"


def environment(root):
    """Every default directory of the program inside the test's own folder."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("qorcrashreporter_")}
    for name in ("HOME", "TMPDIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        path = pathlib.Path(root) / "env" / name.lower()
        path.mkdir(parents=True, exist_ok=True)
        env[name] = str(path)
    return env


class Tool:
    """One world's tool runs; each run logs to its own file."""

    def __init__(self, world, root):
        self.world = world
        self.root = pathlib.Path(root)
        self.env = environment(root)
        self.runs = 0

    def set_config(self, key, value):
        with open(self.world["config_file"], "a") as f:
            f.write("%s: %s\n" % (key, value))

    def command(self, command, *packages, full_dumps=False):
        self.runs += 1
        log = self.root / ("tool-%d.log" % self.runs)
        args = [str(TOOL), "--config", self.world["config_file"], "--log", str(log)]
        if full_dumps:
            args.append("--upload-full-dumps")
        return args + [command] + list(packages), log

    def run(self, command, *packages, full_dumps=False, timeout=300):
        args, log = self.command(command, *packages, full_dumps=full_dumps)
        result = subprocess.run(args, env=self.env, capture_output=True, timeout=timeout)
        assert result.returncode == 0, (result.returncode, result.stderr.decode(errors="replace"))
        printed = [json.loads(line) for line in result.stdout.decode().splitlines() if line.startswith("{")]
        return printed, log_texts(log)

    def start(self, command, *packages):
        args, _ = self.command(command, *packages)
        return subprocess.Popen(args, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def log_texts(path):
    """The texts of a log file's events: plain messages, and events as "name: {json}"."""
    texts = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            event = json.loads(line)
            value = event["v"]
            texts.append(value if isinstance(value, str) else "%s: %s" % (event["k"], json.dumps(value)))
    return texts


def has_text(texts, wanted):
    return any(wanted in text for text in texts)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def state_files(data_dir, name):
    """The last name parts of the package's state files ("pending", ...)."""
    prefix = name + ".crash-package."
    return sorted(f[len(prefix):] for f in os.listdir(data_dir)
                  if f.startswith(prefix) and "." not in f[len(prefix):])


def every_file(*dirs):
    """Path -> bytes of every regular file below the directories (links not followed)."""
    files = {}
    for d in dirs:
        for base, _, names in os.walk(d):
            for name in names:
                path = os.path.join(base, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        files[path] = f.read()
    return files
