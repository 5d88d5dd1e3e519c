"""Black-box tests of what "send-crashes" keeps of the addresses it uses: the signed query of a
part address, proxy credentials and the user information of an address never reach a log
line, a message or a recorded result; and a part address must keep the service's scheme."""

import json
import re
import socket
import threading
import urllib.parse

import pytest

from connect_proxy import ConnectProxy
from service_process import ServiceProcess
from upload_harness import UploadSetup, parts_of

PART_SIZE = 2048
SIGNED_QUERY = re.compile(r"[?&](X-Qor-[A-Za-z]+)=([^&\s'\"]+)")


@pytest.fixture
def service(tmp_path):
    with ServiceProcess(tmp_path / "svc") as svc:
        yield svc


def everything_written(setup):
    """Every file the reporter's runs left under its root (but its configuration), as text."""
    texts = {}
    for path in sorted(setup.root.rglob("*")):
        if path.is_file() and path != setup.config and path.suffix not in (".dmp", ".zip", ".enc"):
            texts[str(path)] = path.read_text(errors="replace")
    return texts


def signed_values(service):
    """The secret query values of every address the service handed out and was then asked."""
    values = set()
    for entry in service.requests():
        for _, value in SIGNED_QUERY.findall(entry["target"]):
            values.update({value, urllib.parse.unquote(value)})
    return values


def assert_nowhere(setup, secrets):
    assert secrets
    for path, text in everything_written(setup).items():
        for secret in secrets:
            assert secret not in text, (path, secret)


def test_signed_part_addresses_are_kept_without_their_secrets(tmp_path, service):
    setup = UploadSetup(tmp_path / "reporter", service, {**parts_of(PART_SIZE),
                                                          "servercrashupload.preserve_upload_packages": "true"})
    setup.simulate_crash()
    # A refused part: its address goes into the failure's message, the log and the result.
    service.add_fault(kind="part-upload", nth=2, action="status", status=403)
    assert setup.run("send-crashes").returncode == 0
    service.clear_faults()
    assert setup.run("send-crashes").returncode == 0
    [upload] = service.completed_uploads()
    assert upload["verification"]["ok"]

    [(status, record)] = setup.states().values()
    assert status == "complete"
    [(code, message), _] = setup.results(record)
    assert code == "ClientError" and "HTTP code: '403'" in message
    # The address is still told, with its query's values replaced.
    assert "X-Qor-Credential=***&X-Qor-Signature=***" in message, message
    assert_nowhere(setup, signed_values(service))


@pytest.mark.parametrize("secret_place", ["user information", "proxy password"])
def test_credentials_of_the_service_or_proxy_are_never_written(tmp_path, service, secret_place):
    secret = "s3cret-" + secret_place.split()[0]
    if secret_place == "user information":
        endpoint = service.url.replace("https://", "https://alice:%s@" % secret)
        setup = UploadSetup(tmp_path / "reporter", service, {"servercrashupload.upload_endpoint": endpoint})
        setup.simulate_crash()
        result = setup.run("send-crashes")
    else:
        with ConnectProxy("alice", secret) as proxy:
            setup = UploadSetup(tmp_path / "reporter", service, {
                "servercrashupload.proxy_server_host": "127.0.0.1",
                "servercrashupload.proxy_server_port": proxy.port,
                "servercrashupload.proxy_server_username": "alice",
                "servercrashupload.proxy_server_password": secret})
            setup.simulate_crash()
            result = setup.run("send-crashes")
    assert result.returncode == 0, result
    assert secret not in result.stdout + result.stderr
    assert_nowhere(setup, {secret})


class PlainListener:
    """A TCP port that counts what reaches it in clear, and hangs up."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.received = 0
        self.connections = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.connections += 1
            with conn:
                conn.settimeout(2)
                try:
                    self.received += len(conn.recv(65536))
                except OSError:
                    pass

    def close(self):
        self._stop.set()
        self._thread.join(timeout=10)
        self.sock.close()


@pytest.mark.parametrize("kind", ["part-address", "complete-address"])
def test_a_location_in_clear_from_a_secure_service_is_refused(tmp_path, service, kind):
    listener = PlainListener()
    try:
        location = "http://127.0.0.1:%d/store/t/1?X-Qor-Signature=clear" % listener.port
        service.add_fault(kind=kind, action="body", body=json.dumps({"location": location}))
        setup = UploadSetup(tmp_path / "reporter", service, {"servercrashupload.http_put_timeout_in_minutes": "0.5",
                                                              "servercrashupload.http_post_timeout_in_minutes": "0.5"})
        setup.simulate_crash()
        result = setup.run("send-crashes")
    finally:
        listener.close()
    assert result.returncode == 0, result
    assert listener.connections == 0 and listener.received == 0
    [(status, record)] = setup.states().values()
    assert status == "pendingretry"
    [(code, message)] = setup.results(record)
    assert code == "ClientError", message
    assert "'http'" in message and "'https'" in message, message
    assert service.completed_uploads() == []
