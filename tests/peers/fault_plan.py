"""Fault rules that a test installs in the collection service.

A rule is a JSON object:
  kind     request kind it applies to: "key", "register", "upload-id", "part-address",
           "complete-address", "part-upload", "complete", or "any"
  nth      fire from the nth matching request on, counted from when the rule was added (default 1)
  times    how many times it fires (default 1; 0 = every matching request from nth on)
  part     only requests for this part number (part-address and part-upload)
  action   one of
    "status"  answer with "status" (default 503) and "body" (default a JSON error);
              a request body is read and dropped first unless "before_body" is true; with "served":
              true the request is served first (an upload completed, say) and only its reply is lost
    "body"    answer with "status" (default 200) and the raw text "body" instead of the real reply
              (malformed JSON, a JSON array, a reply without its field, ...)
    "bad-json" answer 200 with a truncated JSON body
    "error-document"  answer 200 with an <Error> document of "code" (default "InternalError") in
              its body, after white space, as object stores do when a completion fails after
              the status line went out; the request is not served (an upload is not completed).
              The document is sent in the encoding its declaration names ("declared", default
              "UTF-8"; "UTF-16" comes with a byte-order mark), after "pad" characters of white
              space (default 3), encoded as the document is
    "store-error"  answer "status" (default 400) with an object store's <Error> document of "code"
              (default "InvalidRequest") and "message", which also names the request's target (its
              signed query included) as <Resource>; a request body is read and dropped first
    "abort-upload"  (part-upload, complete) the store aborts the upload the request belongs to, as a
              lifecycle rule for incomplete multipart uploads does, and answers as it then answers
              every request of that upload: a part's PUT 404 NoSuchUpload, the completion "status"
              (default 404) with the <Error> document of "code" (default "NoSuchUpload") and
              "message"; addresses of it are still handed out
    "store-minimum"  (complete) the store's least part size: a completion that lists a part other
              than the last of fewer than "bytes" bytes (default 5242880) is answered 400
              EntityTooSmall, as an object store does; any other completion is served
    "drop"    close the connection without any reply; "after_body": true reads the body first;
              "reset": true sends a TCP reset instead of an orderly close
    "delay"   wait "seconds" (at most 600) and then serve the request normally
    "header"  serve normally but replace the reply header "name" by "value", or leave it out
              when "value" is null (a missing "etag" or "key-id", an empty tag, ...)
    "hold"    block the request until released (or "timeout" seconds, at most 600, pass) at
              "phase": "headers" (before the body), "mid-body" (after "after_bytes" bytes, default
              half the body) or "before-reply" (the request is done but not yet answered)
"""

import codecs
import re
import threading

KINDS = {"key", "register", "upload-id", "part-address", "complete-address",
         "part-upload", "complete", "any"}
ACTIONS = {"status", "body", "bad-json", "error-document", "store-error", "abort-upload", "store-minimum", "drop",
           "delay", "header", "hold"}
HOLD_PHASES = {"headers", "mid-body", "before-reply"}
MAX_WAIT_SECONDS = 600


class FaultRuleError(ValueError):
    """A rule that cannot be installed."""


def validate_rule(rule):
    """Checks one rule and returns it with its defaults filled in."""
    if not isinstance(rule, dict):
        raise FaultRuleError("a fault rule is a JSON object")
    rule = dict(rule)
    if rule.get("kind") not in KINDS:
        raise FaultRuleError("unknown kind %r" % rule.get("kind"))
    if rule.get("action") not in ACTIONS:
        raise FaultRuleError("unknown action %r" % rule.get("action"))
    rule.setdefault("nth", 1)
    rule.setdefault("times", 1)
    for key in ("nth", "times"):
        if not isinstance(rule[key], int) or rule[key] < 0 or (key == "nth" and rule[key] < 1):
            raise FaultRuleError("%s must be a positive integer" % key)
    if "part" in rule and (not isinstance(rule["part"], int) or rule["part"] < 1):
        raise FaultRuleError("part must be a part number")
    action = rule["action"]
    if action in ("status", "body"):
        status = rule.setdefault("status", 503 if action == "status" else 200)
        if not isinstance(status, int) or not 200 <= status <= 599:
            raise FaultRuleError("status must be a final HTTP status")
    if action == "body" and not isinstance(rule.get("body"), str):
        raise FaultRuleError("action body needs a text body")
    if action == "error-document":
        if not re.fullmatch(r"[A-Za-z]+", rule.setdefault("code", "InternalError")):
            raise FaultRuleError("error-document needs a code of letters")
        declared = rule.setdefault("declared", "UTF-8")
        if not re.fullmatch(r"[A-Za-z0-9-]+", declared):
            raise FaultRuleError("error-document declares an encoding by its name")
        try:
            codecs.lookup(declared)
        except LookupError:
            raise FaultRuleError("error-document declares %r, an encoding this service cannot write" % declared)
        pad = rule.setdefault("pad", 3)
        if not isinstance(pad, int) or not 0 <= pad <= 16 << 20:
            raise FaultRuleError("error-document pad must be between 0 and 16 MiB")
    if action in ("store-error", "abort-upload"):
        default_status, default_code = (400, "InvalidRequest") if action == "store-error" else (404, "NoSuchUpload")
        status = rule.setdefault("status", default_status)
        if not isinstance(status, int) or not 400 <= status <= 599:
            raise FaultRuleError("a store's error has a failure status")
        if not re.fullmatch(r"[A-Za-z]+", rule.setdefault("code", default_code)):
            raise FaultRuleError("a store's error has a code of letters")
        if not isinstance(rule.setdefault("message", "The request was refused."), str):
            raise FaultRuleError("a store's error message is text")
    if action == "abort-upload" and rule["kind"] not in ("part-upload", "complete", "any"):
        raise FaultRuleError("abort-upload applies to part uploads and completions")
    if action == "store-minimum":
        if rule["kind"] not in ("complete", "any"):
            raise FaultRuleError("store-minimum applies to completions")
        least = rule.setdefault("bytes", 5 * 1024 * 1024)
        if not isinstance(least, int) or least < 1:
            raise FaultRuleError("store-minimum needs a positive number of bytes")
    if action == "delay":
        seconds = rule.get("seconds")
        if not isinstance(seconds, (int, float)) or not 0 <= seconds <= MAX_WAIT_SECONDS:
            raise FaultRuleError("delay needs seconds between 0 and %d" % MAX_WAIT_SECONDS)
    if action == "header":
        if not isinstance(rule.get("name"), str) or "value" not in rule:
            raise FaultRuleError("header needs name and value (null leaves the header out)")
        if rule["value"] is not None and (not isinstance(rule["value"], str)
                                          or any(c in rule["value"] for c in "\r\n")):
            raise FaultRuleError("header value must be one line of text or null")
    if action == "hold":
        rule.setdefault("phase", "headers")
        if rule["phase"] not in HOLD_PHASES:
            raise FaultRuleError("hold phase must be one of %s" % sorted(HOLD_PHASES))
        timeout = rule.setdefault("timeout", MAX_WAIT_SECONDS)
        if not isinstance(timeout, (int, float)) or not 0 < timeout <= MAX_WAIT_SECONDS:
            raise FaultRuleError("hold timeout must lie in (0, %d]" % MAX_WAIT_SECONDS)
    return rule


class FaultPlan:
    """The installed rules; thread-safe. Each matching request asks `take` once."""

    def __init__(self):
        self._lock = threading.Lock()
        self._rules = []
        self._next_id = 1

    def add(self, rules):
        """Installs one rule or a list of rules; returns their ids."""
        rules = rules if isinstance(rules, list) else [rules]
        checked = [validate_rule(r) for r in rules]
        ids = []
        with self._lock:
            for rule in checked:
                rule["id"] = self._next_id
                rule["seen"] = 0
                rule["fired"] = 0
                self._next_id += 1
                self._rules.append(rule)
                ids.append(rule["id"])
        return ids

    def clear(self):
        with self._lock:
            self._rules = []

    def snapshot(self):
        with self._lock:
            return [dict(r) for r in self._rules]

    def take(self, kind, part=None):
        """Counts this request against every matching rule and returns the first that fires."""
        chosen = None
        with self._lock:
            for rule in self._rules:
                if rule["kind"] not in (kind, "any"):
                    continue
                if "part" in rule and rule["part"] != part:
                    continue
                rule["seen"] += 1
                if chosen is not None or rule["seen"] < rule["nth"]:
                    continue
                if rule["times"] and rule["fired"] >= rule["times"]:
                    continue
                rule["fired"] += 1
                chosen = dict(rule)
        return chosen
