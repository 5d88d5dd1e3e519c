"""The crash handler's annotation stream inside a minidump: a writer for fixtures and a reference reader.

Layout (all numbers unsigned 32-bit little-endian, an RVA is a file offset):
- the stream directory entry of type 0x43500001 points at the crash-handler information stream;
- that stream starts with a version (0 is refused by readers) and holds, at offset 40, the RVA of
  the simple-annotations dictionary (0: none);
- the dictionary is a count (1 to 4096) followed by that many (key RVA, value RVA) pairs;
- a string is a byte length (at most 0x400000) followed by that many bytes of UTF-8.

`AnnotatedDump` starts from a complete minidump (from `MinidumpBuilder`), appends information
streams, dictionaries and strings, and writes a new stream directory at the end, so the streams of
the original dump keep their places. Every offset it places is returned, so that a fixture can
corrupt exactly one field afterwards.

`read_simple_annotation` answers what a correct reader concludes for a file: the value, or None.
It follows the reader's rules to the letter, including the zero byte that the reader's buffer holds
after the file's bytes (a field may end one byte past the end of the file), and it reads through a
mapping so that it serves for sparse files of gigabytes.
"""

import mmap
import os
import struct

from minidump_builder import MinidumpBuilder

CRASHPAD_INFO_STREAM = 0x43500001
SIGNATURE = 0x504D444D
MAX_STREAMS = 4096
MAX_DICTIONARY_ENTRIES = 4096
MAX_STRING_BYTES = 0x400000
INFO_STREAM_SIZE = 52
ANNOTATIONS_RVA_OFFSET = 40
ANNOTATION_KEY = "crash-manifest-data"


def small_minidump(program_path, thread_id):
    """A valid minidump of one crashed thread, the kind the product's crash handler writes."""
    builder = MinidumpBuilder()
    builder.add_module(0x400000, 0x40000, program_path)
    builder.add_module(0x7F0000000000, 0x1F0000, "/lib/x86_64-linux-gnu/libc.so.6")
    builder.add_thread(thread_id, 0x7FFD0000, bytes(range(256)) * 2, rip=0x401234, rsp=0x7FFD0100)
    builder.set_exception(thread_id, code=11, address=0x10)
    return builder.build()


def encoded(text):
    return text if isinstance(text, bytes) else text.encode("utf-8")


class AnnotatedDump:
    def __init__(self, base_dump):
        self.data = bytearray(base_dump)
        count, directory_rva = struct.unpack_from("<II", self.data, 8)
        self.entries = [list(struct.unpack_from("<III", self.data, directory_rva + 12 * i)) for i in range(count)]
        self.directory_rva = None

    def place(self, blob, align=8):
        """Appends blob at the next aligned offset and returns that offset."""
        while len(self.data) % align:
            self.data.append(0)
        rva = len(self.data)
        self.data.extend(blob)
        return rva

    def string(self, text, length=None, terminator=True):
        """Places a length-prefixed UTF-8 string; length overrides the length field."""
        raw = encoded(text)
        return self.place(struct.pack("<I", len(raw) if length is None else length) + raw
                          + (b"\0" if terminator else b""), align=4)

    def dictionary(self, pairs, count=None):
        """Places the strings of pairs, then the dictionary; returns (dictionary RVA, [(key RVA, value RVA)])."""
        rvas = [(self.string(k), self.string(v)) for k, v in pairs]
        table = struct.pack("<I", len(rvas) if count is None else count)
        table += b"".join(struct.pack("<II", k, v) for k, v in rvas)
        return self.place(table), rvas

    def info_stream(self, annotations_rva, version=1, dictionary_size=0):
        """Places an information stream and adds its directory entry; returns the stream's RVA."""
        body = bytearray(INFO_STREAM_SIZE)
        struct.pack_into("<I", body, 0, version)
        body[4:20] = bytes(range(0x10, 0x20))   # report id
        body[20:36] = bytes(range(0x20, 0x30))  # client id
        struct.pack_into("<II", body, 36, dictionary_size, annotations_rva)
        rva = self.place(bytes(body))
        self.entries.append([CRASHPAD_INFO_STREAM, INFO_STREAM_SIZE, rva])
        return rva

    def annotate(self, annotations, version=1):
        """Adds one information stream with a dictionary of annotations (a list of pairs or a dict)."""
        pairs = list(annotations.items()) if isinstance(annotations, dict) else list(annotations)
        dictionary_rva, _ = self.dictionary(pairs)
        return self.info_stream(dictionary_rva, version=version, dictionary_size=4 + 8 * len(pairs))

    def finish(self, stream_count=None):
        """Writes the directory at the end and points the header at it; returns the file's bytes."""
        self.directory_rva = self.place(b"".join(struct.pack("<III", *e) for e in self.entries), align=4)
        struct.pack_into("<II", self.data, 8, len(self.entries) if stream_count is None else stream_count,
                         self.directory_rva)
        return bytes(self.data)

    def entry_offset(self, index):
        return self.directory_rva + 12 * index


def annotated_minidump(program_path, thread_id, annotations, version=1):
    """A valid minidump carrying annotations (None: no information stream at all)."""
    dump = AnnotatedDump(small_minidump(program_path, thread_id))
    if annotations is not None:
        dump.annotate(annotations, version=version)
    return dump.finish()


class _Buffer:
    """The reader's view of a file: its bytes followed by one zero byte, read through a mapping."""

    def __init__(self, data, size):
        self.data = data
        self.size = size
        self.length = size + 1

    def readable(self, offset, count=4):
        return offset <= self.length and self.length - offset >= count

    def u32(self, offset):
        raw = bytes(self.data[offset:min(offset + 4, self.size)])
        return struct.unpack("<I", raw + b"\0" * (4 - len(raw)))[0]

    def string(self, rva):
        if not self.readable(rva):
            return None
        length = self.u32(rva)
        if length > MAX_STRING_BYTES or rva + 4 > self.length or self.length - (rva + 4) < length:
            return None
        raw = bytes(self.data[rva + 4:min(rva + 4 + length, self.size)])
        return (raw + b"\0" * (length - len(raw))).decode("utf-8", "replace")


def read_simple_annotation(path, key=ANNOTATION_KEY):
    """Returns (value or None, warning or None) as a correct reader of the file concludes."""
    size = os.path.getsize(path)
    if size == 0:
        return None, None
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
        return _walk(_Buffer(data, size), path, key)


def _walk(buf, path, key):
    if buf.length < 4 or buf.u32(0) != SIGNATURE:
        return None, None
    if not (buf.readable(8) and buf.readable(12)):
        return None, None
    stream_count, directory_rva = buf.u32(8), buf.u32(12)
    if not 1 <= stream_count <= MAX_STREAMS:
        return None, None
    info_rva = None
    for i in range(stream_count):
        entry = directory_rva + 12 * i
        if not (buf.readable(entry) and buf.readable(entry + 8)):
            return None, None
        if buf.u32(entry) == CRASHPAD_INFO_STREAM:
            info_rva = buf.u32(entry + 8)
            break
    if info_rva is None or not buf.readable(info_rva):
        return None, None
    version = buf.u32(info_rva)
    if version == 0:
        return None, ("Unsupported MinidumpCrashpadInfo version '0' encountered while reading crash annotations "
                      "from '%s'; skipping annotation extraction." % path)
    if not buf.readable(info_rva + ANNOTATIONS_RVA_OFFSET):
        return None, None
    dictionary_rva = buf.u32(info_rva + ANNOTATIONS_RVA_OFFSET)
    if dictionary_rva == 0 or not buf.readable(dictionary_rva):
        return None, None
    count = buf.u32(dictionary_rva)
    if not 1 <= count <= MAX_DICTIONARY_ENTRIES:
        return None, None
    for j in range(count):
        key_field, value_field = dictionary_rva + 4 + 8 * j, dictionary_rva + 8 + 8 * j
        if not (buf.readable(key_field) and buf.readable(value_field)):
            return None, None
        entry_key = buf.string(buf.u32(key_field))
        if entry_key is None:
            return None, None
        if entry_key == key:
            return buf.string(buf.u32(value_field)), None
    return None, None
