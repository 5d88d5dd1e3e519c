#!/usr/bin/python3
"""Validates a minidump file of the public format and summarises it.

Written from the published file layout (all values little-endian, RVAs are file offsets):
header "MDMP" with version 0xA793 in its low half, a stream directory of 12-byte entries
(type, size, RVA), and the streams SystemInfo (7), Exception (6) with the crashing thread's
context, ThreadList (3) with stacks, ModuleList (4) and MemoryList (5). The dumps checked
here come from a Linux x86-64 writer, so thread contexts must be AMD64 contexts.

Every directory entry, stream, descriptor and string must lie inside the file; counts must
agree with stream sizes (a 4-byte pad after a count is accepted, as some writers add one);
the crashing thread must be in the thread list; memory ranges must not overlap.

    python3 minidump_reader.py FILE    prints a JSON summary; exit 0 when valid, 1 when not
"""

import json
import mmap
import struct
import sys

SIGNATURE = 0x504D444D  # "MDMP"
VERSION = 0xA793
HEADER_SIZE = 32
DIRECTORY_ENTRY_SIZE = 12
MAX_STREAMS = 4096

THREAD_LIST, MODULE_LIST, MEMORY_LIST, EXCEPTION, SYSTEM_INFO = 3, 4, 5, 6, 7
REQUIRED_STREAMS = {THREAD_LIST: "ThreadList", MODULE_LIST: "ModuleList", MEMORY_LIST: "MemoryList",
                    EXCEPTION: "Exception", SYSTEM_INFO: "SystemInfo"}

THREAD_SIZE = 48
MODULE_SIZE = 108
MEMORY_DESCRIPTOR_SIZE = 16
EXCEPTION_STREAM_SIZE = 168
SYSTEM_INFO_SIZE = 56
MAX_EXCEPTION_PARAMETERS = 15

PROCESSOR_ARCHITECTURE_AMD64 = 9
CONTEXT_AMD64 = 0x00100000
CONTEXT_CPU_MASK = 0xFFFFFF00
AMD64_CONTEXT_SIZE = 1232
AMD64_RSP_OFFSET = 152
AMD64_RIP_OFFSET = 248
PLATFORMS = {0: "win32s", 1: "win32-windows", 2: "windows", 0x8000: "unix", 0x8101: "macos",
             0x8102: "ios", 0x8201: "linux", 0x8202: "solaris", 0x8203: "android", 0x8204: "ps3",
             0x8205: "nacl", 0x8206: "fuchsia"}


class MinidumpError(ValueError):
    """The file is not a well-formed minidump; the message says where."""


class MinidumpReader:
    """Reads one file through a read-only mapping, so that large dumps are never copied whole."""

    def __init__(self, path):
        self.path = path

    def summary(self):
        """Validates the whole file; returns the summary dict or raises MinidumpError."""
        with open(self.path, "rb") as f:
            size = f.seek(0, 2)
            if size < HEADER_SIZE:
                raise MinidumpError("file of %d bytes is too short for the %d-byte header" % (size, HEADER_SIZE))
            with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
                return _Validation(data, size).run()


class _Validation:
    def __init__(self, data, size):
        self.data = data
        self.size = size
        self.warnings = []

    def fields(self, fmt, offset, what):
        length = struct.calcsize(fmt)
        self.require_range(offset, length, what)
        return struct.unpack_from(fmt, self.data, offset)

    def require_range(self, offset, length, what):
        if offset < 0 or length < 0 or offset + length > self.size:
            raise MinidumpError("%s (%d bytes at offset %d) lies outside the %d-byte file"
                                % (what, length, offset, self.size))

    def location(self, data_size, rva, what, minimum_rva=HEADER_SIZE):
        """Checks a location descriptor that must point at data inside the file."""
        if data_size and rva < minimum_rva:
            raise MinidumpError("%s points into the header (RVA %d)" % (what, rva))
        self.require_range(rva, data_size, what)

    def string(self, rva, what):
        """Reads a length-prefixed UTF-16LE string."""
        if rva < HEADER_SIZE:
            raise MinidumpError("%s string RVA %d points into the header" % (what, rva))
        (length,) = self.fields("<I", rva, what + " string length")
        if length % 2:
            raise MinidumpError("%s string has an odd byte length %d" % (what, length))
        self.require_range(rva + 4, length, what + " string")
        try:
            return bytes(self.data[rva + 4:rva + 4 + length]).decode("utf-16-le")
        except UnicodeDecodeError:
            raise MinidumpError("%s string is not valid UTF-16" % what)

    def counted_list(self, stream, entry_size, what):
        """Returns (count, offset of the first entry) of a count-prefixed stream."""
        data_size, rva = stream
        if data_size < 4:
            raise MinidumpError("%s stream of %d bytes has no room for its count" % (what, data_size))
        (count,) = self.fields("<I", rva, what + " count")
        for pad in (0, 4):
            if data_size == 4 + pad + count * entry_size:
                return count, rva + 4 + pad
        raise MinidumpError("%s stream holds %d bytes, but %d entries of %d bytes need %d"
                            % (what, data_size, count, entry_size, 4 + count * entry_size))

    def amd64_context(self, data_size, rva, what):
        self.location(data_size, rva, what)
        if data_size != AMD64_CONTEXT_SIZE:
            raise MinidumpError("%s is %d bytes, an AMD64 context is %d" % (what, data_size, AMD64_CONTEXT_SIZE))
        (flags,) = self.fields("<I", rva + 48, what + " flags")
        if flags & CONTEXT_CPU_MASK != CONTEXT_AMD64:
            raise MinidumpError("%s flags 0x%08x do not mark an AMD64 context" % (what, flags))
        (rsp,) = self.fields("<Q", rva + AMD64_RSP_OFFSET, what + " rsp")
        (rip,) = self.fields("<Q", rva + AMD64_RIP_OFFSET, what + " rip")
        return {"flags": flags, "rsp": rsp, "rip": rip}

    def memory_descriptor(self, offset, what):
        start, data_size, rva = self.fields("<QII", offset, what)
        self.location(data_size, rva, what + " memory")
        if start + data_size > 2 ** 64:
            raise MinidumpError("%s range 0x%x + %d wraps around" % (what, start, data_size))
        return start, data_size

    def run(self):
        signature, version, stream_count, directory_rva = self.fields("<IIII", 0, "header")
        if signature != SIGNATURE:
            raise MinidumpError("signature 0x%08x is not \"MDMP\"" % signature)
        if version & 0xFFFF != VERSION:
            raise MinidumpError("version 0x%04x is not 0x%04x" % (version & 0xFFFF, VERSION))
        if not 1 <= stream_count <= MAX_STREAMS:
            raise MinidumpError("stream count %d is not 1 to %d" % (stream_count, MAX_STREAMS))
        if directory_rva < HEADER_SIZE:
            raise MinidumpError("stream directory RVA %d points into the header" % directory_rva)
        self.require_range(directory_rva, stream_count * DIRECTORY_ENTRY_SIZE, "stream directory")

        streams, types = {}, []
        for i in range(stream_count):
            stream_type, data_size, rva = self.fields("<III", directory_rva + i * DIRECTORY_ENTRY_SIZE,
                                                      "directory entry %d" % i)
            types.append(stream_type)
            if stream_type == 0:
                continue  # unused entry
            self.location(data_size, rva, "stream 0x%x (directory entry %d)" % (stream_type, i))
            if stream_type in streams:
                raise MinidumpError("stream type 0x%x appears twice in the directory" % stream_type)
            streams[stream_type] = (data_size, rva)
        missing = [name for t, name in REQUIRED_STREAMS.items() if t not in streams]
        if missing:
            raise MinidumpError("required streams missing: %s" % ", ".join(missing))

        summary = {"valid": True, "file_size": self.size, "version": "0x%08x" % version,
                   "streams": ["0x%x" % t for t in types]}
        summary.update(self.system_info(streams[SYSTEM_INFO]))
        threads = self.thread_list(streams[THREAD_LIST])
        summary["thread_count"] = len(threads)
        summary["thread_ids"] = [t["id"] for t in threads]
        summary["module_names"] = self.module_list(streams[MODULE_LIST])
        summary["module_count"] = len(summary["module_names"])
        ranges = self.memory_list(streams[MEMORY_LIST])
        summary["memory_range_count"] = len(ranges)
        summary["memory_bytes"] = sum(size for _, size in ranges)
        summary.update(self.exception(streams[EXCEPTION], threads))
        summary["warnings"] = self.warnings
        return summary

    def system_info(self, stream):
        data_size, rva = stream
        if data_size < SYSTEM_INFO_SIZE:
            raise MinidumpError("SystemInfo stream of %d bytes is shorter than %d" % (data_size, SYSTEM_INFO_SIZE))
        (arch, level, revision, processors, product, major, minor, build, platform, csd_rva) = \
            self.fields("<HHHBBIIIII", rva, "SystemInfo")
        if arch != PROCESSOR_ARCHITECTURE_AMD64:
            raise MinidumpError("processor architecture %d is not AMD64 (%d)" % (arch, PROCESSOR_ARCHITECTURE_AMD64))
        if processors == 0:
            raise MinidumpError("SystemInfo reports no processors")
        info = {"cpu": "amd64", "processors": processors, "os": PLATFORMS.get(platform, "0x%x" % platform),
                "os_version": "%d.%d.%d" % (major, minor, build)}
        if csd_rva:
            info["os_detail"] = self.string(csd_rva, "SystemInfo CSD version")
        return info

    def thread_list(self, stream):
        count, first = self.counted_list(stream, THREAD_SIZE, "ThreadList")
        if count == 0:
            raise MinidumpError("ThreadList holds no thread")
        threads, seen = [], set()
        for i in range(count):
            offset = first + i * THREAD_SIZE
            (thread_id,) = self.fields("<I", offset, "thread %d" % i)
            if thread_id in seen:
                raise MinidumpError("thread id %d appears twice in the ThreadList" % thread_id)
            seen.add(thread_id)
            stack_start, stack_size = self.memory_descriptor(offset + 24, "thread %d stack" % thread_id)
            context_size, context_rva = self.fields("<II", offset + 40, "thread %d context" % thread_id)
            context = self.amd64_context(context_size, context_rva, "thread %d context" % thread_id)
            threads.append({"id": thread_id, "stack": (stack_start, stack_size), "context": context})
        return threads

    def module_list(self, stream):
        count, first = self.counted_list(stream, MODULE_SIZE, "ModuleList")
        if count == 0:
            raise MinidumpError("ModuleList holds no module")
        names = []
        for i in range(count):
            offset = first + i * MODULE_SIZE
            base, image_size, _, _, name_rva = self.fields("<QIIII", offset, "module %d" % i)
            if image_size == 0 or base + image_size > 2 ** 64:
                raise MinidumpError("module %d has an empty or wrapping image range" % i)
            name = self.string(name_rva, "module %d name" % i)
            if not name:
                raise MinidumpError("module %d has an empty name" % i)
            for field, label in ((76, "CodeView record"), (84, "misc record")):
                data_size, rva = self.fields("<II", offset + field, "module %d %s" % (i, label))
                self.location(data_size, rva, "module %d %s" % (i, label))
            names.append(name)
        return names

    def memory_list(self, stream):
        count, first = self.counted_list(stream, MEMORY_DESCRIPTOR_SIZE, "MemoryList")
        ranges = [self.memory_descriptor(first + i * MEMORY_DESCRIPTOR_SIZE, "memory range %d" % i)
                  for i in range(count)]
        ordered = sorted(r for r in ranges if r[1])
        for (a_start, a_size), (b_start, _) in zip(ordered, ordered[1:]):
            if a_start + a_size > b_start:
                raise MinidumpError("memory ranges at 0x%x and 0x%x overlap" % (a_start, b_start))
        return ranges

    def exception(self, stream, threads):
        data_size, rva = stream
        if data_size < EXCEPTION_STREAM_SIZE:
            raise MinidumpError("Exception stream of %d bytes is shorter than %d"
                                % (data_size, EXCEPTION_STREAM_SIZE))
        thread_id, _, code, flags, _, address, parameters = self.fields("<IIIIQQI", rva, "Exception stream")
        if parameters > MAX_EXCEPTION_PARAMETERS:
            raise MinidumpError("exception record claims %d parameters, at most %d fit"
                                % (parameters, MAX_EXCEPTION_PARAMETERS))
        context_size, context_rva = self.fields("<II", rva + 160, "exception context")
        context = self.amd64_context(context_size, context_rva, "exception context")
        crashing = [t for t in threads if t["id"] == thread_id]
        if not crashing:
            raise MinidumpError("crashing thread %d is not in the ThreadList" % thread_id)
        stack_start, stack_size = crashing[0]["stack"]
        if not stack_start <= context["rsp"] < stack_start + max(stack_size, 1):
            self.warnings.append("crashing thread's rsp 0x%x lies outside its captured stack" % context["rsp"])
        return {"exception_code": code, "exception_code_hex": "0x%08x" % code, "exception_flags": flags,
                "exception_address": "0x%x" % address, "crashing_thread_id": thread_id,
                "crash_rip": "0x%x" % context["rip"], "crash_rsp": "0x%x" % context["rsp"]}


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        print("usage: minidump_reader.py FILE", file=sys.stderr)
        return 2
    try:
        summary = MinidumpReader(argv[0]).summary()
    except (MinidumpError, OSError, ValueError) as e:
        print(json.dumps({"valid": False, "error": str(e)}))
        return 1
    print(json.dumps(summary, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
