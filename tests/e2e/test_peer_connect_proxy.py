"""Self-checks of the CONNECT proxy, run as a program in front of the collection service."""

import base64
import http.client
import json
import os
import ssl
import subprocess
import sys
import time

import pytest

import connect_proxy
from service_process import ServiceProcess

USER, PASSWORD = "alice", "pa:ss wörd"


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    with ServiceProcess(tmp_path_factory.mktemp("service")) as svc:
        yield svc


@pytest.fixture(scope="module")
def proxy(tmp_path_factory):
    log = str(tmp_path_factory.mktemp("proxy") / "connects.jsonl")
    process = subprocess.Popen([sys.executable, connect_proxy.__file__, "--user", USER, "--password", PASSWORD,
                                "--log", log], stdout=subprocess.PIPE, text=True)
    try:
        info = json.loads(process.stdout.readline())
        yield info
    finally:
        process.terminate()
        process.wait(timeout=10)


def log_entries(proxy):
    with open(proxy["log"], encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def get_key_through(proxy, service, credentials, target=None):
    """GETs the service's key through the proxy; returns the HTTP status or raises OSError."""
    connection = http.client.HTTPSConnection("127.0.0.1", proxy["port"], timeout=10,
                                             context=ssl.create_default_context(cafile=service.ca_file))
    headers = {}
    if credentials is not None:
        headers["Proxy-Authorization"] = "Basic " + base64.b64encode(credentials.encode()).decode()
    host, port = target or ("127.0.0.1", service.info["port"])
    connection.set_tunnel(host, port, headers)
    try:
        connection.request("GET", "/crash/key", headers={"User-Agent": "qorcrashreporter/1"})
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


CASES = [
    ("right credentials", USER + ":" + PASSWORD, None, 200, "ok"),
    ("wrong password", USER + ":nope", None, "407", "wrong"),
    ("no credentials", None, None, "407", "missing"),
    ("target outside loopback", USER + ":" + PASSWORD, ("192.0.2.1", 443), "403", "ok"),
]


@pytest.mark.parametrize("credentials, target, outcome, auth", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_connect_with_credentials(proxy, service, credentials, target, outcome, auth):
    if outcome == 200:
        assert get_key_through(proxy, service, credentials, target) == 200
    else:
        with pytest.raises(OSError, match=outcome):
            get_key_through(proxy, service, credentials, target)
    entry = [e for e in log_entries(proxy) if e["event"] == "answered"][-1]
    assert entry["auth"] == auth
    assert entry["user"] == (USER if credentials else None)


def test_tunnel_closes_with_byte_counts_and_no_password_logged(proxy, service):
    get_key_through(proxy, service, USER + ":" + PASSWORD)
    deadline = time.monotonic() + 10
    while True:  # the tunnel's end is logged once the proxy has seen both sides close
        entries = log_entries(proxy)
        tunnels = [e for e in entries if e["event"] == "answered" and e["status"] == 200]
        closed = [e for e in entries if e["event"] == "closed"]
        if len(closed) == len(tunnels) or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert len(closed) == len(tunnels) and closed[-1]["bytes_up"] > 0 and closed[-1]["bytes_down"] > 0
    with open(proxy["log"], encoding="utf-8") as f:
        text = f.read()
    assert PASSWORD not in text and base64.b64encode((USER + ":" + PASSWORD).encode()).decode() not in text


@pytest.mark.parametrize("auth_option", ["--proxy-basic", "--proxy-anyauth"])
def test_libcurl_tunnels_through_it(proxy, service, auth_option):
    result = subprocess.run(["curl", "-sS", "--fail", "--cacert", service.ca_file, "-A", "qorcrashreporter/1",
                             "--proxy", "http://127.0.0.1:%d" % proxy["port"], auth_option,
                             "--proxy-user", USER + ":" + PASSWORD, service.key_url],
                            capture_output=True, text=True, timeout=60,
                            env={k: v for k, v in os.environ.items() if "proxy" not in k.lower()})
    assert result.returncode == 0, result.stderr
    assert "BEGIN PUBLIC KEY" in result.stdout
