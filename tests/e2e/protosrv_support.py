"""Helpers shared by the black-box tests of qorprotosrv."""

import json
from pathlib import Path


def data_pattern(count):
    """What the server puts in a data message: byte i is i mod 251."""
    block = bytes(range(251))
    return (block * (count // 251 + 1))[:count]


def log_events(log_dir):
    """The events of the server's log file, oldest first (none when there is no file)."""
    path = Path(log_dir) / "qorprotosrv.txt"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def log_texts(log_dir):
    """The plain messages of the server's log."""
    return [e["v"] for e in log_events(log_dir) if isinstance(e["v"], str)]
