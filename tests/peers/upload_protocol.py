"""What the collection service accepts on the wire: the checks of its request bodies and URLs.

Each check raises ProtocolError with the HTTP status, a short error code and a message that
names the fault; the service turns it into a JSON error reply.
"""

import base64
import json
import re
import urllib.parse
import xml.etree.ElementTree as ElementTree

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

USER_AGENT_PREFIX = "qorcrashreporter/"
MAX_PART_NUMBER = 10000
URL_PARTS = ("crash", "logs", "unknown")

# The eight client fields that open every upload metadata document, in order.
METADATA_HEAD = [
    ("client-issue-id", str), ("client-product-build", str), ("client-product-type", str),
    ("client-channel", str), ("system-os", str), ("system-os-version", str),
    ("system-os-arch", str), ("client-product-beta", bool),
]
ENCRYPTION_KEYS = ["enc-key-id", "enc-cek-alg", "enc-wrap-alg", "enc-unencrypted-content-length",
                   "enc-key", "enc-iv", "enc-tag"]
CUSTOM_DATA_KEYS = ["client-custom-data", "client-custom-data-iv", "client-custom-data-tag"]
CONTENT_CIPHER = "AES/GCM/NoPadding"
KEY_WRAP = "RSAES-OAEP"
# Package metadata records by type text: their "data" keys in order and the URL part they go with.
METADATA_RECORDS = {
    "cash-upload-metadata": (["host", "domain", "process"], "crash"),
    "CustomerUploadDetails": (["LogsType", "SupportCaseNumber", "EmailAddress", "PodId", "DomainName"],
                              "logs"),
}
LOGS_TYPES = ("Application", "Upgrade", "ReproLogs", "HealthCheck", "DeploymentReview")

PCHARS = re.compile(r"(?:[A-Za-z0-9\-._~!$&'()*+,;=:@]|%[0-9A-Fa-f]{2})*\Z")
DECIMAL = re.compile(r"[1-9][0-9]*\Z")
UUID_TEXT = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\Z")
UPLOAD_NAME_CRASH = re.compile(r"[0-9a-f]{32}\Z")


class ProtocolError(Exception):
    """A request that the service refuses; becomes a reply with this status."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


class JsonObject(list):
    """A JSON object as its list of (name, value) pairs, so that order and duplicates show."""


def parse_json_strictly(text, what):
    def no_constants(name):
        raise ValueError("%s is not JSON" % name)
    try:
        return json.loads(text, object_pairs_hook=JsonObject, parse_constant=no_constants)
    except ValueError as e:
        raise ProtocolError(400, "bad-json", "%s is not valid JSON: %s" % (what, e))


def plain(value):
    """A JsonObject tree as ordinary dicts (order kept) for the state file."""
    if isinstance(value, JsonObject):
        return {k: plain(v) for k, v in value}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def is_compact(text):
    """True when no white space stands outside JSON strings (the writer's one-line form)."""
    in_string = escaped = False
    for c in text:
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in " \t\r\n":
            return False
    return True


def decode_component(raw, what):
    if not PCHARS.match(raw):
        raise ProtocolError(400, "bad-encoding", "%s is not a percent-encoded URL component: %r" % (what, raw))
    try:
        return urllib.parse.unquote(raw, errors="strict")
    except UnicodeDecodeError:
        raise ProtocolError(400, "bad-encoding", "%s does not decode as UTF-8: %r" % (what, raw))


def b64_field(value, name, length=None):
    if not isinstance(value, str):
        raise ProtocolError(400, "bad-metadata", "%s must be a string" % name)
    try:
        data = base64.b64decode(value, validate=True)
    except ValueError:
        raise ProtocolError(400, "bad-metadata", "%s is not standard Base64" % name)
    if base64.b64encode(data).decode() != value:
        raise ProtocolError(400, "bad-metadata", "%s is not canonical padded Base64" % name)
    if length is not None and len(data) != length:
        raise ProtocolError(400, "bad-metadata", "%s holds %d bytes, expected %d" % (name, len(data), length))
    return data


def media_type(value):
    return (value or "").split(";")[0].strip().lower()


def check_metadata_record(record, url_part, what):
    """Checks a package metadata record ({"type", "data"}) and returns it as a dict."""
    if not isinstance(record, JsonObject) or [k for k, _ in record] != ["type", "data"]:
        raise ProtocolError(400, "bad-metadata", "%s must hold exactly \"type\" then \"data\"" % what)
    type_text, data = record[0][1], record[1][1]
    if type_text not in METADATA_RECORDS:
        raise ProtocolError(400, "bad-metadata", "%s has unknown type %r" % (what, type_text))
    keys, record_part = METADATA_RECORDS[type_text]
    if url_part != "unknown" and record_part != url_part:
        raise ProtocolError(400, "bad-metadata", "%s of type %r sent for a %r upload" % (what, type_text, url_part))
    if not isinstance(data, JsonObject) or [k for k, _ in data] != keys:
        raise ProtocolError(400, "bad-metadata", "%s data must hold exactly %s in this order" % (what, keys))
    for k, v in data:
        if not isinstance(v, str):
            raise ProtocolError(400, "bad-metadata", "%s data value %r must be a string" % (what, k))
    values = dict(data)
    if type_text == "CustomerUploadDetails":
        if values["LogsType"] not in LOGS_TYPES:
            raise ProtocolError(400, "bad-metadata", "%s has unknown LogsType %r" % (what, values["LogsType"]))
        if not UUID_TEXT.match(values["PodId"]):
            raise ProtocolError(400, "bad-metadata", "%s PodId %r is not a lower-case UUID" % (what, values["PodId"]))
    return plain(record)


def check_upload_metadata(text, url_part, key_id, private_key):
    """Checks the upload metadata document; returns what the upload needs (content key, record, ...)."""
    if not is_compact(text):
        raise ProtocolError(400, "bad-metadata", "the metadata document must be compact JSON on one line")
    document = parse_json_strictly(text, "the metadata document")
    if not isinstance(document, JsonObject):
        raise ProtocolError(400, "bad-metadata", "the metadata document must be a JSON object")
    names = [k for k, _ in document]
    if len(set(names)) != len(names):
        raise ProtocolError(400, "bad-metadata", "the metadata document repeats a member: %s" % names)
    head = [k for k, _ in METADATA_HEAD]
    if names[:8] != head:
        raise ProtocolError(400, "bad-metadata", "the metadata must open with %s, got %s" % (head, names[:8]))
    for (name, kind), (_, value) in zip(METADATA_HEAD, document[:8]):
        if type(value) is not kind:
            raise ProtocolError(400, "bad-metadata", "%s must be a JSON %s" % (
                name, "boolean" if kind is bool else "string"))
    rest = JsonObject(document[8:])
    result = {"document": plain(document)}
    rest_names = [k for k, _ in rest]
    if rest_names in (ENCRYPTION_KEYS, ENCRYPTION_KEYS + CUSTOM_DATA_KEYS):
        result["encrypted"] = True
        result.update(check_encryption_members(dict(rest), url_part, key_id, private_key))
    elif rest_names == ["type", "data"]:
        result["encrypted"] = False
        check_metadata_record(rest, url_part, "the appended package metadata")
    else:
        raise ProtocolError(400, "bad-metadata", "after the eight client fields come either the encryption "
                            "record or the package metadata record, got %s" % rest_names)
    return result

def check_encryption_members(members, url_part, key_id, private_key):
    """Checks the encryption record's members and unwraps the content key."""
    if members["enc-key-id"] != key_id:
        raise ProtocolError(400, "bad-metadata", "enc-key-id %r is not this service's key %r"
                            % (members["enc-key-id"], key_id))
    if members["enc-cek-alg"] != CONTENT_CIPHER or members["enc-wrap-alg"] != KEY_WRAP:
        raise ProtocolError(400, "bad-metadata", "algorithms must be %r and %r" % (CONTENT_CIPHER, KEY_WRAP))
    length = members["enc-unencrypted-content-length"]
    if type(length) is not int or not 0 <= length < 2 ** 64:
        raise ProtocolError(400, "bad-metadata", "enc-unencrypted-content-length must be an unsigned integer")
    wrapped = b64_field(members["enc-key"], "enc-key", private_key.key_size // 8)
    iv = b64_field(members["enc-iv"], "enc-iv", 12)
    tag = b64_field(members["enc-tag"], "enc-tag", 16)
    try:
        content_key = private_key.decrypt(wrapped, padding.OAEP(
            mgf=padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None))
    except ValueError:
        raise ProtocolError(400, "bad-metadata", "enc-key does not unwrap with this service's key "
                            "(RSA-OAEP, SHA-1, MGF1-SHA-1)")
    if len(content_key) != 32:
        raise ProtocolError(400, "bad-metadata", "the unwrapped content key has %d bytes, not 32"
                            % len(content_key))
    result = {"content_key": content_key, "iv": iv, "tag": tag, "length": length}
    if "client-custom-data" in members:
        data = b64_field(members["client-custom-data"], "client-custom-data")
        data_iv = b64_field(members["client-custom-data-iv"], "client-custom-data-iv", 12)
        data_tag = b64_field(members["client-custom-data-tag"], "client-custom-data-tag", 16)
        if not data:
            raise ProtocolError(400, "bad-metadata", "client-custom-data is present but empty")
        try:
            plain = AESGCM(content_key).decrypt(data_iv, data + data_tag, None)
        except InvalidTag:
            raise ProtocolError(400, "bad-metadata", "client-custom-data does not decrypt and verify "
                                "with the content key")
        try:
            text = plain.decode("utf-8")
        except UnicodeDecodeError:
            raise ProtocolError(400, "bad-metadata", "client-custom-data is not UTF-8")
        if not is_compact(text):
            raise ProtocolError(400, "bad-metadata", "client-custom-data must be compact JSON")
        record = parse_json_strictly(text, "client-custom-data")
        result["custom_metadata"] = check_metadata_record(record, url_part, "client-custom-data")
    return result


def parse_completion(raw):
    """Parses the completion document strictly; returns [(part number, tag)] as listed."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise ProtocolError(400, "bad-xml", "the completion document is not UTF-8")
    if text.startswith("<?xml") or "<!" in text or text != text.strip():
        raise ProtocolError(400, "bad-xml", "the completion document has a declaration, doctype or "
                            "surrounding white space")
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError as e:
        raise ProtocolError(400, "bad-xml", "the completion document is not well-formed XML (tags must be "
                            "escaped): %s" % e)

    def bare(element, name, children):
        if element.tag != name or element.attrib or [c.tag for c in element] != children:
            raise ProtocolError(400, "bad-xml", "expected <%s> holding %s" % (name, children))
        if children and (element.text or any(c.tail for c in element)):
            raise ProtocolError(400, "bad-xml", "text or white space between elements in <%s>" % name)

    bare(root, "CompleteMultipartUpload", ["Part"] * len(root))
    listed = []
    for part in root:
        bare(part, "Part", ["PartNumber", "ETag"])
        number, tag = part[0], part[1]
        bare(number, "PartNumber", [])
        bare(tag, "ETag", [])
        if not DECIMAL.match(number.text or ""):
            raise ProtocolError(400, "bad-xml", "PartNumber %r is not a decimal part number" % number.text)
        listed.append((int(number.text), tag.text or ""))
    return listed
