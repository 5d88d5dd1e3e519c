#!/usr/bin/env python3
"""The crash reporter's main job, from end to end, on this machine alone.

Starts the local collection service of tests/peers (HTTPS with a throw-away CA, on
loopback), has qorcrashreporter simulate a crash of its own, runs "send-crashes", then shows
the package reaching Complete and the service's verification: it unwrapped the content key
with its private key, decrypted the upload and found the package's zip intact.

Run through scripts/demo, which sets up and builds first. Everything the run writes stays
in one directory under $TMPDIR (or /tmp), printed at the end; nothing of the user's own
directories is touched."""

import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import zipfile

REPO = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("BUILD_DIR", REPO / "build"))
if not BUILD.is_absolute():
    BUILD = REPO / BUILD
PROGRAM = BUILD / "modules/server/qorcrashreporter/qorcrashreporter"
sys.path.insert(0, str(REPO / "tests/peers"))


def step(text):
    print("\n== " + text, flush=True)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def main():
    from service_process import ServiceProcess  # needs python3-cryptography, which setup installs

    root = pathlib.Path(tempfile.mkdtemp(prefix="qor-demo-"))
    dumps, data = root / "dumps", root / "data"
    env = {k: v for k, v in os.environ.items() if not k.startswith("qorcrashreporter_")}
    for name, sub in (("HOME", "home"), ("TMPDIR", "tmp"), ("XDG_STATE_HOME", "state"),
                      ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data-home"), ("XDG_CACHE_HOME", "cache")):
        (root / sub).mkdir()
        env[name] = str(root / sub)
    config = root / "qorcrashreporter.yml"
    config.write_text("servercrashupload.data.dir: %s\nservercrashupload.dump.dirs: %s\n"
                      "servercrashupload.preserve_upload_packages: true\n" % (data, dumps))

    def reporter(*args):
        return subprocess.run([str(PROGRAM), *args, "--config-file", str(config)], env=env, cwd=root,
                              capture_output=True, text=True, errors="replace", timeout=300,
                              preexec_fn=lambda: __import__("resource").setrlimit(
                                  __import__("resource").RLIMIT_CORE, (0, 0)))

    step("Starting the local collection service")
    with ServiceProcess(root / "service") as service:
        env.update(service.client_env())
        print("Service %s, key %s, trusted through SSL_CERT_FILE=%s" % (service.url, service.key_id, service.ca_file))

        step("qorcrashreporter simulates a crash of its own")
        crashed = reporter("--command", "simulate-crash", "--crashdumps-dir", str(dumps))
        if crashed.returncode >= 0:
            print(crashed.stdout, crashed.stderr)
            sys.exit("The simulated crash did not end the process by a signal.")
        for path in sorted(dumps.rglob("*")):
            if path.is_file():
                print("  %-70s %9d bytes" % (path.relative_to(root), path.stat().st_size))

        step("qorcrashreporter --command send-crashes")
        sent = reporter("--command", "send-crashes")
        print(sent.stdout.strip())
        if sent.returncode != 0:
            print(sent.stderr)
            sys.exit("send-crashes failed with exit status %d" % sent.returncode)

        step("The package's state file")
        [state] = [p for p in data.iterdir() if re.search(r"\.crash-package\.[a-z]+$", p.name)]
        record = json.loads(state.read_text())
        print("  %s" % state.name)
        print("  upload-status: %s, remote id: %s" % (record["upload-status"], record["remote-package-id"]))
        for result in record["upload-results"]:
            print("  result: %(timestamp)s %(upload-result-code)s %(upload-message)s" % result)

        step("What the service received and verified")
        uploads = service.completed_uploads()
        if len(uploads) != 1:
            sys.exit("The service holds %d completed uploads instead of 1." % len(uploads))
        upload = uploads[0]
        verification = upload["verification"]
        print("  upload %s of crash %s: %d part(s), encrypted: %s" % (
            upload["upload_id"], upload["crash_id"], len(upload["parts"]), upload["encrypted"]))
        print("  custom metadata (decrypted): %s" % json.dumps(upload["custom_metadata"]))
        print("  verification: %s" % ("ok" if verification["ok"] else "FAILED: %s" % verification["error"]))
        package_zip = data / (state.name.split(".crash-package.")[0] + ".package.zip")
        same = verification["ok"] and sha256(verification["zip_path"]) == sha256(package_zip)
        print("  decrypted upload equals the package zip byte for byte: %s" % same)
        with zipfile.ZipFile(verification["zip_path"]) as archive:
            for info in archive.infolist():
                print("    %-50s %9d bytes" % (info.filename, info.file_size))

    ok = record["upload-status"] == "Complete" and same
    step("%s. Everything of this run is in %s" % ("Done" if ok else "FAILED", root))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
