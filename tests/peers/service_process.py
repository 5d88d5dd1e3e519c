"""Runs collection_service.py as a child process and drives it through its control endpoint.

    with ServiceProcess(tmp_path / "svc") as svc:
        env = {**os.environ, **svc.client_env()}      # trust the CA, point the reporter at it
        svc.add_fault(kind="part-upload", nth=2, action="status", status=503)
        ... run the crash reporter with env ...
        upload = svc.completed_uploads()[0]
        assert upload["verification"]["ok"]

Every wait is bounded; the process is ended on exit, by its own pid.
"""

import http.client
import json
import os
import subprocess
import sys
import time
import urllib.parse

SERVICE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "collection_service.py")
STORE_SERVICE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "store_collection_service.py")


class ServiceError(RuntimeError):
    """The service did not start, or a control call failed."""


class ServiceProcess:
    """A collection service in a child process; the methods mirror CollectionService's control API."""

    def __init__(self, workdir, mode="trusted", base_path="", etag_style="md5", awkward_ids=False,
                 any_user_agent=False, start_timeout=60):
        self.workdir = os.path.abspath(str(workdir))
        self.script = SERVICE_SCRIPT
        self.args = ["--dir", self.workdir, "--mode", mode, "--etag-style", etag_style]
        if base_path:
            self.args += ["--base-path", base_path]
        if awkward_ids:
            self.args.append("--awkward-ids")
        if any_user_agent:
            self.args.append("--any-user-agent")
        self.start_timeout = start_timeout
        self.process = None
        self.info = None

    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        ready = os.path.join(self.workdir, "service.json")
        if os.path.exists(ready):
            os.unlink(ready)
        self._stderr = open(os.path.join(self.workdir, "service.stderr"), "w")
        self.process = subprocess.Popen([sys.executable, self.script] + self.args,
                                        stdout=subprocess.DEVNULL, stderr=self._stderr)
        deadline = time.monotonic() + self.start_timeout
        while not os.path.exists(ready):
            if self.process.poll() is not None:
                raise ServiceError("collection service exited with %s; see %s"
                                   % (self.process.returncode, self._stderr.name))
            if time.monotonic() > deadline:
                self.stop()
                raise ServiceError("collection service did not start within %ss" % self.start_timeout)
            time.sleep(0.05)
        with open(ready) as f:
            self.info = json.load(f)
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        if self.process:
            self._stderr.close()
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ----- where the service is --------------------------------------------------------------

    @property
    def url(self):
        """The upload endpoint (servercrashupload.upload_endpoint)."""
        return self.info["url"]

    @property
    def key_url(self):
        """The public-key address (servercrashupload.rsa_endpoint)."""
        return self.info["key_url"]

    @property
    def ca_file(self):
        return self.info["ca_file"]

    @property
    def key_id(self):
        return self.info["key_id"]

    def client_env(self):
        """Environment for a client run: trust the test CA, use this service, bypass any proxy."""
        return {
            "SSL_CERT_FILE": self.ca_file,
            "qorcrashreporter_upload_endpoint": self.url,
            "qorcrashreporter_rsa_endpoint": self.key_url,
            "https_proxy": "", "HTTPS_PROXY": "", "http_proxy": "", "HTTP_PROXY": "",
            "all_proxy": "", "ALL_PROXY": "",
        }

    # ----- control endpoint ------------------------------------------------------------------

    def _call(self, method, path, body=None, timeout=30):
        parsed = urllib.parse.urlsplit(self.info["control_url"])
        connection = http.client.HTTPConnection(parsed.hostname, parsed.port, timeout=timeout)
        try:
            payload = None if body is None else json.dumps(body).encode()
            headers = {"Content-Type": "application/json"} if payload is not None else {}
            connection.request(method, path, body=payload, headers=headers)
            response = connection.getresponse()
            data = json.loads(response.read() or b"null")
        finally:
            connection.close()
        if response.status != 200:
            raise ServiceError("control %s %s: %s %s" % (method, path, response.status, data))
        return data

    def state(self):
        """Everything received: {"key_id", "completed", "packages": {crash id: {..., "uploads": {...}}}}."""
        return self._call("GET", "/state")

    def uploads(self):
        """All uploads of all packages, in the order they were started."""
        return [u for p in self.state()["packages"].values() for u in p["uploads"].values()]

    def completed_uploads(self):
        return [u for u in self.uploads() if u["completed"]]

    def requests(self, kind=None):
        """The request log; each entry has seq, kind, method, target, headers, status, bytes_in."""
        entries = self._call("GET", "/requests")
        return [e for e in entries if kind in (None, e["kind"])]

    def add_fault(self, **rule):
        """Installs one fault rule (see fault_plan.py); returns its id."""
        return self._call("POST", "/faults", rule)["ids"][0]

    def clear_faults(self):
        self._call("DELETE", "/faults")

    def holds(self):
        return self._call("GET", "/holds")

    def release(self, hold_id=None):
        """Releases one held request, or all; returns how many."""
        return self._call("POST", "/release", {"id": hold_id})["released"]

    def _wait(self, query, timeout):
        data = self._call("GET", "/wait?" + urllib.parse.urlencode(dict(query, timeout=timeout)),
                          timeout=timeout + 30)
        if not data["ok"]:
            raise TimeoutError("collection service: no %s within %ss" % (query, timeout))

    def wait_held(self, count=1, timeout=30):
        self._wait({"what": "held", "count": count}, timeout)

    def wait_requests(self, kind="any", count=1, timeout=30):
        self._wait({"what": "requests", "kind": kind, "count": count}, timeout)

    def wait_completed(self, count=1, timeout=30):
        self._wait({"what": "completed", "count": count}, timeout)


class StoreServiceProcess(ServiceProcess):
    """The service in front of an object store (store_collection_service.py) in a child process:
    `store_file` is the store's description (ObjectStore.info_file), `relay` the kinds of request
    that the service passes on to the store instead of the client sending them there itself."""

    def __init__(self, workdir, store_file, relay=(), start_timeout=60):
        super().__init__(workdir, start_timeout=start_timeout)
        self.script = STORE_SERVICE_SCRIPT
        self.args = ["--dir", self.workdir, "--store", str(store_file)]
        for kind in relay:
            self.args += ["--relay", kind]

    def open_store_uploads(self):
        """The multipart uploads still open in the store, [{"key", "upload_id"}]."""
        return self._call("GET", "/store")["open_uploads"]

    def abort_in_store(self, upload_id):
        """The store aborts the upload, as a lifecycle rule for incomplete uploads does."""
        self._call("POST", "/store/abort", {"upload_id": upload_id})

    def overwrite_part_in_store(self, upload_id, part):
        """The part goes to the store again with other bytes; returns the store's new tag."""
        return self._call("POST", "/store/overwrite-part", {"upload_id": upload_id, "part": part})["etag"]
