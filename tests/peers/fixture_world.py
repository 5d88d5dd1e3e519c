"""`FixtureWorld`: the directories of one fixture scenario and the record of what a correct reporter concludes.

A world is a root folder with a dump directory "dumps", a log directory "logs", a data directory
"data" and a folder "outside" that no setting names: files there must never be read into a
package, uploaded, changed or deleted. Scenarios make files through the world and declare, for
each, how it must be recognised; the world groups the declared artifacts into the packages a
correct reporter makes and works out their manifests' values and related crashes.

Facts follow the reporter's rules: package names are "process.pid.key" (the key alone without a
pid), where the key is the correlation id or the GUID as 32 lower-case hex digits, else the crash
timestamp, else the process start text, else the last write time in Unix seconds. A name longer
than every file name derived from it allows (package_name) keeps ".pid.key" whole. The primary
artifact gives "executable", "pid", "package-type" and "timestamp" (its crash time, else its last
write time). Full dumps stay out of the upload unless full dumps are allowed.
"""

import hashlib
import json
import os
from pathlib import Path

T0 = 1714557600  # 2024-05-01T10:00:00Z
SECRET_MARKER = b"QOR-FIXTURE-SECRET"
MAX_RELATED = 20
MAX_MANIFEST_ARTIFACTS = 20
PRIMARY_KINDS = {"ProcessMiniDump", "JavaFatalErrorLog", "GdbStacks"}
PACKAGE_TYPES = {"ProcessMiniDump": "minidump", "ProcessFullDump": "minidump", "JavaFatalErrorLog": "java-error",
                 "JavaHeapDump": "java-error", "JavaStackFile": "java-error", "GdbStacks": "gdb-stacks"}
NOT_ALLOWED = "NotAllowedFileTypeDisabledByAdmin"


def correlation_id(label):
    """A stable 32-digit hex id for a label (lower case)."""
    return hashlib.md5(label.encode("utf-8")).hexdigest()


def guid_text(label, upper=False):
    h = correlation_id("guid:" + label)
    text = "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])
    return text.upper() if upper else text


def rotation_permission(index, chain_length):
    """Files 1 to n-1 of a chain join the package; those between the first and last three stay out."""
    return NOT_ALLOWED if 3 <= index < chain_length - 3 else "Allowed"


# The file names derived from a package name: its state file under the longest status word with
# the metadata record beside it, written first under a temporary name (".tmp-" and 32 hex digits).
# All of them must stay within 255 bytes.
MAX_PACKAGE_NAME_BYTES = 255 - len(".crash-package.pendingretry.metadata") - len(".tmp-") - 32


def package_name(process, pid, key):
    """"process.pid.key", or the key alone without a process. A name above
    MAX_PACKAGE_NAME_BYTES (in UTF-8) is cut, never inside a character, to leave room for "~" and
    the first 8 hex digits of the SHA-256 of the whole name: the process name gives way so that
    ".pid.key" stays whole, or, when that alone is too long, the end of the name. A process name's
    bytes that are no UTF-8 are its own (os.fsdecode keeps them as lone surrogates)."""
    head = b"" if process is None else os.fsencode(process)
    tail = key.encode("utf-8") if process is None else (".%d.%s" % (pid, key)).encode("utf-8")
    whole = head + tail
    if len(whole) <= MAX_PACKAGE_NAME_BYTES:
        return os.fsdecode(whole)
    digest = b"~" + hashlib.sha256(whole).hexdigest()[:8].encode()
    room = MAX_PACKAGE_NAME_BYTES - len(digest)

    def cut(text, size):
        return text[:size].decode("utf-8", errors="ignore").encode("utf-8")
    fitted = cut(head, room - len(tail)) + digest + tail if len(tail) < room else cut(whole, room) + digest
    return fitted.decode("utf-8")


def entry_name(file_name):
    """A file's name as a zip entry names it: every entry name is UTF-8, so a byte that is no
    UTF-8 (kept by os.fsdecode as a lone surrogate) shows as the text "\\xHH"."""
    return "".join("\\x%02x" % (ord(c) - 0xdc00) if 0xdc80 <= ord(c) <= 0xdcff else c for c in file_name)


def as_text(path):
    return os.fsdecode(path) if isinstance(path, bytes) else str(path)


class FixtureWorld:
    def __init__(self, root, scenario, description):
        self.root = Path(root).resolve()
        self.scenario = scenario
        self.description = description
        self.dumps = self.root / "dumps"
        self.logs = self.root / "logs"
        self.data = self.root / "data"
        self.outside = self.root / "outside"
        for d in (self.dumps, self.logs, self.data, self.outside):
            d.mkdir(parents=True, exist_ok=True)
        self.upload_full_dumps = False
        self.config = {
            "servercrashupload.dump.dirs": "[%s]" % self.dumps,
            "servercrashupload.data.dir": str(self.data),
            "servercrashupload.log.dir": str(self.logs),
            "servercrashupload.dump.dirs.follow_symlinks": "false",
        }
        self.files = []
        self.artifacts = []
        self.extra = {}        # package name -> [(path, kind, permission)] joined by log chains or log copies
        self.package_facts = {}  # package name -> overrides (product manifest, previous-run state, ...)
        self.no_packages = []
        self.untouchable = []
        self.warnings = []
        self.notes = []
        self.chains = []
        self.chain_index = {}  # first file of a product log -> the files its chain reader lists
        self.annotations = []

    # ----- making files -----------------------------------------------------------------------

    def write(self, path, data, mtime=None, role=None):
        path = Path(os.fsdecode(path)) if isinstance(path, bytes) else Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        self.files.append({"path": str(path), "size": path.stat().st_size, "role": role})
        return path

    def write_sparse(self, path, size, head, pieces=(), mtime=None, role=None):
        """A file of size bytes holding head at offset 0 and each (offset, bytes) piece; the rest is a hole."""
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "wb") as f:
            f.write(head)
            for offset, blob in pieces:
                f.seek(offset)
                f.write(blob)
            f.truncate(size)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        self.files.append({"path": str(path), "size": size, "role": role, "sparse": True})
        return path

    def secret(self, path, text=""):
        """A file outside every configured directory; its bytes must never reach a package."""
        data = SECRET_MARKER + b" " + str(path.name).encode("utf-8") + b"\n" + text.encode("utf-8")
        self.write(path, data, role="outside")
        self.untouchable.append(path)
        return path

    def symlink(self, link, target, role="symlink"):
        link.parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target, link)
        self.files.append({"path": str(link), "symlink_to": str(target), "role": role})
        return link

    def inside_configured(self, path):
        """Whether path lies inside the dump or log directory once '..' and links are resolved."""
        real = os.path.realpath(path)
        return any(real.startswith(os.path.realpath(d) + os.sep) for d in (self.dumps, self.logs))

    # ----- declaring what a correct reporter concludes -----------------------------------------

    def artifact(self, path, kind, recogniser, package=None, process=None, pid=None, listed=True, excluded=False,
                 **facts):
        """Declares how the listed file at path must be recognised; package None keeps it out of every package."""
        entry = {"path": as_text(path), "listed": listed, "excluded": excluded, "kind": kind,
                 "recogniser": recogniser, "process_name": process, "pid": pid,
                 "primary": kind in PRIMARY_KINDS and recogniser is not None, "package": package}
        try:
            status = os.stat(path)
            entry["size"] = status.st_size
            entry.setdefault("mtime", int(status.st_mtime))
        except OSError:
            pass
        entry.update(facts)
        if package is not None:
            entry["upload_permission"] = (NOT_ALLOWED if kind == "ProcessFullDump" and not self.upload_full_dumps
                                          else "Allowed")
        elif listed is True and not excluded and kind == "Unknown":
            self.warnings.append("File is not a supported crash artifact file: '%s'." % as_text(path))
        self.artifacts.append(entry)
        return entry

    def unlisted(self, path, why):
        """A file the listing must not return (extension, exclusion or an unfollowed link)."""
        return self.artifact(path, "Unknown", None, listed=False, why=why)

    def excluded(self, path):
        return self.artifact(path, "Unknown", None, listed=True, excluded=True,
                             why="matches the exclusion pattern")

    def join(self, package, path, kind="Unknown", permission="Allowed"):
        """A file that joins a package through a log chain or a log copy, not through the listing."""
        self.extra.setdefault(package, []).append({"path": as_text(path), "kind": kind, "upload_permission": permission})

    def no_package(self, name, reason):
        self.no_packages.append({"name": name, "reason": reason})
        self.warnings.append("Error occurred when trying to create upload package with PackageName = '%s'."
                             "Package will not be uploaded." % name)

    # ----- the common families -----------------------------------------------------------------

    def qor(self, crash_dir, cid, file_name, kind, process, pid, data, mtime=T0, **facts):
        """A file of the product's own crash folder "<32 hex>.crash" (the last such folder in its path gives cid)."""
        path = self.write(crash_dir / file_name, data, mtime=mtime, role="qor")
        cid = cid.lower()
        return self.artifact(path, kind, "QorMinidump", package=package_name(process, pid, cid), process=process,
                             pid=pid, correlation_id=cid, mtime=mtime, **facts), path

    # ----- working out the packages ------------------------------------------------------------

    def packages(self):
        members = {}
        for a in self.artifacts:
            if a["package"] is not None and a["listed"] and not a["excluded"]:
                members.setdefault(a["package"], []).append(a)
        result = {}
        refused = {n["name"] for n in self.no_packages}
        for name, arts in sorted(members.items()):
            if name in refused:
                continue
            facts = self.package_facts.get(name, {})
            primaries = [a for a in arts if a["primary"]]
            if not primaries:
                continue
            if len(primaries) > 1:
                raise ValueError("fixture %s declares two primary dumps in package %s" % (self.scenario, name))
            primary = primaries[0]
            result[name] = self._package(name, primary, arts, facts)
        self._relate(result)
        return result

    def _package(self, name, primary, arts, facts):
        kind = primary["kind"]
        directory = Path(primary["path"]).parent
        if facts.get("manifest"):
            manifest = facts["manifest"]
        else:   # every package its own manifest: two crashes of one process and pid may share a folder
            manifest = str(directory / (name + ".manifest"))
        members = [a for a in arts if a["kind"] != "Manifest"] + self.extra.get(name, [])
        if "listed_in_manifest" in facts:   # the product already listed its files: the reporter adds none
            members = facts["listed_in_manifest"]
        has_pid = primary["recogniser"] != "CrashpadMinidump"
        timestamp = primary.get("crash_timestamp", primary.get("mtime"))
        values = {
            "package-name": name,
            "executable": primary["process_name"],
            "package-type": PACKAGE_TYPES[kind],
            "pid": primary["pid"] if has_pid else None,
            "timestamp": timestamp,
            "upload-full-dumps": self.upload_full_dumps,
            "crash-correlation-id": primary.get("correlation_id") or name,
            "manifest-version": "1.2",
        }
        values.update(facts.get("product_values", {}))
        upload = sorted({m["path"] for m in members if m["upload_permission"] == "Allowed"} | {manifest})
        package = {
            "name": name,
            "state_file": str(self.data / (name + ".crash-package." + facts.get("status_after_scan", "pending"))),
            "primary": primary["path"],
            "manifest": manifest,
            "manifest_preexisting": bool(facts.get("manifest")),
            "manifest_values": values,
            "product_values": facts.get("product_values", {}),
            "artifacts": sorted(({"path": m["path"], "kind": m["kind"], "upload_permission": m["upload_permission"]}
                                 for m in members), key=lambda m: m["path"]),
            "manifest_limit_warning": "listed_in_manifest" not in facts and len(members) > MAX_MANIFEST_ARTIFACTS,
            "upload_files": upload,
            "kept_out": sorted({m["path"] for m in members} - set(upload)),
            "zip_entries": sorted(entry_name(Path(p).name) for p in upload),
            "returned": facts.get("returned", True),
        }
        for key in ("status_before", "results_before", "status_after_scan", "results_after_scan", "added_result",
                    "metadata_deleted", "log_copy"):
            if key in facts:
                package[key] = facts[key]
        if package["manifest_limit_warning"]:
            self.warnings.append("Number of crash artifact files exceeds the max count 20. Limiting the crash "
                                 "artifact files captured in the manifest")
        return package

    def _relate(self, packages):
        """Related crashes: every other package of the same executable and pid, nearest first, at most 20."""
        groups = {}
        for p in packages.values():
            v = p["manifest_values"]
            groups.setdefault((v["executable"], v["pid"] or 0), []).append(p)
        for group in groups.values():
            for p in group:
                own = p["manifest_values"]["timestamp"]
                entries = [{"package-name": o["name"], "package-type": o["manifest_values"]["package-type"],
                            "crash-correlation-id": o["manifest_values"]["crash-correlation-id"],
                            "time-delta-in-seconds": o["manifest_values"]["timestamp"] - own}
                           for o in group if o is not p]
                entries.sort(key=lambda e: (abs(e["time-delta-in-seconds"]), e["package-name"]))
                if len(entries) > MAX_RELATED:
                    self.warnings.append("Number of related packages exceeds the max count 20. Limiting the related "
                                         "packages captured in the manifest")
                p["related"] = entries[:MAX_RELATED]

    # ----- the description ---------------------------------------------------------------------

    def finish(self):
        config_text = "".join("%s: %s\n" % kv for kv in self.config.items())
        config_path = self.root / "qorcrashreporter.yml"
        config_path.write_text(config_text, encoding="utf-8")
        packages = self.packages()
        untouchable = []
        for path in self.untouchable:
            data = path.read_bytes()
            untouchable.append({"path": str(path), "sha256": hashlib.sha256(data).hexdigest()})
        return {
            "scenario": self.scenario,
            "description": self.description,
            "root": str(self.root),
            "dump_dirs": [str(self.dumps)],
            "log_dir": str(self.logs),
            "data_dir": str(self.data),
            "outside_dir": str(self.outside),
            "config_file": str(config_path),
            "config": self.config,
            "upload_full_dumps": self.upload_full_dumps,
            "secret_marker": SECRET_MARKER.decode(),
            "files": self.files,
            "artifacts": self.artifacts,
            "packages": list(packages.values()),
            "no_packages": self.no_packages,
            "chains": self.chains,
            "annotations": self.annotations,
            "untouchable": untouchable,
            "expected_warnings": sorted(set(self.warnings)),
            "notes": self.notes,
        }


def dump_json(description):
    return json.dumps(description, indent=1, ensure_ascii=True)
