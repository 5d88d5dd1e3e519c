#!/usr/bin/python3
"""Independent client peer for qorprotosrv, written on raw sockets.

How the wire works, as this peer reads it (who connects to whom, who sends what):

1. The client listens on a callback address of its own and starts the server with
   "-c <callback descriptor>" and "-pubkey <text>" (without a public key the server exits
   with code 1 before it ever connects back). Descriptor texts: "qor.tcp://HOST:PORT",
   "qor.tcp://[IPV6]:PORT", "qor.domain://DIR/domain/NAME" (the socket file DIR/NAME).
2. The server makes its own listening socket: for a TCP callback on the loopback address on a
   port the system chooses (IPv6 ::1 first, 127.0.0.1 as fallback); for a domain callback a
   socket file in the callback's own directory, named by 32 lower-case hexadecimal digits.
3. The server connects to the callback address and sends the connect-back handshake: one byte N
   (the length of the text plus its terminating zero, at most 255), then its own descriptor
   text, then one zero byte. Nothing else ever travels on that connection: the server keeps it
   open and watches it, and a client that writes to it or closes it ends the server's wait for
   the next connection early. So the client keeps it open and silent until it is done. Any local
   user may connect to the callback address first: the client takes only a connection of the user
   it started the server as (SO_PEERCRED, or the host's TCP socket tables), and closes the others.
4. The client connects three times to the server's descriptor, one after the other, and sends
   nothing to name them: the server tells them apart only by the order in which it accepts
   them, first "data", then "admin", then "request".
5. Diagnostic protocol: every message is a frame, a 32-bit little-endian length L with
   1 <= L <= 16 MiB, then L bytes. Requests are compact JSON objects with "op" on "request" and
   each is answered by one compact JSON object on the same connection. "SendData" {"bytes": N}
   also puts one raw frame of N bytes on "data". On "admin", {"op":"Ping"} is answered there by
   {"op":"Pong"}. An unknown op answers {"error":"unknown op"}. "Goodbye" answers {"ok":true}
   and ends the client's dispatch loop, after which the server closes the client's connections
   (and, for the first client, the process ends with exit code 0).
6. Listen mode ("-s <descriptor>"): the listen server connects back to the "-s" address with
   the same handshake; its descriptor is where further clients register. A registrant connects
   to it and sends a 32-bit length in the host's byte order and that many bytes of UTF-8: its
   own callback descriptor, without terminator, and nothing else; the server closes that
   connection and serves the registrant through steps 2 to 5 from its callback descriptor. A
   registration is at most 4 KiB and must arrive within 5 s; a callback must be a loopback
   address or lie in the listen descriptor's directory; a bad registrant is closed and listen
   mode goes on.

Every wait here is bounded; a wait that runs out raises PeerTimeout. Faults of the server are
raised as HandshakeError or ProtocolError with a message that says what was expected.
Run "protocol_client.py --help" for the command line, which starts the server and prints a
JSON transcript of a scripted session.
"""

import argparse
import hashlib
import ipaddress
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

FRAME_MAX = 16 * 1024 * 1024
HANDSHAKE_TIMEOUT = 60.0  # the server runs its whole start-up before it connects back
OP_TIMEOUT = 10.0
REGISTRATION_MAX = 4096
REGISTRATION_DEADLINE = 5.0
DOMAIN_PATH_MAX = 107  # the system's longest socket path (108 bytes with its terminating zero)
PIPE_ORDER = ("data", "admin", "request")
TRANSPORTS = ("tcp4", "tcp6", "localhost", "domain")
KNOWN_OPS = ("Echo", "Info", "GetOption", "IsFeatureOn", "ListConnectionClasses", "SendData", "Goodbye")


class PeerError(Exception):
    """Base of every failure this peer reports."""


class PeerTimeout(PeerError, TimeoutError):
    """A bounded wait ran out."""


class HandshakeError(PeerError):
    """The server's connect-back or its handshake bytes are not what the protocol asks for."""


class ProtocolError(PeerError):
    """A frame or a response is malformed or does not answer the request."""


class PeerClosed(ProtocolError):
    """The server closed (or reset) a connection while the peer expected more."""


class ServerError(ProtocolError):
    """The server answered a known, well-formed request with {"error": ...}."""

    def __init__(self, message, response):
        super().__init__(message)
        self.response = response


class Deadline:
    def __init__(self, seconds):
        self.seconds = seconds
        self.end = time.monotonic() + seconds

    def remaining(self):
        return self.end - time.monotonic()


# ---------------------------------------------------------------------------------------------
# Descriptors

class Descriptor:
    """One end point as the descriptor text names it: kind "tcp" (host, port) or "domain"."""

    def __init__(self, kind, host="", port=0, directory="", name=""):
        self.kind, self.host, self.port, self.directory, self.name = kind, host, port, directory, name

    @classmethod
    def tcp(cls, host, port):
        return cls("tcp", host=host, port=port)

    @classmethod
    def domain(cls, directory, name):
        return cls("domain", directory=directory, name=name)

    @property
    def text(self):
        if self.kind == "tcp":
            host = "[%s]" % self.host if ":" in self.host else self.host
            return "qor.tcp://%s:%s" % (host, self.port if self.port else "auto")
        return "qor.domain://%s/domain/%s" % (self.directory, self.name)

    @property
    def path(self):
        """The socket file of a domain descriptor."""
        return self.directory + "/" + self.name

    @classmethod
    def parse(cls, text):
        """Parses a descriptor that names a reachable end point; raises ValueError otherwise.

        Stricter than a general reader on purpose: a listening server must describe itself with
        a numeric port in 1..65535 in plain decimal and, for TCP, brackets exactly around a host
        that holds ":".
        """
        scheme, sep, rest = text.partition("://")
        if not sep:
            raise ValueError("no '://' in %r" % text)
        if scheme == "qor.tcp":
            m = re.fullmatch(r"\[([^\[\]]*:[^\[\]]*)\]:([0-9]+)|([^\[\]:]*):([0-9]+)", rest)
            if not m:
                raise ValueError("not a TCP descriptor with host and decimal port: %r" % text)
            host, port = (m.group(1), m.group(2)) if m.group(1) is not None else (m.group(3), m.group(4))
            if port != str(int(port)) or not 0 < int(port) < 65536:
                raise ValueError("port out of range or with leading zeros: %r" % text)
            return cls.tcp(host, int(port))
        if scheme == "qor.domain":
            directory, sep, name = rest.partition("/domain/")
            if not sep or not name:
                raise ValueError("not a domain descriptor DIR/domain/NAME: %r" % text)
            return cls.domain(directory, name)
        raise ValueError("unknown scheme %r in %r" % (scheme, text))

    def connect(self, timeout=OP_TIMEOUT):
        if self.kind == "tcp":
            family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
            sock = socket.socket(family, socket.SOCK_STREAM)
            address = (self.host, self.port)
        else:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            address = self.path
        sock.settimeout(timeout)
        try:
            sock.connect(address)
        except socket.timeout:
            sock.close()
            raise PeerTimeout("connecting to %s took longer than %g s" % (self.text, timeout)) from None
        except OSError:
            sock.close()
            raise
        if self.kind == "tcp":
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock

    def __repr__(self):
        return "Descriptor(%s)" % self.text


# ---------------------------------------------------------------------------------------------
# Byte and frame transfers

def recv_exact(sock, n, deadline, what):
    """Reads exactly n bytes before the deadline."""
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        left = deadline.remaining()
        if left <= 0:
            raise PeerTimeout("%s: %d of %d bytes within %g s" % (what, got, n, deadline.seconds))
        sock.settimeout(left)
        try:
            count = sock.recv_into(view[got:], min(n - got, 1 << 20))
        except socket.timeout:
            continue
        except ConnectionResetError:
            raise PeerClosed("%s: connection reset after %d of %d bytes" % (what, got, n)) from None
        if count == 0:
            raise PeerClosed("%s: connection closed after %d of %d bytes" % (what, got, n))
        got += count
    return bytes(buf)


def send_all(sock, data, timeout, what):
    sock.settimeout(timeout)
    try:
        sock.sendall(data)
    except socket.timeout:
        raise PeerTimeout("%s: sending %d bytes took longer than %g s" % (what, len(data), timeout)) from None
    except (BrokenPipeError, ConnectionResetError) as e:
        raise PeerClosed("%s: connection closed while sending (%s)" % (what, e)) from None


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


class _FrameReader:
    """Assembles one frame from whatever the socket has, so several connections can be read at once."""

    def __init__(self, sock, what):
        self.sock, self.what = sock, what
        self.head = b""
        self.body = None
        self.got = 0

    def step(self):
        """Reads what is available; returns the payload once complete, else None."""
        try:
            if self.body is None:
                chunk = self.sock.recv(4 - len(self.head))
                if not chunk:
                    raise PeerClosed("%s: connection closed before a frame (%d of 4 length bytes)"
                                     % (self.what, len(self.head)))
                self.head += chunk
                if len(self.head) == 4:
                    (length,) = struct.unpack("<I", self.head)
                    if not 1 <= length <= FRAME_MAX:
                        raise ProtocolError("%s: frame length %d outside 1..%d" % (self.what, length, FRAME_MAX))
                    self.body = bytearray(length)
                return None
            count = self.sock.recv_into(memoryview(self.body)[self.got:], min(len(self.body) - self.got, 1 << 20))
        except ConnectionResetError:
            raise PeerClosed("%s: connection reset inside a frame" % self.what) from None
        if count == 0:
            raise PeerClosed("%s: connection closed after %d of %d frame bytes"
                             % (self.what, self.got, len(self.body)))
        self.got += count
        return bytes(self.body) if self.got == len(self.body) else None


def read_frames(readers, deadline, stop=None):
    """Reads one frame from each reader (name -> _FrameReader) at once; returns name -> payload.

    stop(name, payload) may return True to end the wait early (the payloads so far are returned).
    """
    done = {}
    while len(done) < len(readers):
        pending = {r.sock: name for name, r in readers.items() if name not in done}
        left = deadline.remaining()
        if left <= 0:
            raise PeerTimeout("waiting for a frame on %s for %g s" % (", ".join(pending.values()), deadline.seconds))
        ready, _, _ = select.select(list(pending), [], [], left)
        for sock in ready:
            name = pending[sock]
            sock.settimeout(max(deadline.remaining(), 0.001))
            payload = readers[name].step()
            if payload is not None:
                done[name] = payload
                if stop and stop(name, payload):
                    return done
    return done


def wait_closed(sock, timeout, what):
    """Waits for the peer to close: returns "eof" or "reset"; raises PeerTimeout, or ProtocolError on data."""
    deadline = Deadline(timeout)
    while True:
        left = deadline.remaining()
        if left <= 0:
            raise PeerTimeout("%s: still open after %g s" % (what, timeout))
        sock.settimeout(left)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return "reset"
        if not data:
            return "eof"
        raise ProtocolError("%s: %d unexpected byte(s) while waiting for the close: %r"
                            % (what, len(data), data[:32]))


def closure(sock, timeout):
    """Like wait_closed, for hostile exchanges: returns "eof", "reset" or "open"; data is discarded."""
    deadline = Deadline(timeout)
    while deadline.remaining() > 0:
        sock.settimeout(deadline.remaining())
        try:
            if not sock.recv(65536):
                return "eof"
        except socket.timeout:
            break
        except ConnectionResetError:
            return "reset"
    return "open"


# ---------------------------------------------------------------------------------------------
# Responses

_JSON_STRING = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"', re.S)


def parse_message(payload, what):
    """A response must be one compact JSON object in UTF-8, without duplicate keys."""
    try:
        text = payload.decode("utf-8")
    except UnicodeDecodeError as e:
        raise ProtocolError("%s: response is not UTF-8 (%s)" % (what, e)) from None
    if re.search(r"\s", _JSON_STRING.sub('""', text)):
        raise ProtocolError("%s: response is not compact JSON (white space outside strings): %.200s" % (what, text))

    def pairs(items):
        keys = [k for k, _ in items]
        if len(set(keys)) != len(keys):
            raise ProtocolError("%s: duplicate key in response: %.200s" % (what, text))
        return dict(items)

    def constant(name):
        raise ProtocolError("%s: %s is not JSON" % (what, name))

    try:
        value = json.loads(text, object_pairs_hook=pairs, parse_constant=constant)
    except ValueError as e:
        raise ProtocolError("%s: response is not JSON (%s): %.200s" % (what, e, text)) from None
    if not isinstance(value, dict):
        raise ProtocolError("%s: response is not a JSON object: %.200s" % (what, text))
    return value


def _is_bool(value):
    return isinstance(value, bool)


def check_response(request, response, data=None):
    """What is wrong with a response to a request (list of texts; empty when it is right).

    A known op answered with {"error": ...} is not judged here (see ServerError); data is the
    raw frame that a SendData put on the data connection.
    """
    op = request.get("op")
    if op not in KNOWN_OPS and op != "Ping":
        return [] if response == {"error": "unknown op"} else [
            'unknown op %r: expected {"error":"unknown op"}, got %r' % (op, response)]
    if "error" in response:
        return []
    problems = []

    def need(condition, text):
        if not condition:
            problems.append("%s: %s; got %.300r" % (op, text, response))

    if op == "Ping":
        need(response == {"op": "Pong"}, 'expected {"op":"Pong"}')
    elif op == "Echo":
        need(response.get("op") == "Echo" and response.get("text") == request.get("text"),
             'expected {"op":"Echo","text":%r}' % request.get("text"))
    elif op == "Info":
        for key, kind in (("fromListener", _is_bool), ("testMode", _is_bool),
                          ("edition", lambda v: isinstance(v, int) and not isinstance(v, bool)),
                          ("language", lambda v: isinstance(v, str)), ("options", lambda v: isinstance(v, dict))):
            need(key in response and kind(response[key]), "%r missing or of the wrong type" % key)
    elif op == "GetOption":
        need(response.get("key") == request.get("key"), "key %r not echoed" % request.get("key"))
        need(_is_bool(response.get("set")), '"set" must be a boolean')
        need("value" in response, '"value" missing')
    elif op == "IsFeatureOn":
        need("name" in response, '"name" missing')
        need(_is_bool(response.get("on")), '"on" must be a boolean')
    elif op == "ListConnectionClasses":
        classes = response.get("classes")
        need(isinstance(classes, list) and all(isinstance(c, str) for c in classes), '"classes" must be a list of texts')
        if isinstance(classes, list):
            need(len(set(map(str, classes))) == len(classes), "a class is listed twice")
    elif op in ("SendData", "Goodbye"):
        need(response.get("ok") is True, 'expected {"ok":true}')
        if op == "SendData" and data is not None:
            need(len(data) == request.get("bytes"), "data frame of %d bytes for %r requested" % (len(data), request.get("bytes")))
    return problems


# ---------------------------------------------------------------------------------------------
# Connect-back

class Handshake:
    """What the server sent on its connect-back: raw bytes, text, parsed descriptor, socket."""

    def __init__(self, sock, raw, descriptor, peer_cred):
        self.sock = sock              # the callback connection; keep it open and silent
        self.raw = raw                # every handshake byte, the length byte first
        self.length_byte = raw[0]
        self.text = raw[1:-1].decode("utf-8")
        self.descriptor = descriptor  # Descriptor of the server that accepts "data", "admin", "request"
        self.peer_cred = peer_cred    # (pid, uid, gid) of the connecting process, domain sockets only

    def close(self):
        self.sock.close()


def check_server_descriptor(server, callback):
    """The server listens where the protocol says: loopback for TCP, the callback's directory for domain."""
    if server.kind != callback.kind:
        raise HandshakeError("server descriptor %s is not of the callback's kind (%s)" % (server.text, callback.kind))
    if server.kind == "tcp":
        try:
            loopback = ipaddress.ip_address(server.host).is_loopback
        except ValueError:
            loopback = False
        if not loopback:
            raise HandshakeError("server descriptor %s does not name a numeric loopback address" % server.text)
    else:
        if server.directory != callback.directory:
            raise HandshakeError("server socket %s is not in the callback's directory %s"
                                 % (server.text, callback.directory))
        if not re.fullmatch(r"[0-9a-f]{32}", server.name):
            raise HandshakeError("server socket name %r is not 32 lower-case hexadecimal digits" % server.name)


def read_handshake(sock, callback, timeout=OP_TIMEOUT, strict=True):
    """Reads and checks the connect-back handshake on an accepted connection; returns a Handshake."""
    deadline = Deadline(timeout)
    try:
        (n,) = recv_exact(sock, 1, deadline, "handshake length byte")
        if n == 0:
            raise HandshakeError("handshake length byte is 0; it must count the text and its zero byte")
        body = recv_exact(sock, n, deadline, "handshake text of length byte %d" % n)
    except (PeerTimeout, PeerClosed) as e:
        raise HandshakeError("incomplete handshake: %s" % e) from None
    if body[-1] != 0:
        raise HandshakeError("handshake of %d bytes does not end with a zero byte: %r" % (n, body))
    if 0 in body[:-1]:
        raise HandshakeError("zero byte inside the handshake text; the length byte %d must be the text's "
                             "length plus one: %r" % (n, body))
    try:
        text = body[:-1].decode("utf-8")
        descriptor = Descriptor.parse(text)
    except ValueError as e:
        raise HandshakeError("handshake text is not a server descriptor: %s" % e) from None
    sock.setblocking(False)
    try:
        extra = sock.recv(64, socket.MSG_PEEK)
        if extra:
            raise HandshakeError("%d unexpected byte(s) after the handshake: %r" % (len(extra), extra))
        raise HandshakeError("server closed the callback connection right after the handshake")
    except (BlockingIOError, InterruptedError):
        pass
    except ConnectionResetError:
        raise HandshakeError("server reset the callback connection right after the handshake") from None
    finally:
        sock.setblocking(True)
    if strict:
        check_server_descriptor(descriptor, callback)
    cred = None
    if sock.family == socket.AF_UNIX:
        cred = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
    return Handshake(sock, bytes([n]) + body, descriptor, cred)


def _table_endpoint(field):
    """One "ADDRESS:PORT" field of a kernel TCP table: 32-bit words in hexadecimal, each in host byte order."""
    address, port = field.split(":")
    raw = b"".join(struct.pack("=I", int(address[i:i + 8], 16)) for i in range(0, len(address), 8))
    ip = ipaddress.ip_address(raw)
    if ip.version == 6 and ip.ipv4_mapped:
        ip = ip.ipv4_mapped
    return ip, int(port, 16)


def connection_user(sock):
    """The user that the peer of an accepted connection runs under, or None when this host cannot tell: the
    peer's credentials for a Unix-domain socket; for TCP the owner of the peer's socket in this host's socket
    tables (its local end our peer's address, its remote end ours), which names nobody once that socket is no
    process's any more."""
    if sock.family == socket.AF_UNIX:
        return struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))[1]

    def plain(address):
        ip = ipaddress.ip_address(address[0].split("%")[0])
        return (ip.ipv4_mapped or ip) if ip.version == 6 else ip, address[1]

    try:
        theirs, ours = plain(sock.getpeername()), plain(sock.getsockname())
    except OSError:
        return None
    tables = "/proc/thread-self/net" if os.path.exists("/proc/thread-self/net") else "/proc/net"
    for name in ("tcp", "tcp6"):
        try:
            with open(os.path.join(tables, name)) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) < 10:
                continue
            if _table_endpoint(fields[1]) == theirs and _table_endpoint(fields[2]) == ours:
                return int(fields[7]) if fields[9] != "0" else None
    return None


def short_socket_directory(prefix="qp"):
    """A new private directory short enough for socket files with 32-digit names."""
    for base in (tempfile.gettempdir(), "/tmp"):
        if len(base) + 1 + len(prefix) + 8 + 1 + 32 <= DOMAIN_PATH_MAX:
            return tempfile.mkdtemp(prefix=prefix, dir=base)
    raise PeerError("no temporary directory short enough for a domain socket")


class CallbackListener:
    """The client's callback end point; its descriptor goes after "-c" (or "-s").

    transport: "tcp4" (127.0.0.1), "tcp6" (::1), "localhost" (the same port on 127.0.0.1 and
    ::1, described as localhost, so the server's resolver may pick either) or "domain" (a socket
    file in directory, a new private one by default). before_listen, when given, is called with
    each socket once it is bound and before it listens: nobody can connect to it yet. Only a
    connection of owner (the server's user, by default this process's) is taken.
    """

    def __init__(self, transport="tcp4", directory=None, name="cb", before_listen=None, owner=None):
        if transport not in TRANSPORTS:
            raise ValueError("transport must be one of %s" % ", ".join(TRANSPORTS))
        self.transport = transport
        self.owner = os.geteuid() if owner is None else owner  # the user the server runs under
        self.refused = 0  # connections of anyone else, closed
        self._before_listen = before_listen
        self.sockets = []
        self._own_directory = None
        if transport == "domain":
            if directory is None:
                directory = self._own_directory = short_socket_directory()
            directory = os.path.abspath(directory)
            if len(directory) + 33 > DOMAIN_PATH_MAX:
                raise PeerError("directory %s is too long for the server's %d-byte socket paths" % (directory, DOMAIN_PATH_MAX))
            self.descriptor_obj = Descriptor.domain(directory, name)
            path = self.descriptor_obj.path
            if os.path.exists(path):
                os.unlink(path)
            self.sockets.append(self._listen(socket.AF_UNIX, path))
        elif transport == "tcp4":
            s = self._listen(socket.AF_INET, ("127.0.0.1", 0))
            self.sockets.append(s)
            self.descriptor_obj = Descriptor.tcp("127.0.0.1", s.getsockname()[1])
        elif transport == "tcp6":
            s = self._listen(socket.AF_INET6, ("::1", 0))
            self.sockets.append(s)
            self.descriptor_obj = Descriptor.tcp("::1", s.getsockname()[1])
        else:
            self.sockets = self._listen_both()
            self.descriptor_obj = Descriptor.tcp("localhost", self.sockets[0].getsockname()[1])

    def _listen(self, family, address):
        s = socket.socket(family, socket.SOCK_STREAM)
        try:
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind(address)
            if self._before_listen:
                self._before_listen(s)
            s.listen(16)
        except BaseException:
            s.close()
            raise
        return s

    def _listen_both(self):
        for _ in range(50):
            v4 = self._listen(socket.AF_INET, ("127.0.0.1", 0))
            try:
                return [v4, self._listen(socket.AF_INET6, ("::1", v4.getsockname()[1]))]
            except OSError:
                v4.close()
        raise PeerError("no port free on both 127.0.0.1 and ::1")

    @property
    def descriptor(self):
        return self.descriptor_obj.text

    def accept(self, timeout, give_up=None):
        """Accepts one connection of the server's user (owner); give_up() may return a reason to stop waiting (e.g.
        the server exited). Anyone on this host may connect here first: a connection of another user, or of
        nobody this host can name (its socket already closed), is closed and the wait goes on."""
        deadline = Deadline(timeout)
        while True:
            left = deadline.remaining()
            if left <= 0:
                raise PeerTimeout("no connection to %s within %g s" % (self.descriptor, timeout))
            ready, _, _ = select.select(self.sockets, [], [], min(left, 0.2))
            if ready:
                sock, _ = ready[0].accept()
                if connection_user(sock) != self.owner:
                    self.refused += 1
                    sock.close()
                    continue
                if sock.family != socket.AF_UNIX:
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                return sock
            reason = give_up() if give_up else None
            if reason:
                raise PeerError("gave up waiting for the connect-back to %s: %s" % (self.descriptor, reason))

    def accept_server(self, timeout=HANDSHAKE_TIMEOUT, give_up=None, strict=True, read_timeout=OP_TIMEOUT):
        """Accepts the server's connect-back and reads its handshake (within read_timeout more)."""
        sock = self.accept(timeout, give_up)
        try:
            return read_handshake(sock, self.descriptor_obj, read_timeout, strict)
        except BaseException:
            sock.close()
            raise

    def close(self):
        for s in self.sockets:
            s.close()
        self.sockets = []
        if self.transport == "domain":
            try:
                os.unlink(self.descriptor_obj.path)
            except FileNotFoundError:
                pass
        if self._own_directory:
            shutil.rmtree(self._own_directory, ignore_errors=True)
            self._own_directory = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------------------------------------
# A client's session

class Session:
    """One client after the handshake: the callback connection and the three pipes.

    Every exchange is appended to transcript. Helpers check the responses with check_response
    and raise ProtocolError (ServerError for {"error": ...}) on a fault.
    """

    def __init__(self, handshake, timeout=OP_TIMEOUT, connect=True, owned_listener=None):
        self.handshake = handshake
        self.timeout = timeout
        self.pipes = {}
        self.transcript = []
        self._listener = owned_listener
        if connect:
            try:
                self.connect_pipes()
            except BaseException:
                self.close()
                raise

    def connect_pipes(self):
        """Connects "data", "admin" and "request" to the server, in that order."""
        for name in PIPE_ORDER:
            self.pipes[name] = self.handshake.descriptor.connect(self.timeout)

    # Raw frames, for tests that send what a client should not.
    def send_frame(self, pipe, payload):
        send_all(self.pipes[pipe], frame(payload), self.timeout, pipe)

    def send_raw(self, pipe, data):
        send_all(self.pipes[pipe], data, self.timeout, pipe)

    def recv_frame(self, pipe, timeout=None):
        return read_frames({pipe: _FrameReader(self.pipes[pipe], pipe)}, Deadline(timeout or self.timeout))[pipe]

    def exchange(self, request, pipe="request", check=True, raw=None):
        """Sends one request and returns (response, data frame or None).

        A SendData request also waits for its data frame, read at the same time as the response
        so that a server writing the data first cannot stall the exchange.
        """
        payload = raw if raw is not None else json.dumps(request, separators=(",", ":"), ensure_ascii=False).encode()
        started = time.monotonic()
        self.send_frame(pipe, payload)
        readers = {pipe: _FrameReader(self.pipes[pipe], pipe)}
        wants_data = pipe == "request" and isinstance(request, dict) and request.get("op") == "SendData"
        if wants_data:
            readers["data"] = _FrameReader(self.pipes["data"], "data")

        def answered_with_error(name, body):
            # An error answer means no data frame is coming; stop waiting for one.
            try:
                return name == pipe and "error" in json.loads(body)
            except (ValueError, TypeError):
                return False

        frames = read_frames(readers, Deadline(self.timeout), answered_with_error if wants_data else None)
        response = parse_message(frames[pipe], "%s response to %s" % (pipe, payload[:80]))
        data = frames.get("data")
        if wants_data and "error" not in response and data is None:
            raise ProtocolError("SendData: response arrived but no data frame")
        record = {"pipe": pipe, "sent": request if raw is None else payload.decode("utf-8", "replace"),
                  "received": response, "ms": round((time.monotonic() - started) * 1000, 1)}
        if data is not None:
            record["data"] = {"bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}
        if check and isinstance(request, dict):
            problems = check_response(request, response, data)
            if problems:
                record["problems"] = problems
            if "error" in response and (request.get("op") in KNOWN_OPS or request.get("op") == "Ping"):
                record["server_error"] = response["error"]
        self.transcript.append(record)
        if record.get("problems"):
            raise ProtocolError("; ".join(record["problems"]))
        if record.get("server_error") is not None:
            raise ServerError("%s answered with error %r" % (request.get("op"), response["error"]), response)
        return response, data

    def call(self, op, **fields):
        return self.exchange(dict(op=op, **fields))[0]

    def echo(self, text):
        return self.call("Echo", text=text)["text"]

    def info(self):
        return self.call("Info")

    def get_option(self, key):
        """(set, value) of an application option."""
        response = self.call("GetOption", key=key)
        return response["set"], response["value"]

    def is_feature_on(self, name):
        return self.call("IsFeatureOn", name=name)["on"]

    def list_connection_classes(self):
        return self.call("ListConnectionClasses")["classes"]

    def send_data(self, count):
        """Asks for count bytes on the data connection; returns the frame's bytes."""
        return self.exchange({"op": "SendData", "bytes": count})[1]

    def ping(self):
        return self.exchange({"op": "Ping"}, pipe="admin")[0]

    def unknown_op(self, op="NoSuchOp"):
        return self.exchange({"op": op})[0]

    def goodbye(self, wait_close=True):
        """Says goodbye; then, unless told not to, waits until the server has closed every connection."""
        self.call("Goodbye")
        if wait_close:
            self.wait_server_closed()

    def wait_server_closed(self, timeout=None):
        """Waits for the server to close the three pipes and the callback connection."""
        deadline = Deadline(timeout or self.timeout)
        closed = {}
        for name, sock in list(self.pipes.items()) + [("callback", self.handshake.sock)]:
            closed[name] = wait_closed(sock, max(deadline.remaining(), 0.001), "%s after the end of the session" % name)
        return closed

    def close(self):
        for sock in self.pipes.values():
            sock.close()
        self.pipes = {}
        self.handshake.close()
        if self._listener:
            self._listener.close()
            self._listener = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def connect_session(listener, timeout=HANDSHAKE_TIMEOUT, give_up=None, op_timeout=OP_TIMEOUT):
    """Waits for the server's connect-back on listener and connects the three pipes."""
    return Session(listener.accept_server(timeout, give_up), op_timeout)


# ---------------------------------------------------------------------------------------------
# Listen mode

def registration_message(callback_text):
    """A 32-bit length in the host's byte order, then the UTF-8 callback descriptor."""
    body = callback_text.encode("utf-8")
    return struct.pack("=I", len(body)) + body


def register(listen_descriptor, callback_text, timeout=OP_TIMEOUT):
    """Sends one registration and waits until the listen server closes the connection."""
    sock = listen_descriptor.connect(timeout)
    try:
        send_all(sock, registration_message(callback_text), timeout, "registration")
        return wait_closed(sock, timeout, "registration connection (the server closes it after reading)")
    finally:
        sock.close()


def registrant_listener(listen_descriptor, transport=None):
    """A callback listener that a listen server may call: loopback TCP, or the listen directory."""
    if listen_descriptor.kind == "domain":
        return CallbackListener("domain", directory=listen_descriptor.directory, name="reg-" + os.urandom(6).hex())
    return CallbackListener(transport or "tcp4")


def register_client(listen_descriptor, transport=None, timeout=HANDSHAKE_TIMEOUT, op_timeout=OP_TIMEOUT):
    """Registers a new client with a listen server and returns its connected Session."""
    listener = registrant_listener(listen_descriptor, transport)
    try:
        register(listen_descriptor, listener.descriptor, op_timeout)
        handshake = listener.accept_server(timeout)
        return Session(handshake, op_timeout, owned_listener=listener)
    except BaseException:
        listener.close()
        raise


HOSTILE_REGISTRATIONS = {
    # kind: (bytes sent, whether our sending side is shut afterwards)
    "huge-length": (struct.pack("=I", 0xFFFFFFFF) + b"qor.tcp://127.0.0.1:1", False),
    "oversize": (registration_message("qor.tcp://127.0.0.1:1/" + "x" * (REGISTRATION_MAX * 2)), False),
    "truncated": (struct.pack("=I", 64) + b"qor.tcp://127.0.0.1:", True),
    "stalled": (struct.pack("=I", 64) + b"qor.tcp://127.0.0.1:", False),
    "idle": (b"", False),
    "zero-length": (struct.pack("=I", 0), False),
    "not-utf8": (struct.pack("=I", 4) + b"\xff\xfe\xfd\xfc", False),
    "not-a-descriptor": (registration_message("not a descriptor"), False),
    "remote-callback": (registration_message("qor.tcp://192.0.2.1:9"), False),
    "foreign-directory": (registration_message("qor.domain:///nonexistent-qor-dir/domain/cb"), False),
}


def vanish(sock, reset=False):
    """Closes sock as a client that goes away would: with reset, a TCP connection is reset (RST) rather
    than closed in order."""
    if reset and sock.family != socket.AF_UNIX:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def open_registrant(listen_descriptor, data):
    """Connects to a listen server, sends data (for instance the start of a registration) and leaves the
    connection open; returns the socket."""
    sock = listen_descriptor.connect(OP_TIMEOUT)
    try:
        send_all(sock, data, OP_TIMEOUT, "registrant")
    except BaseException:
        sock.close()
        raise
    return sock


class FullBacklogListener:
    """A Unix-domain callback that never accepts: it listens with a backlog of 0 and its queue is filled
    at once, so that further connects to it cannot complete. For registrants that stall a connect-back."""

    def __init__(self, directory, name=None):
        self.descriptor_obj = Descriptor.domain(os.path.abspath(directory), name or "full-" + os.urandom(6).hex())
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.descriptor_obj.path)
        self.sock.listen(0)
        self.fillers = []
        for _ in range(16):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(self.descriptor_obj.path)
            except (BlockingIOError, InterruptedError):
                s.close()
                break
            self.fillers.append(s)
        else:
            raise PeerError("the backlog of %s does not fill" % self.descriptor_obj.path)

    @property
    def descriptor(self):
        return self.descriptor_obj.text

    def close(self):
        for s in self.fillers + [self.sock]:
            s.close()
        self.fillers = []
        try:
            os.unlink(self.descriptor_obj.path)
        except FileNotFoundError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def hostile_registration(listen_descriptor, kind, timeout=REGISTRATION_DEADLINE + 5):
    """Acts as a bad registrant; returns {"kind", "sent", "outcome", "seconds"}.

    outcome is "eof" or "reset" when the server closed the connection within timeout, else "open".
    """
    data, shut = HOSTILE_REGISTRATIONS[kind]
    sock = listen_descriptor.connect(OP_TIMEOUT)
    started = time.monotonic()
    sent = 0
    try:
        try:
            sock.settimeout(timeout)
            for i in range(0, len(data), 1024):
                sock.sendall(data[i:i + 1024])
                sent = min(i + 1024, len(data))
            if shut:
                sock.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            return {"kind": kind, "sent": sent, "outcome": "reset", "seconds": round(time.monotonic() - started, 3)}
        except socket.timeout:
            pass
        outcome = closure(sock, max(timeout - (time.monotonic() - started), 0.001))
        return {"kind": kind, "sent": sent, "outcome": outcome, "seconds": round(time.monotonic() - started, 3)}
    finally:
        sock.close()


# ---------------------------------------------------------------------------------------------
# The server process

def find_server_binary():
    """$QOR_PROTOSRV, else the first executable qorprotosrv under $QOR_BUILD_DIR; None when absent."""
    explicit = os.environ.get("QOR_PROTOSRV")
    if explicit:
        return explicit
    build = os.environ.get("QOR_BUILD_DIR")
    if not build:
        return None
    for root, dirs, files in os.walk(build):
        dirs[:] = [d for d in dirs if not d.startswith(".") and d != "CMakeFiles"]
        if "qorprotosrv" in files and os.access(os.path.join(root, "qorprotosrv"), os.X_OK):
            return os.path.join(root, "qorprotosrv")
    return None


class ServerProcess:
    """qorprotosrv as a child process, with HOME, TMPDIR and the XDG directories inside workdir."""

    def __init__(self, binary, workdir, callback, pubkey="qor-test-proxy-public-key", listen=None,
                 test_mode=False, defines=(), extra_args=(), env=None):
        self.workdir = os.path.abspath(str(workdir))
        self.argv = [os.path.abspath(binary), "-c", callback]
        if pubkey is not None:
            self.argv += ["-pubkey", pubkey]
        if listen:
            self.argv += ["-s", listen]
        if test_mode:
            self.argv.append("-test")
        self.argv += ["-D" + d for d in defines] + list(extra_args)
        self.env = self.isolated_env(self.workdir)
        self.env.update(env or {})
        self.process = None

    @staticmethod
    def isolated_env(workdir):
        env = dict(os.environ)
        places = {"HOME": "home", "TMPDIR": "tmp", "XDG_STATE_HOME": "state", "XDG_CONFIG_HOME": "config",
                  "XDG_CACHE_HOME": "cache", "XDG_DATA_HOME": "data", "XDG_RUNTIME_DIR": "runtime"}
        for key, sub in places.items():
            env[key] = os.path.join(workdir, sub)
            os.makedirs(env[key], mode=0o700, exist_ok=True)
        env["QT_QPA_PLATFORM"] = "offscreen"
        return env

    @property
    def log_dir(self):
        return os.path.join(self.env["XDG_STATE_HOME"], "Qorvane", "Logs")

    def start(self):
        self._out = open(os.path.join(self.workdir, "server.stdout"), "wb")
        self._err = open(os.path.join(self.workdir, "server.stderr"), "wb")
        self.process = subprocess.Popen(self.argv, env=self.env, cwd=self.workdir, stdout=self._out,
                                        stderr=self._err, stdin=subprocess.DEVNULL)
        return self

    def exited(self):
        """For CallbackListener.accept's give_up: a reason once the process has ended."""
        if self.process.poll() is not None:
            return "server exited with code %s; stderr: %s" % (self.process.returncode, self.stderr_tail())
        return None

    def wait(self, timeout=OP_TIMEOUT):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise PeerTimeout("server still running after %g s" % timeout) from None

    def stderr_tail(self, limit=2000):
        self._err.flush()
        with open(self._err.name, "rb") as f:
            return f.read()[-limit:].decode("utf-8", "replace")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)
        if self.process:
            self._out.close()
            self._err.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# ---------------------------------------------------------------------------------------------
# Scripted sessions and the command line

DEFAULT_SCRIPT = [
    {"op": "Echo", "text": "hello, wörld"},
    {"op": "Info"},
    {"admin": {"op": "Ping"}},
    {"op": "GetOption", "key": "LogLevel"},
    {"op": "IsFeatureOn", "name": "0x5D240A34"},
    {"op": "ListConnectionClasses"},
    {"op": "SendData", "bytes": 65536},
    {"op": "NoSuchOp"},
    {"op": "Goodbye"},
]


def run_script(session, steps):
    """Runs script steps; returns True when every response was right.

    Wrong answers are recorded in the transcript and the script goes on; a transport failure
    (time-out, closed connection, malformed frame) is recorded and ends it.
    """
    ok = True
    for step in steps:
        pipe, request = ("admin", step["admin"]) if "admin" in step else ("request", step)
        try:
            session.exchange(request, pipe=pipe)
        except ServerError:
            pass
        except PeerError as e:
            if not session.transcript or session.transcript[-1].get("sent") is not request:
                session.transcript.append({"pipe": pipe, "sent": request, "failure": str(e)})
                return False
        record = session.transcript[-1]
        if step.get("expect_error"):
            ok = ok and "error" in record["received"]
        else:
            ok = ok and not record.get("problems") and "server_error" not in record
        if request.get("op") == "Goodbye" and pipe == "request" and "error" not in record["received"]:
            try:
                record["closed"] = session.wait_server_closed()
            except PeerError as e:
                record["failure"] = str(e)
                return False
    return ok


def run_cli(args):
    binary = args.server or find_server_binary()
    if not binary:
        raise PeerError("no server binary: pass --server or set QOR_BUILD_DIR or QOR_PROTOSRV")
    steps = DEFAULT_SCRIPT
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            steps = json.load(f)
    workdir = args.workdir or tempfile.mkdtemp(prefix="qorprotopeer-")
    os.makedirs(workdir, exist_ok=True)
    report = {"ok": False}
    with CallbackListener(args.transport) as callback:
        listen = CallbackListener(args.transport) if args.listen else None
        try:
            server = ServerProcess(binary, workdir, callback.descriptor, pubkey=args.pubkey,
                                   listen=listen.descriptor if listen else None, test_mode=args.test_mode,
                                   defines=args.define, extra_args=args.arg)
            report["server"] = {"argv": server.argv, "workdir": workdir, "log_dir": server.log_dir}
            with server:
                try:
                    report["ok"] = _run_sessions(args, steps, server, callback, listen, report)
                except PeerError as e:
                    report["error"] = str(e)
                try:
                    report["server"]["exit_code"] = server.wait(args.timeout)
                except PeerTimeout as e:
                    report["ok"] = False
                    report.setdefault("error", str(e))
                report["server"]["stderr_tail"] = server.stderr_tail()
        finally:
            if listen:
                listen.close()
    if report["server"].get("exit_code") not in (0, None) and "error" not in report:
        report["ok"] = False
    print(json.dumps(report, indent=2, ensure_ascii=False))
    return 0 if report["ok"] else 1


def _handshake_record(handshake):
    return {"length_byte": handshake.length_byte, "raw_hex": handshake.raw.hex(), "descriptor": handshake.text}


def _run_sessions(args, steps, server, callback, listen, report):
    first = connect_session(callback, args.handshake_timeout, server.exited, args.timeout)
    channel = None
    try:
        report["handshake"] = _handshake_record(first.handshake)
        ok = True
        if listen:
            channel = listen.accept_server(args.handshake_timeout, server.exited)
            report["listen"] = {"handshake": _handshake_record(channel)}
            transport = args.transport if args.transport != "domain" else None
            with register_client(channel.descriptor, transport, args.handshake_timeout, args.timeout) as client:
                report["listen"]["client_handshake"] = _handshake_record(client.handshake)
                try:
                    ok = run_script(client, steps)
                finally:
                    report["listen"]["steps"] = client.transcript
        try:
            ok = run_script(first, steps) and ok
        finally:
            report["steps"] = first.transcript
        return ok
    finally:
        first.close()
        if channel:
            channel.close()


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Start qorprotosrv against this independent client peer, run a scripted session "
                    "and print a JSON transcript (exit 0 when every response was right).",
        epilog="A script is a JSON list of requests sent on the request connection, e.g. "
               '{"op":"Echo","text":"x"}; {"admin":{"op":"Ping"}} goes to the admin connection; '
               '"expect_error": true accepts an {"error": ...} answer. SendData reads its data frame; '
               "Goodbye waits for the server to close the connections. Without --script: "
               + json.dumps(DEFAULT_SCRIPT, ensure_ascii=False))
    parser.add_argument("--server", help="the qorprotosrv binary (default: $QOR_PROTOSRV, or found under $QOR_BUILD_DIR)")
    parser.add_argument("--transport", choices=TRANSPORTS, default="tcp4",
                        help="callback end point: 127.0.0.1, ::1, localhost on both, or a domain socket")
    parser.add_argument("--listen", action="store_true",
                        help='also start listen mode ("-s") and run the script for one registered client first')
    parser.add_argument("--script", help="JSON file with the steps to run")
    parser.add_argument("--pubkey", default="qor-test-proxy-public-key", help='value of "-pubkey"')
    parser.add_argument("--test-mode", action="store_true", help='pass "-test"')
    parser.add_argument("--define", action="append", default=[], metavar="KEY[=VALUE]", help='pass "-DKEY=VALUE"')
    parser.add_argument("--arg", action="append", default=[], help="one more raw server argument")
    parser.add_argument("--workdir", help="HOME, TMPDIR and XDG directories of the server (default: a new temp dir)")
    parser.add_argument("--timeout", type=float, default=OP_TIMEOUT, help="seconds per exchange and for the exit")
    parser.add_argument("--handshake-timeout", type=float, default=HANDSHAKE_TIMEOUT,
                        help="seconds to wait for the server to connect back")
    args = parser.parse_args(argv)
    try:
        return run_cli(args)
    except (PeerError, OSError) as e:
        print(json.dumps({"ok": False, "error": str(e)}, indent=2))
        return 1


if __name__ == "__main__":
    sys.exit(main())
