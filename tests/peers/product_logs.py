"""Product log files as the product writes them: one compact JSON event per line.

An event is {"ts", "pid", "tid", "sev", "k", "v"} in this order, raw UTF-8 inside the JSON. Three
events link the files of one log across rotations: "open-log" {"path"} near the start of a file,
"rotate-log" {"new-path", "old-path"} and "close-log" {"path"} near its end. A reader looks at the
first and the last 4000 bytes of a file only (the whole file when it holds at most 8000), so
`ProductLog.write` can pad the middle with ordinary events to push an event out of both windows.
"""

import json

WINDOW_BYTES = 4000
MAX_CHAIN = 20


def event_line(key, value, pid=4711, tid=4712, sev="info", ts="2024-05-01T10:00:00.000"):
    return json.dumps({"ts": ts, "pid": pid, "tid": tid, "sev": sev, "k": key, "v": value},
                      separators=(",", ":"), ensure_ascii=False)


def open_log(path):
    return event_line("open-log", {"path": str(path)})


def rotate_log(new_path, old_path, key="rotate-log"):
    return event_line(key, {"new-path": str(new_path), "old-path": str(old_path)})


def close_log(path):
    return event_line("close-log", {"path": str(path)})


class ProductLog:
    """One log file: head lines, optional padding, middle lines, padding, tail lines."""

    def __init__(self, path, encoding="utf-8", newline="\n"):
        self.path = path
        self.encoding = encoding  # "utf-8" or "utf-16" (little-endian with a byte-order mark)
        self.newline = newline
        self.head, self.middle, self.tail = [], [], []

    def encode(self, lines):
        text = "".join(line + self.newline for line in lines)
        return text.encode("utf-16-le" if self.encoding == "utf-16" else "utf-8")

    def filler(self, byte_count, start=0):
        """Ordinary events worth at least byte_count bytes in this file's encoding."""
        lines, size, n = [], 0, start
        while size < byte_count:
            line = event_line("trace", {"msg": "worker step %06d done" % n})
            lines.append(line)
            size += len(self.encode([line]))
            n += 1
        return lines

    def write(self, pad_to=0):
        """Writes the file; with pad_to, the middle lines sit more than 4000 bytes from either end."""
        bom = b"\xff\xfe" if self.encoding == "utf-16" else b""
        body = [*self.head]
        if pad_to:
            body += self.filler(WINDOW_BYTES + 200)
            body += self.middle
            body += self.filler(max(WINDOW_BYTES + 200, pad_to - len(self.encode(body)) - len(bom)), start=50000)
        else:
            body += self.middle
        data = bom + self.encode(body + self.tail)
        self.path.parent.mkdir(parents=True, exist_ok=True)
        with open(self.path, "wb") as f:
            f.write(data)
        return data


def write_chain(paths, closed=False, encoding="utf-8", newline="\n", pad_to=0, successors=None,
                rotate_key="rotate-log"):
    """Writes a rotated log: file i opens itself and rotates to file i + 1 (or to successors[i]).

    The last file is left open (a crashed process) unless closed is true. Returns the file bytes.
    """
    written = []
    for i, path in enumerate(paths):
        log = ProductLog(path, encoding=encoding, newline=newline)
        log.head.append(open_log(path))
        log.tail.append(event_line("info", {"msg": "working"}))
        following = successors[i] if successors else (paths[i + 1] if i + 1 < len(paths) else None)
        if following is not None:
            log.tail.append(rotate_log(following, path, key=rotate_key))
        elif closed:
            log.tail.append(close_log(path))
        written.append(log.write(pad_to=pad_to))
    return written
