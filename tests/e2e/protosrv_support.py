"""Helpers shared by the black-box tests of qorprotosrv."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest


def server_binary():
    """The build's qorprotosrv, which CTest names in $QOR_PROTOSRV. A build without it fails every test that
    needs it: a program missing from the build is a fault of the build, not a reason to skip."""
    binary = os.environ.get("QOR_PROTOSRV")
    if not binary or not os.access(binary, os.X_OK):
        pytest.fail("qorprotosrv is not built: the build under test (%s) lacks one of its programs"
                    % os.environ.get("QOR_BUILD_DIR"), pytrace=False)
    return binary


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


# ---------------------------------------------------------------------------------------------
# Hostile local peers

NOBODY = 65534

_FLOOD = r'''
import errno, json, select, socket, sys, time
target = json.loads(sys.argv[1])
sockets, refused = [], 0
for _ in range(target["count"]):
    if target["kind"] == "tcp":
        s = socket.socket(socket.AF_INET6 if ":" in target["host"] else socket.AF_INET, socket.SOCK_STREAM)
        address = (target["host"], target["port"])
    else:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        address = target["path"]
    s.setblocking(False)
    if s.connect_ex(address) in (0, errno.EINPROGRESS, errno.EAGAIN):
        sockets.append(s)
    else:
        refused += 1
        s.close()
deadline = time.monotonic() + target["hold"]
pending, connected = list(sockets), 0
while pending and time.monotonic() < deadline:
    _, writable, _ = select.select([], pending, [], max(0.0, min(0.2, deadline - time.monotonic())))
    for s in writable:
        pending.remove(s)
        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
            connected += 1
time.sleep(max(0.0, deadline - time.monotonic()))
for s in sockets:
    s.close()
print(json.dumps({"connected": connected, "refused": refused}))
'''


def flood(descriptor, count, hold, uid=None):
    """Opens count connections at once to descriptor (a protocol_client.Descriptor), holds them for hold
    seconds and closes them, from a process of its own, run as uid when given. Returns how many got
    connected and how many were refused at once."""
    target = {"kind": descriptor.kind, "count": count, "hold": hold}
    if descriptor.kind == "tcp":
        target.update(host=descriptor.host, port=descriptor.port)
    else:
        target["path"] = descriptor.path
    as_user = {} if uid is None else {"user": uid, "group": uid, "extra_groups": []}
    done = subprocess.run([sys.executable, "-c", _FLOOD, json.dumps(target)], capture_output=True, text=True,
                          timeout=hold + 60, cwd="/", **as_user)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def hold_connection(descriptor, seconds, uid):
    """Connects to descriptor as uid from a process of its own and waits up to seconds for the other side to
    close the connection. Returns a Popen whose output is "closed" or "open"."""
    script = ("import socket, sys, time\n"
              "family = socket.AF_UNIX if sys.argv[1] == 'domain' else "
              "(socket.AF_INET6 if ':' in sys.argv[2] else socket.AF_INET)\n"
              "s = socket.socket(family, socket.SOCK_STREAM)\n"
              "s.connect(sys.argv[2] if sys.argv[1] == 'domain' else (sys.argv[2], int(sys.argv[3])))\n"
              "s.settimeout(float(sys.argv[4]))\n"
              "try:\n"
              "    print('closed' if s.recv(1) == b'' else 'data')\n"
              "except OSError:\n"
              "    print('open')\n")
    address = [descriptor.path, "0"] if descriptor.kind == "domain" else [descriptor.host, str(descriptor.port)]
    return subprocess.Popen([sys.executable, "-c", script, descriptor.kind, *address, str(seconds)],
                            stdout=subprocess.PIPE, text=True, cwd="/", user=uid, group=uid, extra_groups=[])


def usage(pid, log_dir):
    """CPU seconds used so far, open descriptors, and bytes in the log directory of a running server."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    descriptors = len(os.listdir("/proc/%d/fd" % pid))
    log_bytes = sum(p.stat().st_size for p in Path(log_dir).iterdir() if p.is_file())
    return cpu, descriptors, log_bytes
