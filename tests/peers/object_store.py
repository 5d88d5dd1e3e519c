#!/usr/bin/python3
"""A one-node S3-compatible object store for upload tests.

One monitor, one OSD that keeps its objects in memory, and the RADOS gateway serving S3 over
TLS on a loopback port with a certificate of the suite's throw-away CA (throwaway_pki.py).
Everything lives in one directory of the caller's (configuration, monitor store, logs, sockets,
pid files); the monitor's and the gateway's ports are chosen free at start; the cluster runs
without authentication and with pools of one copy; nothing is read from or written to the
system's own configuration or data directories. Every daemon is killed when the process that
started it ends, and every wait is bounded.

    with ObjectStore(tmp / "store") as store:       # some 15 s
        s3 = s3_client(store.info)                   # boto3: path-style, SigV4, trusts the test CA

The description (`info`, also written to "store.json" in the directory) holds the endpoint, the
CA file, the keys of the one S3 user and the seconds the start took. Run as a program, the
store prints its description and runs until SIGTERM.

The gateway applies the store's own rules, as a production store does: every part but the last
is at least 5 MiB, an aborted upload is gone (404 NoSuchUpload), a completion lists the tags the
store gave (400 InvalidPart otherwise).
"""

import argparse
import ctypes
import json
import os
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import time
import uuid

from throwaway_pki import ThrowawayPki

REGION = "us-east-1"
ACCESS_KEY = "qor-test-store"
MEMORY_BYTES = 1 << 30
# One bound for each step of the start, and for the start as a whole.
STEP_SECONDS = 45
START_SECONDS = 90
_PR_SET_PDEATHSIG = 1


class StoreError(RuntimeError):
    """The store did not start; the message ends with the tail of the daemon logs."""


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _die_with_parent():
    # A daemon must not outlive the test process that started it, however that ends.
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _config(d, fsid, mon_port, gateway_port, cert, key):
    return f"""[global]
fsid = {fsid}
mon host = v2:127.0.0.1:{mon_port}
public addr = 127.0.0.1
ms bind msgr1 = false
ms bind ipv6 = false
auth cluster required = none
auth service required = none
auth client required = none
# Without authentication the monitor connection cannot be "secure" (the daemons' default).
ms mon client mode = crc
keyring = /dev/null
# No admin sockets: nothing here uses them, and a socket's path has a length limit that a
# test's directory may pass.
admin socket =
run dir = {d}/run
crash dir = {d}/crash
log file = {d}/log/$name.log
mon cluster log file = {d}/log/cluster.log
client mount timeout = 30
rados mon op timeout = 30
rados osd op timeout = 30
# The disk is the machine's, shared with others: its free space is no concern of this store.
mon data avail warn = 1
mon data avail crit = 0
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 1
osd pool default pgp num = 1
osd pool default pg autoscale mode = off
mon allow pool size one = true
mon warn on pool no redundancy = false
osd crush chooseleaf type = 0
paxos propose interval = 0.05

[mon]
mon data = {d}/mon/$name

[osd]
osd data = {d}/osd/$name
osd objectstore = memstore
memstore device bytes = {MEMORY_BYTES}

[client.rgw]
rgw data = {d}/rgw
rgw frontends = beast ssl_endpoint=127.0.0.1:{gateway_port} ssl_certificate={cert} ssl_private_key={key}
"""


def s3_client(info):
    """A boto3 S3 client for the store described by `info` (path-style addresses, SigV4, no retries)."""
    import boto3
    from botocore.config import Config
    return boto3.client("s3", endpoint_url=info["endpoint"], region_name=info["region"],
                        aws_access_key_id=info["access_key"], aws_secret_access_key=info["secret_key"],
                        verify=info["ca_file"],
                        config=Config(signature_version="s3v4", s3={"addressing_style": "path"},
                                      retries={"max_attempts": 1}, connect_timeout=10, read_timeout=60))


class ObjectStore:
    """The store in `workdir`; start() brings it up (bounded), stop() kills its daemons by pid."""

    def __init__(self, workdir, start_timeout=START_SECONDS):
        self.dir = os.path.abspath(str(workdir))
        self.start_timeout = start_timeout
        self.info = None
        self._daemons = []
        self._deadline = None

    # ----- life cycle -------------------------------------------------------------------------

    def start(self):
        started = time.monotonic()
        self._deadline = started + self.start_timeout
        for sub in ("run", "crash", "log", "mon", "osd/osd.0", "rgw"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        pki = ThrowawayPki(os.path.join(self.dir, "pki"))
        cert, key = pki.identity("trusted")
        fsid = str(uuid.uuid4())
        mon_port, gateway_port = _free_port(), _free_port()
        self.conf = os.path.join(self.dir, "ceph.conf")
        with open(self.conf, "w") as f:
            f.write(_config(self.dir, fsid, mon_port, gateway_port, cert, key))
        try:
            monmap = os.path.join(self.dir, "monmap")
            self._run("monmaptool", "--create", "--clobber", "--fsid", fsid,
                      "--addv", "a", "[v2:127.0.0.1:%d]" % mon_port, monmap)
            self._run("ceph-mon", "-i", "a", "--mkfs", "--monmap", monmap)
            self._daemon("mon.a", "ceph-mon", "-i", "a")
            self._wait_for_port(mon_port, "the monitor")
            osd_uuid = str(uuid.uuid4())
            self._run("ceph", "osd", "new", osd_uuid)
            self._run("ceph-osd", "-i", "0", "--mkfs", "--osd-uuid", osd_uuid)
            self._daemon("osd.0", "ceph-osd", "-i", "0")
            secret = secrets.token_hex(20)
            # Made before the gateway starts, so that the two never set up the default zone at once.
            self._run("radosgw-admin", "user", "create", "--uid", "qor-test", "--display-name", "qor tests",
                      "--access-key", ACCESS_KEY, "--secret-key", secret)
            self._daemon("client.rgw", "radosgw", "-n", "client.rgw")
            endpoint = "https://127.0.0.1:%d" % gateway_port
            self.info = {"dir": self.dir, "endpoint": endpoint, "region": REGION, "ca_file": pki.ca_file,
                         "pki_dir": pki.directory, "access_key": ACCESS_KEY, "secret_key": secret,
                         "pids": {name: p.pid for name, p, _ in self._daemons}}
            self._wait_for_gateway(gateway_port, pki.ca_file)
            # The first bucket makes the gateway's data pools: done here, once, not in a test.
            client = s3_client(self.info)
            client.create_bucket(Bucket="qor-warm-up")
            client.delete_bucket(Bucket="qor-warm-up")
        except BaseException as e:
            self.stop()
            if isinstance(e, (StoreError, subprocess.SubprocessError, OSError)):
                raise StoreError("%s\n%s" % (e, self.log_tail())) from e
            raise
        self.info["started_in_seconds"] = round(time.monotonic() - started, 1)
        tmp = os.path.join(self.dir, "store.json.tmp")
        with open(tmp, "w") as f:
            json.dump(self.info, f, indent=1)
        os.replace(tmp, os.path.join(self.dir, "store.json"))
        return self.info

    @property
    def info_file(self):
        return os.path.join(self.dir, "store.json")

    def stop(self):
        """Ends the daemons, the gateway first; the objects, kept in memory, go with them."""
        for name, process, output in reversed(self._daemons):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    # The daemons take long over a graceful stop with their monitor gone; nothing
                    # of theirs needs keeping.
                    process.kill()
                    process.wait(timeout=10)
            output.close()
        self._daemons = []

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def log_tail(self, lines=15):
        """The last lines of each daemon's log, for a failure message."""
        texts = []
        log_dir = os.path.join(self.dir, "log")
        for name in sorted(os.listdir(log_dir)) if os.path.isdir(log_dir) else []:
            with open(os.path.join(log_dir, name), errors="replace") as f:
                tail = f.read().splitlines()[-lines:]
            texts.append("--- %s\n%s" % (name, "\n".join(tail)))
        return "\n".join(texts)

    # ----- steps ------------------------------------------------------------------------------

    def _left(self):
        left = self._deadline - time.monotonic()
        if left <= 0:
            raise StoreError("the store did not start within %ss" % self.start_timeout)
        return min(left, STEP_SECONDS)

    def _run(self, *command):
        completed = subprocess.run([command[0], "-c", self.conf, *command[1:]], cwd=self.dir,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   errors="replace", timeout=self._left())
        if completed.returncode != 0:
            raise StoreError("%s exited with %d: %s%s" % (" ".join(command), completed.returncode,
                                                          completed.stdout[-2000:], completed.stderr[-2000:]))
        return completed.stdout

    def _daemon(self, name, *command):
        output = open(os.path.join(self.dir, "log", name + ".out"), "w")
        process = subprocess.Popen([command[0], "-f", "-c", self.conf, *command[1:]], cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                   preexec_fn=_die_with_parent)
        self._daemons.append((name, process, output))

    def _check_daemons(self):
        for name, process, _ in self._daemons:
            if process.poll() is not None:
                raise StoreError("%s exited with %s" % (name, process.returncode))

    def _wait_for_port(self, port, what):
        while True:
            self._check_daemons()
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return
            except OSError:
                pass
            if self._deadline - time.monotonic() <= 0:
                raise StoreError("%s did not listen on port %d within %ss" % (what, port, self.start_timeout))
            time.sleep(0.05)

    def _wait_for_gateway(self, port, ca_file):
        """Until the gateway answers an HTTPS request (any status) under the test CA."""
        context = ssl.create_default_context(cafile=ca_file)
        while True:
            self._check_daemons()
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=2) as raw:
                    with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                        tls.settimeout(5)
                        tls.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                        if tls.recv(12).startswith(b"HTTP/1.1 "):
                            return
            except (OSError, ssl.SSLError):
                pass
            if self._deadline - time.monotonic() <= 0:
                raise StoreError("the gateway did not answer on port %d within %ss" % (port, self.start_timeout))
            time.sleep(0.1)


def main(argv=None):
    parser = argparse.ArgumentParser(description="One-node S3-compatible object store for upload tests.")
    parser.add_argument("--dir", required=True, help="the store's directory")
    args = parser.parse_args(argv)
    done = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.append(True))
    with ObjectStore(args.dir) as store:
        print(json.dumps(store.info), flush=True)
        while not done:
            time.sleep(0.5)
    return 0


if __name__ == "__main__":
    sys.exit(main())
