"""The README's main job runs to its end on the built program."""

import os
import pathlib
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[2] / "scripts/demo.py"


def test_the_demo_reaches_complete_and_verification(tmp_path):
    env = dict(os.environ, BUILD_DIR=os.environ["QOR_BUILD_DIR"], TMPDIR=str(tmp_path))
    run = subprocess.run([sys.executable, str(DEMO)], env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    for line in ("upload-status: Complete", "verification: ok",
                 "decrypted upload equals the package zip byte for byte: True", "== Done."):
        assert line in run.stdout, run.stdout
