"""Self-checks of the minidump reader on a synthetic dump and on corrupted copies of it."""

import json
import struct
import subprocess
import sys

import pytest

import minidump_reader
from minidump_builder import MinidumpBuilder
from minidump_reader import EXCEPTION, MEMORY_LIST, MODULE_LIST, THREAD_LIST, MinidumpError, MinidumpReader

DIRECTORY_ORDER = [7, THREAD_LIST, MODULE_LIST, MEMORY_LIST, EXCEPTION]  # as the builder writes them


def build(extra_memory=()):
    builder = MinidumpBuilder()
    builder.add_module(0x400000, 0x20000, "/opt/qor/bin/qorcrashreporter")
    builder.add_module(0x7F0000000000, 0x1F0000, "/lib/x86_64-linux-gnu/libc.so.6")
    builder.add_thread(4100, 0x7FFD0000, b"\x11" * 512, rip=0x401234, rsp=0x7FFD0100)
    builder.add_thread(4101, 0x7FFE0000, b"\x22" * 256, rip=0x7F0000001000, rsp=0x7FFE0080)
    for start, data in extra_memory:
        builder.add_memory(start, data)
    builder.set_exception(4101, code=11, address=0x10)
    return builder, bytearray(builder.build())


def write(tmp_path, data, name="dump.dmp"):
    path = tmp_path / name
    path.write_bytes(bytes(data))
    return str(path)


def test_summary_of_a_valid_dump(tmp_path):
    _, data = build()
    result = subprocess.run([sys.executable, minidump_reader.__file__, write(tmp_path, data)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout
    summary = json.loads(result.stdout)
    assert summary["valid"] and summary["cpu"] == "amd64" and summary["os"] == "linux"
    assert (summary["exception_code"], summary["crashing_thread_id"]) == (11, 4101)
    assert (summary["thread_count"], summary["thread_ids"]) == (2, [4100, 4101])
    assert summary["module_names"] == ["/opt/qor/bin/qorcrashreporter", "/lib/x86_64-linux-gnu/libc.so.6"]
    assert summary["crash_rip"] == "0x7f0000001000" and not summary["warnings"]


def entry_offset(stream_type):
    return 32 + 12 * DIRECTORY_ORDER.index(stream_type)


def patch(fmt, where):
    """A corruption that writes values at an offset computed from the builder's layout."""
    def apply(builder, data):
        offset, values = where(builder, data)
        struct.pack_into(fmt, data, offset, *values)
        return data
    return apply


def stream_rva(builder, stream_type):
    return builder.stream_offsets[stream_type][1]


def exception_context_rva(builder, data):
    return struct.unpack_from("<I", data, stream_rva(builder, EXCEPTION) + 164)[0]


CORRUPTIONS = [
    ("bad signature", patch("<4s", lambda b, d: (0, [b"MDMQ"])), "signature"),
    ("truncated file", lambda b, d: d[:len(d) // 2], "outside"),
    ("directory past the end", patch("<I", lambda b, d: (12, [len(d) - 8])), "stream directory"),
    ("stream past the end", patch("<I", lambda b, d: (entry_offset(MEMORY_LIST) + 8, [len(d) - 4])), "outside"),
    ("stream type twice", patch("<I", lambda b, d: (entry_offset(MEMORY_LIST), [THREAD_LIST])), "twice"),
    ("exception stream missing", patch("<I", lambda b, d: (entry_offset(EXCEPTION), [0x47670001])),
     "missing: Exception"),
    ("thread count beyond the stream", patch("<I", lambda b, d: (stream_rva(b, THREAD_LIST), [3])), "need"),
    ("module name outside the file",
     patch("<I", lambda b, d: (stream_rva(b, MODULE_LIST) + 4 + 20, [len(d) + 100])), "module 0 name"),
    ("stack outside the file",
     patch("<I", lambda b, d: (stream_rva(b, THREAD_LIST) + 4 + 36, [len(d)])), "thread 4100 stack"),
    ("x86 context in an AMD64 dump",
     patch("<I", lambda b, d: (exception_context_rva(b, d) + 48, [0x00010007])), "AMD64"),
    ("crashing thread not listed", patch("<I", lambda b, d: (stream_rva(b, EXCEPTION), [9999])), "not in the ThreadList"),
]


@pytest.mark.parametrize("corrupt, message", [c[1:] for c in CORRUPTIONS], ids=[c[0] for c in CORRUPTIONS])
def test_corrupted_dumps_are_refused(tmp_path, corrupt, message):
    builder, data = build()
    path = write(tmp_path, corrupt(builder, data))
    with pytest.raises(MinidumpError, match=message):
        MinidumpReader(path).summary()


def test_overlapping_memory_and_cli_exit_status(tmp_path):
    _, data = build(extra_memory=[(0x7FFD0100, b"\x33" * 64)])  # inside thread 4100's stack
    path = write(tmp_path, data)
    with pytest.raises(MinidumpError, match="overlap"):
        MinidumpReader(path).summary()
    result = subprocess.run([sys.executable, minidump_reader.__file__, path], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 1 and json.loads(result.stdout)["valid"] is False
