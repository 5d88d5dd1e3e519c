"""The package pipeline killed at random moments: 20 crashes, 30 runs of qorpackagetool
(scan, zip, mark uploaded, clean up) each killed with SIGKILL at a random point. A clean
run afterwards finds exactly one state file per crash, and every record it left can be
read."""

import hashlib
import json
import os
import random
import re
import signal
import time

from package_tool import Tool, state_files

CRASHES = 20
KILLS = 30
DUMP_BYTES = 1 << 18


def make_world(root):
    """20 product crashes with a dump and an error log each; completed dumps are kept."""
    dumps, data, logs = root / "dumps", root / "data", root / "logs"
    for d in (dumps, data, logs):
        d.mkdir(parents=True)
    rng = random.Random(20)
    names = []
    for i in range(CRASHES):
        cid = hashlib.md5(b"kill:%d" % i).hexdigest()
        folder = dumps / (cid + ".crash")
        folder.mkdir()
        (folder / ("proc%02d.%d.dmp" % (i, 5000 + i))).write_bytes(rng.randbytes(DUMP_BYTES))
        (folder / ("proc%02d.%d.log" % (i, 5000 + i))).write_text("crash %d\n" % i)
        names.append("proc%02d.%d.%s" % (i, 5000 + i, cid))
    config = root / "qorcrashreporter.yml"
    config.write_text("servercrashupload.dump.dirs: [%s]\nservercrashupload.data.dir: %s\n"
                      "servercrashupload.log.dir: %s\nservercrashupload.delete_completed_dumps: false\n"
                      % (dumps, data, logs))
    return {"config_file": str(config), "dump_dir": str(dumps), "data_dir": str(data)}, names


TEMPORARY = re.compile(r"\.tmp-[0-9a-f]{32}$")


def records(*dirs):
    """Every record the pipeline writes: state files, metadata, manifests. A save a kill cut
    short leaves its temporary file beside the record (it goes with the package): no record."""
    for d in dirs:
        for base, _, files in os.walk(d):
            for name in files:
                if (".crash-package." in name or name.endswith((".manifest", ".metadata"))) and not TEMPORARY.search(name):
                    yield os.path.join(base, name)


def test_killed_runs_leave_one_readable_state_file_per_crash(tmp_path):
    # How long an uninterrupted run takes, measured on a world of its own.
    probe, _ = make_world(tmp_path / "probe")
    started = time.monotonic()
    Tool(probe, tmp_path / "probe").run("cleanup")
    full_run = time.monotonic() - started

    world, names = make_world(tmp_path / "world")
    tool = Tool(world, tmp_path / "world")
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    for _ in range(KILLS):
        process = tool.start("cleanup")
        time.sleep(rng.uniform(0, full_run * 1.2))
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=60)

    printed, _ = tool.run("cleanup")
    tool.run("scan")
    for name in names:
        states = state_files(world["data_dir"], name)
        assert len(states) == 1 and states[0] in ("complete", "failed"), (seed, name, states)
    for path in records(world["dump_dir"], world["data_dir"]):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        try:
            json.loads(text)
        except ValueError as e:
            raise AssertionError((seed, path, "cannot be read", text[:200])) from e
    set_aside = [name for d in (world["dump_dir"], world["data_dir"]) for _, _, files in os.walk(d)
                 for name in files if name.endswith(".corrupt")]
    assert set_aside == [], seed
