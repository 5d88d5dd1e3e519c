#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets from the tests' fixtures.

    fuzz/make_seeds.py        rewrites every fuzz/corpus/<target>/seed-* file

Seeds are valid (and a few typical invalid) inputs: the golden records of the crash
reporter's unit tests, the scenario files of tests/peers/crash_fixtures.py, crash-handler
dumps from tests/peers/crashpad_annotations.py and annotation_corpus.py, product logs
from tests/peers/product_logs.py, and the command lines, descriptors and replies of the
unit tests. Paths inside the sandbox are written "@ROOT@/...", which the targets expand.
Inputs that found a fault are kept beside the seeds as finding-* files; this script
leaves them alone. Run it by hand when the fixtures change, and check the result in.
"""

import hashlib
import json
import os
import shutil
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(REPO / "tests" / "peers"))

import crash_fixtures  # noqa: E402
from annotation_corpus import malformed_cases  # noqa: E402
from crashpad_annotations import AnnotatedDump, annotated_minidump, small_minidump  # noqa: E402
from product_logs import close_log, event_line, open_log, rotate_log  # noqa: E402

GOLDEN = REPO / "modules" / "server" / "qorcrashlib" / "test" / "golden"
MAX_SEED_BYTES = 64 * 1024  # larger seeds would raise the fuzzers' input length for every run
ROOT = "@ROOT@"
# Fixture worlds are made here (emptied first), so that the paths inside the seeds
# (also inside binary dumps) are the same on every run.
WORLDS = Path("/tmp/qorfuzz-seed-worlds")
# A throw-away 2048-bit RSA public key, as the collection service hands it out.
PUBLIC_KEY = """-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAl2G2qlGfeQj6SdrsfVXw
Uq9SiTManQoUww8WQUeADINuM2+4cwwG9xbQhb0DupRLt/NftHdmDdiRp2JR4P+p
+vn2/Ju2Rncvjr1eL6cQ/4uYX20nz3xm06x/Y5f5C3pNAoio1WyDhwwbB3HaZClu
BWnUBu7uToGEDTpKx0dGtn11mlj5EjvDaSD/4TZA3v36bfmadUiCVEKIm4GXKhBM
6gM2ShI8LrVngh3bTt7pU7+TgGQEjOM5VHojG4o/L3aTwFrI/NJmWmnRbxolA2za
tIcm7fX2CexElaUAf+MAlogUH0ZcKice6IM2DhWQSeZx66RwIWobWja9uK8TgOsi
zQIDAQAB
-----END PUBLIC KEY-----
"""


class Corpus:
    def __init__(self, target):
        self.dir = HERE / "corpus" / target
        self.dir.mkdir(parents=True, exist_ok=True)
        self.names = set()

    def add(self, name, data):
        data = data.encode("utf-8", "surrogateescape") if isinstance(data, str) else bytes(data)
        if len(data) > MAX_SEED_BYTES:
            return
        safe = "".join(c if (c.isascii() and c.isalnum()) or c in "-_." else "_" for c in name)[:80]
        file_name = "seed-%s-%s" % (safe, hashlib.sha1(data).hexdigest()[:8])
        self.names.add(file_name)
        (self.dir / file_name).write_bytes(data)

    def finish(self):
        for old in self.dir.glob("seed-*"):
            if old.name not in self.names:
                old.unlink()


def golden(name):
    return (GOLDEN / name).read_text(encoding="utf-8").replace("{ROOT}", ROOT).replace("{COPY-TIME}",
                                                                                        "2024-05-01T10:00:00Z")


def rooted(text, world):
    return text.replace(str(world), ROOT)


def make_world(scenario, into):
    world = into / scenario
    description = crash_fixtures.make(scenario, world)
    return world, description


def world_files(world):
    return sorted(p for p in world.rglob("*") if p.is_file())


def lines(*events, newline="\n"):
    return "".join(e + newline for e in events)


# ----- the crash reporter's files ---------------------------------------------------------------------

def seeds_config(worlds):
    c = Corpus("config_reader")
    for scenario, world in worlds.items():
        c.add("world-" + scenario, rooted((world / "qorcrashreporter.yml").read_text(encoding="utf-8"), world))
    c.add("every-key", "\n".join([
        "---",
        "# the reporter's settings",
        "servercrashupload.data.dir: @ROOT@/data",
        "servercrashupload.log.dir: '@ROOT@/logs'",
        "servercrashupload.dump.dirs: \"@ROOT@/dumps\",<%=ENV[QOR_FUZZ_DIR]%>,,",
        "servercrashupload.dump.dirs.follow_symlinks: TRUE",
        "servercrashupload.proxy_server_host: proxy.example.test",
        "servercrashupload.proxy_server_port: 3128",
        "servercrashupload.proxy_server_username: user",
        "servercrashupload.proxy_server_password: <%=ENV[QOR_FUZZ_EMPTY]%>",
        "servercrashupload.rsa_public_key_file: @ROOT@/key.pem",
        "servercrashupload.rsa_endpoint: https://collect.example.test/crash/key",
        "servercrashupload.upload_endpoint: https://collect.example.test/base%20path",
        "servercrashupload.environment_type: Server",
        "servercrashupload.channel: <%=ENV[qorcrashreporter_channel]%>-beta",
        "servercrashupload.preserve_upload_packages: false",
        "servercrashupload.disable_cert_validation: true",
        "servercrashupload.http_get_timeout_in_minutes: 0.5",
        "servercrashupload.http_post_timeout_in_minutes: 1e9",
        "servercrashupload.http_put_timeout_in_minutes: -3",
        "servercrashupload.upload_part_size_in_bytes: 0",
        "servercrashupload.upload_bandwidth_limit_in_bytes: 18446744073709551616",
        "servercrashupload.test_controller_name: controller",
        "servercrashupload.delete_completed_dumps: True",
        "servercrashupload.filename_exclusion_regex: ^(?!keep).*\\.tmp$",
        "",
    ]))
    c.add("references", "servercrashupload.data.dir: <%=ENV[QOR_FUZZ_REFERENCE]%>\n"
                        "servercrashupload.log.dir: <%=ENV[QOR_FUZZ_DIR]%><%=ENV[QOR_FUZZ_DIR]%>\n"
                        "servercrashupload.dump.dirs: <%=ENV[UNSET_VARIABLE]%>\n"
                        "servercrashupload.channel: <%=ENV[\n")
    c.add("odd-lines", "servercrashupload.data.dir:@ROOT@/data\n  servercrashupload.log.dir : a: b\n"
                       " # servercrashupload.channel: x\r\nservercrashupload.channel: ''\"\"\n"
                       "servercrashupload.upload_part_size_in_bytes: 4096\nservercrashupload.upload_part_size_in_bytes: 0x10\n")
    c.add("utf16", b"\xff\xfe" + "servercrashupload.data.dir: @ROOT@/d\u00e9\n".encode("utf-16-le"))
    c.finish()


def seeds_records(worlds):
    state = Corpus("package_state")
    for name in ("crash-package-state.json", "logs-package-state.json"):
        state.add(name, golden(name).replace("/data/\u00e9", ROOT + "/data").replace("/home/\u00e9", ROOT + "/data"))
    state.add("crash-with-manifest", json.dumps({
        "package-name": "worker.4711.0123456789abcdef0123456789abcdef", "package-type": "crash-package",
        "local-package-id": "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "remote-package-id": "",
        "package-data-files": {"manifest-file": ROOT + "/data/worker.4711.crash-package.pending",
                               "parts-uploaded-file": ROOT + "/data/worker.4711.crash-package.pending"},
        "upload-status": "Started", "upload-results": []}, separators=(",", ":")))
    for scenario, world in worlds.items():
        for path in world_files(world):
            if ".crash-package." in path.name or ".logs-package." in path.name:
                state.add(scenario + "-" + path.name, rooted(path.read_text(encoding="utf-8"), world))
    state.finish()

    results = Corpus("upload_result")
    for name in ("crash-package-state.json", "logs-package-state.json"):
        results.add(name, json.dumps(json.loads(golden(name))["upload-results"], separators=(",", ":"),
                                     ensure_ascii=False))
    results.add("one", '{"TIMESTAMP":"2024-03-31T02:30:00.000","upload-result-code":"success","upload-message":""}')
    results.add("odd", '[{"timestamp":"not a time","upload-result-code":"Bogus","x":"y"},{"timestamp":7},[]]')
    results.finish()

    progress = Corpus("upload_progress")
    progress.add("golden", golden("upload-progress.json").replace("/data/\u00e9", ROOT + "/data"))
    progress.add("text-sizes", '{"upload-package-file":"@ROOT@/data/p.enc","upload-id":"u","upload-file-size":"100",'
                               '"max-part-size":"40","part-count":"3","parts-completed":[{"part-number":"2",'
                               '"part-tag":"t"},{"part-number":2,"part-tag":"again"},{"part-tag":"no number"}]}')
    progress.add("zero-part", '{"upload-file-size":1,"max-part-size":0}')
    progress.add("huge", '{"upload-file-size":18446744073709551615,"max-part-size":1}')
    progress.finish()

    encryption = Corpus("encryption_record")
    for name in ("encryption-metadata.json", "encryption-metadata-custom-data.json"):
        encryption.add(name, golden(name))
    encryption.add("bad-base64", '{"ENC-KEY-ID":"k","enc-key":"!!!=","enc-iv":"AA","enc-tag":"A===",'
                                 '"enc-unencrypted-content-length":-1}')
    encryption.finish()

    metadata = Corpus("metadata_records")
    for name in ("crash-metadata.json", "logs-metadata.json"):
        metadata.add(name, golden(name))
    metadata.add("unknown-type", '{"type":"CustomerUploadDetails","data":{"LogsType":"Everything","PodId":"zz"}}')
    metadata.finish()


def seeds_manifest(worlds):
    c = Corpus("crash_manifest")
    for name in ("manifest-crashpad.json", "manifest-gdb-stacks.json", "manifest-java-error.json",
                 "manifest-minidump.json"):
        c.add(name, golden(name))
    for scenario, world in worlds.items():
        for path in world_files(world):
            if path.suffix == ".manifest":
                c.add(scenario + "-" + path.name, rooted(path.read_bytes().decode("utf-8", "replace"), world))
    c.add("outside", json.dumps({"manifest-version": "1.2.x", "pid": "4711", "timestamp": 1.5,
                                 "crash-artifact-files": [
                                     {"filename": ROOT + "/dumps/../../etc/passwd.dmp", "type": "ProcessMiniDump"},
                                     {"filename": "/etc/worker.4711.dmp", "type": "ProcessMiniDump"},
                                     {"filename": ROOT + "/dumps/a.dmp", "type": "Manifest"}]}))
    c.add("wrong-types", '{"manifest-version":1.2,"crash-correlation-id":7,"upload-full-dumps":"yes",'
                         '"crash-artifact-files":{}}')
    c.finish()


def folder_piece(relative, data):
    """One product file of a crash_folder input: its path with "%XX" for "%" and control
    bytes, a line feed, then its bytes."""
    name = b"".join(b"%%%02X" % c if c < 0x20 or c in (0x25, 0x7f) else bytes([c])
                    for c in os.fsencode(relative))
    return name + b"\n" + data


def seeds_crash_folder(worlds):
    c = Corpus("crash_folder")
    sep = b"\n--next--\n"
    # Small inputs: every file is scanned, packaged, zipped and deleted in each run, so an
    # input of many files costs many times one of a few.
    max_bytes = 12 * 1024
    # A world's dump and log directories, a folder (or a few) to a seed.
    with_related = dict(worlds)
    with_related["related-crashes"], _ = make_world("related-crashes", WORLDS / "crash-folder")
    for scenario, world in with_related.items():
        groups = {}
        for top in ("dumps", "logs"):
            for path in world_files(world / top):
                data = path.read_bytes()
                if path.is_symlink() or len(data) > max_bytes // 2:
                    continue
                if not data.startswith(b"MDMP"):
                    data = data.replace(os.fsencode(world), ROOT.encode())
                relative = path.relative_to(world if top == "logs" else world / top)
                piece = folder_piece(str(relative), data)
                if sep not in piece:
                    groups.setdefault(relative.parts[0], []).append(piece)
        chunk, number = [], 0
        for piece in [p for group in groups.values() for p in group] + [None]:
            if piece is None or sum(len(p) + len(sep) for p in chunk) + len(piece) > max_bytes:
                if chunk:
                    number += 1
                    c.add("%s-%d" % (scenario, number), sep.join(chunk))
                chunk = []
            if piece is not None:
                chunk.append(piece)

    folder = "0123456789abcdef0123456789abcdef.crash/"
    dump = b"MDMP" + bytes(range(256)) * 4

    def scenario(*pieces):
        return sep.join(p if isinstance(p, bytes) else p.encode() for p in pieces)

    c.add("line-feed-in-a-name", scenario(folder_piece(folder + "wor\nker.4711.dmp", dump),
                                          folder_piece(folder + "wor\nker.4711.log", b"log\n")))
    c.add("control-characters", scenario(folder_piece(folder + "w\x1b[31m\r.1.dmp", dump),
                                         folder_piece("gdb/stacks_w\x7f.2.11.1690000000.txt", b"stack\n"),
                                         folder_piece("hs_err_w\t_pid_3.0123456789abcdef0123456789abcdef.log", b"x")))
    c.add("scan-late-files-run", scenario(folder_piece(folder + "worker.4711.dmp", dump), "!scan",
                                          folder_piece(folder + "worker.4711.log", b"late log\n"),
                                          folder_piece(folder + "notes.txt", b"not the crash's\n"), "!run", "!run"))
    c.add("grown-after-the-upload", scenario(
        folder_piece(folder + "worker.4711.dmp", dump), folder_piece(folder + "notes.txt", b"the product's notes\n"),
        "!run", "!grow " + folder + "notes.txt\nmore notes\n", "!run"))
    c.add("removed-before-the-upload", scenario(
        folder_piece(folder + "worker.4711.dmp", dump), folder_piece(folder + "worker.4711.log", b"log\n"), "!scan",
        "!remove " + folder + "worker.4711.log", "!run", "!run"))
    c.add("sizes-and-full-dumps", scenario(
        folder_piece(folder + "worker.4711.dmp", b"@size 70000"),
        folder_piece(folder + "worker.4711.full.dmp", b"@size 1"),
        folder_piece("engine-error_812_07-2023-101502-full.dmp", b"@size 0"),
        folder_piece("20230701_101502-123_worker.4711.dmp", dump)))
    c.add("product-manifest", scenario(
        folder_piece(folder + "worker.4711.dmp", dump),
        folder_piece(folder + "worker.4711.manifest", json.dumps({
            "manifest-version": "1.2", "pid": 4711, "executable": "worker",
            "crash-artifact-files": [{"filename": ROOT + "/dumps/" + folder + "worker.4711.dmp",
                                      "type": "ProcessMiniDump"},
                                     {"filename": ROOT + "/logs/app.txt", "type": "ErrorLog"},
                                     {"filename": ROOT + "/data/x.crash-package.complete", "type": "ErrorLog"}]}).encode()),
        folder_piece("logs/app.txt", b"the product's log\n")))
    c.finish()


def seeds_annotations(worlds):
    c = Corpus("annotation_reader")
    value = json.dumps({"log-file-path": ROOT + "/logs/app.txt"})
    for case, data, _ in malformed_cases(value):
        c.add("malformed-" + case, data)
    c.add("valid", annotated_minidump("/opt/qorvane/bin/worker", 4711,
                                      {"ver": "2024.1", "crash-manifest-data": json.dumps({"log-file-path": "/tmp/x"})}))
    c.add("relative-log", annotated_minidump("/opt/qorvane/bin/worker", 4711,
                                             {"crash-manifest-data": '{"LOG-FILE-PATH":"logs/app.txt"}'}))
    c.add("no-annotations", annotated_minidump("/opt/qorvane/bin/worker", 4711, None))
    c.add("version-0", annotated_minidump("/opt/qorvane/bin/worker", 4711, {"crash-manifest-data": "{}"}, version=0))
    for scenario, world in worlds.items():
        for path in world_files(world):
            if path.suffix == ".dmp" and "pending" in path.parts:
                c.add(scenario + "-" + path.name, path.read_bytes())
    c.finish()


def seeds_recognisers(worlds):
    c = Corpus("artifact_recognisers")
    for scenario, world in worlds.items():
        for path in world_files(world):
            c.add(scenario + "-" + path.name, rooted(str(path), world))
    c.add("windows", "C:\\Users\\x\\worker\\database\\pending\\01234567-89ab-cdef-0123-456789abcdef.dmp")
    c.add("relative", "worker.4711.full.dmp")
    c.finish()


def seeds_logs():
    chain = Corpus("rotated_logs")
    sep = "\n--next-file--\n"
    app = [ROOT + "/logs/app.txt"] + [ROOT + "/logs/app_%d.txt" % i for i in range(1, 4)]

    def chain_file(i, following=None, closed=False):
        tail = [event_line("info", {"msg": "working"})]
        if following:
            tail.append(rotate_log(following, app[i]))
        elif closed:
            tail.append(close_log(app[i]))
        return lines(open_log(app[i]), *tail)

    start = lines(open_log(app[0]), event_line("error", {"msg": "crashed"}))
    chain.add("closed-3", sep.join([start, chain_file(0, app[1]), chain_file(1, app[2]), chain_file(2, closed=True)]))
    chain.add("open-2", sep.join([start, chain_file(0, app[1]), chain_file(1)]))
    chain.add("cycle", sep.join([start, chain_file(0, app[1]), chain_file(1, app[0])]))
    chain.add("self", sep.join([start, lines(open_log(app[0]), rotate_log(app[0], app[0]))]))
    chain.add("leaves", sep.join([start, lines(open_log(app[0]), rotate_log("/etc/passwd", app[0])),
                                  lines(rotate_log(ROOT + "/logs/../../x", app[1]))]))
    chain.add("capitals-crlf", sep.join([start.replace("\n", "\r\n"), lines(
        open_log(app[0]), rotate_log(app[1], app[0], key="ROTATE-LOG"), newline="\r\n"), chain_file(1, closed=True)]))
    utf16 = "\ufeff" + chain_file(0, app[1])
    chain.add("utf16", sep.encode().join([start.encode(), utf16.encode("utf-16-le"), chain_file(1).encode()]))
    chain.add("no-open-log", lines(event_line("info", {"msg": "no open-log here"})))
    chain.finish()

    enc = Corpus("text_encoding")
    text = lines(open_log(app[0]), event_line("info", {"msg": "caf\u00e9 \u2603 \U0001F600"}),
                 rotate_log(app[1], app[0]), close_log(app[0]))
    for selector, name, data in (
            (0, "utf8", text.encode("utf-8")),
            (1, "utf8-bom-window1", b"\xef\xbb\xbf" + text.encode("utf-8")),
            (2, "utf16le-bom", b"\xff\xfe" + text.encode("utf-16-le")),
            (3, "utf16be-bom", b"\xfe\xff" + text.encode("utf-16-be")),
            (4, "utf32le-bom", b"\xff\xfe\x00\x00" + text.encode("utf-32-le")),
            (5, "utf32be-bom", b"\x00\x00\xfe\xff" + text.encode("utf-32-be")),
            (6, "latin1", text.replace("\u2603", "").replace("\U0001F600", "").encode("latin-1")),
            (7, "utf16le-nobom", text.encode("utf-16-le")),
            (0x88, "crlf", text.replace("\n", "\r\n").encode("utf-8")),
            (9, "long", (text * 40).encode("utf-8"))):
        enc.add(name, bytes([selector]) + data)
    enc.finish()


# ----- command lines and the protocol server's peers --------------------------------------------------

def seeds_command_lines():
    c = Corpus("crashreporter_cmdline")
    for args in (
            [], ["--help"], ["-H"], ["--version", "--help"], ["--version", "--command", "bogus", "--source", "moon"],
            ["--command", "SEND-CRASHES", "--source", "Server", "--config-file", "conf/c.yml", "-R", "30",
             "--enable-features", "0x314434D8", "--client-issue-id", "i-1", "--client-product-beta", "true",
             "--delete-completed-dumps", "false", "--crash-dump-directories", "/a,/b"],
            ["--command", "send-crashes", "--source", "desktop", "--no-full-dumps", "--repository-path", "/repo",
             "--repository-language", "fr"],
            ["--command", "send-logs", "--zipped-logs-file", "l.zip", "--email", "a@b.co;c@d.org, e@f.io  g@h.net"],
            ["--command", "send-logs", "--zipped-logs-file=l.zip", "--type", "healthcheck",
             "--support-case-number", "42", "--pod-id", "617F3C92-265F-11EC-B286-6C0B84AAADED"],
            ["--command", "simulate-crash", "-R", "5", "--rotate-log-n-times", "3", "--type", "stackoverflow",
             "--min-crash-size", "200", "--write-incompressible-data", "--acquire-heap-lock"],
            ["--command", "write-dump", "--type", "multiplecrashes"],
            ["--command", "simulate-crash", "--rotate-log-n-times=-2"],
            ["-D", "server.yml", "-L", "ignored", "-C", "ignored"],
            ["--desktop", "--repository-path", "/repo", "--repository-language", "fr", "--config-file", "x.yml"],
            ["-S"], ["--simulate-crash", "--desktop", "-D", "x.yml", "-M", "100"], ["-S", "-M", "99"],
            ["--source", "server"], ["--command", "send-logs", "--zipped-logs-file", "l.zip", "--email", "a@@b.co"]):
        c.add("-".join(args)[:60] or "empty", "\n".join(args))
    c.finish()

    d = Corpus("definitions_parser")
    for args in (
            ["-DPlain", "/DSlash=1", "-DKey=a=b", "-DEmpty=", "-D", "-D=x", "/D", "-dlower=1", "-d", "-DOverride"],
            ["-DOverride=HiveConnectionClass,0x5d240a34:on,KVSConnectionClasses:OFF,,:", "-DOverride=x=y"],
            ["-rpath", "/repo", "-RLANG", "de", "-e", "5", "-max_logfiles", "7", "-C", "qor.tcp://localhost:5000",
             "-s", "qor.domain:///tmp/domain/listen", "-drivers", "/d", "-pubkey", "KEY", "-lc", "en"],
            ["-srm", "-c", "qor.tcp://localhost:5000"], ["-unknown", "stray", "-e", "five", "-max_logfiles", "0", "-nlt"],
            ["-TEST", "-needs_qt", "-qorvane_kitrel_desktop", "-is_online", "-is_zelmora", "-wdc_wlm"],
            ["-DProxyPassword=secret", "-DapiToken", "-DLogName=q.txt", "query", "--flag"]):
        d.add("-".join(args)[:60], "\n".join(args))
    d.finish()

    desc = Corpus("connection_descriptor")
    for text in ("qor.domain:///a/domain/b/domain/c", "qor.domain:///domain/x", "qor.domain:///tmp/domain/",
                 "qor.domain://domain/x", "qor.pipe://auto", "qor.tcp://127.0.0.1:065535", "qor.tcp://::1:5000",
                 "qor.tcp://:auto", "qor.tcp://[::1]:5000", "qor.tcp://host:auto", "qor.tcp://localhost",
                 "qor.tcp://localhost:-1", "qor.tcp://localhost:5000abc", "qor.tcp://localhost:99999999999",
                 "qor.tcp://[fe80::1%eth0]:7", "qor.tcp://localhost:Auto"):
        desc.add(text, text)
    desc.finish()

    white = Corpus("whitelist")
    for text in ("10.0.0.5-10.0.0.9\n10.0.0.7\n::ffff:10.0.0.7\n10.0.0.10", "10.0.0.1,,10.0.0.2\n10.0.0.2",
                 "::1\n::1\n127.0.0.1", "10.0.0.0-::5\n255.255.255.255\n::4\n9.255.255.255",
                 "10.0.0.9-10.0.0.5\n10.0.0.7", "fe80::1%4\nfe80::1%4\nfe80::1", "\n127.0.0.1",
                 "1.2.3.4-5.6.7.8-9.9.9.9", "10.0.0.1, 10.0.0.2", "my-host", "fe80::1%eth0", "127.0.0.1\nlocalhost\n::"):
        white.add(text.split("\n")[0] or "empty", text)
    white.finish()

    reg = Corpus("listen_registration")
    for name, text in (("tcp", b"qor.tcp://127.0.0.1:5000"), ("localhost", b"qor.tcp://LOCALHOST:1"),
                       ("mapped", b"qor.tcp://[::ffff:127.0.0.1]:9"), ("remote", b"qor.tcp://10.1.2.3:5000"),
                       ("domain", b"qor.domain://listen/domain/client.sock"),
                       ("domain-escape", b"qor.domain://listen/domain/../x"),
                       ("domain-other", b"qor.domain:///tmp/domain/client")):
        reg.add(name, struct.pack("<I", len(text)) + text)
    reg.add("empty", struct.pack("<I", 0))
    reg.add("too-long", struct.pack("<I", 4097) + b"q" * 64)
    reg.add("cut", struct.pack("<I", 20) + b"qor.tcp://")
    reg.finish()

    frames = Corpus("diagnostic_frames")

    def framed(*messages):
        return b"".join(struct.pack("<I", len(m)) + m for m in (m.encode() for m in messages))

    frames.add("session", framed('{"op":"Ping"}', '{"op":"Echo","text":"h\\u00e9"}', '{"op":"Info"}',
                                 '{"op":"GetOption","key":"ProxyPassword"}', '{"op":"GetOption","key":"Language"}',
                                 '{"op":"IsFeatureOn","name":"0x314434D8"}', '{"op":"ListConnectionClasses"}',
                                 '{"op":"SendData","bytes":3}', '{"op":"Goodbye"}'))
    frames.add("errors", framed('{"op":"Nope"}', '[1]', '{"op":1}', '{"op":"Echo"}', '{"op":"SendData","bytes":0}',
                                '{"op":"SendData","bytes":16777217}', 'not json'))
    frames.add("zero-length", struct.pack("<I", 0))
    frames.add("too-long", struct.pack("<I", (16 << 20) + 1) + b"x")
    frames.add("cut", struct.pack("<I", 100) + b'{"op":"Ping"}')
    frames.finish()

    server = Corpus("listen_server")

    def registration(text):
        return struct.pack("<I", len(text)) + text

    def pieces(*parts):
        return b"\n--next-piece--\n".join(parts)

    server_text = b"qor.domain://@ROOT@/listen/domain/" + b"a" * 32
    handshake = bytes([len(server_text) + 1]) + server_text + b"\0"
    for name, data in (
            ("session", pieces(registration(b"@CALLBACK@"), handshake,
                               framed('{"op":"Ping"}', '{"op":"Nope"}', 'not json'))),
            ("session-oversize-admin", pieces(registration(b"@CALLBACK@"), b"",
                                              struct.pack("<I", (16 << 20) + 1) + b"x")),
            ("cut", pieces(struct.pack("<I", 64) + b"@CALL", b"\x10qor.domain://")),
            ("empty", pieces(struct.pack("<I", 0), b"\x00")),
            ("too-long", pieces(struct.pack("<I", 4097) + b"q" * 64, b"\xff" + b"x" * 255)),
            ("elsewhere", pieces(registration(b"qor.domain:///tmp/domain/client"), b"\x05qor.\0")),
            ("missing-callback", registration(b"qor.domain://@ROOT@/listen/domain/nobody-here"))):
        server.add(name, data)

    # The fourth piece: the listen server (first byte: even Unix domain, odd TCP), then pairs naming a
    # connection (code % 5: registrant, callback, data, admin, request), how it ends early (code // 5 % 3:
    # reset, half-close, close) and when.
    def early(tcp, *ends):
        return bytes([1 if tcp else 0]) + b"".join(bytes([role + 5 * ending, at]) for role, ending, at in ends)

    registrant, callback, data, admin, request = range(5)
    reset, half_close, close = range(3)
    ping = framed('{"op":"Ping"}')
    for name, tcp, ends in (
            ("tcp-session", True, ()),
            ("tcp-registrant-reset-at-once", True, ((registrant, reset, 0),)),
            ("tcp-registrant-reset-inside", True, ((registrant, reset, 6),)),
            ("registrant-closed-whole", False, ((registrant, close, 255),)),
            ("tcp-callback-gone-after-one", True, ((callback, close, 1),)),
            ("callback-gone-at-once", False, ((callback, close, 0),)),
            ("tcp-data-reset-at-once", True, ((data, reset, 0),)),
            ("tcp-data-half-closed", True, ((data, half_close, 0),)),
            ("admin-half-closed-after-its-bytes", False, ((admin, half_close, 1),)),
            ("tcp-admin-reset-after-its-bytes", True, ((admin, reset, 1),)),
            ("tcp-request-reset", True, ((request, reset, 1), (data, close, 1))),
            ("request-closed-at-once", False, ((request, close, 0),))):
        server.add(name, pieces(registration(b"@CALLBACK@"), handshake, ping, early(tcp, *ends)))

    # The fifth piece: another user's connections, pairs of (how it ends: code % 3, as above; when and where:
    # at % 4 before the client's data, admin or request connection, or before the registration; at // 16 the
    # pause before it ends, in 40-microsecond steps).
    def strangers(*ends):
        return b"".join(bytes([ending, at]) for ending, at in ends)

    before_data, before_admin, before_request, before_registration = range(4)
    for name, tcp, ends in (
            ("tcp-stranger-reset-before-data", True, ((reset, before_data),)),
            ("tcp-stranger-closed-before-admin", True, ((close, before_admin),)),
            ("tcp-stranger-half-closed-before-request", True, ((half_close, before_request),)),
            ("tcp-stranger-reset-before-registration", True, ((reset, before_registration),)),
            ("tcp-strangers-ended-after-a-pause", True, ((reset, before_data + 16 * 5), (close, before_data + 16 * 15),
                                                         (reset, before_request + 16 * 10))),
            ("strangers-not-played-over-domain", False, ((reset, before_data),))):
        server.add(name, pieces(registration(b"@CALLBACK@"), handshake, ping, early(tcp), strangers(*ends)))
    # The sixth piece: as the fifth, connections whose user the socket tables cannot be asked about; taking one
    # fails, and that must cost it alone.
    for name, ends in (
            ("tcp-unaskable-closed-before-data", ((close, before_data),)),
            ("tcp-unaskable-half-closed-before-admin", ((half_close, before_admin),)),
            ("tcp-unaskable-closed-before-registration", ((close, before_registration),)),
            ("tcp-unaskable-half-closed-before-registration", ((half_close, before_registration),))):
        server.add(name, pieces(registration(b"@CALLBACK@"), handshake, ping, early(True), b"", strangers(*ends)))
    server.finish()


def seeds_replies():
    c = Corpus("upload_replies")
    def reply(status, body="", headers=(), reason="OK"):
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        head += "".join("%s: %s\r\n" % h for h in headers)
        return head + "Content-Length: %d\r\n\r\n" % len(body.encode()) + body

    def exchange(*replies):
        return "\n--next-reply--\n".join(replies)

    key_reply = reply(200, PUBLIC_KEY, [("key-id", "key-2024"), ("Content-Type", "application/x-pem-file")])
    no_key = reply(404, "no key", reason="Not Found")
    json_h = [("Content-Type", "application/json")]
    loc = lambda n: reply(200, json.dumps({"location": "http://store.example.test/part/%s?X-Sig=abc" % n}), json_h)  # noqa: E731
    put = lambda tag: reply(200, "", [("ETag", tag)])  # noqa: E731
    tail = [reply(200, '{"crash_id":"c-1"}', json_h), reply(200, '{"upload_id":"u-1"}', json_h),
            loc(1), put('"t1"'), loc(2), put("t&<2>"), loc(3), put("t3"), loc("done"), reply(200)]
    c.add("encrypted", exchange(key_reply, *tail))
    c.add("plain", exchange(no_key, *tail))
    c.add("resume", exchange(no_key, *tail[:4], reply(503, "busy", reason="Unavailable"), *tail[4:]))
    c.add("odd", exchange(
        reply(200, PUBLIC_KEY.replace("\n", "\r\n"), [("KEY-ID", "  k  ")]),
        reply(200, '{"crash_id":"a","crash_id":"b","x":{"crash_id":1}}', json_h),
        reply(200, '{"upload_id":"\\u0000/../?#"}\0trailing', json_h),
        reply(200, '{"location":"https://[::1]:0/p"}', json_h),
        reply(200, '{"location":"ftp://x/"}', json_h),
        reply(200, "", [("ETag", "")]),
        reply(500, "x" * 3000, reason="Internal"),
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"loc\r\n0\r\n\r\n",
        "HTTP/1.0 204\r\n\r\n",
        "garbage"))
    c.finish()


def main():
    shutil.rmtree(WORLDS, ignore_errors=True)
    try:
        into = WORLDS
        worlds = {}
        for scenario in ("recognisers", "near-misses", "annotations", "malformed-annotations", "rotated-logs",
                         "hostile-paths", "previous-run"):
            world, _ = make_world(scenario, into)
            worlds[scenario] = world
        seeds_config(worlds)
        seeds_records(worlds)
        seeds_manifest(worlds)
        seeds_annotations(worlds)
        seeds_recognisers(worlds)
        seeds_crash_folder(worlds)
    finally:
        shutil.rmtree(WORLDS, ignore_errors=True)
    seeds_logs()
    seeds_command_lines()
    seeds_replies()
    for target in sorted((HERE / "corpus").iterdir()):
        print("%-24s %3d inputs" % (target.name, len(list(target.iterdir()))))


if __name__ == "__main__":
    main()
