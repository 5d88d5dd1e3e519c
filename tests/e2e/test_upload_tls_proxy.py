"""Black-box tests of "send-crashes" on the way to the collection service: certificate
validation and its switch, and an authenticating HTTP CONNECT proxy."""

import pytest

from connect_proxy import ConnectProxy
from service_process import ServiceProcess
from upload_harness import UploadSetup

WARNING = "Certificate validation is switched off: the identity of the collection service is not checked."


def warnings(setup):
    return [e["v"] for e in setup.reporter.events() if e["sev"] == "warn" and e["v"] == WARNING]


@pytest.mark.parametrize("mode", ["untrusted", "wrong-host"])
def test_a_service_that_cannot_prove_its_identity_is_refused_unless_the_switch_is_off(tmp_path, mode):
    with ServiceProcess(tmp_path / "svc", mode=mode) as svc:
        setup = UploadSetup(tmp_path / "reporter", svc)
        setup.simulate_crash()
        refused = setup.run("send-crashes")
        assert refused.returncode == 255, refused
        assert "trying to download the Qorvane RSA public key" in refused.stdout
        assert "certificate" in refused.stdout.lower(), refused
        assert svc.requests("key") == []
        assert warnings(setup) == []
        assert setup.states() == {}  # the run ended in its set-up, before any package was made

        # The switch, in the configuration or in the environment: the upload goes through
        # and the run says that nobody checked.
        setup.config.write_text(setup.config.read_text() + "servercrashupload.disable_cert_validation: TRUE\n")
        accepted = setup.run("send-crashes")
        assert accepted.returncode == 0, accepted
        assert len(svc.completed_uploads()) == 1
        assert warnings(setup) == [WARNING]

        # Without the setting, the environment variable decides.
        setup.config.write_text(setup.config.read_text().replace(
            "servercrashupload.disable_cert_validation: TRUE\n", ""))
        setup.reporter.env["qorcrashreporter_disable_cert_validation"] = "true"
        assert setup.run("send-crashes").returncode == 0
        assert warnings(setup) == [WARNING]


def test_the_trusted_service_passes_without_a_warning(tmp_path):
    with ServiceProcess(tmp_path / "svc") as svc:
        setup = UploadSetup(tmp_path / "reporter", svc)
        setup.simulate_crash()
        assert setup.run("send-crashes").returncode == 0
        assert len(svc.completed_uploads()) == 1 and warnings(setup) == []


@pytest.mark.parametrize("credentials,auth,succeeds", [
    (("alice", "pr0xy-s3cret"), "ok", True),
    (("alice", "wrong-password"), "wrong", False),
    (("alice", ""), "missing", False),  # a user name alone sends no credentials
])
def test_every_request_goes_through_the_configured_proxy(tmp_path, credentials, auth, succeeds):
    with ServiceProcess(tmp_path / "svc") as svc, ConnectProxy("alice", "pr0xy-s3cret") as proxy:
        user, password = credentials
        settings = {"servercrashupload.proxy_server_host": "127.0.0.1",
                    "servercrashupload.proxy_server_port": proxy.port,
                    "servercrashupload.proxy_server_username": user}
        if password:
            settings["servercrashupload.proxy_server_password"] = password
        setup = UploadSetup(tmp_path / "reporter", svc, settings)
        setup.simulate_crash()
        result = setup.run("send-crashes")

        connects = proxy.connects()
        assert connects and {c["target"] for c in connects} == {"127.0.0.1:%d" % svc.info["port"]}
        assert connects[-1]["auth"] == auth, connects
        tunnels = [c for c in connects if c["status"] == 200]
        if succeeds:
            assert result.returncode == 0, result
            # Every request went through the proxy: five of the protocol at least.
            assert len(tunnels) >= 5 and all(c["auth"] == "ok" for c in tunnels), connects
            assert len(svc.completed_uploads()) == 1
        else:
            assert result.returncode == 255, result
            assert "407" in result.stdout or "proxy" in result.stdout.lower(), result
            assert tunnels == [] and svc.requests() == []
        log = setup.reporter.log_file.read_text()
        assert "pr0xy-s3cret" not in log and "wrong-password" not in log
