"""Black-box tests that need the machine's shared places to themselves. Each scenario runs in a
private mount namespace (`unshare --mount`, as root) with a fresh tmpfs over /tmp and another
over the account's home from the password database, so the machine's real /tmp and home are
never touched:

- without HOME (and without the XDG variables) the three programs use the account's home from
  the password database, never a directory under /tmp that another user could have made first;
  an account without any home directory stops them with a message that names what is missing;
- a full run of the three programs (crash, package, encrypt, upload, logs upload, a listen-mode
  session of the protocol server, a query run) under umask 0 leaves only owner-only files and
  directories, and all of them inside the directories the run was given.

The checkout and the build stay reachable at their own paths when they lie under /tmp or the
home: they are mounted back over the fresh file systems, and the scenarios look past them.

Run as a program (`python3 test_private_tmp.py <scenario>`) the file plays one scenario inside
the namespace and prints its findings as one JSON line."""

import json
import os
import pathlib
import pwd
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest

from crashreporter_harness import BUILD_DIR, PROGRAM as REPORTER
from protosrv_support import server_binary
from upload_harness import closed_port

PROTOSRV = server_binary()
QUERYCLI = BUILD_DIR / "querycli/qorquerycli"
# An account that the password database does not know.
NO_SUCH_USER = 4242
NO_HOME_WORDS = ("HOME", "password database")
PUBKEY = "qor-test-proxy-public-key"
RUN_TIMEOUT = 120

HOME = pwd.getpwuid(os.getuid()).pw_dir
COVERED = ("/tmp", os.path.realpath(HOME))


def lies_under(path, top):
    return path == top or path.startswith(top.rstrip("/") + "/")


def kept_paths():
    """The checkout and the build where the fresh /tmp or home would hide them, outermost only."""
    paths = sorted({os.path.realpath(p) for p in (pathlib.Path(__file__).resolve().parents[2], BUILD_DIR)})
    hidden = [p for p in paths if any(lies_under(p, top) for top in COVERED)]
    return [p for p in hidden if not any(q != p and lies_under(p, q) for q in hidden)]


KEPT = kept_paths()


def isolate(command):
    """The command in a mount namespace of its own with fresh file systems over /tmp and the home, and the
    kept paths mounted back at their own places (reached through descriptors opened before the mounts)."""
    kept = [(3 + i, shlex.quote(p)) for i, p in enumerate(KEPT)]
    # Traversable by the other account of a scenario when something is mounted back inside the home.
    home_mode = "0711" if any(lies_under(p, COVERED[1]) for p in KEPT) else "0700"
    script = "".join("exec %d<%s && " % (fd, path) for fd, path in kept)
    script += 'mount -t tmpfs -o mode=1777 qor-tmp /tmp && mount -t tmpfs -o mode=%s qor-home "$0" && ' % home_mode
    script += "".join("mkdir -p %s && mount --no-canonicalize --bind /proc/self/fd/%d %s && " % (path, fd, path)
                      for fd, path in kept)
    script += 'exec "$@"' + "".join(" %d<&-" % fd for fd, _ in kept)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, HOME, *command]


def run_isolated(scenario, timeout=600):
    completed = subprocess.run(isolate([sys.executable, os.path.abspath(__file__), scenario]),
                               capture_output=True, text=True, timeout=timeout)
    assert completed.returncode == 0, completed.stderr[-5000:]
    return json.loads(completed.stdout.splitlines()[-1])


def why_namespaces_are_missing():
    """None when the scenarios can run, else why not."""
    # A user namespace would let anyone mount, but it cannot play these scenarios: its only account is the
    # caller's (mapped to root, the programs would take root's home from the password database instead), so
    # no run can switch to an account that the password database does not know.
    if os.getuid() != 0:
        return "not root: the scenarios mount over the account's home and switch to an unknown account"
    if not shutil.which("unshare") or HOME in ("", "/") or not os.path.isabs(HOME):
        return "no unshare, or no home of its own for root (%r)" % HOME
    probe = subprocess.run(isolate(["true"]), capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        return "no private mount namespaces (unshare --mount): " + probe.stderr.strip()[-300:]
    return None


WHY_NOT = why_namespaces_are_missing()
pytestmark = pytest.mark.skipif(WHY_NOT is not None, reason=str(WHY_NOT))


# ----- the tests (outside the namespace) -------------------------------------------------------


def test_without_home_the_password_database_gives_it_and_nothing_falls_back_to_tmp():
    found = run_isolated("no-home-variables")
    assert found["victim"] == "precious"
    assert found["planted_drivers"] is False
    assert found["created_in_tmp"] == ["/tmp/crashdumps-temp"]  # the protocol server's own, 0700
    for name in ("qorcrashreporter.txt", "qorquerycli.txt", "qorprotosrv.txt"):
        assert name in found["home_logs"], found
    assert found["codes"]["qorcrashreporter"] == 0 and found["codes"]["qorquerycli"] == 0, found


def test_an_account_without_a_home_stops_with_a_message():
    found = run_isolated("no-home-at-all")
    assert found["created_in_tmp"] == []
    for program, (code, output) in found["runs"].items():
        assert code != 0, (program, output)
        assert all(word in output for word in NO_HOME_WORDS), (program, output)


def test_a_full_run_leaves_only_owner_only_files_inside_its_directories():
    found = run_isolated("full-run")
    assert found["failures"] == [], found["failures"]
    assert found["outside"] == [], found["outside"]
    assert found["modes"] == {}, found["modes"]
    assert found["elsewhere_in_tmp"] == [] and found["in_home"] == [], found
    # The run really made what it is about.
    kinds = {pathlib.PurePath(p).name.split(".", 1)[-1] for p in found["created"]}
    for kind in ("txt", "lock", "dmp", "manifest", "package.zip"):
        assert any(k.endswith(kind) for k in kinds), (kind, sorted(kinds))


# ----- the scenarios (inside the namespace) ------------------------------------------------


def walk(root):
    """Every path below root, the kept paths and what lies in them left out."""
    found = set()
    for directory, subdirectories, files in os.walk(root):
        subdirectories[:] = [d for d in subdirectories if os.path.join(directory, d) not in KEPT]
        found.update(os.path.join(directory, name) for name in subdirectories + files)
    return found


def tops_of_kept(top):
    """The names directly in top that lead to a kept path."""
    return {os.path.relpath(p, top).split("/")[0] for p in KEPT if p != top and lies_under(p, top)}


def run(argv, env, cwd, **kwargs):
    completed = subprocess.run([str(a) for a in argv], env=env, cwd=cwd, capture_output=True, text=True,
                               errors="replace", timeout=RUN_TIMEOUT, **kwargs)
    return completed.returncode, completed.stdout + completed.stderr


def environment_without_homes():
    env = {k: v for k, v in os.environ.items()
           if k not in ("HOME", "TMPDIR") and not k.startswith("XDG_") and not k.startswith("qorcrashreporter_")}
    env["QT_QPA_PLATFORM"] = "offscreen"
    return env


def scenario_no_home_variables():
    home = pathlib.Path(HOME)
    victim = pathlib.Path("/tmp/victim")
    victim.write_text("precious")
    shared_logs = pathlib.Path("/tmp/.local/state/Qorvane/Logs")
    shared_logs.mkdir(parents=True)
    for name in ("qorcrashreporter.txt", "qorquerycli.txt", "qorprotosrv.txt"):
        (shared_logs / name).symlink_to(victim)
    settings = pathlib.Path("/tmp/Qorvane/Settings.ini")
    settings.parent.mkdir()
    settings.write_text("[10]\nDrivers=/tmp/planted-drivers\n")
    work = pathlib.Path("/tmp/work")
    work.mkdir()
    env = environment_without_homes()
    before = walk("/tmp")
    codes = {
        "qorcrashreporter": run([REPORTER, "--command", "write-dump"], env, work)[0],
        "qorquerycli": run([QUERYCLI], env, work)[0],
        "qorprotosrv": run([PROTOSRV, "-pubkey", PUBKEY, "-c", "qor.tcp://127.0.0.1:%d" % closed_port()], env,
                           work)[0],
    }
    logs = home / ".local/state/Qorvane/Logs"
    return {
        "victim": victim.read_text(),
        "planted_drivers": os.path.lexists("/tmp/planted-drivers"),
        "created_in_tmp": sorted(p for p in walk("/tmp") - before if pathlib.Path(p).parent == pathlib.Path("/tmp")),
        "home_logs": sorted(os.listdir(logs)) if logs.is_dir() else [],
        "codes": codes,
    }


def scenario_no_home_at_all():
    work = pathlib.Path("/tmp/work")
    work.mkdir(mode=0o777)
    os.chmod(work, 0o777)
    before = walk("/tmp")
    as_nobody = ["setpriv", "--reuid=%d" % NO_SUCH_USER, "--regid=%d" % NO_SUCH_USER, "--clear-groups", "--"]
    env = environment_without_homes()
    runs = {
        "qorcrashreporter": run(as_nobody + [REPORTER, "--command", "write-dump"], env, work),
        "qorquerycli": run(as_nobody + [QUERYCLI], env, work),
        "qorprotosrv": run(as_nobody + [PROTOSRV, "-pubkey", PUBKEY, "-c", "qor.tcp://127.0.0.1:%d" % closed_port()],
                           env, work),
    }
    return {"runs": runs, "created_in_tmp": sorted(walk("/tmp") - before)}


def scenario_full_run():
    import zipfile

    import protocol_client as pc
    from service_process import ServiceProcess

    root = pathlib.Path("/tmp/run")
    places = {"HOME": "home", "TMPDIR": "tmp", "XDG_STATE_HOME": "state", "XDG_CONFIG_HOME": "config",
              "XDG_CACHE_HOME": "cache", "XDG_DATA_HOME": "xdg-data"}
    env = environment_without_homes()
    for name, sub in places.items():
        (root / sub).mkdir(parents=True)
        env[name] = str(root / sub)
    peers = pathlib.Path("/tmp/peers")
    peers.mkdir()
    tempfile.tempdir = str(peers)
    work, dumps, data, sockets = root / "work", root / "dumps", root / "data", root / "sockets"
    work.mkdir()
    sockets.mkdir(mode=0o700)
    logs_zip = work / "logs.zip"
    with zipfile.ZipFile(logs_zip, "w") as archive:
        archive.writestr("product.log", "a line of a product log\n")
    config = work / "reporter.yml"
    # Everything is kept after the upload, so that every file made on the way can be looked at.
    config.write_text("servercrashupload.dump.dirs: %s\nservercrashupload.data.dir: %s\n"
                      "servercrashupload.upload_part_size_in_bytes: 4096\n"
                      "servercrashupload.upload_part_size_minimum_in_bytes: 1\n"
                      "servercrashupload.preserve_upload_packages: true\n"
                      "servercrashupload.delete_completed_dumps: false\n" % (dumps, data))
    failures, created, peer_made, modes_seen = [], set(), set(), {}

    def note_modes(paths):
        for text in paths:
            if os.path.lexists(text):
                modes_seen[text] = os.lstat(text)

    def step(what, action):
        before = walk(root)
        try:
            action()
        except Exception as e:  # noqa: BLE001 - reported, and the walk still counts
            failures.append("%s: %r" % (what, e))
        new = walk(root) - before - peer_made
        note_modes(new)
        created.update(new)

    def under_umask_0():
        os.umask(0)

    def reporter(*args, crashes=False):
        def action():
            completed = subprocess.run([str(REPORTER), *map(str, args), "--config-file", str(config)], env=env,
                                       cwd=work, capture_output=True, text=True, errors="replace",
                                       timeout=RUN_TIMEOUT, preexec_fn=under_umask_0)
            if (completed.returncode >= 0) if crashes else (completed.returncode != 0):
                raise AssertionError("exit %d\n%s" % (completed.returncode, completed.stdout[-2000:]))
        return action

    with ServiceProcess(peers / "svc") as service:
        env.update(service.client_env())
        step("simulate-crash", reporter("--command", "simulate-crash", "--crashdumps-dir", dumps, crashes=True))
        step("send-crashes", reporter("--command", "send-crashes"))
        step("send-logs", reporter("--command", "send-logs", "--zipped-logs-file", logs_zip, "--email", "a@b.co"))
        if len(service.completed_uploads()) != 2:
            failures.append("uploads: %r" % service.completed_uploads())

    callback = pc.CallbackListener("domain", directory=str(sockets), name="peer-callback")
    listen = pc.CallbackListener("domain", directory=str(sockets), name="peer-listen")
    server = pc.ServerProcess(PROTOSRV, root / "protosrv", callback.descriptor, listen=listen.descriptor, env=env)
    peer_made.update(walk(sockets), walk(root / "protosrv"), {str(root / "protosrv")},
                     {str(root / "protosrv" / n) for n in ("server.stdout", "server.stderr")})

    def session():
        old = os.umask(0)
        try:
            server.start()
        finally:
            os.umask(old)
        try:
            first = pc.connect_session(callback, timeout=60, give_up=server.exited, op_timeout=20)
            channel = listen.accept_server(timeout=60, give_up=server.exited)
            client = pc.register_client(channel.descriptor, None, timeout=20, op_timeout=20)
            peer_made.update(p for p in walk(sockets) if pathlib.Path(p).name.startswith("reg-"))
            # The server's socket files exist only while its clients are served.
            note_modes(walk(sockets) - peer_made)
            created.update(walk(sockets) - peer_made)
            assert client.echo("x") == "x" and first.echo("y") == "y"
            client.goodbye()
            first.goodbye()
            assert server.wait(30) == 0
        finally:
            server.stop()
            callback.close()
            listen.close()

    step("qorprotosrv in listen mode", session)

    def query():
        completed = subprocess.run([str(QUERYCLI)], env=env, cwd=work, capture_output=True, text=True,
                                   timeout=RUN_TIMEOUT, preexec_fn=under_umask_0)
        if completed.returncode != 0:
            raise AssertionError("exit %d %s" % (completed.returncode, completed.stderr[-2000:]))

    step("qorquerycli", query)

    log_dir = root / "state" / "Qorvane" / "Logs"
    # The reporter's own places: among them the account's directory of the dump directories' locks.
    allowed = [log_dir, dumps, data, root / "tmp" / "crashdumps-temp", root / "home" / "Library" / "Qorvane",
               sockets, root / "state" / "Qorvane" / "qorcrashreporter-locks"]
    outside, modes = [], {}
    for text in sorted(created):
        path = pathlib.Path(text)
        if not any(path == a or a in path.parents or path in a.parents for a in allowed):
            outside.append(text)
        st = modes_seen.get(text)
        if st is None:
            continue
        want = 0o700 if stat.S_ISDIR(st.st_mode) else 0o600
        if stat.S_IMODE(st.st_mode) != want or st.st_uid != os.getuid() or stat.S_ISLNK(st.st_mode):
            modes[text] = oct(st.st_mode)
    return {
        "failures": failures,
        "created": sorted(created),
        "outside": outside,
        "modes": modes,
        "elsewhere_in_tmp": sorted(p for p in os.listdir("/tmp") if p not in {"run", "peers"} | tops_of_kept("/tmp")),
        "in_home": sorted(set(os.listdir(HOME)) - tops_of_kept(os.path.realpath(HOME))),
    }


SCENARIOS = {
    "no-home-variables": scenario_no_home_variables,
    "no-home-at-all": scenario_no_home_at_all,
    "full-run": scenario_full_run,
}

if __name__ == "__main__":
    print(json.dumps(SCENARIOS[sys.argv[1]]()))
