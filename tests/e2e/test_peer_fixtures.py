"""Self-check of the crash-artifact fixture generator: every scenario is made whole and agrees with its description."""

import hashlib
import json
import os
import subprocess
import sys

import pytest

import crash_fixtures

SMALL = 16 << 20


@pytest.mark.parametrize("scenario", list(crash_fixtures.SCENARIOS))
def test_scenario_files_match_the_description(tmp_path, scenario):
    description = crash_fixtures.make(scenario, tmp_path / "world")
    json.dumps(description)
    for made in description["files"]:
        assert os.path.lexists(made["path"]), made
        if made.get("sparse"):
            status = os.stat(made["path"])
            assert status.st_size == made["size"] and status.st_blocks * 512 < 1 << 20, made
    for artifact in description["artifacts"]:
        assert os.path.lexists(artifact["path"]), artifact

    marker = description["secret_marker"].encode()
    for package in description["packages"]:
        # What the reporter writes (the manifest unless the product did, the log copy) must not exist yet.
        assert os.path.isfile(package["manifest"]) == package["manifest_preexisting"], package["name"]
        made_by_reporter = {package["manifest"], package.get("log_copy")}
        assert package.get("log_copy") is None or not os.path.exists(package["log_copy"])
        assert package["primary"] in package["upload_files"] and package["manifest"] in package["upload_files"]
        for path in package["upload_files"]:
            assert path in made_by_reporter or os.path.isfile(path), path
            if path not in made_by_reporter and os.path.getsize(path) < SMALL:
                with open(path, "rb") as f:
                    assert marker not in f.read(), path
        assert len(package["related"]) <= 20
    for kept in description["untouchable"]:
        with open(kept["path"], "rb") as f:
            assert hashlib.sha256(f.read()).hexdigest() == kept["sha256"]
    names = [p["name"] for p in description["packages"]]
    assert len(names) == len(set(names))


def test_command_line_prints_the_description_and_refuses_a_used_directory(tmp_path):
    command = [sys.executable, crash_fixtures.__file__, "near-misses", str(tmp_path / "world")]
    first = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert first.returncode == 0, first.stderr
    description = json.loads(first.stdout)
    assert description["scenario"] == "near-misses" and os.path.isfile(description["config_file"])
    again = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert again.returncode == 2 and "not empty" in again.stderr
