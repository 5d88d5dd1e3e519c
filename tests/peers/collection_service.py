#!/usr/bin/python3
"""A strict local collection service for the crash reporter's upload protocol.

It serves, over HTTPS on 127.0.0.1:
  GET  {endpoint}/crash/key                              the RSA public key (PEM), header "key-id"
  POST {endpoint}/crash?customerId=C                     registration -> {"crash_id"}
  POST {endpoint}/crash/{crash id}/{type}/{name}?customerId=C          metadata -> {"upload_id"}
  GET  {endpoint}/crash/{crash id}/{type}/{name}/{upload id}/{n}?customerId=C  -> {"location"}
  GET  {endpoint}/crash/{crash id}/{type}/{name}/{upload id}?customerId=C      -> {"location"}
  PUT  {part location}                                   one part -> header "ETag"
  POST {completion location}                             the XML list of parts and tags
and checks each request the way a strict service would (upload_protocol.py holds the checks
of bodies and URLs); a request that breaks the protocol gets a 4xx reply with a JSON body
{"error", "message"} naming the fault.

On completion it joins the parts, unwraps the content key with its private key
(RSA-OAEP, SHA-1, MGF1-SHA-1), decrypts and verifies the AES-256-GCM upload, checks the
zip and stores it; what it received is kept in "received.json" and every request is
logged to "requests.jsonl". A plain-HTTP control endpoint on another loopback port lets a
test read that state, install faults (fault_plan.py), release held requests and wait for
events. Run it as a program (see main) or in-process through CollectionService.
store_collection_service.py is the same service with its uploads in a real object store.
"""

import argparse
import base64
import copy
import hashlib
import http.server
import json
import os
import re
import secrets
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import uuid
import zipfile
from xml.sax.saxutils import escape as xml_escape

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from fault_plan import MAX_WAIT_SECONDS, FaultPlan, FaultRuleError
from throwaway_pki import ThrowawayPki
from upload_protocol import (DECIMAL, MAX_PART_NUMBER, UPLOAD_NAME_CRASH, URL_PARTS, USER_AGENT_PREFIX,
                             ProtocolError, check_upload_metadata, decode_component, media_type,
                             parse_completion)

CHUNK = 64 * 1024
MAX_SMALL_BODY = 1024 * 1024
MAX_PART_BYTES = 5 * 1024 ** 3
LINGER_BYTES = 64 * 1024 * 1024
HEADERS_OF_INTEREST = ("Host", "User-Agent", "Content-Type", "Content-Length", "Transfer-Encoding",
                       "Expect", "Connection", "Accept")


class ClientGone(Exception):
    """The client closed the connection before its request body was complete."""


class _Exchange:
    """One request in progress: its classification, body bookkeeping, fault and log entry."""

    def __init__(self, handler, seq, record):
        self.handler = handler
        self._record = record
        self.recorded = False
        self.method = handler.command
        self.target = handler.path
        self.started = time.monotonic()
        self.kind = "unknown"
        self.part = None
        self.content_length = None
        self.body_left = 0
        self.bytes_in = 0
        self.replied = False
        self.header_override = None
        self.pause_at = None
        self.pause = None
        self.reply_hold = None
        self.least_part = None
        self.reply_status = None
        headers = {h: handler.headers.get(h) for h in HEADERS_OF_INTEREST if h in handler.headers}
        self.entry = {"seq": seq, "ts": time.time(), "method": self.method, "target": self.target,
                      "headers": headers}

    def _send_continue(self):
        if self.handler.expect_pending:
            self.handler.expect_pending = False
            self.handler.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.handler.wfile.flush()

    def _pause_if_due(self):
        if self.pause_at is not None and self.bytes_in >= self.pause_at:
            pause, self.pause_at = self.pause, None
            pause()

    def read_chunks(self):
        """Yields the request body in chunks of at most CHUNK bytes; raises ClientGone when cut short.

        A pending mid-body pause stops reading at exactly its byte count until it returns.
        """
        self._send_continue()
        while self.body_left > 0:
            want = min(CHUNK, self.body_left)
            if self.pause_at is not None:
                self._pause_if_due()
                if self.pause_at is not None:
                    want = min(want, self.pause_at - self.bytes_in)
            data = self.handler.rfile.read(want)
            if not data:
                raise ClientGone("request body ended after %d of %d bytes" % (self.bytes_in, self.content_length))
            self.body_left -= len(data)
            self.bytes_in += len(data)
            yield data
        self._pause_if_due()

    def read_small_body(self):
        if self.body_left > MAX_SMALL_BODY:
            raise ProtocolError(413, "too-large", "a body of %d bytes is more than this request takes" % self.body_left)
        return b"".join(self.read_chunks())

    def drain(self):
        for _ in self.read_chunks():
            pass

    def reply(self, status, body=b"", content_type=None, headers=None):
        handler = self.handler
        headers = dict(headers or {})
        if self.header_override:
            name, value = self.header_override
            for existing in [h for h in headers if h.lower() == name.lower()]:
                del headers[existing]
            if value is not None:
                headers[name] = value
        if self.body_left:
            # The rest of the body was never read, so the connection cannot carry another request.
            handler.close_connection = True
        self.entry["status"] = status
        self.finish_entry()
        handler.send_response(status)
        if content_type:
            handler.send_header("Content-Type", content_type)
        for name, value in headers.items():
            handler.send_header(name, value)
        handler.send_header("Content-Length", str(len(body)))
        if handler.close_connection:
            handler.send_header("Connection", "close")
        handler.end_headers()
        if self.method != "HEAD":
            handler.wfile.write(body)
        handler.wfile.flush()
        self.replied = True
        if self.body_left and not handler.expect_pending:
            self._linger()

    def _linger(self):
        """Reads and drops what the client still sends of its body after an early reply.

        Closing a socket with unread data makes the kernel reset the connection, and a reset
        can destroy the reply before the client reads it.
        """
        self.handler.connection.settimeout(5)
        budget = min(self.body_left, LINGER_BYTES)
        try:
            while budget > 0:
                data = self.handler.rfile.read1(min(CHUNK, budget))
                if not data:
                    break
                budget -= len(data)
        except (OSError, ValueError):
            pass

    def reply_json(self, status, obj, headers=None):
        self.reply(status, json.dumps(obj).encode(), "application/json", headers)

    def finish_entry(self):
        """Logs the request once, before the client can see its outcome: a test that reads the
        log after its client returns then finds every request of it."""
        if self.recorded:
            return
        self.recorded = True
        self.entry["kind"] = self.kind
        self.entry["part"] = self.part
        self.entry["bytes_in"] = self.bytes_in
        self.entry["ms"] = round((time.monotonic() - self.started) * 1000, 1)
        self.entry.setdefault("status", None)
        self._record(self.entry)

    def drop(self, reset):
        handler = self.handler
        self.entry["status"] = None
        self.entry["dropped"] = "reset" if reset else "closed"
        self.finish_entry()
        if reset:
            handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        handler.close_connection = True
        try:
            handler.connection.close()
        except OSError:
            pass
        self.replied = True


class _ServiceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "qor-test-collection"
    sys_version = ""
    timeout = 120

    def parse_request(self):
        self.expect_pending = False
        return super().parse_request()

    def handle_expect_100(self):
        # "100 Continue" is sent only when the body is about to be read, so that a refused
        # request is answered before the client sends its body.
        self.expect_pending = True
        return True

    def log_message(self, fmt, *args):
        pass

    def version_string(self):
        return self.server_version

    def _serve(self):
        self.server.service._serve(self)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _serve


class _TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, service, context):
        self.service = service
        self.ssl_context = context
        super().__init__(address, _ServiceHandler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a stalled client blocks nobody.
        request.settimeout(30)
        # A reply goes out in several small writes (status line and headers, then the body);
        # with Nagle's algorithm each later one waits for the client's delayed acknowledgement,
        # some 40 ms per request, which is no part of what a client is measured against.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = self.ssl_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.service._log_tls_failure(client_address, e)
            return
        try:
            _ServiceHandler(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


class _ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 700

    def log_message(self, fmt, *args):
        pass

    def _answer(self, status, obj):
        body = json.dumps(obj, indent=1).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_SMALL_BODY:
            raise ValueError("control body too large")
        return json.loads(self.rfile.read(length) or b"null")

    def _handle(self):
        service = self.server.service
        path, _, query = self.path.partition("?")
        args = dict(urllib.parse.parse_qsl(query))
        try:
            if self.command == "GET" and path == "/state":
                return self._answer(200, service.state())
            if self.command == "GET" and path == "/requests":
                return self._answer(200, service.requests())
            if self.command == "GET" and path == "/holds":
                return self._answer(200, service.holds())
            if self.command == "GET" and path == "/faults":
                return self._answer(200, service.faults())
            if self.command == "POST" and path == "/faults":
                return self._answer(200, {"ids": service.add_fault(self._body())})
            if self.command == "DELETE" and path == "/faults":
                service.clear_faults()
                return self._answer(200, {"ok": True})
            if self.command == "POST" and path == "/release":
                body = self._body() or {}
                return self._answer(200, {"released": service.release(body.get("id"), bool(body.get("drop")))})
            if self.command == "GET" and path == "/wait":
                timeout = float(args.get("timeout", 30))
                count = int(args.get("count", 1))
                what = args.get("what")
                if what == "held":
                    ok = service.wait_held(count, timeout)
                elif what == "requests":
                    ok = service.wait_requests(args.get("kind", "any"), count, timeout)
                elif what == "completed":
                    ok = service.wait_completed(count, timeout)
                else:
                    raise ValueError("what must be held, requests or completed")
                return self._answer(200, {"ok": ok})
            answer = service.extra_control(self.command, path, self._body)
            if answer is not None:
                return self._answer(200, answer)
            if self.command == "POST" and path == "/shutdown":
                self._answer(200, {"ok": True})
                service.shutdown_requested.set()
                return None
            return self._answer(404, {"error": "no such control operation"})
        except (ValueError, FaultRuleError) as e:
            return self._answer(400, {"error": str(e)})

    do_GET = do_POST = do_DELETE = _handle


class CollectionService:
    """The service; start() binds both ports, stop() ends it. Thread-safe."""

    def __init__(self, workdir, mode="trusted", base_path="", etag_style="md5", awkward_ids=False,
                 require_user_agent=True, port=0, control_port=0):
        if mode not in ("trusted", "untrusted", "wrong-host"):
            raise ValueError("mode must be trusted, untrusted or wrong-host")
        if etag_style not in ("md5", "xml-hostile"):
            raise ValueError("etag_style must be md5 or xml-hostile")
        if base_path and (not base_path.startswith("/") or base_path.endswith("/")):
            raise ValueError("base_path must start with / and not end with one")
        self.workdir = os.path.abspath(workdir)
        self.pki_dir = os.path.join(self.workdir, "pki")
        self.mode = mode
        self.base_path = base_path
        self.etag_style = etag_style
        self.awkward_ids = awkward_ids
        self.require_user_agent = require_user_agent
        self._requested_port = port
        self._requested_control_port = control_port
        self._cond = threading.Condition()
        self._packages = {}
        self._uploads = {}
        self._upload_secrets = {}  # content keys stay out of the state file
        self._locations = {}
        self._log = []
        self._holds = {}
        self._completed = 0
        self._seq = 0
        self._next_hold = 1
        self._fault_plan = FaultPlan()
        self.shutdown_requested = threading.Event()
        self._servers = []
        self.info = None

    # ----- life cycle -------------------------------------------------------------------------

    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        self._store = os.path.join(self.workdir, "uploads")
        os.makedirs(self._store, exist_ok=True)
        pki = ThrowawayPki(self.pki_dir)
        self._private_key, public_pem = self._load_or_make_rsa_key()
        self.public_key_pem = public_pem
        self.key_id = "qor-test-key-" + hashlib.sha256(public_pem).hexdigest()[:16]

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(*pki.identity(self.mode))
        self._https = _TlsServer(("127.0.0.1", self._requested_port), self, context)
        self.port = self._https.server_address[1]
        self._control = http.server.ThreadingHTTPServer(("127.0.0.1", self._requested_control_port),
                                                        _ControlHandler)
        self._control.daemon_threads = True
        self._control.service = self
        self.request_log_path = os.path.join(self.workdir, "requests.jsonl")
        self.state_path = os.path.join(self.workdir, "received.json")
        open(self.request_log_path, "w").close()
        self._save_state()
        self._servers = [self._https, self._control]
        for server in self._servers:
            threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                             daemon=True).start()
        url = "https://127.0.0.1:%d%s" % (self.port, self.base_path)
        self.info = {
            "url": url,
            "key_url": url + "/crash/key",
            "port": self.port,
            "control_url": "http://127.0.0.1:%d" % self._control.server_address[1],
            "ca_file": pki.ca_file,
            "mode": self.mode,
            "key_id": self.key_id,
            "public_key_file": os.path.join(self.workdir, "rsa-public.pem"),
            "state_file": self.state_path,
            "request_log": self.request_log_path,
            "pid": os.getpid(),
        }
        tmp = os.path.join(self.workdir, "service.json.tmp")
        with open(tmp, "w") as f:
            json.dump(self.info, f, indent=1)
        os.replace(tmp, os.path.join(self.workdir, "service.json"))
        return self.info

    def stop(self):
        self.release(None)
        for server in self._servers:
            server.shutdown()
            server.server_close()
        self._servers = []

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def _load_or_make_rsa_key(self):
        private_path = os.path.join(self.workdir, "rsa-private.pem")
        public_path = os.path.join(self.workdir, "rsa-public.pem")
        if os.path.exists(private_path) and os.path.exists(public_path):
            with open(private_path, "rb") as f:
                key = serialization.load_pem_private_key(f.read(), password=None)
        else:
            key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
            fd = os.open(private_path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()))
            os.replace(private_path + ".tmp", private_path)
        public_pem = key.public_key().public_bytes(serialization.Encoding.PEM,
                                                   serialization.PublicFormat.SubjectPublicKeyInfo)
        with open(public_path + ".tmp", "wb") as f:
            f.write(public_pem)
        os.replace(public_path + ".tmp", public_path)
        return key, public_pem

    # ----- control operations (also served by the control endpoint) -----------------------------

    def extra_control(self, method, path, body):
        """Control operations of a variant of the service: an answer, or None when `path` is not one."""
        return None

    def state(self):
        with self._cond:
            return copy.deepcopy(self._state_document())

    def requests(self):
        with self._cond:
            return copy.deepcopy(self._log)

    def add_fault(self, rules):
        return self._fault_plan.add(rules)

    def clear_faults(self):
        self._fault_plan.clear()

    def faults(self):
        return self._fault_plan.snapshot()

    def holds(self):
        with self._cond:
            return [{k: v for k, v in h.items() if k != "event"} for h in self._holds.values()]

    def release(self, hold_id=None, drop=False):
        """Releases one held request by id, or all of them; returns how many were released.
        `drop`: the request goes no further (its connection is closed), as when its client
        vanished where it was held, whatever of its body the kernel still holds."""
        with self._cond:
            chosen = [h for h in self._holds.values() if hold_id is None or h["id"] == hold_id]
            for h in chosen:
                h["drop"] = drop
                h["event"].set()
            return len(chosen)

    def _wait(self, predicate, timeout):
        timeout = min(max(float(timeout), 0.0), MAX_WAIT_SECONDS)
        with self._cond:
            return self._cond.wait_for(predicate, timeout)

    def wait_held(self, count=1, timeout=30):
        return self._wait(lambda: len(self._holds) >= count, timeout)

    def wait_requests(self, kind="any", count=1, timeout=30):
        return self._wait(lambda: sum(1 for e in self._log if kind in ("any", e["kind"])) >= count, timeout)

    def wait_completed(self, count=1, timeout=30):
        return self._wait(lambda: self._completed >= count, timeout)

    # ----- bookkeeping -----------------------------------------------------------------------

    def _state_document(self):
        return {"key_id": self.key_id, "completed": self._completed, "packages": self._packages}

    def _save_state(self):
        with self._cond:
            text = json.dumps(self._state_document(), indent=1)
            tmp = self.state_path + ".tmp"
            with open(tmp, "w") as f:
                f.write(text)
            os.replace(tmp, self.state_path)
            self._cond.notify_all()

    def _record(self, entry):
        with self._cond:
            self._log.append(entry)
            with open(self.request_log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")
            self._cond.notify_all()

    def _log_tls_failure(self, client_address, error):
        with self._cond:
            self._seq += 1
            seq = self._seq
        self._record({"seq": seq, "ts": time.time(), "kind": "tls-handshake", "peer": list(client_address),
                      "error": str(error)})

    def _hold(self, ex, rule, phase):
        with self._cond:
            hold = {"id": self._next_hold, "kind": ex.kind, "part": ex.part, "phase": phase,
                    "target": ex.target, "seq": ex.entry["seq"], "event": threading.Event()}
            self._next_hold += 1
            self._holds[hold["id"]] = hold
            self._cond.notify_all()
        released = hold["event"].wait(rule["timeout"])
        with self._cond:
            del self._holds[hold["id"]]
            self._cond.notify_all()
        ex.entry.setdefault("holds", []).append({"id": hold["id"], "phase": phase,
                                                 "released": released})
        if hold.get("drop"):
            raise ClientGone("dropped where it was held (%s)" % phase)

    def _new_id(self, prefix):
        if self.awkward_ids:
            # Characters that a client must percent-encode in a path segment.
            return "%s ä/+%%?%s" % (prefix, secrets.token_hex(6))
        if prefix == "crash":
            return str(uuid.uuid4())
        return secrets.token_urlsafe(24)

    def _new_signature(self):
        # Reserved characters, percent-encoded, as in a signed address: the client must send
        # the address byte for byte for it to match.
        return urllib.parse.quote(base64.b64encode(secrets.token_bytes(12)).decode() + "+/", safe="") + "%3D"

    # ----- request handling ------------------------------------------------------------------

    def _serve(self, handler):
        with self._cond:
            self._seq += 1
            seq = self._seq
        ex = _Exchange(handler, seq, self._record)
        try:
            self._route(ex)
        except ProtocolError as e:
            ex.entry.setdefault("error", e.message)
            if not ex.replied:
                try:
                    ex.reply_json(e.status, {"error": e.code, "message": e.message})
                except OSError:
                    handler.close_connection = True
        except ClientGone as e:
            ex.entry["error"] = str(e)
            handler.close_connection = True
        except (OSError, ssl.SSLError) as e:
            ex.entry["error"] = "connection failed: %s" % e
            handler.close_connection = True
        finally:
            ex.finish_entry()

    def _classify(self, ex):
        """Sets ex.kind (and ex.part for part requests); returns the endpoint path segments."""
        target = ex.target
        if not target.startswith("/") or "#" in target:
            raise ProtocolError(400, "bad-target", "request target must be an absolute path: %r" % target)
        raw_path, _, ex.raw_query = target.partition("?")
        if raw_path.startswith("/store/"):
            with self._cond:
                issued = self._locations.get(target)
            if issued:
                ex.part = issued[1]
            ex.kind = "part-upload" if ex.method == "PUT" else "complete" if ex.method == "POST" else "unknown"
            if ex.kind == "unknown":
                raise ProtocolError(405, "method-not-allowed", "%s on an upload location" % ex.method)
            return issued
        if self.base_path:
            if not raw_path.startswith(self.base_path + "/"):
                raise ProtocolError(404, "not-found", "no such path: %s" % raw_path)
            raw_path = raw_path[len(self.base_path):]
        segments = raw_path.split("/")[1:]
        if not segments or segments[0] != "crash":
            raise ProtocolError(404, "not-found", "no such path: %s" % raw_path)
        shapes = {2: ("GET", "key"), 1: ("POST", "register"), 4: ("POST", "upload-id"),
                  6: ("GET", "part-address"), 5: ("GET", "complete-address")}
        if len(segments) == 2 and segments[1] != "key":
            raise ProtocolError(404, "not-found", "no such path: %s" % raw_path)
        if len(segments) not in shapes:
            raise ProtocolError(404, "not-found", "no such path: %s" % raw_path)
        method, kind = shapes[len(segments)]
        ex.kind = kind
        if kind == "part-address" and DECIMAL.match(segments[5]):
            ex.part = int(segments[5])
        if ex.method != method:
            raise ProtocolError(405, "method-not-allowed", "%s is not allowed here" % ex.method)
        return segments

    def _check_common(self, ex):
        headers = ex.handler.headers
        if self.require_user_agent and not (headers.get("User-Agent") or "").startswith(USER_AGENT_PREFIX):
            raise ProtocolError(400, "bad-user-agent", "User-Agent must start with %r, got %r"
                                % (USER_AGENT_PREFIX, headers.get("User-Agent")))
        hosts = headers.get_all("Host") or []
        allowed = {"%s:%d" % (h, self.port) for h in ("127.0.0.1", "localhost", "[::1]")}
        if len(hosts) != 1 or hosts[0].lower() not in allowed:
            raise ProtocolError(400, "bad-host", "Host must name this service, got %r" % hosts)
        ex.host = hosts[0]
        if "Transfer-Encoding" in headers:
            raise ProtocolError(411, "length-required", "bodies must be sent with Content-Length, "
                                "not Transfer-Encoding %r" % headers.get("Transfer-Encoding"))
        lengths = headers.get_all("Content-Length") or []
        if len(lengths) > 1 or (lengths and not re.fullmatch(r"[0-9]{1,13}", lengths[0].strip())):
            raise ProtocolError(400, "bad-length", "bad Content-Length %r" % lengths)
        if lengths:
            ex.content_length = int(lengths[0])
            ex.body_left = ex.content_length
        if ex.method in ("POST", "PUT") and ex.content_length is None:
            raise ProtocolError(411, "length-required", "%s needs a Content-Length" % ex.method)
        if ex.method == "GET" and ex.content_length:
            raise ProtocolError(400, "unexpected-body", "a GET carries no body")

    def _apply_fault(self, ex, fault):
        """Applies an injected fault; returns True when it answered the request itself."""
        ex.entry["fault"] = {"id": fault["id"], "action": fault["action"]}
        action = fault["action"]
        if action == "delay":
            time.sleep(fault["seconds"])
        elif action == "hold":
            if fault["phase"] == "headers":
                self._hold(ex, fault, "headers")
            elif fault["phase"] == "mid-body":
                ex.pause_at = fault.get("after_bytes", max(1, (ex.content_length or 0) // 2))
                ex.pause = lambda: self._hold(ex, fault, "mid-body")
            else:
                ex.reply_hold = fault
        elif action == "header":
            ex.header_override = (fault["name"], fault["value"])
        elif action == "drop":
            if fault.get("after_body"):
                ex.drain()
            ex.drop(bool(fault.get("reset")))
            return True
        elif action == "status" and fault.get("served"):
            ex.reply_status = fault["status"]
            return False
        elif action == "status":
            if not fault.get("before_body"):
                ex.drain()
            body = fault.get("body")
            if body is None:
                ex.reply_json(fault["status"], {"error": "injected", "status": fault["status"]})
            else:
                ex.reply(fault["status"], body.encode(), "application/json")
            return True
        elif action == "error-document":
            ex.drain()
            declared = fault.get("declared", "UTF-8")
            body = ('<?xml version="1.0" encoding="%s"?>\n\n<Error><Code>%s</Code><Message>We encountered an '
                    'internal error. Please try again.</Message><RequestId>%s</RequestId></Error>'
                    % (declared, fault["code"], secrets.token_hex(8)))
            pad = fault.get("pad", 3)
            ex.reply(200, (("  \n" * (pad // 3 + 1))[:pad] + body).encode(declared), "application/xml")
            return True
        elif action == "store-error":
            ex.drain()
            self._reply_store_error(ex, fault["status"], fault["code"], fault["message"])
            return True
        elif action == "abort-upload":
            with self._cond:
                issued = self._locations.get(ex.target)
                upload = self._uploads.get(issued[0]) if issued else None
                if upload is None or upload["completed"]:
                    return False
                upload["aborted"] = {k: fault[k] for k in ("status", "code", "message")}
            self._save_state()
            return False
        elif action == "store-minimum":
            ex.least_part = fault["bytes"]
            return False
        elif action in ("body", "bad-json"):
            ex.drain()
            body = fault["body"] if action == "body" else '{"%s": "trunc' % {
                "register": "crash_id", "upload-id": "upload_id"}.get(ex.kind, "location")
            ex.reply(fault.get("status", 200), body.encode(), "application/json")
            return True
        return False

    @staticmethod
    def _reply_store_error(ex, status, code, message):
        """Answers as an object store refuses a request: an <Error> document (not the service's JSON)."""
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>'
                '<Resource>%s</Resource><RequestId>%s</RequestId></Error>'
                % (code, xml_escape(message), xml_escape(ex.target), secrets.token_hex(8)))
        ex.reply(status, body.encode(), "application/xml")

    def _finish(self, ex, status, obj=None, body=None, content_type=None, headers=None):
        if ex.reply_hold:
            self._hold(ex, ex.reply_hold, "before-reply")
        if ex.reply_status is not None:
            # Served, but the reply a client reads is an error (a gateway in front that gave up).
            ex.reply_json(ex.reply_status, {"error": "injected", "status": ex.reply_status})
        elif obj is not None:
            ex.reply_json(status, obj, headers)
        else:
            ex.reply(status, body or b"", content_type, headers)

    def _route(self, ex):
        segments = self._classify(ex)
        self._check_common(ex)
        fault = self._fault_plan.take(ex.kind, ex.part)
        if fault and self._apply_fault(ex, fault):
            return
        if ex.kind == "key":
            return self._serve_key(ex)
        if ex.kind == "part-upload":
            return self._serve_part_upload(ex, segments)
        if ex.kind == "complete":
            return self._serve_complete(ex, segments)
        customer = self._customer_id(ex)
        if ex.kind == "register":
            return self._serve_register(ex, customer)
        crash_id = decode_component(segments[1], "crash id")
        url_part = decode_component(segments[2], "package type")
        name = decode_component(segments[3], "upload name")
        if url_part not in URL_PARTS:
            raise ProtocolError(400, "bad-type", "package type must be one of %s, got %r" % (URL_PARTS, url_part))
        with self._cond:
            package = self._packages.get(crash_id)
        if package is None:
            raise ProtocolError(404, "no-such-crash", "crash id %r was never registered" % crash_id)
        if customer != package["customer_id"]:
            raise ProtocolError(400, "bad-customer", "customerId %r differs from the registration's %r"
                                % (customer, package["customer_id"]))
        if not name or (url_part == "crash" and not UPLOAD_NAME_CRASH.match(name)):
            raise ProtocolError(400, "bad-upload-name", "bad upload name %r for a %s upload" % (name, url_part))
        if ex.kind == "upload-id":
            return self._serve_upload_id(ex, package, url_part, name)
        upload_id = decode_component(segments[4], "upload id")
        with self._cond:
            upload = self._uploads.get(upload_id)
        if upload is None:
            raise ProtocolError(404, "no-such-upload", "upload id %r is unknown" % upload_id)
        if (upload["crash_id"], upload["type"], upload["upload_name"]) != (crash_id, url_part, name):
            raise ProtocolError(400, "upload-mismatch", "upload %r belongs to %s/%s/%s" % (
                upload_id, upload["crash_id"], upload["type"], upload["upload_name"]))
        if ex.kind == "part-address":
            raw_number = segments[5]
            if not DECIMAL.match(raw_number) or int(raw_number) > MAX_PART_NUMBER:
                raise ProtocolError(400, "bad-part-number", "part number must be 1 to %d in decimal, got %r"
                                    % (MAX_PART_NUMBER, raw_number))
            if upload["completed"]:
                raise ProtocolError(409, "upload-completed", "upload %r is already complete" % upload_id)
            return self._serve_location(ex, upload, int(raw_number))
        return self._serve_location(ex, upload, None)

    def _customer_id(self, ex):
        pairs = ex.raw_query.split("&") if ex.raw_query else []
        if len(pairs) != 1 or "=" not in pairs[0]:
            raise ProtocolError(400, "bad-query", "the query must be exactly customerId=..., got %r" % ex.raw_query)
        name, _, value = pairs[0].partition("=")
        if decode_component(name, "query name") != "customerId":
            raise ProtocolError(400, "bad-query", "the query must be exactly customerId=..., got %r" % ex.raw_query)
        return decode_component(value, "customerId")

    def _check_json_request(self, ex):
        content_type = ex.handler.headers.get("Content-Type")
        if media_type(content_type) != "application/json":
            raise ProtocolError(400, "bad-content-type", "Content-Type must be application/json, got %r"
                                % content_type)

    def _serve_key(self, ex):
        self._finish(ex, 200, body=self.public_key_pem, content_type="application/x-pem-file",
                     headers={"key-id": self.key_id})

    def _serve_register(self, ex, customer):
        self._check_json_request(ex)
        if ex.content_length != 0:
            raise ProtocolError(400, "unexpected-body", "registration carries an empty body, got %d bytes"
                                % ex.content_length)
        crash_id = self._new_id("crash")
        with self._cond:
            self._packages[crash_id] = {
                "crash_id": crash_id, "customer_id": customer,
                "user_agent": ex.handler.headers.get("User-Agent"), "registered_seq": ex.entry["seq"],
                "uploads": {},
            }
        self._save_state()
        self._finish(ex, 200, {"crash_id": crash_id})

    def _serve_upload_id(self, ex, package, url_part, name):
        self._check_json_request(ex)
        raw = ex.read_small_body()
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise ProtocolError(400, "bad-metadata", "the metadata document is not UTF-8")
        checked = check_upload_metadata(text, url_part, self.key_id, self._private_key)
        token = secrets.token_hex(16)
        os.makedirs(os.path.join(self._store, token))
        upload = {
            "upload_id": None, "crash_id": package["crash_id"], "type": url_part, "upload_name": name,
            "customer_id": package["customer_id"], "metadata_text": text, "metadata": checked["document"],
            "encrypted": checked["encrypted"], "custom_metadata": checked.get("custom_metadata"),
            "store_dir": os.path.join(self._store, token), "token": token,
            "parts": {}, "completed": False, "completions": 0, "verification": None,
        }
        upload["upload_id"] = upload_id = self._begin_upload(upload)
        secrets_of_upload = {k: checked[k] for k in ("content_key", "iv", "tag", "length") if k in checked}
        with self._cond:
            self._uploads[upload_id] = upload
            self._upload_secrets[upload_id] = secrets_of_upload
            package["uploads"][upload_id] = upload
        self._save_state()
        self._finish(ex, 200, {"upload_id": upload_id})

    def _begin_upload(self, upload):
        """Opens the multipart upload that the service hands out; returns its upload id."""
        return self._new_id("upload")

    def _serve_location(self, ex, upload, part):
        token = upload["token"]
        if part is None:
            target = "/store/%s?uploadId=%s&X-Qor-Signature=%s" % (token, token, self._new_signature())
        else:
            target = "/store/%s/%d?X-Qor-Credential=test%%2Fqor%%2Fupload&X-Qor-Signature=%s" % (
                token, part, self._new_signature())
        with self._cond:
            self._locations[target] = (upload["upload_id"], part)
        self._finish(ex, 200, {"location": "https://%s%s" % (ex.host, target)})

    def _issued_upload(self, ex, issued, want_part):
        if not issued or (issued[1] is None) != (not want_part):
            raise ProtocolError(403, "signature-mismatch", "%r is not an address this service handed out "
                                "(locations must be sent byte for byte)" % ex.target)
        with self._cond:
            return self._uploads[issued[0]], self._upload_secrets.get(issued[0], {})

    def _etag(self, md5_hex):
        if self.etag_style == "xml-hostile":
            # Characters that the completion document must escape.
            return "\"%s&amp;<%s>&'%s\"" % (md5_hex[:8], md5_hex[8:16], md5_hex[16:])
        return "\"%s\"" % md5_hex

    def _serve_part_upload(self, ex, issued):
        upload, _ = self._issued_upload(ex, issued, want_part=True)
        part = issued[1]
        if upload.get("aborted"):
            ex.drain()
            return self._reply_store_error(ex, 404, "NoSuchUpload", "The specified upload does not exist.")
        if upload["completed"]:
            raise ProtocolError(404, "no-such-upload", "upload %r is already complete" % upload["upload_id"])
        if ex.content_length > MAX_PART_BYTES:
            raise ProtocolError(413, "too-large", "a part is at most %d bytes" % MAX_PART_BYTES)
        final = os.path.join(upload["store_dir"], "part-%05d" % part)
        tmp = "%s.%d.tmp" % (final, ex.entry["seq"])
        md5, sha256 = hashlib.md5(), hashlib.sha256()
        try:
            with open(tmp, "wb") as out:
                for chunk in ex.read_chunks():
                    out.write(chunk)
                    md5.update(chunk)
                    sha256.update(chunk)
        except BaseException:
            os.unlink(tmp)
            raise
        os.replace(tmp, final)
        etag = self._etag(md5.hexdigest())
        with self._cond:
            previous = upload["parts"].get(str(part))
            upload["parts"][str(part)] = {"size": ex.content_length, "etag": etag, "sha256": sha256.hexdigest(),
                                          "puts": (previous["puts"] + 1) if previous else 1}
        self._save_state()
        self._finish(ex, 200, headers={"ETag": etag})

    def _serve_complete(self, ex, issued):
        upload, secret = self._issued_upload(ex, issued, want_part=False)
        content_type = ex.handler.headers.get("Content-Type")
        if content_type not in (None, ""):
            raise ProtocolError(400, "bad-content-type", "the completion is sent without a Content-Type, got %r"
                                % content_type)
        listed = parse_completion(ex.read_small_body())
        if upload.get("aborted"):
            answer = upload["aborted"]
            return self._reply_store_error(ex, answer["status"], answer["code"], answer["message"])
        numbers = [n for n, _ in listed]
        if numbers != sorted(set(numbers)):
            raise ProtocolError(400, "bad-part-order", "parts must be listed once each in ascending order: %s"
                                % numbers)
        with self._cond:
            parts = copy.deepcopy(upload["parts"])
            completed = upload["completed"]
        if completed:
            if listed != upload["completion"]:
                raise ProtocolError(400, "upload-completed", "upload was completed with another list of parts")
            with self._cond:
                upload["completions"] += 1
            self._save_state()
            return self._finish(ex, 200, body=self._completion_reply(upload), content_type="application/xml")
        expected = list(range(1, len(parts) + 1))
        if sorted(int(n) for n in parts) != expected:
            raise ProtocolError(400, "missing-parts", "parts received are %s, not 1 to N"
                                % sorted(int(n) for n in parts))
        if numbers != expected:
            raise ProtocolError(400, "missing-parts", "the completion lists %s but parts %s were uploaded"
                                % (numbers, expected))
        for number, tag in listed:
            if not tag:
                raise ProtocolError(400, "invalid-part", "part %d is listed with an empty tag" % number)
            if tag != parts[str(number)]["etag"]:
                raise ProtocolError(400, "invalid-part", "part %d is listed with tag %r, the service gave %r"
                                    % (number, tag, parts[str(number)]["etag"]))
        sizes = [parts[str(n)]["size"] for n in expected]
        if ex.least_part is not None and any(size < ex.least_part for size in sizes[:-1]):
            return self._reply_store_error(ex, 400, "EntityTooSmall", "Your proposed upload is smaller than the "
                                           "minimum allowed object size.")
        if any(s != sizes[0] for s in sizes[:-1]) or (sizes and sizes[-1] > sizes[0]) or 0 in sizes:
            raise ProtocolError(400, "bad-part-sizes", "every part but the last has the part size and none is "
                                "empty or larger: %s" % sizes)
        verification = self._assemble_and_verify(upload, secret, expected)
        with self._cond:
            upload["verification"] = verification
            if verification["ok"]:
                upload["completed"] = True
                upload["completion"] = listed
                upload["completions"] = 1
                self._completed += 1
        self._save_state()
        if not verification["ok"]:
            raise ProtocolError(400, "verification-failed", verification["error"])
        self._finish(ex, 200, body=self._completion_reply(upload), content_type="application/xml")

    @staticmethod
    def _completion_reply(upload):
        return ("<CompleteMultipartUploadResult><Key>%s</Key><UploadId>%s</UploadId>"
                "</CompleteMultipartUploadResult>" % (upload["token"], upload["token"])).encode()

    def _assemble_and_verify(self, upload, secret, numbers):
        """Joins the parts, decrypts when the upload is encrypted, and checks the zip; streams throughout."""
        store = upload["store_dir"]
        # The parts are read in order straight into the decryption (or the copy): joining
        # them first would write and read the whole upload once more.
        parts = [os.path.join(store, "part-%05d" % n) for n in numbers]
        size = sum(os.path.getsize(p) for p in parts)

        def chunks():
            for part in parts:
                with open(part, "rb") as f:
                    while True:
                        chunk = f.read(CHUNK)
                        if not chunk:
                            break
                        yield chunk
        zip_path = os.path.join(store, "package.zip")
        tmp = zip_path + ".tmp"
        result = {"ok": False, "error": None, "upload_size": size, "zip_path": None}
        try:
            if upload["encrypted"]:
                if size != secret["length"]:
                    result["error"] = ("the upload holds %d bytes, enc-unencrypted-content-length says %d"
                                       % (size, secret["length"]))
                    return result
                decryptor = Cipher(algorithms.AES(secret["content_key"]),
                                   modes.GCM(secret["iv"], secret["tag"])).decryptor()
                with open(tmp, "wb") as out:
                    for chunk in chunks():
                        out.write(decryptor.update(chunk))
                    try:
                        out.write(decryptor.finalize())
                    except InvalidTag:
                        result["error"] = "the AES-GCM tag does not verify: wrong key, IV, tag or altered bytes"
                        return result
            else:
                with open(tmp, "wb") as out:
                    for chunk in chunks():
                        out.write(chunk)
            try:
                with zipfile.ZipFile(tmp) as archive:
                    bad = archive.testzip()
                    names = archive.namelist()
            except (zipfile.BadZipFile, OSError, EOFError) as e:
                result["error"] = "the %s upload is not a valid zip: %s" % (
                    "decrypted" if upload["encrypted"] else "plain", e)
                return result
            if bad is not None:
                result["error"] = "zip entry %r fails its CRC check" % bad
                return result
            os.replace(tmp, zip_path)
            result.update(ok=True, zip_path=zip_path, zip_size=os.path.getsize(zip_path), zip_entries=names)
            return result
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local HTTPS collection service for upload tests.")
    parser.add_argument("--dir", required=True, help="working directory (keys, certificates, uploads, logs)")
    parser.add_argument("--mode", default="trusted", choices=["trusted", "untrusted", "wrong-host"],
                        help="server certificate: under the test CA, self-signed, or for another host")
    parser.add_argument("--base-path", default="", help="path prefix of the endpoint, e.g. /collect")
    parser.add_argument("--etag-style", default="md5", choices=["md5", "xml-hostile"])
    parser.add_argument("--awkward-ids", action="store_true",
                        help="hand out ids that need percent-encoding in a path")
    parser.add_argument("--any-user-agent", action="store_true",
                        help="do not insist on the crash reporter's User-Agent")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    args = parser.parse_args(argv)

    service = CollectionService(args.dir, mode=args.mode, base_path=args.base_path,
                                etag_style=args.etag_style, awkward_ids=args.awkward_ids,
                                require_user_agent=not args.any_user_agent, port=args.port,
                                control_port=args.control_port)
    return serve(service)


def serve(service):
    """Runs a service as a program: prints its description, serves until SIGTERM or SIGINT."""
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: service.shutdown_requested.set())
    info = service.start()
    print(json.dumps(info), flush=True)
    while not service.shutdown_requested.wait(1):
        pass
    service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
