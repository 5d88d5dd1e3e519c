"""Helpers shared by the black-box tests of qorprotosrv."""

import contextlib
import ctypes
import fcntl
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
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


def serve_once(server, callback):
    """Starts server, has its first client, at callback, say Echo and Goodbye, and requires exit status 0."""
    server.start()
    try:
        with pc.connect_session(callback, timeout=60, give_up=server.exited, op_timeout=20) as session:
            assert session.echo("served") == "served"
            session.goodbye()
        assert server.wait(20) == 0
    finally:
        server.stop()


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


def with_etc_files(argv, directory, files):
    """argv run in a mount namespace of its own where each /etc/NAME of files (NAME: text) reads as that text,
    whatever this host's says (needs root)."""
    mounts, paths = [], []
    for index, (name, text) in enumerate(sorted(files.items())):
        path = os.path.join(str(directory), "etc-" + name)
        with open(path, "w") as f:
            f.write(text)
        mounts.append('mount --bind "$%d" /etc/%s' % (index + 1, name))
        paths.append(path)
    script = " && ".join(mounts) + ' && shift %d && exec "$@"' % len(paths)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", *paths, *argv]


def localhost_on_both(argv, directory):
    """argv run where "localhost" names ::1 and then 127.0.0.1, as on a stock Debian host, whatever this host's
    /etc/hosts says (needs root)."""
    return with_etc_files(argv, directory, {"hosts": "::1 localhost\n127.0.0.1 localhost\n"})


class SilentNameServer:
    """A name server at 127.0.0.1 port 53 of the calling thread's network namespace (needs root) that reads every
    query and never answers. with_etc_files(argv, directory, name_server.etc()) has argv ask it, and it alone."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.sock.settimeout(0.2)
        self._first = None
        self._closed = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    @staticmethod
    def etc():
        return {"resolv.conf": "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n",
                "hosts": "127.0.0.1 localhost\n::1 localhost\n", "nsswitch.conf": "hosts: files dns\n"}

    def _read(self):
        while not self._closed:
            try:
                self.sock.recv(4096)
            except (socket.timeout, OSError):
                continue
            if self._first is None:
                self._first = time.monotonic()

    def first_query(self, timeout):
        """When (time.monotonic) the first query came, waiting up to timeout seconds for it."""
        deadline = time.monotonic() + timeout
        while self._first is None:
            if time.monotonic() > deadline:
                raise AssertionError("nobody asked the name server within %g s" % timeout)
            time.sleep(0.01)
        return self._first

    def close(self):
        self._closed = True
        self._reader.join()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class AnotherUsersProcess:
    """A python script run as another user (uid) from a process of its own, told what to do on its standard
    input and answering on its standard output; closing its input ends it."""

    def __init__(self, script, uid, *args):
        self.process = subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, cwd="/", user=uid, group=uid,
                                        extra_groups=[])

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ForeignTcpListeners(AnotherUsersProcess):
    """TCP listeners of another user (uid), in a process of its own: each accepts every connection, reads what it
    is sent and holds it open, as a user who captures connections would."""

    def __init__(self, uid):
        super().__init__(_FOREIGN_TCP, uid)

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


def localhost_beside(claim):
    """A callback listener named "localhost" that listens only at 127.0.0.1, while claim(port) has another user
    take the same port at ::1, the first address of the name (localhost_on_both); claim returns whether it
    could."""
    for _ in range(50):
        listener = pc.CallbackListener("localhost")
        for s in listener.sockets:
            if s.family == socket.AF_INET6:
                s.close()
        listener.sockets = [s for s in listener.sockets if s.family == socket.AF_INET]
        if claim(listener.descriptor_obj.port):
            return listener
        listener.close()
    raise AssertionError("no port free for both users")


def captured_localhost(foreign):
    """localhost_beside, where foreign listens on ::1: whoever connects there reaches the other user."""
    return localhost_beside(lambda port: foreign.bind("::1", port))


# ---------------------------------------------------------------------------------------------
# Another user in a network namespace of the test's own

_CLONE_NEWNET = 0x40000000
_SIOCGIFFLAGS, _SIOCSIFFLAGS, _IFF_UP = 0x8913, 0x8914, 0x1


@contextlib.contextmanager
def own_network_namespace():
    """The calling thread, and every process it starts meanwhile, in a new network namespace with its loopback
    interface up (needs root): the sockets that a test and its other user make there meet no other test's, and
    the socket tables that the other user watches list only this test's."""
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    try:
        if libc.unshare(_CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                request = struct.pack("16sH22x", b"lo", 0)
                flags = struct.unpack("16sH22x", fcntl.ioctl(s, _SIOCGIFFLAGS, request))[1]
                fcntl.ioctl(s, _SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | _IFF_UP))
            yield
        finally:
            if libc.setns(home, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back to the test's network namespace")
    finally:
        os.close(home)


_STRANGER = r'''
import os, select, socket, struct, sys
owner, per_listener = int(sys.argv[1]), int(sys.argv[2])
linger = struct.pack("ii", 1, 0)


def address_of(family, field):
    words = bytes.fromhex(field)
    raw = b"".join(words[i:i + 4][::-1] for i in range(0, len(words), 4))
    if raw == bytes(len(raw)):
        return "127.0.0.1" if family == socket.AF_INET else "::1"
    return socket.inet_ntop(family, raw)


def listeners():
    """The listening sockets of owner's user: (family, address, port, inode)."""
    found = set()
    for path, family in (("/proc/net/tcp", socket.AF_INET), ("/proc/net/tcp6", socket.AF_INET6)):
        try:
            with open(path) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) < 10 or fields[3] != "0A" or fields[7] != str(owner):
                continue
            address, port = fields[1].split(":")
            found.add((family, address_of(family, address), int(port, 16), fields[9]))
    return found


known, spared, pending = listeners(), set(), b""
print("ready", flush=True)
while True:
    if select.select([0], [], [], 0.002)[0]:
        data = os.read(0, 4096)
        if not data:
            break
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            spared.add(int(line))
            print("spared %d" % int(line), flush=True)
    for listener in sorted(listeners() - known):
        known.add(listener)
        family, address, port, _ = listener
        if port in spared:
            continue
        for i in range(per_listener):
            s = socket.socket(family, socket.SOCK_STREAM)
            try:
                s.connect((address, port))
                if i % 2 == 0:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            except OSError:
                pass
            s.close()
        print("hit %d" % port, flush=True)
'''


class VanishingStranger(AnotherUsersProcess):
    """Another user (uid) who watches the TCP tables for new listening sockets of the user owner and, as soon as
    one is listed, connects to it per_listener times, resetting (SO_LINGER 0) or closing each connection at once,
    by turns. Listeners there before it starts, and those whose port it is told to spare, are left alone."""

    def __init__(self, uid, owner, per_listener=4):
        super().__init__(_STRANGER, uid, owner, per_listener)
        self._condition = threading.Condition()
        self._hit, self._spared, self._ended = set(), set(), False
        if self.process.stdout.readline().strip() != "ready":
            self.close()
            raise AssertionError("the other user's watcher did not start")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            word, port = line.split()
            with self._condition:
                (self._hit if word == "hit" else self._spared).add(int(port))
                self._condition.notify_all()
        with self._condition:
            self._ended = True
            self._condition.notify_all()

    def _wait(self, what, port, timeout):
        with self._condition:
            if not self._condition.wait_for(lambda: port in what or self._ended, timeout):
                raise AssertionError("the other user did not reach port %d within %g s" % (port, timeout))
            assert port in what, "the other user's watcher ended"

    def spare(self, sock):
        """Leaves the listener that sock, bound and not yet listening, becomes alone (for CallbackListener's
        before_listen): the test's own clients are not what it disturbs."""
        port = sock.getsockname()[1]
        self.process.stdin.write("%d\n" % port)
        self.process.stdin.flush()
        self._wait(self._spared, port, 10)

    def wait_hit(self, port, timeout=20):
        """Returns once the connections to port have been made and are gone."""
        self._wait(self._hit, port, timeout)



_LISTENER_FLOOD = r"""
import errno, json, os, resource, select, socket, struct, sys, time
owner, in_flight = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft != resource.RLIM_INFINITY and soft < 4 * in_flight:
    resource.setrlimit(resource.RLIMIT_NOFILE, (4 * in_flight if hard == resource.RLIM_INFINITY else min(4 * in_flight, hard), hard))
    in_flight = min(in_flight, resource.getrlimit(resource.RLIMIT_NOFILE)[0] // 4)
linger = struct.pack("ii", 1, 0)
TCP_LISTEN = 10
diag = {family: socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 4) for family in (socket.AF_INET, socket.AF_INET6)}


def listeners():
    # The listening TCP sockets of owner at a loopback address, with their queue's length: the kernel's socket
    # diagnostics, asked for listeners only, which costs the same however many connections there are.
    found = {}
    for family, nl in diag.items():
        request = struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0, 1 << TCP_LISTEN) + bytes(48)
        nl.send(struct.pack("=IHHII", 16 + len(request), 20, 0x301, 1, 0) + request)
        done = False
        while not done:
            data, at = nl.recv(1 << 16), 0
            while at + 16 <= len(data):
                length, kind = struct.unpack_from("=IH", data, at)
                if kind in (2, 3) or length < 16:
                    done = True
                    break
                body = at + 16
                port = struct.unpack_from("!H", data, body + 4)[0]
                address = socket.inet_ntop(family, data[body + 8:body + 8 + (4 if family == socket.AF_INET else 16)])
                backlog, uid = struct.unpack_from("=II", data, body + 4 + 48 + 8)
                if data[body + 1] == TCP_LISTEN and uid == owner and (address.startswith("127.") or address == "::1"):
                    found[(family, address, port)] = backlog
                at += (length + 3) & ~3
    return found


known = set(listeners())
print("ready", flush=True)
os.set_blocking(0, False)
poller = select.epoll()
poller.register(0, select.EPOLLIN)
flight, counts, seen, target = {}, {}, {}, None
while True:
    current = listeners()
    fresh = sorted(set(current) - known)
    known |= set(current)
    if fresh:
        target = fresh[-1]  # only the newest: those before it had their turn
        seen.setdefault(target[2], {"made": 0, "backlog": current[target]})
    if target not in current:
        target = None
    for _ in range(64):  # then the tables are looked at again
        if target is None or counts.get(target, 0) >= in_flight:
            break
        s = socket.socket(target[0], socket.SOCK_STREAM)
        s.setblocking(False)
        result = s.connect_ex(target[1:])
        seen[target[2]]["made"] += 1
        if result == errno.EINPROGRESS:
            flight[s.fileno()] = (s, target)
            counts[target] = counts.get(target, 0) + 1
            poller.register(s.fileno(), select.EPOLLOUT)
            continue
        if result == 0:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        s.close()
        if result == errno.ECONNREFUSED:
            target = None
        break
    for fd, _ in poller.poll(0.001):
        if fd == 0:
            if not os.read(0, 4096):
                print(json.dumps({"somaxconn": int(open("/proc/sys/net/core/somaxconn").read()), "listeners": seen}))
                sys.exit(0)
            continue
        s, at = flight.pop(fd)
        counts[at] -= 1
        poller.unregister(fd)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)  # connected or failed: reset
        except OSError:
            pass
        s.close()
"""


class ListenerFlood:
    """Another user (uid) who floods every new listener of the user owner: processes of its own, each watching the
    socket tables for a new loopback listener of owner and then keeping in_flight non-blocking connects in flight
    to the newest, resetting (SO_LINGER 0) each that connects. Listeners there before it started are left alone.
    report() ends it: {"somaxconn": the system's longest queue of connections, "listeners": {port: {"made":
    connects made to it, "backlog": its queue's length}}}."""

    def __init__(self, uid, owner, processes=4, in_flight=4000):
        self.runs = []
        try:
            for _ in range(processes):
                self.runs.append(subprocess.Popen([sys.executable, "-c", _LISTENER_FLOOD, str(owner), str(in_flight)],
                                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/",
                                                  user=uid, group=uid, extra_groups=[]))
            for run in self.runs:
                if run.stdout.readline().strip() != "ready":
                    raise AssertionError("the other user's flood did not start")
        except BaseException:
            self.close()
            raise

    def report(self):
        merged = {"somaxconn": None, "listeners": {}}
        for run in self.runs:
            out, _ = run.communicate(timeout=60)
            assert run.returncode == 0, "the other user's flood failed"
            part = json.loads(out.strip().splitlines()[-1])
            merged["somaxconn"] = part["somaxconn"]
            for port, seen in part["listeners"].items():
                entry = merged["listeners"].setdefault(int(port), {"made": 0, "backlog": seen["backlog"]})
                entry["made"] += seen["made"]
        self.runs = []
        return merged

    def close(self):
        for run in self.runs:
            if run.poll() is None:
                run.kill()
            run.wait()
        self.runs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


_HANGING = r'''
import socket, sys, time
held = []
for line in sys.stdin:
    port = int(line)
    listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    try:
        listener.bind(("::1", port))
    except OSError:
        listener.close()
        print("taken", flush=True)
        continue
    listener.listen(0)
    filler = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    filler.settimeout(5)
    filler.connect(("::1", port))  # the queue holds one connection: this one
    held += [listener, filler]
    print("ok", flush=True)
'''


class HangingListeners(AnotherUsersProcess):
    """TCP listeners of another user (uid) at ::1 whose queue of connections is full, in a process of its own: a
    connection to one is never taken, and the SYN that asks for it goes unanswered."""

    def __init__(self, uid):
        super().__init__(_HANGING, uid)

    def hang(self, port):
        """Whether it now holds [::1]:port so."""
        self.process.stdin.write("%d\n" % port)
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        assert answer, "the hanging listeners ended"
        return answer == "ok"


def hung_localhost(hanging):
    """localhost_beside, where hanging holds ::1 with a full queue: a connection there hangs."""
    return localhost_beside(hanging.hang)
