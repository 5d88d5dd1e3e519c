"""A small client of the upload protocol, written from the protocol's description alone.

It exists so that the collection service can be checked on its own: it encrypts a zip as the
crash reporter does (AES-256-GCM with a fresh key and 12-byte IV, the key wrapped with RSA-OAEP
SHA-1 under the service's public key), builds the upload metadata document, registers,
uploads in parts with a resumable progress dict and completes the upload.
"""

import base64
import http.client
import json
import os
import secrets
import ssl
import urllib.parse
from xml.sax.saxutils import escape

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

DEFAULT_USER_AGENT = "qorcrashreporter/1.0.0"


class UploadError(RuntimeError):
    def __init__(self, status, body, what):
        super().__init__("%s failed with HTTP %s: %s" % (what, status, body[:500]))
        self.status = status
        self.body = body


def compact_json(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def b64(data):
    return base64.b64encode(data).decode()


def client_fields(issue_id, beta=False, **overrides):
    """The eight fields that open the metadata document, in their order."""
    fields = {
        "client-issue-id": issue_id, "client-product-build": "2025.1.0.123",
        "client-product-type": "Desktop", "client-channel": "External", "system-os": "Linux",
        "system-os-version": "6.1.0", "system-os-arch": "x86_64", "client-product-beta": beta,
    }
    fields.update(overrides)
    return fields


def encrypt_package(zip_path, out_path, key_id, public_pem, metadata_record=None):
    """Encrypts the zip into out_path; returns the encryption record's members in order."""
    content_key = secrets.token_bytes(32)
    iv = secrets.token_bytes(12)
    encryptor = Cipher(algorithms.AES(content_key), modes.GCM(iv)).encryptor()
    with open(zip_path, "rb") as src, open(out_path, "wb") as out:
        while True:
            chunk = src.read(256)
            if not chunk:
                break
            out.write(encryptor.update(chunk))
        out.write(encryptor.finalize())
    public_key = serialization.load_pem_public_key(public_pem)
    wrapped = public_key.encrypt(content_key, padding.OAEP(
        mgf=padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None))
    record = {
        "enc-key-id": key_id, "enc-cek-alg": "AES/GCM/NoPadding", "enc-wrap-alg": "RSAES-OAEP",
        "enc-unencrypted-content-length": os.path.getsize(zip_path),
        "enc-key": b64(wrapped), "enc-iv": b64(iv), "enc-tag": b64(encryptor.tag),
    }
    if metadata_record is not None:
        data_iv = secrets.token_bytes(12)
        sealed = AESGCM(content_key).encrypt(data_iv, compact_json(metadata_record).encode(), None)
        record["client-custom-data"] = b64(sealed[:-16])
        record["client-custom-data-iv"] = b64(data_iv)
        record["client-custom-data-tag"] = b64(sealed[-16:])
    return record


def completion_document(parts):
    """The XML list of parts in ascending order; tags are escaped."""
    body = "".join("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % (n, escape(parts[n]))
                   for n in sorted(parts))
    return "<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % body


class ReferenceUploader:
    """One client of the service at `endpoint`, trusting `ca_file`."""

    def __init__(self, endpoint, ca_file, customer_id="", user_agent=DEFAULT_USER_AGENT, timeout=30):
        self.endpoint = endpoint
        self.customer_id = customer_id
        self.user_agent = user_agent
        self.timeout = timeout
        self.context = ssl.create_default_context(cafile=ca_file)

    def request(self, method, url, body=b"", headers=None):
        """Sends one request to `url` byte for byte; returns (status, headers, body)."""
        parsed = urllib.parse.urlsplit(url)
        authority_and_rest = url.split("://", 1)[1]
        slash = authority_and_rest.find("/")
        target = authority_and_rest[slash:] if slash >= 0 else "/"
        connection = http.client.HTTPSConnection(parsed.hostname, parsed.port, context=self.context,
                                                 timeout=self.timeout)
        try:
            all_headers = {"User-Agent": self.user_agent}
            if method in ("POST", "PUT"):
                all_headers["Content-Length"] = str(len(body) if isinstance(body, bytes) else body.length)
            all_headers.update(headers or {})
            connection.putrequest(method, target, skip_accept_encoding=True)
            for name, value in all_headers.items():
                if value is not None:
                    connection.putheader(name, value)
            connection.endheaders()
            if isinstance(body, bytes):
                if body:
                    connection.send(body)
            else:
                body.send_to(connection)
            response = connection.getresponse()
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    def _checked(self, what, method, url, body=b"", headers=None):
        status, reply_headers, reply = self.request(method, url, body, headers)
        if not 200 <= status < 300:
            raise UploadError(status, reply.decode("utf-8", "replace"), what)
        return reply_headers, reply

    def _address(self, *segments):
        path = "/".join(urllib.parse.quote(s, safe="") for s in segments)
        return "%s/crash%s?customerId=%s" % (self.endpoint, "/" + path if path else "",
                                             urllib.parse.quote(self.customer_id, safe=""))

    def download_key(self, key_url):
        headers, body = self._checked("key download", "GET", key_url)
        return headers["key-id"], body

    def register(self):
        _, body = self._checked("registration", "POST", self._address(), b"",
                                {"Content-Type": "application/json"})
        return json.loads(body)["crash_id"]

    def request_upload_id(self, crash_id, url_part, upload_name, metadata_document):
        _, body = self._checked("upload id", "POST", self._address(crash_id, url_part, upload_name),
                                metadata_document.encode(), {"Content-Type": "application/json"})
        return json.loads(body)["upload_id"]

    def location(self, crash_id, url_part, upload_name, upload_id, part=None):
        segments = [crash_id, url_part, upload_name, upload_id] + ([str(part)] if part else [])
        _, body = self._checked("location", "GET", self._address(*segments))
        return json.loads(body)["location"]

    def put_part(self, location, path, offset, length):
        headers, _ = self._checked("part upload", "PUT", location, _FileWindow(path, offset, length))
        tag = headers.get("etag")
        if not tag:
            raise UploadError(200, "no etag", "part upload")
        return tag

    def complete(self, location, parts):
        self._checked("completion", "POST", location, completion_document(parts).encode())

    def upload(self, path, crash_id, url_part, upload_name, metadata_document, part_size, progress):
        """Uploads `path` in parts; `progress` ({"upload_id", "parts"}) lets a later call resume."""
        if not progress.get("upload_id"):
            progress["upload_id"] = self.request_upload_id(crash_id, url_part, upload_name, metadata_document)
            progress["parts"] = {}
        size = os.path.getsize(path)
        count = -(-size // part_size)
        for n in range(1, count + 1):
            if n in progress["parts"]:
                continue
            location = self.location(crash_id, url_part, upload_name, progress["upload_id"], n)
            offset = (n - 1) * part_size
            progress["parts"][n] = self.put_part(location, path, offset, min(part_size, size - offset))
        self.complete(self.location(crash_id, url_part, upload_name, progress["upload_id"]), progress["parts"])


class _FileWindow:
    """A byte window of a file sent as a request body without reading it whole."""

    def __init__(self, path, offset, length):
        self.path, self.offset, self.length = path, offset, length

    def send_to(self, connection):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            left = self.length
            while left:
                chunk = f.read(min(65536, left))
                if not chunk:
                    raise OSError("file ended inside its window")
                connection.send(chunk)
                left -= len(chunk)
