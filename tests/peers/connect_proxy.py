#!/usr/bin/python3
"""An HTTP CONNECT proxy with Basic authentication, for loopback tests.

Each CONNECT is checked against the configured user and password: without them, or with
wrong ones, the answer is 407 with a Basic challenge (the connection stays open for a retry);
with the right ones the proxy connects to the target and tunnels bytes both ways until
either side closes. Only loopback targets are tunnelled unless allow_any_target is set,
so a test can never reach out of the machine through it. Every CONNECT is logged (target,
authentication outcome, user name, status, bytes each way); the password is never logged.

    with ConnectProxy("alice", "s3cret") as proxy:
        ... configure the client with 127.0.0.1:proxy.port ...
        assert proxy.connects()[0]["auth"] == "ok"

As a program it prints {"url", "port", "log"} as one JSON line and runs until SIGTERM.
"""

import argparse
import base64
import binascii
import hmac
import json
import selectors
import signal
import socket
import socketserver
import sys
import threading
import time

MAX_HEAD = 64 * 1024
IDLE_TIMEOUT = 120
LOOPBACK_HOSTS = {"127.0.0.1", "localhost", "::1"}


class _Tunnel(socketserver.BaseRequestHandler):
    def handle(self):
        proxy = self.server.proxy
        self.request.settimeout(30)
        buffered = b""
        for _ in range(3):  # a client may retry with credentials on the same connection
            head, buffered = self._read_head(buffered)
            if head is None:
                return
            entry = proxy._answer(self.request, head, self.client_address)
            if entry is None:
                continue
            if entry["status"] == 200:
                self._relay(entry, buffered)
            return

    def _read_head(self, buffered):
        while b"\r\n\r\n" not in buffered:
            if len(buffered) > MAX_HEAD:
                self.request.sendall(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                     b"Content-Length: 0\r\nConnection: close\r\n\r\n")
                return None, b""
            try:
                data = self.request.recv(4096)
            except OSError:
                return None, b""
            if not data:
                return None, b""
            buffered += data
        head, _, rest = buffered.partition(b"\r\n\r\n")
        return head, rest

    def _relay(self, entry, pending):
        upstream = entry.pop("_upstream")
        client = self.request
        try:
            if pending:
                upstream.sendall(pending)
                entry["bytes_up"] += len(pending)
            client.setblocking(False)
            upstream.setblocking(False)
            selector = selectors.DefaultSelector()
            selector.register(client, selectors.EVENT_READ, (upstream, "bytes_up"))
            selector.register(upstream, selectors.EVENT_READ, (client, "bytes_down"))
            open_ends = 2
            while open_ends:
                events = selector.select(IDLE_TIMEOUT)
                if not events:
                    entry["error"] = "idle for %ss" % IDLE_TIMEOUT
                    break
                for key, _ in events:
                    source, (sink, counter) = key.fileobj, key.data
                    try:
                        data = source.recv(65536)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError as e:
                        data = b""
                        entry["error"] = str(e)
                    if not data:
                        selector.unregister(source)
                        open_ends -= 1
                        try:
                            sink.shutdown(socket.SHUT_WR)
                        except OSError:
                            pass
                        continue
                    sink.setblocking(True)
                    sink.settimeout(IDLE_TIMEOUT)
                    try:
                        sink.sendall(data)
                    except OSError as e:
                        entry["error"] = str(e)
                        open_ends = 0
                        break
                    finally:
                        sink.setblocking(False)
                    entry[counter] += len(data)
            selector.close()
        finally:
            upstream.close()
            self.server.proxy._closed(entry)


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class ConnectProxy:
    """The proxy; start() binds 127.0.0.1 on a free port (or `port`), stop() closes it."""

    def __init__(self, user, password, log_path=None, allow_any_target=False, port=0):
        self.user = user
        self.password = password
        self.log_path = log_path
        self.allow_any_target = allow_any_target
        self._requested_port = port
        self._lock = threading.Lock()
        self._entries = []
        self._server = None

    def start(self):
        self._server = _Server(("127.0.0.1", self._requested_port), _Tunnel)
        self._server.proxy = self
        self.port = self._server.server_address[1]
        if self.log_path:
            open(self.log_path, "w").close()
        threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
        return self

    def stop(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def connects(self):
        """The CONNECT log: target, auth ("ok", "missing", "wrong", "malformed"), user, status, bytes."""
        with self._lock:
            return [{k: v for k, v in e.items() if not k.startswith("_")} for e in self._entries]

    def _write(self, entry, event):
        with self._lock:
            if self.log_path:
                line = {k: v for k, v in entry.items() if not k.startswith("_")}
                line["event"] = event
                with open(self.log_path, "a") as f:
                    f.write(json.dumps(line) + "\n")

    def _closed(self, entry):
        entry["closed"] = True
        self._write(entry, "closed")

    def _check_auth(self, headers):
        value = headers.get("proxy-authorization")
        if value is None:
            return "missing", None
        scheme, _, encoded = value.strip().partition(" ")
        if scheme.lower() != "basic":
            return "malformed", None
        try:
            user, sep, password = base64.b64decode(encoded.strip(), validate=True).decode("utf-8").partition(":")
        except (binascii.Error, ValueError):
            return "malformed", None
        if not sep:
            return "malformed", None
        ok = hmac.compare_digest(user.encode(), self.user.encode()) & \
            hmac.compare_digest(password.encode(), self.password.encode())
        return ("ok" if ok else "wrong"), user

    def _answer(self, sock, head, peer):
        """Answers one request head; returns its log entry, or None after a 407 (a retry may follow)."""
        lines = head.decode("iso-8859-1").split("\r\n")
        parts = lines[0].split(" ")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        entry = {"ts": time.time(), "peer": list(peer), "request": lines[0][:200], "target": None,
                 "auth": None, "user": None, "status": None, "bytes_up": 0, "bytes_down": 0, "error": None}
        with self._lock:
            self._entries.append(entry)

        def reply(status, reason, extra=""):
            # Logged before the client sees the answer, so that a test reading the log after
            # its request returns finds the entry.
            entry["status"] = status
            self._write(entry, "answered")
            sock.sendall(("HTTP/1.1 %d %s\r\n%sContent-Length: 0\r\n\r\n" % (status, reason, extra)).encode())

        if len(parts) != 3 or parts[0] != "CONNECT" or not parts[2].startswith("HTTP/1."):
            reply(405, "Method Not Allowed", "Allow: CONNECT\r\nConnection: close\r\n")
            return entry
        target = parts[1]
        entry["target"] = target
        host, _, port = target.rpartition(":")
        host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
        entry["auth"], entry["user"] = self._check_auth(headers)
        if entry["auth"] != "ok":
            reply(407, "Proxy Authentication Required", 'Proxy-Authenticate: Basic realm="qor-test-proxy"\r\n')
            return None
        if not host or not port.isdigit() or not 0 < int(port) < 65536:
            reply(400, "Bad Request", "Connection: close\r\n")
            return entry
        if not self.allow_any_target and host.lower() not in LOOPBACK_HOSTS:
            reply(403, "Forbidden", "Connection: close\r\n")
            return entry
        try:
            entry["_upstream"] = socket.create_connection((host, int(port)), timeout=10)
        except OSError as e:
            entry["error"] = str(e)
            reply(502, "Bad Gateway", "Connection: close\r\n")
            return entry
        entry["status"] = 200
        self._write(entry, "answered")
        sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        return entry


def main(argv=None):
    parser = argparse.ArgumentParser(description="HTTP CONNECT proxy with Basic auth for loopback tests.")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--log", help="JSON-lines log of every CONNECT")
    parser.add_argument("--allow-any-target", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    proxy = ConnectProxy(args.user, args.password, args.log, args.allow_any_target, args.port).start()
    print(json.dumps({"url": proxy.url, "port": proxy.port, "log": args.log}), flush=True)
    while not stop.wait(1):
        pass
    proxy.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
