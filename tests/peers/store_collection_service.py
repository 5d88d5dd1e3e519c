#!/usr/bin/python3
"""The collection service in front of a real S3-compatible object store (object_store.py).

Registration, the upload metadata, and the part and completion addresses are the service's
as in collection_service.py, with the same checks; but the upload id is that of a multipart
upload the service opens in the store (one object key per upload, in a bucket of this
service's own), and a "location" is an address of the store presigned for one part's PUT or
for the completion's POST. The client then sends its parts and its completion to the store,
which judges them by its own rules (part sizes, part tags, uploads it no longer has).

For a kind of request named in `relay` ("part-upload", "complete") the location is instead one
at this service, which passes the request on to the store byte for byte and the store's answer
back; the faults of fault_plan.py then apply to it as they do in the service's own mode (a
completion held after the store completed it, so that its reply is lost, say). What the store
answered is in the request log under "store".

The state of every upload is read from the store whenever the state is asked for: "store"
holds the object key, whether the multipart upload is still open in the store and its parts;
an upload whose object exists is "completed", and its object is fetched, decrypted with the
service's key when it was encrypted, and checked as a zip ("verification", as in the service's
own mode). Control operations beside the service's own:
  GET  /store                      {"bucket", "open_uploads": [{"key", "upload_id"}]}
  POST /store/abort                {"upload_id"}: the store aborts the upload, as a lifecycle
                                   rule for incomplete uploads does
  POST /store/overwrite-part       {"upload_id", "part"}: the part is sent to the store again with
                                   other bytes of its size, so the tag the client holds is stale
"""

import argparse
import http.client
import json
import os
import secrets
import ssl
import sys
import threading
import urllib.parse

from botocore.exceptions import BotoCoreError, ClientError

from collection_service import CHUNK, CollectionService, serve
from object_store import s3_client
from upload_protocol import ProtocolError

RELAYED_KINDS = ("part-upload", "complete")
PRESIGNED_SECONDS = 3600
STORE_BODY_LOGGED = 4096


class StoreCollectionService(CollectionService):
    """The service with its uploads in the store that `store_info` (ObjectStore.info) describes."""

    def __init__(self, workdir, store_info, relay=(), **options):
        super().__init__(workdir, **options)
        unknown = set(relay) - set(RELAYED_KINDS)
        if unknown:
            raise ValueError("only %s can be relayed, not %s" % (RELAYED_KINDS, sorted(unknown)))
        # The client trusts one CA: the store's, which this service's certificate then comes from too.
        self.pki_dir = store_info["pki_dir"]
        self.relay = set(relay)
        self._s3 = s3_client(store_info)
        self._store_tls = ssl.create_default_context(cafile=store_info["ca_file"])
        self.bucket = "qor-" + secrets.token_hex(8)
        self._store_lock = threading.Lock()

    def start(self):
        self._s3.create_bucket(Bucket=self.bucket)
        return super().start()

    # ----- the upload in the store ----------------------------------------------------------

    def _begin_upload(self, upload):
        upload["store_key"] = "%s/%s/%s/%s" % (upload["crash_id"], upload["type"], upload["upload_name"],
                                               upload["token"])
        return self._s3.create_multipart_upload(Bucket=self.bucket, Key=upload["store_key"])["UploadId"]

    def _presigned(self, upload, part):
        params = {"Bucket": self.bucket, "Key": upload["store_key"], "UploadId": upload["upload_id"]}
        if part is None:
            return self._s3.generate_presigned_url("complete_multipart_upload", Params=params,
                                                   ExpiresIn=PRESIGNED_SECONDS)
        return self._s3.generate_presigned_url("upload_part", Params=dict(params, PartNumber=part),
                                               ExpiresIn=PRESIGNED_SECONDS)

    def _serve_location(self, ex, upload, part):
        if ("complete" if part is None else "part-upload") in self.relay:
            return super()._serve_location(ex, upload, part)
        self._finish(ex, 200, {"location": self._presigned(upload, part)})

    def _serve_part_upload(self, ex, issued):
        upload, _ = self._issued_upload(ex, issued, want_part=True)
        self._pass_on(ex, "PUT", self._presigned(upload, issued[1]))

    def _serve_complete(self, ex, issued):
        upload, _ = self._issued_upload(ex, issued, want_part=False)
        self._pass_on(ex, "POST", self._presigned(upload, None))

    def _pass_on(self, ex, method, url):
        """Sends the request on to the store as it came, and the store's answer back."""
        address = urllib.parse.urlsplit(url)
        connection = http.client.HTTPSConnection(address.hostname, address.port, context=self._store_tls,
                                                 timeout=120)
        try:
            connection.putrequest(method, address.path + "?" + address.query, skip_accept_encoding=True)
            connection.putheader("Content-Length", str(ex.content_length or 0))
            content_type = ex.handler.headers.get("Content-Type")
            if content_type:
                connection.putheader("Content-Type", content_type)
            connection.endheaders()
            for chunk in ex.read_chunks():
                connection.send(chunk)
            answer = connection.getresponse()
            body = answer.read()
        except (OSError, http.client.HTTPException) as e:
            raise ProtocolError(502, "store-unreachable", "the store did not answer: %s" % e)
        finally:
            connection.close()
        ex.entry["store"] = {"status": answer.status, "body": body[:STORE_BODY_LOGGED].decode(errors="replace")}
        etag = answer.getheader("ETag")
        self._finish(ex, answer.status, body=body, content_type=answer.getheader("Content-Type"),
                     headers={"ETag": etag} if etag else None)

    # ----- what the store holds ---------------------------------------------------------------

    def _open_uploads(self):
        found = []
        request = {"Bucket": self.bucket}
        while True:
            page = self._s3.list_multipart_uploads(**request)
            found += [{"key": u["Key"], "upload_id": u["UploadId"]} for u in page.get("Uploads", [])]
            if not page.get("IsTruncated"):
                return found
            request.update(KeyMarker=page["NextKeyMarker"], UploadIdMarker=page["NextUploadIdMarker"])

    def _object_exists(self, key):
        try:
            self._s3.head_object(Bucket=self.bucket, Key=key)
            return True
        except ClientError as e:
            if e.response.get("Error", {}).get("Code") in ("404", "NoSuchKey", "NotFound"):
                return False
            raise

    def _fetch_and_verify(self, upload):
        """The object, fetched into the upload's folder as its one part, decrypted and checked."""
        with self._cond:
            secret = self._upload_secrets.get(upload["upload_id"], {})
        body = self._s3.get_object(Bucket=self.bucket, Key=upload["store_key"])["Body"]
        with open(os.path.join(upload["store_dir"], "part-00001"), "wb") as out:
            for chunk in iter(lambda: body.read(CHUNK), b""):
                out.write(chunk)
        return self._assemble_and_verify(upload, secret, [1])

    def _refresh_from_store(self):
        with self._store_lock:
            with self._cond:
                uploads = list(self._uploads.values())
            still_open = {u["upload_id"] for u in self._open_uploads()}
            for upload in uploads:
                facts = {"key": upload["store_key"], "open": upload["upload_id"] in still_open, "parts": []}
                if facts["open"]:
                    listed = self._s3.list_parts(Bucket=self.bucket, Key=upload["store_key"],
                                                 UploadId=upload["upload_id"])
                    facts["parts"] = [{"part": p["PartNumber"], "size": p["Size"], "etag": p["ETag"]}
                                      for p in listed.get("Parts", [])]
                verification = None
                if not upload["completed"] and not facts["open"] and self._object_exists(upload["store_key"]):
                    verification = self._fetch_and_verify(upload)
                with self._cond:
                    upload["store"] = facts
                    if verification is not None:
                        upload["verification"] = verification
                        upload["completed"] = True
                        self._completed += 1
            self._save_state()

    def state(self):
        try:
            self._refresh_from_store()
        except (ClientError, BotoCoreError) as e:
            raise ValueError("the store could not be read: %s" % e)
        return super().state()

    # ----- control operations -----------------------------------------------------------------

    def _upload_of(self, body):
        upload_id = (body or {}).get("upload_id")
        with self._cond:
            upload = self._uploads.get(upload_id)
        if upload is None:
            raise ValueError("no upload %r was opened by this service" % upload_id)
        return upload

    def _overwrite_part(self, upload, part):
        listed = self._s3.list_parts(Bucket=self.bucket, Key=upload["store_key"], UploadId=upload["upload_id"])
        sizes = {p["PartNumber"]: p["Size"] for p in listed.get("Parts", [])}
        if part not in sizes:
            raise ValueError("the store holds no part %r of upload %r" % (part, upload["upload_id"]))
        answer = self._s3.upload_part(Bucket=self.bucket, Key=upload["store_key"], UploadId=upload["upload_id"],
                                      PartNumber=part, Body=os.urandom(sizes[part]))
        return answer["ETag"]

    def extra_control(self, method, path, body):
        try:
            if method == "GET" and path == "/store":
                return {"bucket": self.bucket, "open_uploads": self._open_uploads()}
            if method == "POST" and path == "/store/abort":
                upload = self._upload_of(body())
                self._s3.abort_multipart_upload(Bucket=self.bucket, Key=upload["store_key"],
                                                UploadId=upload["upload_id"])
                return {"aborted": upload["upload_id"]}
            if method == "POST" and path == "/store/overwrite-part":
                request = body()
                return {"etag": self._overwrite_part(self._upload_of(request), request.get("part"))}
        except (ClientError, BotoCoreError) as e:
            raise ValueError("the store refused: %s" % e)
        return None


def main(argv=None):
    parser = argparse.ArgumentParser(description="The collection service with its uploads in an object store.")
    parser.add_argument("--dir", required=True, help="working directory (keys, uploads fetched back, logs)")
    parser.add_argument("--store", required=True, help="the store's description (store.json of object_store.py)")
    parser.add_argument("--relay", action="append", default=[], choices=RELAYED_KINDS,
                        help="requests of this kind come to the service, which passes them on to the store")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    args = parser.parse_args(argv)
    with open(args.store) as f:
        store_info = json.load(f)
    return serve(StoreCollectionService(args.dir, store_info, relay=args.relay, port=args.port,
                                        control_port=args.control_port))


if __name__ == "__main__":
    sys.exit(main())
