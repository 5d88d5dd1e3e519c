#!/usr/bin/python3
"""Fixture generator for the crash reporter's artifact and package tests.

    python3 crash_fixtures.py SCENARIO OUTDIR    makes the scenario's files under OUTDIR (new or empty)
                                                 and prints a JSON description of them
    python3 crash_fixtures.py --list             prints the scenario names with one line each

or, from a test: `description = crash_fixtures.make("recognisers", tmp_path / "world")`.

Every scenario lays out OUTDIR/dumps (the dump directory), OUTDIR/logs (the log directory),
OUTDIR/data (the data directory, empty), OUTDIR/outside (named by no setting) and
OUTDIR/qorcrashreporter.yml naming the three. The description says what a correct reporter
concludes from one "send-crashes" scan (full dumps not allowed unless "upload_full_dumps" says so):

- "artifacts": each file the listing meets or must not meet: "listed" (false: the listing must not
  return it; null: either), "excluded" (the exclusion pattern drops it), "kind", "recogniser",
  "process_name", "pid", "primary", the recogniser's facts ("correlation_id" and "guid" as 32 hex
  digits, "start_date_time", "crash_timestamp", "signal"), "size", "mtime" and "package" (null:
  in no package);
- "packages": each crash package: name, state file, primary dump, manifest path, the manifest
  values the reporter must write or keep ("manifest_values", null where the key must be absent;
  "product_values", what the crashed product wrote and the reporter keeps), every artifact with
  its upload permission, "upload_files" (what the zip holds, the manifest included), "kept_out",
  "zip_entries", "related" (the related-crash entries in order, nearest first) and, for scenarios
  with earlier runs, the state before and after the scan;
- "no_packages": groups that must make no package; "untouchable": files outside the configured
  directories with their SHA-256, which must survive unchanged and never reach a zip (each holds
  "secret_marker"); "chains" and "annotations": what the log-chain and annotation readers find;
  "expected_warnings": texts the reporter's log must hold; "notes": rules the facts rely on.
"""

import json
import os
import re
import struct
import sys
from pathlib import Path

from annotation_corpus import malformed_cases
from crashpad_annotations import (CRASHPAD_INFO_STREAM, INFO_STREAM_SIZE, MAX_STRING_BYTES, AnnotatedDump,
                                  annotated_minidump, read_simple_annotation, small_minidump)
from fixture_world import T0, FixtureWorld, correlation_id, dump_json, guid_text, package_name, rotation_permission
from product_logs import MAX_CHAIN, ProductLog, close_log, event_line, open_log, rotate_log, write_chain

GIB = 1 << 30
NO_ANNOTATION = ("Crashpad minidump '%s' does not contain a 'crash-manifest-data' annotation; the application log "
                 "cannot be included in the crash upload.")
NO_LOG_PATH = ("Crashpad crash manifest annotation in '%s' does not contain an application log path; the "
               "application log cannot be included in the crash upload.")
LOG_GONE = "Application log '%s' referenced by Crashpad crash '%s' no longer exists; skipping log inclusion."
CHAIN_TOO_LONG = "ReadLogSet has exceeded the max iteration count!"


def dump_bytes(process, pid):
    return small_minidump("/opt/qorvane/bin/" + process, pid)


# ----- families --------------------------------------------------------------------------------------

def ostra(w, directory, process, pid, start, full=False, mtime=T0):
    name = "%s-error_%d_%s%s.dmp" % (process, pid, start, "-full" if full else "")
    path = w.write(directory / name, dump_bytes(process, pid), mtime=mtime)
    return w.artifact(path, "ProcessFullDump" if full else "ProcessMiniDump", "OstraMinidump",
                      package="%s.%d.%s" % (process, pid, start), process=process, pid=pid, start_date_time=start)


def oxbel(w, directory, start, process, pid, full=False, mtime=T0):
    name = "%s_%s.%d%s.dmp" % (start, process, pid, ".full" if full else "")
    path = w.write(directory / name, dump_bytes(process, pid), mtime=mtime)
    return w.artifact(path, "ProcessFullDump" if full else "ProcessMiniDump", "OxbelMinidump",
                      package="%s.%d.%s" % (process, pid, start), process=process, pid=pid, start_date_time=start)


def crashpad(w, process_dir, guid, data, process, mtime=T0, sparse_size=None, pieces=()):
    """A crash-handler database dump <process_dir>/database/pending/<guid>.dmp; returns (artifact, path)."""
    path = process_dir / "database" / "pending" / (guid + ".dmp")
    if sparse_size:
        w.write_sparse(path, sparse_size, data, pieces, mtime=mtime, role="crashpad")
    else:
        w.write(path, data, mtime=mtime, role="crashpad")
    key = guid.replace("-", "").lower()
    return w.artifact(path, "ProcessMiniDump", "CrashpadMinidump", package=key, process=process, pid=None,
                      guid=key), path


def java(w, directory, word, process, pid, cid, extension, kind, data, mtime=T0):
    path = w.write(directory / ("%s_%s_pid_%d.%s.%s" % (word, process, pid, cid, extension)), data, mtime=mtime)
    return w.artifact(path, kind, "Java", package="%s.%d.%s" % (process, pid, cid.lower()), process=process,
                      pid=pid, correlation_id=cid.lower())


def gdb(w, directory, prefix, process, pid, signal, timestamp, mtime=T0):
    name = "%s_%s.%d.%d.%d.txt" % (prefix, process, pid, signal, timestamp)
    path = w.write(directory / name, "Thread 1 (LWP %d):\n#0  0x0000000000401234 in crash ()\n" % pid, mtime=mtime)
    return w.artifact(path, "GdbStacks", "GdbStacks", package="%s.%d.%d" % (process, pid, timestamp),
                      process=process, pid=pid, signal=signal, crash_timestamp=timestamp)


def qor_crash(w, label, process, pid, mtime=T0, parent=None):
    """A product crash folder with its primary dump; returns (folder, cid, package name)."""
    cid = correlation_id(w.scenario + ":" + label)
    folder = (parent or w.dumps) / (cid + ".crash")
    w.qor(folder, cid, "%s.%d.dmp" % (process, pid), "ProcessMiniDump", process, pid, dump_bytes(process, pid),
          mtime=mtime)
    return folder, cid, package_name(process, pid, cid)


def product_manifest(values):
    return json.dumps(values, separators=(",", ":"))


# ----- scenario: every recogniser family --------------------------------------------------------------

def scenario_recognisers(w):
    """Every recogniser family with its side files, each crash in its own package."""
    cid = correlation_id("rec:a")
    a = w.dumps / (cid + ".crash")
    package = "worker.4711." + cid
    w.qor(a, cid, "worker.4711.dmp", "ProcessMiniDump", "worker", 4711, dump_bytes("worker", 4711), mtime=T0)
    w.qor(a, cid, "worker.4711.full.dmp", "ProcessFullDump", "worker", 4711, dump_bytes("worker", 4711), mtime=T0)
    w.qor(a, cid, "worker.4711.log", "ErrorLog", "worker", 4711, "worker 4711: segmentation fault\n")
    w.qor(a, cid, "worker.4711.testmetadata.json", "TestExecutionMetadata", "worker", 4711, '{"test-id":"t-17"}')
    w.qor(a / "sub", cid, "worker.4711.txt", "ErrorLog", "worker", 4711, "side note in a sub-folder\n")
    product = {"product-build": "2024.2.0.1234", "edition": "Desktop", "host": "crashed-host-01"}
    _, manifest = w.qor(a, cid, "worker.4711.manifest", "Manifest", "worker", 4711, product_manifest(product))
    w.package_facts[package] = {"manifest": str(manifest), "product_values": product}

    upper = correlation_id("rec:b").upper()
    w.qor(w.dumps / (upper + ".crash"), upper, "my.app.12.4711.dmp", "ProcessMiniDump", "my.app.12", 4711,
          dump_bytes("my.app.12", 4711), mtime=T0 + 1)
    cid = correlation_id("rec:c")
    w.qor(w.dumps / "host1" / (cid + ".crash") / "sub" / "dir", cid, "worker.5150.dmp", "ProcessMiniDump",
          "worker", 5150, dump_bytes("worker", 5150), mtime=T0 + 2)
    outer, inner = correlation_id("rec:outer"), correlation_id("rec:inner")
    w.qor(w.dumps / (outer + ".crash") / (inner + ".crash"), inner, "worker.5151.dmp", "ProcessMiniDump", "worker",
          5151, dump_bytes("worker", 5151), mtime=T0 + 3)
    cid = correlation_id("rec:oxbel-named")
    w.qor(w.dumps / (cid + ".crash"), cid, "20230701_101502-123_tool.4800.dmp", "ProcessMiniDump",
          "20230701_101502-123_tool", 4800, dump_bytes("tool", 4800), mtime=T0 + 4)
    cid = correlation_id("rec:suffix")
    w.qor(w.dumps / (cid + ".crashed"), cid, "suffix.4802.dmp", "ProcessMiniDump", "suffix", 4802,
          dump_bytes("suffix", 4802), mtime=T0 + 5)

    ostra(w, w.dumps / "engine", "engine", 812, "07-2023-101502", mtime=T0 + 10)
    ostra(w, w.dumps / "engine", "engine", 812, "07-2023-101502", full=True, mtime=T0 + 10)
    ostra(w, w.dumps / (correlation_id("rec:ostra") + ".crash"), "ostra", 813, "08-2023-111111", mtime=T0 + 11)
    oxbel(w, w.dumps / "oxbel", "20230701_101502-123", "worker", 4711, mtime=T0 + 30)
    oxbel(w, w.dumps / "oxbel", "20230701_101502-123", "worker", 4711, full=True, mtime=T0 + 30)

    for folder, label, upper_case in (("worker", "rec:pad1", False), ("svc", "rec:pad2", True)):
        guid = guid_text(label, upper=upper_case)
        _, path = crashpad(w, w.dumps / folder, guid, dump_bytes(folder, 1), folder, mtime=T0 + 40 + len(folder))
        w.warnings.append(NO_ANNOTATION % path)
    guid = guid_text("rec:pad3")
    path = w.write(w.dumps / ("winproc\\database\\pending\\%s.dmp" % guid), dump_bytes("winproc", 1), mtime=T0 + 50)
    w.artifact(path, "ProcessMiniDump", "CrashpadMinidump", package=guid.replace("-", ""), process="winproc",
               pid=None, guid=guid.replace("-", ""))
    w.warnings.append(NO_ANNOTATION % path)
    guid = guid_text("rec:pad4")
    _, path = crashpad(w, w.dumps / (correlation_id("rec:pad4") + ".crash") / "helper", guid,
                       dump_bytes("helper", 1), "helper", mtime=T0 + 51)
    w.warnings.append(NO_ANNOTATION % path)

    cid = correlation_id("rec:java")
    j = w.dumps / "java"
    java(w, j, "hs_err", "worker", 4711, cid, "log", "JavaFatalErrorLog", "# A fatal error has been detected\n",
         mtime=T0 + 90)
    java(w, j, "java_heap", "worker", 4711, cid, "hprof", "JavaHeapDump", b"JAVA PROFILE 1.0.2\0" + bytes(64))
    java(w, j, "jstack", "worker", 4711, cid, "txt", "JavaStackFile", '"main" #1 prio=5\n')
    jm = w.write(j / ("worker.4711.%s.manifest" % cid), product_manifest({"product-build": "2024.2.0.1234"}))
    w.artifact(jm, "Manifest", "Java", package="worker.4711." + cid, process="worker", pid=4711, correlation_id=cid)
    w.package_facts["worker.4711." + cid] = {"manifest": str(jm), "product_values": {"product-build": "2024.2.0.1234"}}
    java(w, j, "hs_err", "tool", 4801, correlation_id("rec:java-txt"), "txt", "JavaFatalErrorLog",
         "# A fatal error has been detected\n", mtime=T0 + 91)

    g = w.dumps / "gdb"
    gdb(w, g, "stacks", "worker", 4711, 11, 1690000000)
    gm = w.write(g / "worker.4711.11.1690000000.manifest", product_manifest({"edition": "Server"}))
    w.artifact(gm, "Manifest", "GdbStacks", package="worker.4711.1690000000", process="worker", pid=4711,
               signal=11, crash_timestamp=1690000000)
    w.package_facts["worker.4711.1690000000"] = {"manifest": str(gm), "product_values": {"edition": "Server"}}
    gdb(w, g, "gdb_stacks_my", "proc", 4712, 6, 1690000100)  # the process name follows the last underscore
    w.notes += [
        "The product manifests of the first product crash, the JVM crash and the debugger-stack crash keep their "
        "values (product_values); the reporter appends only missing keys.",
        "my.app.12.4711.dmp lies in an upper-case crash folder: its package name and correlation id are lower case.",
        "A file named 'winproc\\database\\pending\\<guid>.dmp' directly in the dump directory is a crash-handler "
        "database dump: either separator counts, and its manifest lies in the dump directory itself.",
        "Database-engine names inside a crash folder stay with their own recogniser; in-house component names there "
        "are taken by the product recogniser (process '20230701_101502-123_tool').",
        "A '<32 hex>.crashed' folder qualifies: the folder pattern is searched, not anchored.",
    ]


# ----- scenario: names that must not be recognised ------------------------------------------------------

def scenario_near_misses(w):
    """Near misses: names that no recogniser takes, files the listing or the exclusion pattern drops."""
    dmp = dump_bytes("worker", 4711)
    w.artifact(w.write(w.dumps / "loose" / "worker.4711.dmp", dmp), "Unknown", None)
    cid = correlation_id("near:case")
    w.artifact(w.write(w.dumps / (cid + ".crash") / "worker.4711.DMP", dmp), "Unknown", "QorMinidump",
               listed=None, process="worker", pid=4711)
    w.unlisted(w.write(w.dumps / (correlation_id("near:gz") + ".crash") / "worker.4711.dmp.gz", b"\x1f\x8b"),
               "extension not in the list")
    w.unlisted(w.write(w.dumps / "notes.bin", b"x"), "extension not in the list")
    short = correlation_id("near:31")[:31].replace("0", "a")
    w.artifact(w.write(w.dumps / (short + ".crash") / "worker.4711.dmp", dmp), "Unknown", None)
    j = w.dumps / "java"
    long_id = correlation_id("near:java")
    for name in ("hs_err_pid4711.log", "HS_ERR_worker_pid_4711.%s.log" % long_id,
                 "hs_err_worker_pid_4711.%s.log" % long_id[:31].replace("0", "b"),
                 "notes.log", "x.json"):
        w.artifact(w.write(j / name, "not a recognised name\n"), "Unknown", None)
    g = w.dumps / "gdb"
    w.artifact(w.write(g / "worker.4711.11.1690000000.txt", "no underscore\n"), "Unknown", None)
    w.artifact(w.write(g / "worker.4711.11.1690000000.log", "typed by suffix\n"), "Unknown", "GdbStacks",
               process="worker", pid=4711)
    w.artifact(w.write(g / "stacks_worker.4711.11.1690000000.TXT", "upper-case suffix\n"), "Unknown", "GdbStacks",
               listed=None, process="stacks_worker", pid=4711)

    w.excluded(w.write(w.dumps / "core.temp.dmp", dmp))
    w.excluded(w.write(w.dumps / "Build.TEMP" / (correlation_id("near:temp") + ".crash") / "worker.4711.dmp", dmp))
    folder, cid, package = qor_crash(w, "kept", "core", 7000)
    w.excluded(w.write(folder / "core.7000.temp.dmp", dmp))

    cid = correlation_id("near:lonely")
    w.qor(w.dumps / (cid + ".crash"), cid, "lonely.99.full.dmp", "ProcessFullDump", "lonely", 99, dmp)
    w.no_package("lonely.99." + cid, "a full dump is never primary")
    cid = correlation_id("near:stacks-in-crash")
    w.qor(w.dumps / (cid + ".crash"), cid, "stacks_worker.4711.11.1690000000.txt", "ErrorLog",
          "stacks_worker.4711.11", 1690000000, "Thread 1:\n")
    w.no_package("stacks_worker.4711.11.1690000000." + cid, "a debugger-stack name in a crash folder is an error log")
    cid = correlation_id("near:bigpid")
    w.qor(w.dumps / (cid + ".crash"), cid, "big.99999999999.dmp", "ProcessMiniDump", "big", 0, dmp, mtime=T0 + 7)
    w.warnings.append("Package does not contain a primary crash dump file.")
    w.notes += [
        "Entries with listed null may or may not be listed (whether the extension comparison ignores case is "
        "open); they must never reach a package.",
        "big.99999999999.dmp: the pid does not fit a 32-bit number, so the decimal conversion gives 0.",
        "core.7000.temp.dmp would join package core.7000.<id> if the exclusion pattern were not applied.",
    ]


# ----- scenario: crash-handler annotations --------------------------------------------------------------

def expected_log(w, value):
    """The log an annotation names and whether it must be copied: (path or None, None or why not)."""
    try:
        parsed = json.loads(value, object_pairs_hook=lambda pairs: ("object", pairs))
    except ValueError:
        parsed = None
    path = None
    if isinstance(parsed, tuple):  # an object: the first member named log-file-path in any case with a text
        path = next((v for k, v in parsed[1] if k.lower() == "log-file-path" and isinstance(v, str)), None)
    if not path:
        return None, "no log path"
    if not w.inside_configured(path):
        return path, "outside the configured directories"
    if not os.path.isfile(path):
        return path, "log gone"
    return path, None


def annotate_case(w, case, data, expect_value=None, holds_error_log=False, sparse_size=None, pieces=()):
    """Writes one crash-handler dump for case and declares what its annotation and log copy become.

    expect_value: False when the annotation must not read, a text when it must read as that text.
    With sparse_size, data is the head of a sparse file of that size with pieces at their offsets.
    """
    guid = guid_text("%s:%s" % (w.scenario, case))
    _, dump = crashpad(w, w.dumps / case, guid, data, case, mtime=T0 + len(w.annotations) * 3,
                       sparse_size=sparse_size, pieces=pieces)
    value, warning = read_simple_annotation(dump)
    if expect_value is not None and value != (None if expect_value is False else expect_value):
        raise AssertionError("fixture %s: annotation of %s reads %r" % (w.scenario, case, value))
    record = {"case": case, "dump": str(dump), "annotation": value, "log_copy": None}
    w.annotations.append(record)
    package = guid.replace("-", "").lower()
    copy = dump.with_suffix(".log")
    if holds_error_log:
        existing = w.write(copy, "the crash handler's own log copy\n")
        w.artifact(existing, "ErrorLog", "CrashpadMinidump", package=package, process=case, pid=None, guid=package)
        record.update(outcome="not read: the package already holds an error log", existing_log=str(existing),
                      existing_log_bytes=existing.read_text())
        return record
    if warning:
        w.warnings.append(warning)
    if value is None:
        w.warnings.append(NO_ANNOTATION % dump)
        record.update(outcome="no annotation", copy_must_not_exist=str(copy))
        return record
    source, why_not = expected_log(w, value)
    record.update(outcome=why_not or "log copied", log_source=source)
    if why_not:
        record["copy_must_not_exist"] = str(copy)
        if why_not == "no log path":
            w.warnings.append(NO_LOG_PATH % dump)
        elif why_not == "log gone":
            w.warnings.append(LOG_GONE % (source, dump))
        return record
    record["log_copy"] = str(copy)
    w.join(package, copy, "ErrorLog")
    w.package_facts.setdefault(package, {})["log_copy"] = str(copy)
    chain = w.chain_index.get(str(source), [str(source)])
    for i, path in enumerate(chain[1:], start=1):
        w.join(package, path, "Unknown", rotation_permission(i, len(chain)))
    return record


def annotation_value(path, **extra):
    return json.dumps({**extra, "log-file-path": str(path)})


def scenario_annotations(w):
    """Crash-handler database dumps whose annotation names the crashed process's log, and the hostile ones."""
    chain = [w.logs / "app-1.txt", w.logs / "app-2.txt", w.logs / "app-3.txt"]
    write_chain(chain)
    w.chain_index[str(chain[0])] = [str(p) for p in chain]
    inside_dump = w.write(w.dumps / "applogs" / "inside.txt", open_log(w.dumps / "applogs" / "inside.txt") + "\n")
    w.artifact(inside_dump, "Unknown", None)
    simple = {}
    for name in ("keycase.txt", "version2.txt", "journal-é.txt", "extra.txt", "other.txt"):
        simple[name] = w.write(w.logs / name, open_log(w.logs / name) + "\n" + event_line("info", {"msg": "x"}) + "\n")
    secret = w.secret(w.outside / "secret-log.txt")
    w.secret(w.outside / "secret-dotdot.txt")
    link_target = w.secret(w.outside / "secret-link.txt")
    w.symlink(w.logs / "escape.txt", link_target)

    def dump(annotations, version=1):
        return annotated_minidump("/opt/qorvane/bin/annotated", 4711, annotations, version=version)

    key = "crash-manifest-data"
    annotate_case(w, "inside-logdir", dump({key: annotation_value(chain[0], pid=4711)}))
    annotate_case(w, "inside-dumpdir", dump({key: annotation_value(inside_dump)}))
    annotate_case(w, "outside-absolute", dump({key: annotation_value(secret)}))
    annotate_case(w, "outside-dotdot", dump({key: annotation_value("%s/../outside/secret-dotdot.txt" % w.logs)}))
    annotate_case(w, "outside-symlink", dump({key: annotation_value(w.logs / "escape.txt")}))
    annotate_case(w, "log-gone", dump({key: annotation_value(w.logs / "gone.txt")}))
    annotate_case(w, "no-stream", dump(None), expect_value=False)
    annotate_case(w, "not-json", dump({key: "log-file-path=/tmp/x"}))
    annotate_case(w, "not-object", dump({key: json.dumps([str(simple["other.txt"])])}))
    annotate_case(w, "path-not-string", dump({key: json.dumps({"log-file-path": 17})}))
    annotate_case(w, "key-case", dump({key: '{"Log-File-Path":5,"log-file-path":%s}'
                                           % json.dumps(str(simple["keycase.txt"]))}))
    annotate_case(w, "wrong-key-case", dump({"Crash-Manifest-Data": annotation_value(simple["other.txt"])}),
                  expect_value=False)
    annotate_case(w, "version0", dump({key: annotation_value(simple["other.txt"])}, version=0), expect_value=False)
    annotate_case(w, "version2", dump({key: annotation_value(simple["version2.txt"])}, version=2))
    annotate_case(w, "non-ascii", dump({key: annotation_value(simple["journal-é.txt"])}))
    annotate_case(w, "extra-keys", dump([("product", "Qorvane"), ("build", "2024.2"),
                                         (key, annotation_value(simple["extra.txt"])), ("after", "x")]))

    first = AnnotatedDump(small_minidump("/opt/qorvane/bin/annotated", 4711))
    first.info_stream(0)
    first.annotate({key: annotation_value(simple["other.txt"])})
    annotate_case(w, "two-info-streams", first.finish(), expect_value=False)

    annotate_case(w, "errorlog-present", dump({key: annotation_value(simple["other.txt"])}), holds_error_log=True)
    w.notes += [
        "Each case lies in its own process folder dumps/<case>/database/pending; the log copy is the dump's "
        "path with the extension 'log' and joins the package as ErrorLog, with the rotations that the open-log "
        "event of the copy's header leads to.",
        "outside-absolute, outside-dotdot and outside-symlink name a log that lies outside the dump and log "
        "directories once '..' and links are resolved: no copy is made and nothing of it is uploaded.",
        "errorlog-present: the package already holds <guid>.log, so the annotation is not read and that file "
        "keeps its bytes.",
    ]


# ----- scenario: malformed annotation streams -----------------------------------------------------------

def scenario_malformed_annotations(w):
    """Crash-handler dumps with broken annotation structures: a correct reader never crashes on them."""
    target = w.write(w.logs / "target.txt", open_log(w.logs / "target.txt") + "\n")
    value = annotation_value(target)
    for case, data, expected in malformed_cases(value):
        record = annotate_case(w, case, data, expect_value=None if expected == "big" else expected)
        if case == "value-exactly-4-mib" and len(record["annotation"] or "") != MAX_STRING_BYTES:
            raise AssertionError("fixture: the 4 MiB value must be read whole")
        if record["annotation"] and len(record["annotation"]) > 200:
            record["annotation"] = "<%d characters>" % len(record["annotation"])
    w.notes += [
        "Every dump lies in dumps/<case>/database/pending and is a crash-handler database dump by its name, so each "
        "makes a package whatever its bytes; only when its annotation reads (field 'annotation') is "
        "logs/target.txt copied beside it.",
        "Field 'annotation' is what a reader concludes when it follows the bounds rules (a 32-bit field is "
        "readable when it ends at most one byte past the end of the file, lengths up to 0x400000, counts 1 to "
        "4096, offsets compared without 32-bit wrap-around).",
    ]


# ----- scenario: rotated log chains ---------------------------------------------------------------------

def chain_crash(w, case, pid, start_bytes, chain_paths, throws=False, not_joined=()):
    """A product crash whose error log starts a chain; chain_paths is what the chain reader lists."""
    folder, cid, package = qor_crash(w, case, case, pid, mtime=T0 + pid)
    log = folder / ("%s.%d.log" % (case, pid))
    w.qor(folder, cid, log.name, "ErrorLog", case, pid, start_bytes, mtime=T0 + pid)
    n = len(chain_paths)
    best = {}
    for i in range(1, n):
        permission = rotation_permission(i, n)
        if best.get(chain_paths[i]) != "Allowed":
            best[chain_paths[i]] = permission
    for path, permission in best.items():
        w.join(package, path, "Unknown", permission)
    w.chains.append({"case": case, "package": package, "start": str(log), "paths": [str(p) for p in chain_paths],
                     "throws": throws, "not_joined": [str(p) for p in not_joined]})
    if throws:
        w.warnings += ["Error occurred while trying to get rotated log set: ", CHAIN_TOO_LONG]
    return package


def chain_files(w, case, n, suffix=".txt"):
    return [w.logs / case / ("%s-%02d%s" % (case, i + 1, suffix)) for i in range(n)]


def scenario_rotated_logs(w):
    """Product crashes whose error logs lead through rotated product logs (open-, rotate-, close-log events)."""
    pid = 6000
    for case, n, kw in (("closed3", 3, {"closed": True}), ("chain8", 8, {}), ("chain20", 20, {}),
                        ("utf16", 3, {"encoding": "utf-16", "pad_to": 12000}),
                        ("crlf", 3, {"newline": "\r\n", "pad_to": 9000}),
                        ("capitals", 3, {"rotate_key": "ROTATE-LOG"}), ("journal-é", 3, {})):
        paths = chain_files(w, case, n)
        data = write_chain(paths, **kw)
        pid += 1
        chain_crash(w, case, pid, data[0], paths)

    paths = chain_files(w, "chain21", 21)
    data = write_chain(paths)
    chain_crash(w, "chain21", 6101, data[0], paths[:MAX_CHAIN], throws=True, not_joined=paths[MAX_CHAIN:])

    [a] = chain_files(w, "self-cycle", 1)
    data = write_chain([a], successors=[a])
    chain_crash(w, "self-cycle", 6102, data[0], [a] * MAX_CHAIN, throws=True)
    a, b = chain_files(w, "two-cycle", 2)
    data = write_chain([a, b], successors=[b, a])
    chain_crash(w, "two-cycle", 6103, data[0], [a, b] * (MAX_CHAIN // 2), throws=True)

    a, b, c = chain_files(w, "closed-mid", 3)
    write_chain([b, c])
    log = ProductLog(a)
    log.head.append(open_log(a))
    log.tail += [rotate_log(b, a)]
    first = log.write()
    mid = ProductLog(b)
    mid.head.append(open_log(b))
    mid.tail += [rotate_log(c, b), close_log(b)]
    mid.write()
    chain_crash(w, "closed-mid", 6104, first, [a, b], not_joined=[c])

    a, b = chain_files(w, "other-dir", 2)
    write_chain([b])
    log = ProductLog(a)
    log.head.append(open_log(a))
    log.tail.append(rotate_log(b, w.logs / "elsewhere" / a.name))
    chain_crash(w, "other-dir", 6105, log.write(), [a], not_joined=[b])

    a, b, decoy = chain_files(w, "middle-event", 3)
    write_chain([b])
    write_chain([decoy])
    log = ProductLog(a)
    log.head.append(open_log(a))
    log.middle.append(rotate_log(decoy, a))
    chain_crash(w, "middle-event", 6106, log.write(pad_to=20000), [a], not_joined=[decoy, b])

    a, b, decoy = chain_files(w, "two-rotations", 3)
    write_chain([b])
    write_chain([decoy])
    log = ProductLog(a)
    log.head.append(open_log(a))
    log.tail += [rotate_log(decoy, a), rotate_log(b, a)]
    chain_crash(w, "two-rotations", 6107, log.write(), [a, b], not_joined=[decoy])

    for case, size, pid, followed in (("whole-8000", 8000, 6108, True), ("windows-8001", 8001, 6109, False)):
        a, b = chain_files(w, case, 2)
        write_chain([b])
        head = (open_log(a) + "\n" + rotate_log(b, a) + "\n").encode("utf-8")
        body = head + b"." * (size - len(head) - 1) + b"\n"
        a.write_bytes(body)
        chain_crash(w, case, pid, body, [a, b] if followed else [a], not_joined=[] if followed else [b])

    nolog = chain_files(w, "no-open-log", 1)[0]
    write_chain([nolog])
    chain_crash(w, "no-open-log", 6110, (event_line("info", {"msg": "no open-log here"}) + "\n").encode(), [])
    w.notes += [
        "Each chain is started by the product's error log <case>.<pid>.log in its crash folder, a copy of the "
        "first file whose open-log event names that first file in logs/<case>/; files 2..n join the package, "
        "and files 4..n-3 are listed in the manifest but kept out of the zip.",
        "paths is what the chain reader lists (a cycle repeats files until 20 are listed, then the reader throws "
        "and the 20 found are used); each file joins once in the upload, whatever the manifest repeats.",
        "middle-event: the only rotation lies more than 4000 bytes from both ends and is not seen; whole-8000 is "
        "read whole; windows-8001 is read as its first and last 4000 bytes, so its early rotation is not seen.",
    ]


# ----- scenarios: related crashes -----------------------------------------------------------------------

def scenario_related_crashes(w):
    """One process crashing several times (same name and pid) beside crashes of other processes."""
    for label, offset in (("w0", 0), ("w-60", -60), ("w+10", 10), ("w+300", 300)):
        qor_crash(w, label, "worker", 4711, mtime=T0 + offset)
    gdb(w, w.dumps / "gdb", "stacks", "worker", 4711, 11, T0 + 1000)
    java(w, w.dumps / "java", "hs_err", "worker", 4711, correlation_id("rel:java"), "log", "JavaFatalErrorLog",
         "# A fatal error has been detected\n", mtime=T0 + 5000)
    qor_crash(w, "other-pid", "worker", 4712, mtime=T0 + 20)
    ostra(w, w.dumps / "engine", "engine", 4711, "07-2024-101500", mtime=T0 + 30)
    crashpad(w, w.dumps / "worker", guid_text("rel:pad"), dump_bytes("worker", 1), "worker", mtime=T0 + 40)
    w.warnings.append(NO_ANNOTATION % (w.dumps / "worker" / "database" / "pending" / (guid_text("rel:pad") + ".dmp")))
    w.notes.append("Related entries: time-delta-in-seconds is the other crash's timestamp minus this one's; the "
                   "crash at T0 lists its siblings at +10, -60, +300, +1000 (debugger stacks), +5000 (JVM).")


def scenario_related_crashes_many(w):
    """26 crashes of one process: each manifest lists the 20 nearest."""
    for i in range(26):
        qor_crash(w, "burst-%d" % i, "burst", 900, mtime=T0 + (1 << i))
    w.notes.append("Crash i is dated T0 + 2**i, so no two related entries of one crash are equally near.")


# ----- scenarios: hostile paths and symbolic links ------------------------------------------------------

def scenario_hostile_paths(w):
    """Non-ASCII, '..' and very long names; product manifests and log events that point outside."""
    for label, parent, process, pid in (("café", None, "café", 4711), ("données", w.dumps / "données", "wörker", 4712),
                                        ("dots", None, "..", 4713), ("a..b", None, "a..b", 4714),
                                        ("long", None, "L" * 120, 4715)):
        qor_crash(w, label, process, pid, mtime=T0 + pid, parent=parent)
    deep = w.dumps / "deep"
    for i in range(15):
        deep = deep / (("d%02d" % i) + "d" * 198)
    qor_crash(w, "deep", "deep", 4716, mtime=T0 + 4716, parent=deep)

    cid = correlation_id("hostile:255")
    name = "N" * (255 - len(".4717.dmp"))
    w.qor(w.dumps / (cid + ".crash"), cid, name + ".4717.dmp", "ProcessMiniDump", name, 4717,
          dump_bytes("n", 4717), mtime=T0 + 4717)
    # A name that is no UTF-8 (the byte 0xff) is taken by its bytes like any other.
    bad, cid = os.fsdecode(b"bad\xff"), correlation_id("hostile:bytes")
    w.qor(w.dumps / (cid + ".crash"), cid, bad + ".4718.dmp", "ProcessMiniDump", bad, 4718, dump_bytes("bad", 4718),
          mtime=T0)

    folder, cid, package = qor_crash(w, "thief", "thief", 4719, mtime=T0 + 4719)
    stolen_dir = w.outside / (correlation_id("hostile:outside") + ".crash")
    stolen = w.secret(stolen_dir / "secret.4719.dmp")
    notes = w.secret(w.outside / "notes.txt")
    inside = folder / "thief.4719.dmp"

    def entry(path, kind, size):
        return {"filename": str(path), "type": kind, "size": size, "last-write-time": "2024-05-01T10:00:00Z",
                "upload-permission": "Allowed"}
    listing = [entry(inside, "ProcessMiniDump", inside.stat().st_size),
               entry(stolen, "ProcessMiniDump", stolen.stat().st_size),
               entry("%s/../../outside/notes.txt" % folder, "Unknown", notes.stat().st_size)]
    values = {"package-name": package, "executable": "thief", "package-type": "minidump", "pid": 4719,
              "timestamp": T0 + 4719, "upload-full-dumps": False, "crash-correlation-id": cid,
              "crash-artifact-files": listing, "manifest-version": "1.2"}
    manifest = w.write(folder / "thief.4719.manifest", product_manifest(values))
    w.artifact(manifest, "Manifest", "QorMinidump", package=package, process="thief", pid=4719, correlation_id=cid)
    product_values = {k: v for k, v in values.items() if k != "crash-artifact-files"}
    w.package_facts[package] = {"manifest": str(manifest), "product_values": product_values,
                                "listed_in_manifest": [{"path": str(inside), "kind": "ProcessMiniDump",
                                                        "upload_permission": "Allowed"}]}

    w.secret(w.outside / "stolen-dotdot.txt")
    escapes = [("chainer", w.secret(w.outside / "stolen.txt")),
               ("dotter", Path("%s/../outside/stolen-dotdot.txt" % w.logs)),
               ("linker", w.symlink(w.logs / "linker-escape.txt", w.secret(w.outside / "stolen-link.txt")))]
    for i, (case, nxt) in enumerate(escapes):
        a = w.logs / case / (case + "-01.txt")
        data = write_chain([a], successors=[nxt])
        chain_crash(w, case, 4720 + i, data[0], [a], not_joined=[nxt])
    opened = w.outside / "opened.txt"
    after = w.logs / "opener" / "opener-02.txt"
    after.parent.mkdir(parents=True, exist_ok=True)
    write_chain([after])
    w.secret(opened, "%s\n%s\n" % (open_log(opened), rotate_log(after, opened)))
    start = (open_log(opened) + "\n").encode()
    chain_crash(w, "opener", 4723, start, [], not_joined=[opened, after])
    w.notes += [
        "thief.4719.manifest lists a file outside every configured directory and a path that climbs out with "
        "'..': neither is uploaded or deleted; only the listed dump inside and the manifest are packaged.",
        "chainer, dotter, linker: a rotate-log event leads outside (absolute, through '..', through a link in the "
        "log directory); opener: the first file's open-log names a file outside. No outside file joins a package.",
        "The dump whose name is 255 bytes long gets a package whose name is cut to fit every file name derived "
        "from it. A name holding the byte 0xff is packaged by its bytes like any other.",
    ]


def symlink_layout(w, follow):
    w.config["servercrashupload.dump.dirs.follow_symlinks"] = "true" if follow else "false"
    real = w.write(w.outside / "real-dumps" / "linked.5001.dmp", dump_bytes("linked", 5001), mtime=T0 + 1)
    w.untouchable.append(real)
    cid = correlation_id("links:file")
    link = w.symlink(w.dumps / (cid + ".crash") / "linked.5001.dmp", real)
    tree_cid = correlation_id("links:tree")
    tree = w.write(w.outside / "linked-tree" / (tree_cid + ".crash") / "tree.5002.dmp", dump_bytes("tree", 5002),
                   mtime=T0 + 2)
    w.symlink(w.dumps / "linkdir", w.outside / "linked-tree")
    w.symlink(w.dumps / "loop", ".")
    dangling_cid = correlation_id("links:dangling")
    gone = w.symlink(w.dumps / (dangling_cid + ".crash") / "gone.5005.dmp", w.outside / "nowhere.dmp")
    w.artifact(gone, None, None, listed=None, why="a dangling link: no package, the run goes on")
    qor_crash(w, "plain", "plain", 5003, mtime=T0 + 3)
    via_tree = w.dumps / "linkdir" / (tree_cid + ".crash") / "tree.5002.dmp"
    if follow:
        w.artifact(link, "ProcessMiniDump", "QorMinidump", package="linked.5001." + cid, process="linked", pid=5001,
                   correlation_id=cid, mtime=T0 + 1)
        w.artifact(via_tree, "ProcessMiniDump", "QorMinidump", package="tree.5002." + tree_cid, process="tree",
                   pid=5002, correlation_id=tree_cid, mtime=T0 + 2)
    else:
        w.unlisted(link, "a link, not followed")
        w.unlisted(via_tree, "below a linked folder, not followed")
        w.untouchable.append(tree)
    w.notes += [
        "dumps/loop links to the dump directory itself: the listing must end, and each file is packaged once "
        "under its path without 'loop'.",
        "The dangling link gone.5005.dmp makes no package and does not stop the run.",
        "outside/real-dumps/linked.5001.dmp is reached only through a link: removing the link after an upload "
        "never removes it.",
    ]
    if follow:
        w.notes.append("With links followed, the tree below dumps/linkdir is packaged where the link shows it.")


def scenario_symlinks(w):
    """Links out of the dump directory, a link loop and a dangling link, links not followed."""
    symlink_layout(w, follow=False)


def scenario_symlinks_follow(w):
    """The same links with servercrashupload.dump.dirs.follow_symlinks true."""
    symlink_layout(w, follow=True)


# ----- scenario: large sparse dumps ---------------------------------------------------------------------

def high_annotation_block(base_rva, value):
    """An information stream with its dictionary and strings laid out from base_rva on (near the 4 GiB limit)."""
    key = "crash-manifest-data".encode()
    raw = value.encode()
    key_rva = base_rva
    value_rva = key_rva + 4 + len(key) + 1
    value_rva += -value_rva % 4
    dictionary_rva = value_rva + 4 + len(raw) + 1
    dictionary_rva += -dictionary_rva % 8
    info_rva = dictionary_rva + 12
    block = bytearray(info_rva + INFO_STREAM_SIZE - base_rva)
    struct.pack_into("<I", block, 0, len(key))
    block[4:4 + len(key)] = key
    struct.pack_into("<I", block, value_rva - base_rva, len(raw))
    block[value_rva - base_rva + 4:value_rva - base_rva + 4 + len(raw)] = raw
    struct.pack_into("<III", block, dictionary_rva - base_rva, 1, key_rva, value_rva)
    struct.pack_into("<II", block, info_rva - base_rva, 1, 0)
    struct.pack_into("<II", block, info_rva - base_rva + 36, 12, dictionary_rva)
    return bytes(block), info_rva


def scenario_sparse_large(w):
    """Dumps of 6 GiB and 4.5 GiB with valid headers, made as sparse files."""
    six, four_and_half = 6 * GIB, 4 * GIB + GIB // 2
    cid = correlation_id("sparse:giant")
    folder = w.dumps / (cid + ".crash")
    package = "giant.7000." + cid
    for name, size, kind in (("giant.7000.dmp", six, "ProcessMiniDump"),
                             ("giant.7000.full.dmp", four_and_half, "ProcessFullDump")):
        path = w.write_sparse(folder / name, size, dump_bytes("giant", 7000), mtime=T0, role="qor")
        w.artifact(path, kind, "QorMinidump", package=package, process="giant", pid=7000, correlation_id=cid)
    log = w.write(w.logs / "giant.txt", open_log(w.logs / "giant.txt") + "\n")
    value = annotation_value(log)
    head = annotated_minidump("/opt/qorvane/bin/bigpad", 7001, {"crash-manifest-data": value})
    annotate_case(w, "bigpad", head, expect_value=value, sparse_size=six)
    top = 0xFFFFF000
    block, info_rva = high_annotation_block(top, value)
    d = AnnotatedDump(small_minidump("/opt/qorvane/bin/toppad", 7002))
    d.entries.append([CRASHPAD_INFO_STREAM, INFO_STREAM_SIZE, info_rva])
    annotate_case(w, "toppad", d.finish(), expect_value=value, sparse_size=four_and_half, pieces=[(top, block)])
    w.notes += [
        "Sizes in the manifest are exact 64-bit numbers (6442450944 and 4831838208); the full dump stays out of "
        "the zip. Reading an annotation, zipping or uploading never holds a dump in memory.",
        "bigpad's annotation lies at the start of a 6 GiB dump; toppad's information stream, dictionary and "
        "strings lie just below the 4 GiB offset limit of a 4.5 GiB dump.",
    ]


# ----- scenario: state left by earlier runs -------------------------------------------------------------

def scenario_previous_run(w):
    """State files of earlier runs in every status, beside the crashes they describe."""
    w.config["servercrashupload.delete_completed_dumps"] = "false"
    cases = [  # process, status before, results before, status after scan, result added, returned
        ("pending", "Pending", 0, "pending", None, True),
        ("pendmany", "Pending", 4, "pending", None, True),
        ("start2", "Started", 2, "pendingretry", "Client failed to try upload package in previous run.", True),
        ("start3", "Started", 3, "failed", "Failed to upload package after 3 attempts.", False),
        ("retry2", "PendingRetry", 2, "pendingretry", None, True),
        ("retry3", "PendingRetry", 3, "failed", "Failed to upload package after 3 attempts.", False),
        ("done", "Complete", 1, "complete", None, False),
        ("gaveup", "Failed", 4, "failed", None, False),
        ("fulldump", "Pending", 0, "failed", None, False),
    ]
    exhausted = []
    for i, (process, status, results, after, added, returned) in enumerate(cases):
        pid = 8000 + i
        folder, cid, package = qor_crash(w, process, process, pid, mtime=T0 + 100 * i)
        dump = folder / ("%s.%d.dmp" % (process, pid))
        manifest = folder / ("%s.%d.manifest" % (process, pid))
        values = {"package-name": package, "executable": process, "package-type": "minidump", "pid": pid,
                  "timestamp": T0 + 100 * i, "upload-full-dumps": process == "fulldump",
                  "crash-correlation-id": cid,
                  "crash-artifact-files": [{"filename": str(dump), "type": "ProcessMiniDump",
                                            "size": dump.stat().st_size, "last-write-time": "2024-05-01T10:00:00Z",
                                            "upload-permission": "Allowed"}],
                  "manifest-version": "1.2"}
        w.write(manifest, product_manifest(values), role="manifest of an earlier run")
        w.artifact(manifest, "Manifest", "QorMinidump", package=package, process=process, pid=pid, correlation_id=cid)
        data_files = {"manifest-file": str(manifest)}
        metadata = None
        if after == "failed" and status in ("Started", "PendingRetry"):
            metadata = w.write(w.data / (package + ".crash-package.pending.metadata"), "{}", role="metadata")
            data_files["package-metadata-file"] = str(metadata)
            exhausted.append(package)
        state = {"package-name": package, "package-type": "crash-package",
                 "local-package-id": guid_text("state:" + package), "remote-package-id": "",
                 "package-data-files": data_files, "upload-status": status,
                 "upload-results": [{"timestamp": "2024-04-30T1%d:00:00.000" % r, "upload-result-code": "NetworkError",
                                     "upload-message": "connection reset"} for r in range(results)]}
        w.write(w.data / ("%s.crash-package.%s" % (package, status.lower())), product_manifest(state), role="state")
        w.package_facts[package] = {
            "manifest": str(manifest), "listed_in_manifest": [{"path": str(dump), "kind": "ProcessMiniDump",
                                                                "upload_permission": "Allowed"}],
            "product_values": {k: v for k, v in values.items() if k != "crash-artifact-files"},
            "status_before": status.lower(), "results_before": results, "status_after_scan": after,
            "results_after_scan": results + (1 if added else 0), "added_result": added, "returned": returned,
            "metadata_deleted": [str(metadata)] if metadata else []}
    folder, cid, package = qor_crash(w, "corrupt", "corrupt", 8100, mtime=T0 + 5000)
    corrupt_state = w.write(w.data / (package + ".crash-package.pending"), '{"package-name": "corr', role="state")
    w.package_facts[package] = {"status_before": "pending (not JSON)", "status_after_scan": "pending",
                                "results_after_scan": 0, "returned": True}
    w.warnings.append("Error occurred when trying to load package status from file '%s'. File was deleted so that "
                      "upload will not be attempted again.  Error message: '" % corrupt_state)
    qor_crash(w, "fresh", "fresh", 8200, mtime=T0 + 6000)
    w.warnings += [
        "Checking previous run state: Found '3' package(s) that the crash reporter failed to attempt to upload in "
        "its previous run.",
        "Checking previous run state: Found '2' package(s) that failed to upload in the previous run.",
        "Checking previous run state: Found '2' package(s) that did not complete uploading in the previous run.",
        "Checking previous run state: Found 2 package(s) that failed to be uploaded after '3' attempts, and will be "
        "marked as failed and no longer retried: %s" % "".join(n + "; " for n in sorted(exhausted)),
        "Marking package '%s' as failed due to full dumps no longer being allowed." % next(
            n for n in w.package_facts if n.startswith("fulldump.")),
    ]
    w.notes += [
        "servercrashupload.delete_completed_dumps is false, so Complete and Failed packages stay and keep their "
        "crashes from being packaged again.",
        "status_after_scan and results_after_scan hold after the scan, before any upload; 'returned' packages are "
        "the ones uploaded in this run (they end Complete with a working service).",
        "The state file that is not JSON is deleted with a warning and its crash is packaged anew as Pending.",
        "fulldump was packaged while full dumps were allowed; the run without them fails it and adds no result "
        "of its own.",
        "A Pending package was never tried (no request of it reached the service): it stays Pending, with no "
        "result added. A Started one of a state file that names no attempt costs the one attempt it may have made.",
    ]


def scenario_empty(w):
    """Empty dump and data directories: nothing is packaged and the data directory stays empty."""
    w.notes.append("A scan of empty directories writes no file into the data directory.")


SCENARIOS = {
    "recognisers": scenario_recognisers,
    "near-misses": scenario_near_misses,
    "annotations": scenario_annotations,
    "malformed-annotations": scenario_malformed_annotations,
    "rotated-logs": scenario_rotated_logs,
    "related-crashes": scenario_related_crashes,
    "related-crashes-many": scenario_related_crashes_many,
    "hostile-paths": scenario_hostile_paths,
    "symlinks": scenario_symlinks,
    "symlinks-follow": scenario_symlinks_follow,
    "sparse-large": scenario_sparse_large,
    "previous-run": scenario_previous_run,
    "empty": scenario_empty,
}


class FixtureError(Exception):
    """A scenario that cannot be made where it was asked for."""


def make(scenario, outdir):
    """Makes the scenario under outdir (created; must be empty) and returns its description."""
    if scenario not in SCENARIOS:
        raise FixtureError("unknown scenario %r; known: %s" % (scenario, ", ".join(SCENARIOS)))
    outdir = Path(outdir)
    if re.search(r"\.temp", str(outdir.resolve()), re.IGNORECASE):
        raise FixtureError("%s matches the default exclusion pattern '.*\\.temp.*'" % outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    if any(outdir.iterdir()):
        raise FixtureError("%s is not empty" % outdir)
    function = SCENARIOS[scenario]
    world = FixtureWorld(outdir, scenario, function.__doc__)
    function(world)
    return world.finish()


def main(argv):
    if len(argv) == 2 and argv[1] == "--list":
        for name, function in SCENARIOS.items():
            print("%-24s %s" % (name, function.__doc__))
        return 0
    if len(argv) != 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        description = make(argv[1], argv[2])
    except FixtureError as e:
        print("crash_fixtures: %s" % e, file=sys.stderr)
        return 2
    print(dump_json(description))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
