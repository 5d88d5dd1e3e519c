"""Black-box tests of the package pipeline: qorpackagetool scans, zips and cleans up the
crash-fixture worlds, and what it leaves is compared with what the fixture generator says
a correct reporter concludes: packages, state files, manifests, related crashes, zips and
warnings; files outside the configured directories are never read into a package, changed
or deleted."""

import json
import os
import pathlib
import zipfile

import pytest

import crash_fixtures
from build_kind import SHADOW_MEMORY
from package_tool import Tool, every_file, has_text, sha256, state_files

# Texts the reporter words differently from the generator, and why: a state file that
# cannot be read is set aside as "<file>.corrupt", not deleted.
REWORDED = {"File was deleted so that upload": "File was moved aside so that upload"}

SCAN_SCENARIOS = ["recognisers", "near-misses", "annotations", "malformed-annotations", "rotated-logs",
                  "related-crashes", "related-crashes-many", "hostile-paths", "symlinks", "symlinks-follow", "empty"]


def make_world(tmp_path, scenario):
    world = crash_fixtures.make(scenario, tmp_path / "world")
    return world, Tool(world, tmp_path)


def expected_warnings(world):
    for text in world["expected_warnings"]:
        for old, new in REWORDED.items():
            text = text.replace(old, new)
        yield text


def check_untouched(world):
    for kept in world["untouchable"]:
        assert sha256(kept["path"]) == kept["sha256"], kept["path"]


def check_scan(world, printed, log, started=False):
    """The packages, state files, manifests and warnings of one scan (and, when
    `started`, of the zips that began the upload of each returned package)."""
    packages = {p["name"]: p for p in world["packages"]}
    returned = {p["package"]: p for p in printed}
    assert sorted(returned) == sorted(n for n, p in packages.items() if p["returned"])
    for name, package in packages.items():
        status = "started" if started and name in returned else package["state_file"].rsplit(".", 1)[1]
        assert state_files(world["data_dir"], name) == [status], name
        with open(package["manifest"], encoding="utf-8") as f:
            manifest = json.load(f)
        for key, value in package["manifest_values"].items():
            if value is None:
                assert key not in manifest, (name, key)
            else:
                assert manifest[key] == value, (name, key)
        if not package["manifest_preexisting"]:
            listed = {(e["filename"], e["type"], e["upload-permission"]) for e in manifest["crash-artifact-files"]}
            expected = {(a["path"], a["kind"], a["upload_permission"]) for a in package["artifacts"]}
            if package["manifest_limit_warning"]:
                assert len(listed) == 20 and listed < expected, name
            else:
                assert listed == expected, name
        related = manifest["related-crash-packages"]["packages-with-same-process-name-and-pid"]
        assert related == package["related"], name
        if name in returned:
            assert sorted(returned[name]["files"]) == package["upload_files"], name
    for refused in world["no_packages"]:
        assert not any(f.startswith(refused["name"] + ".") for f in os.listdir(world["data_dir"])), refused["name"]
    for warning in expected_warnings(world):
        assert has_text(log, warning), warning
    check_untouched(world)


def entry_name(info):
    # The zip writer stores names as UTF-8 bytes without the UTF-8 flag, which Python
    # then reads as code page 437.
    return info.filename if info.flag_bits & 0x800 else info.filename.encode("cp437").decode("utf-8")


def check_zips(world, printed):
    packages = {p["name"]: p for p in world["packages"]}
    marker = world["secret_marker"].encode()
    for package in printed:
        with zipfile.ZipFile(package["zip"]) as archive:
            names = sorted(entry_name(info) for info in archive.infolist())
            assert names == packages[package["package"]]["zip_entries"], package["package"]
            for info in archive.infolist():
                assert marker not in archive.read(info), (package["package"], info.filename)


@pytest.mark.parametrize("scenario", SCAN_SCENARIOS)
def test_a_scan_and_its_zips_give_what_the_fixture_expects(tmp_path, scenario):
    world, tool = make_world(tmp_path, scenario)
    printed, log = tool.run("zip")
    assert all(p["status"] == "Started" for p in printed)
    check_scan(world, printed, log, started=True)
    check_zips(world, printed)


def test_the_previous_runs_state_is_settled_as_the_fixture_expects(tmp_path):
    world, tool = make_world(tmp_path, "previous-run")
    printed, log = tool.run("scan")
    assert sorted(p["package"] for p in printed) == sorted(p["name"] for p in world["packages"] if p["returned"])
    for package in world["packages"]:
        name = package["name"]
        assert state_files(world["data_dir"], name) == [package["state_file"].rsplit(".", 1)[1]], name
        with open(package["state_file"], encoding="utf-8") as f:
            state = json.load(f)
        if package.get("results_after_scan") is not None:
            assert len(state["upload-results"]) == package["results_after_scan"], name
        if package.get("added_result"):
            assert state["upload-results"][-1]["upload-message"] == package["added_result"], name
        for gone in package.get("metadata_deleted") or []:
            assert not os.path.exists(gone), gone
    corrupt = [f for f in os.listdir(world["data_dir"]) if f.endswith(".corrupt")]
    assert len(corrupt) == 1 and corrupt[0].startswith("corrupt.8100.")
    for warning in expected_warnings(world):
        assert has_text(log, warning), warning


def test_a_second_scan_finds_nothing_new_and_changes_nothing(tmp_path):
    world, tool = make_world(tmp_path, "recognisers")
    tool.set_config("servercrashupload.delete_completed_dumps", "false")
    first, _ = tool.run("scan")
    uploaded, _ = tool.run("cleanup")
    assert sorted(p["package"] for p in uploaded) == sorted(p["package"] for p in first)
    assert all(p["status"] == "Complete" for p in uploaded)
    before = every_file(world["dump_dirs"][0], world["data_dir"])
    again, log = tool.run("scan")
    assert again == []
    assert every_file(world["dump_dirs"][0], world["data_dir"]) == before
    assert not has_text(log, "Checking previous run state")


@pytest.mark.parametrize("scenario", ["recognisers", "rotated-logs", "annotations", "hostile-paths", "symlinks",
                                      "symlinks-follow"])
def test_finished_packages_are_deleted_inside_the_dump_and_data_directories_only(tmp_path, scenario):
    world, tool = make_world(tmp_path, scenario)
    logs_before = every_file(world["log_dir"])
    tool.run("cleanup")
    printed, log = tool.run("scan")
    assert printed == []
    for package in world["packages"]:
        assert state_files(world["data_dir"], package["name"]) == [], package["name"]
        assert not os.path.exists(package["primary"]), package["primary"]
        assert not os.path.exists(package["manifest"]), package["manifest"]
        # The crash's own folder goes with it when it is named after the crash.
        folder = pathlib.Path(package["primary"]).parent
        if folder.name == package["manifest_values"]["crash-correlation-id"] + ".crash":
            assert not folder.exists(), folder
    # Nothing but the record of the files left in the dump directories on purpose, reported once.
    assert set(os.listdir(world["data_dir"])) <= {"leftover-files.json"}
    # The product's logs, rotated ones included, are the product's: none is deleted.
    after = every_file(world["log_dir"])
    assert {p: b for p, b in after.items() if p in logs_before} == logs_before
    check_untouched(world)


def test_large_sparse_dumps_are_scanned_in_bounded_memory(tmp_path):
    world, tool = make_world(tmp_path, "sparse-large")
    args, log_path = tool.command("scan")
    pid = os.posix_spawn(args[0], args, tool.env)
    _, status, usage = os.wait4(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert SHADOW_MEMORY or usage.ru_maxrss < 64 * 1024, "peak memory %d KiB" % usage.ru_maxrss
    from package_tool import log_texts
    log = log_texts(log_path)
    for package in world["packages"]:
        with open(package["manifest"], encoding="utf-8") as f:
            manifest = json.load(f)
        sizes = {e["filename"]: e["size"] for e in manifest["crash-artifact-files"]}
        for artifact in package["artifacts"]:
            if artifact["path"] in sizes:
                assert sizes[artifact["path"]] == os.stat(artifact["path"]).st_size
    for record in world["annotations"]:
        if record.get("log_copy"):
            assert os.path.exists(record["log_copy"]), record["case"]
    for warning in expected_warnings(world):
        assert has_text(log, warning), warning
