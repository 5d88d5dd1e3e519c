"""Builds small synthetic minidumps of the public format for tests (Linux, AMD64 contexts).

    builder = MinidumpBuilder()
    builder.add_module(0x400000, 0x1000, "/usr/bin/qorcrashreporter")
    builder.add_thread(1001, stack_start=0x7ffd0000, stack=b"\\0" * 256, rip=0x401000, rsp=0x7ffd0010)
    builder.set_exception(1001, code=11, address=0x0)
    data = builder.build()

The layout is header, stream directory, then the streams and their data in the order added.
`stream_offsets` maps each stream type to (size, RVA) after build(), so that a test can
corrupt a chosen field.
"""

import struct

from minidump_reader import (AMD64_CONTEXT_SIZE, AMD64_RIP_OFFSET, AMD64_RSP_OFFSET, CONTEXT_AMD64,
                             EXCEPTION, MEMORY_LIST, MODULE_LIST, PROCESSOR_ARCHITECTURE_AMD64,
                             SIGNATURE, SYSTEM_INFO, THREAD_LIST, VERSION)

PLATFORM_LINUX = 0x8201
CONTEXT_FULL_AMD64 = CONTEXT_AMD64 | 0x1 | 0x2 | 0x4 | 0x8


def amd64_context(rip, rsp):
    context = bytearray(AMD64_CONTEXT_SIZE)
    struct.pack_into("<I", context, 48, CONTEXT_FULL_AMD64)
    struct.pack_into("<Q", context, AMD64_RSP_OFFSET, rsp)
    struct.pack_into("<Q", context, AMD64_RIP_OFFSET, rip)
    return bytes(context)


def minidump_string(text):
    encoded = text.encode("utf-16-le")
    return struct.pack("<I", len(encoded)) + encoded + b"\0\0"


class MinidumpBuilder:
    def __init__(self):
        self.threads = []
        self.modules = []
        self.extra_memory = []
        self.exception = None
        self.stream_offsets = {}

    def add_thread(self, thread_id, stack_start, stack, rip, rsp):
        self.threads.append((thread_id, stack_start, stack, amd64_context(rip, rsp)))

    def add_module(self, base, size, name):
        self.modules.append((base, size, name))

    def add_memory(self, start, data):
        self.extra_memory.append((start, data))

    def set_exception(self, thread_id, code, address, flags=0):
        rip, rsp = next((struct.unpack_from("<Q", c, AMD64_RIP_OFFSET)[0],
                         struct.unpack_from("<Q", c, AMD64_RSP_OFFSET)[0])
                        for t, _, _, c in self.threads if t == thread_id)
        self.exception = (thread_id, code, flags, address, amd64_context(rip, rsp))

    def build(self):
        blob = bytearray()
        stream_count = 5
        base = 32 + 12 * stream_count

        def place(data):
            """Appends data (8-byte aligned) and returns its RVA."""
            while (base + len(blob)) % 8:
                blob.append(0)
            rva = base + len(blob)
            blob.extend(data)
            return rva

        directory = []

        def stream(stream_type, data):
            rva = place(data)
            directory.append((stream_type, len(data), rva))
            self.stream_offsets[stream_type] = (len(data), rva)

        system_info = struct.pack("<HHHBBIIIIIHH", PROCESSOR_ARCHITECTURE_AMD64, 6, 0x5e03, 4, 0,
                                  6, 1, 0, PLATFORM_LINUX, place(minidump_string("Linux 6.1.0 x86_64")), 0, 0)
        stream(SYSTEM_INFO, system_info + b"\0" * 24)

        thread_entries, memory = [], []
        for thread_id, stack_start, stack, context in self.threads:
            stack_rva = place(stack)
            context_rva = place(context)
            memory.append((stack_start, len(stack), stack_rva))
            thread_entries.append(struct.pack("<IIIIQQIIII", thread_id, 0, 0, 0, 0, stack_start, len(stack),
                                              stack_rva, len(context), context_rva))
        stream(THREAD_LIST, struct.pack("<I", len(thread_entries)) + b"".join(thread_entries))

        module_entries = []
        for base_address, size, name in self.modules:
            name_rva = place(minidump_string(name))
            module_entries.append(struct.pack("<QIIII", base_address, size, 0, 0, name_rva) + b"\0" * 52
                                  + struct.pack("<IIIIQQ", 0, 0, 0, 0, 0, 0))
        stream(MODULE_LIST, struct.pack("<I", len(module_entries)) + b"".join(module_entries))

        for start, data in self.extra_memory:
            memory.append((start, len(data), place(data)))
        stream(MEMORY_LIST, struct.pack("<I", len(memory))
               + b"".join(struct.pack("<QII", s, n, r) for s, n, r in memory))

        thread_id, code, flags, address, context = self.exception
        context_rva = place(context)
        exception = struct.pack("<IIIIQQII", thread_id, 0, code, flags, 0, address, 0, 0) + b"\0" * 120
        stream(EXCEPTION, exception + struct.pack("<II", len(context), context_rva))

        header = struct.pack("<IIIIIIQ", SIGNATURE, VERSION, stream_count, 32, 0, 0, 0)
        entries = b"".join(struct.pack("<III", *d) for d in directory)
        return header + entries + bytes(blob)
