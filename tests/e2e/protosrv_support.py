"""Helpers shared by the black-box tests of qorprotosrv."""

import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import protocol_client as pc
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


def threads(pid):
    """Threads of a running process."""
    return len(os.listdir("/proc/%d/task" % pid))


def descriptors(pid):
    """Open descriptors of a running process."""
    return len(os.listdir("/proc/%d/fd" % pid))


def settled(measure, limit, seconds):
    """Polls measure() until it is at most limit or seconds have passed; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = measure()
        if value <= limit or time.monotonic() > deadline:
            return value
        time.sleep(0.1)


def server_socket_files(directory):
    """The socket files a server named in directory (32 lower-case hexadecimal digits)."""
    return sorted(p.name for p in Path(directory).iterdir() if re.fullmatch(r"[0-9a-f]{32}", p.name))


class Listening:
    """A server in listen mode: the first client's session and the listen server's handshake."""

    def __init__(self, tmp_path, transport="tcp4", env=None):
        self.transport = transport
        self.callback = pc.CallbackListener(transport)
        self.listen = pc.CallbackListener(transport)
        self.server = pc.ServerProcess(server_binary(), tmp_path, self.callback.descriptor,
                                       listen=self.listen.descriptor, env=env)
        self.server.start()
        self.first = None
        self.channel = None
        try:
            self.first = pc.connect_session(self.callback, timeout=60, give_up=self.server.exited, op_timeout=20)
            self.channel = self.listen.accept_server(timeout=60, give_up=self.server.exited)
        except BaseException:
            self.close()
            raise

    @property
    def descriptor(self):
        """Where registrants go."""
        return self.channel.descriptor

    @property
    def pid(self):
        return self.server.process.pid

    def client(self, timeout=20):
        return pc.register_client(self.descriptor, None if self.transport == "domain" else self.transport,
                                  timeout=timeout, op_timeout=20)

    def registrant(self):
        """A callback listener for a registrant that this server may call back."""
        return pc.registrant_listener(self.descriptor, None if self.transport == "domain" else self.transport)

    def texts(self):
        return log_texts(self.server.log_dir)

    def close(self):
        for item in (self.first, self.channel):
            if item:
                item.close()
        self.server.stop()
        self.callback.close()
        self.listen.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


_FOREIGN_LISTENER = r'''
import json, os, socket, sys
path, seconds = sys.argv[1], float(sys.argv[2])
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
s.listen(4)
print("ready", flush=True)
s.settimeout(seconds)
result = {"accepted": False, "received": ""}
try:
    conn, _ = s.accept()
    result["accepted"] = True
    conn.settimeout(seconds)
    data = b""
    try:
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    result["received"] = data.hex()
except OSError:
    pass
os.unlink(path)
print(json.dumps(result), flush=True)
'''


class ForeignListener:
    """A Unix-domain listener at path that runs as another user (uid), from a process of its own. It
    accepts one connection within seconds and records what it received until the other side closed."""

    def __init__(self, path, uid, seconds):
        self.process = subprocess.Popen([sys.executable, "-c", _FOREIGN_LISTENER, str(path), str(seconds)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/",
                                        user=uid, group=uid, extra_groups=[])
        line = self.process.stdout.readline().strip()
        if line != "ready":
            self.process.kill()
            raise AssertionError("foreign listener did not start: %s %s" % (line, self.process.stderr.read()))

    def result(self, timeout):
        """{"accepted": bool, "received": bytes} once the listener has finished."""
        out, err = self.process.communicate(timeout=timeout)
        assert self.process.returncode == 0, err
        result = json.loads(out.strip().splitlines()[-1])
        return {"accepted": result["accepted"], "received": bytes.fromhex(result["received"])}

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
