"""Crash-handler dumps whose annotation structures are broken, for a no-crash test of the annotation reader.

`malformed_cases(value)` returns (case, file bytes, expected) triples: expected is False when a
correct reader finds no annotation, the text it must find, "big" for the 4 MiB value (returned
whole), or None where only the reference reader (`crashpad_annotations.read_simple_annotation`)
says what the bytes amount to. Each case starts from a valid dump whose annotation is value and
breaks one thing: truncated headers, counts of 0, 4097 and 0xFFFFFFFF, offsets past the end of the
file or near 2**32 (where 32-bit arithmetic wraps), structures that overlap the header, the
directory or each other, strings longer than the 4 MiB limit, and the accepted extremes (4096
streams, 4096 entries, a 4 MiB value, a value ending exactly at the end of the file).
"""

import struct
from collections import namedtuple

from crashpad_annotations import MAX_STRING_BYTES, AnnotatedDump, small_minidump


Layout = namedtuple("Layout", "dump size info dictionary strings")
KEY = "crash-manifest-data"


def malformed_cases(target_value):
    """(case, bytes, expected) of crash-handler dumps whose structures are broken (see the module text)."""
    base = small_minidump("/opt/qorvane/bin/malformed", 4711)

    def built(pairs=((KEY, target_value),), version=1, count=None, stream_count=None):
        """A dump with one dictionary of pairs; returns (bytes, Layout)."""
        d = AnnotatedDump(base)
        dictionary, strings = d.dictionary(list(pairs), count=count)
        info = d.info_stream(dictionary, version=version)
        data = d.finish(stream_count=stream_count)
        return data, Layout(d, len(data), info, dictionary, strings)

    def patched(field, value, **kw):
        """A built dump with the 32-bit field at field(layout) set to value (a number or value(layout))."""
        data, layout = built(**kw)
        data = bytearray(data)
        struct.pack_into("<I", data, field(layout), value(layout) if callable(value) else value)
        return bytes(data)

    good, _ = built()
    header_directory_rva = lambda lay: 12  # noqa: E731
    info_entry_rva = lambda lay: lay.dump.entry_offset(len(lay.dump.entries) - 1) + 8  # noqa: E731
    annotations_rva = lambda lay: lay.info + 40  # noqa: E731
    first_key_rva = lambda lay: lay.dictionary + 4  # noqa: E731
    first_value_rva = lambda lay: lay.dictionary + 8  # noqa: E731
    past_end = lambda extra: lambda lay: lay.size + extra  # noqa: E731
    two_entries = ((KEY, "x"), (KEY, target_value))
    return [
        ("empty-file", b"", False),
        ("three-bytes", b"MDM", False),
        ("signature-only", b"MDMP", False),
        ("header-cut-at-14", good[:14], False),
        ("wrong-signature", b"MDMQ" + good[4:], False),
        ("stream-count-0", built(stream_count=0)[0], False),
        ("stream-count-4097", built(stream_count=4097)[0], False),
        ("stream-count-ffffffff", built(stream_count=0xFFFFFFFF)[0], False),
        ("directory-rva-past-end", patched(header_directory_rva, past_end(64)), False),
        ("directory-rva-ffffffff", patched(header_directory_rva, 0xFFFFFFFF), False),
        ("directory-rva-wraps", patched(header_directory_rva, 0xFFFFFFF8), False),
        ("directory-cut-before-info-entry", good[:len(good) - 6], False),
        ("info-rva-past-end", patched(info_entry_rva, past_end(4)), False),
        ("info-rva-ffffffff", patched(info_entry_rva, 0xFFFFFFFF), False),
        ("info-rva-zero-points-at-header", patched(info_entry_rva, 0), False),
        ("version-0", built(version=0)[0], False),
        ("annotations-rva-zero", patched(annotations_rva, 0), False),
        ("annotations-rva-past-end", patched(annotations_rva, past_end(100)), False),
        ("annotations-rva-wraps", patched(annotations_rva, 0xFFFFFFFE), False),
        ("dictionary-on-directory", patched(annotations_rva, lambda lay: lay.dump.directory_rva), None),
        ("dictionary-count-0", built(count=0)[0], False),
        ("dictionary-count-4097", built(count=4097)[0], False),
        ("dictionary-count-ffffffff", built(count=0xFFFFFFFF)[0], False),
        ("dictionary-count-beyond-entries", built(pairs=(("other", "x"),), count=4000)[0], False),
        ("key-rva-past-end-then-valid", patched(first_key_rva, past_end(40), pairs=(("first", "x"),
                                                                                     (KEY, target_value))), False),
        ("key-rva-wraps", patched(first_key_rva, 0xFFFFFFFC), False),
        ("key-length-ffffffff", patched(lambda lay: lay.strings[0][0], 0xFFFFFFFF), False),
        ("value-rva-past-end", patched(first_value_rva, past_end(40)), False),
        ("value-length-ffffffff", patched(lambda lay: lay.strings[0][1], 0xFFFFFFFF), False),
        ("first-match-unreadable-second-valid", patched(first_value_rva, past_end(4), pairs=two_entries), False),
        ("key-case-differs", built(pairs=(("Crash-manifest-data", target_value),))[0], False),
        ("key-and-value-share-a-string", patched(first_value_rva, lambda lay: lay.strings[0][0]), KEY),
        ("key-string-is-the-count", patched(first_key_rva, lambda lay: lay.dictionary), False),
        ("empty-value", built(pairs=((KEY, ""),))[0], ""),
        ("stream-count-4096", many_streams(base, target_value), target_value),
        ("dictionary-count-4096", many_entries(base, target_value), target_value),
        ("value-at-end-unterminated", value_at_end(base, target_value), target_value),
        ("value-exactly-4-mib", huge_string(base, target_value, "value", MAX_STRING_BYTES), "big"),
        ("value-4-mib-plus-1", huge_string(base, target_value, "value", MAX_STRING_BYTES + 1), False),
        ("key-4-mib-plus-1-then-valid", huge_string(base, target_value, "key", MAX_STRING_BYTES + 1), False),
        ("garbage-after-signature", b"MDMP" + pseudo_random(65536), None),
    ]


def pseudo_random(n, seed=0x2545F491):
    out, x = bytearray(), seed
    while len(out) < n:
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out += struct.pack("<I", x)
    return bytes(out[:n])


def many_streams(base, value):
    """4096 directory entries (the most a reader walks), the information stream in the last."""
    d = AnnotatedDump(base)
    d.annotate({KEY: value})
    info = d.entries.pop()
    d.entries += [[0, 0, 0]] * (4095 - len(d.entries)) + [info]
    return d.finish()


def many_entries(base, value):
    """4096 dictionary entries (the most a reader walks), the wanted key in the last."""
    d = AnnotatedDump(base)
    other, filler = d.string("other-key"), d.string("other-value")
    target_key, target_value = d.string(KEY), d.string(value)
    table = struct.pack("<I", 4096) + struct.pack("<II", other, filler) * 4095
    table += struct.pack("<II", target_key, target_value)
    d.info_stream(d.place(table))
    return d.finish()


def value_at_end(base, value):
    """The value string is the last thing in the file, without a terminating zero."""
    d = AnnotatedDump(base)
    rva, _ = d.dictionary([(KEY, "placeholder")])
    d.info_stream(rva)
    data = bytearray(d.finish())
    while len(data) % 4:
        data.append(0)
    struct.pack_into("<I", data, rva + 8, len(data))
    raw = value.encode("utf-8")
    return bytes(data + struct.pack("<I", len(raw)) + raw)


def huge_string(base, value, which, length):
    """A key or value string of length bytes, all present in the file; a valid entry follows a huge key.

    A huge value is the JSON object value with a padding member added, so it still names the log.
    """
    d = AnnotatedDump(base)
    if which == "value":
        text = value[:-1] + ',"pad":"'
        big = text + "x" * (length - len(text.encode("utf-8")) - 2) + '"}'
        rva, _ = d.dictionary([(KEY, big)])
    else:
        rva, _ = d.dictionary([("k" * length, "x"), (KEY, value)])
    d.info_stream(rva)
    return d.finish()
