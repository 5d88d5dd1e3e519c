"""Helpers shared by the black-box tests of qorprotosrv."""

import json
import os
import re
import socket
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

# For a test, or a case of one, that plays another user (uid NOBODY): only root may run a process as one.
PLAYS_ANOTHER_USER = pytest.mark.skipif(os.geteuid() != 0, reason="not root: playing another user needs it")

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

    def __init__(self, tmp_path, transport="tcp4", env=None, wrap=None):
        self.transport = transport
        self.callback = pc.CallbackListener(transport)
        self.listen = pc.CallbackListener(transport)
        self.server = pc.ServerProcess(server_binary(), tmp_path, self.callback.descriptor,
                                       listen=self.listen.descriptor, env=env)
        if wrap:
            self.server.argv = wrap(self.server.argv)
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


_RESETS = r'''
import random, socket, struct, sys, time
host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
linger = struct.pack("ii", 1, 0)
for _ in range(count):
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(2)
    try:
        s.connect((host, port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        time.sleep(random.random() * 0.002)  # the reset lands at any step of taking the connection
    except OSError:
        pass
    s.close()
'''


def reset_at_once(descriptor, count, processes=4):
    """From processes of their own, all at once, makes count connections in all to the TCP descriptor, each
    reset (SO_LINGER 0) as soon as it is made."""
    runs = [subprocess.Popen([sys.executable, "-c", _RESETS, descriptor.host, str(descriptor.port),
                              str(count // processes)], cwd="/") for _ in range(processes)]
    for run in runs:
        assert run.wait(timeout=60) == 0


_SIGNALS = r'''
import os, sys, time
pid, signum, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
end, sent = time.monotonic() + seconds, 0
try:
    while time.monotonic() < end:
        for _ in range(1000):
            os.kill(pid, signum)
        sent += 1000
except ProcessLookupError:
    pass
print(sent)
'''


class SignalStorm:
    """Processes of their own that send signum to pid as fast as they can for seconds."""

    def __init__(self, pid, signum, seconds, processes=2):
        self.seconds = seconds
        self.runs = [subprocess.Popen([sys.executable, "-c", _SIGNALS, str(pid), str(int(signum)), str(seconds)],
                                      stdout=subprocess.PIPE, text=True, cwd="/") for _ in range(processes)]

    def sent(self):
        """How many signals were sent in all, once the storm is over."""
        return sum(int(run.communicate(timeout=self.seconds + 30)[0] or 0) for run in self.runs)

    def close(self):
        for run in self.runs:
            if run.poll() is None:
                run.kill()
                run.wait()


_FOREIGN_TCP = r'''
import json, os, select, socket, sys
listeners, connections, received, accepted = [], [], bytearray(), 0
pending = b""
while True:
    ready, _, _ = select.select([0] + listeners + connections, [], [])
    for r in ready:
        if r == 0:
            data = os.read(0, 4096)
            if not data:
                sys.exit(0)
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                words = line.decode().split()
                if words[0] == "bind":
                    s = socket.socket(socket.AF_INET6 if ":" in words[1] else socket.AF_INET, socket.SOCK_STREAM)
                    if s.family == socket.AF_INET6:
                        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                    try:
                        s.bind((words[1], int(words[2])))
                        s.listen(64)
                        listeners.append(s)
                        answer = "ok"
                    except OSError:
                        s.close()
                        answer = "taken"
                else:
                    answer = json.dumps({"accepted": accepted, "received": received.hex()})
                sys.stdout.write(answer + "\n")
                sys.stdout.flush()
        elif r in listeners:
            conn, _ = r.accept()
            accepted += 1
            connections.append(conn)
        else:
            try:
                data = r.recv(65536)
            except OSError:
                data = b""
            received += data
            if not data:
                connections.remove(r)
                r.close()
'''


def ipv6_loopback():
    """Whether this host has the IPv6 loopback address."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def localhost_on_both(argv, directory):
    """argv run in a mount namespace of its own where "localhost" names ::1 and then 127.0.0.1, as on a stock
    Debian host, whatever this host's /etc/hosts says (needs root)."""
    hosts = os.path.join(str(directory), "hosts")
    with open(hosts, "w") as f:
        f.write("::1 localhost\n127.0.0.1 localhost\n")
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
            hosts, *argv]


class ForeignTcpListeners:
    """TCP listeners of another user (uid), in a process of its own: each accepts every connection, reads what it
    is sent and holds it open, as a user who captures connections would."""

    def __init__(self, uid):
        self.process = subprocess.Popen([sys.executable, "-c", _FOREIGN_TCP], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, cwd="/", user=uid, group=uid,
                                        extra_groups=[])

    def _ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        assert answer, "the foreign listeners ended"
        return answer

    def bind(self, host, port):
        """Whether it now listens on host:port."""
        return self._ask("bind %s %d" % (host, port)) == "ok"

    def report(self):
        """{"accepted": connections taken so far, "received": the bytes they were sent}."""
        result = json.loads(self._ask("report"))
        return {"accepted": result["accepted"], "received": bytes.fromhex(result["received"])}

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


def captured_localhost(foreign):
    """A callback listener named "localhost" that listens only at 127.0.0.1, while foreign listens on the same
    port at ::1, the first address of the name (localhost_on_both): whoever connects there reaches the other
    user."""
    for _ in range(50):
        listener = pc.CallbackListener("localhost")
        for s in listener.sockets:
            if s.family == socket.AF_INET6:
                s.close()
        listener.sockets = [s for s in listener.sockets if s.family == socket.AF_INET]
        if foreign.bind("::1", listener.descriptor_obj.port):
            return listener
        listener.close()
    raise AssertionError("no port free for both users")
