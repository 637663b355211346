#!/usr/bin/env python3
"""A small S3-compatible object store on 127.0.0.1 for the upload tests and the
benchmark: path-style objects with ranged reads, and the multipart protocol
(initiate, upload part, list parts, list open uploads, complete, abort). Every
request must carry the AWS Signature Version 4 that python3-botocore computes from
what arrived; one that does not is answered 403 SignatureDoesNotMatch.

Faults are injected through <dir>/faults.json, a list of rules the test rewrites at
will. A rule matches on "method", optionally "has" (a query key that must be present),
"noQuery" (true: a request on the object itself) and "partNumber", and applies "times" times (default 1):
  lostReply   the store does the work, then closes the connection without a reply
  slowDown    503 SlowDown, nothing done
  errorIn200  200 carrying an error document with code "code" (default SlowDown), nothing done
  short       a part is stored one byte short, answered as usual (also "short": true
              beside another fault)
  stall       waits "seconds" without answering, nothing done
  truncated   an object is read back one byte short
Every request is appended to <dir>/requests.jsonl (method, path, status); the port is
written to <dir>/port once the server listens. Exits by itself after --lifetime s.
"""

import argparse
import hashlib
import json
import os
import sys
import threading
import time
import urllib.parse
import uuid
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import botocore_sigv4  # noqa: E402
import loopback  # noqa: E402

lock = threading.Lock()
objects = {}  # key -> bytes
uploads = {}  # upload id -> {"key": key, "parts": {number: (bytes, etag)}}


def xml_error(code, message=""):
    return ('<?xml version="1.0" encoding="UTF-8"?><Error><Code>%s</Code><Message>%s</Message></Error>'
            % (code, message)).encode()


def take_fault(folder, method, query):
    with lock:
        path = os.path.join(folder, "faults.json")
        try:
            with open(path) as f:
                rules = json.load(f)
        except (OSError, ValueError):
            return None
        for i, rule in enumerate(rules):
            if rule.get("method") != method:
                continue
            if "has" in rule and rule["has"] not in query:
                continue
            if rule.get("noQuery") and query:
                continue
            if "partNumber" in rule and query.get("partNumber", [""])[0] != str(rule["partNumber"]):
                continue
            times = rule.get("times", 1) - 1
            if times <= 0:
                rules.pop(i)
            else:
                rule["times"] = times
            with open(path + ".tmp", "w") as f:
                json.dump(rules, f)
            os.replace(path + ".tmp", path)
            return rule
        return None


class Handler(loopback.QuietHandler):
    def reply(self, status, body=b"", headers=None, head=False):
        self.status = status
        # Logged before the answer leaves, so a client that has its answer finds the
        # request in the log.
        self.write_log()
        if self.silent:
            return
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def handle_any(self):
        began = time.time()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        split = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        self.status = 0
        self.silent = False
        self.logged = False
        self.record = {"method": self.command, "path": self.path, "bodyLength": len(body), "began": began,
                       "read": time.time() - began}
        try:
            self.route(split.path, query, body)
        finally:
            self.write_log()

    def write_log(self):
        if self.logged:
            return
        self.logged = True
        self.record.update(status=self.status, took=time.time() - self.record["began"])
        with lock:
            with open(os.path.join(self.server.folder, "requests.jsonl"), "a") as f:
                f.write(json.dumps(self.record) + "\n")

    def signature_matches(self, body):
        return botocore_sigv4.signed_by(self, self.server.keys, "US-NC-1", body)

    def route(self, path, query, body):
        if not self.signature_matches(body):
            return self.reply(403, xml_error("SignatureDoesNotMatch"))
        fault = take_fault(self.server.folder, self.command, query)
        kind = fault.get("fault") if fault else None
        self.fault_kind = kind
        if kind == "slowDown":
            return self.reply(503, xml_error("SlowDown", "Reduce your request rate."))
        if kind == "errorIn200":
            return self.reply(200, xml_error(fault.get("code", "SlowDown")))
        if kind == "stall":
            time.sleep(fault.get("seconds", 30))
            self.close_connection = True
            return
        if kind == "short" or (fault and fault.get("short")):
            body = body[:-1]

        # The work is done, but the answer never leaves.
        self.silent = kind == "lostReply"
        parts = path.lstrip("/").split("/", 1)
        bucket = parts[0]
        key = urllib.parse.unquote(parts[1]) if len(parts) > 1 else None
        if bucket != self.server.bucket:
            return self.reply(404, xml_error("NoSuchBucket"))
        self.perform(key, query, body)
        if self.silent:
            self.close_connection = True

    def perform(self, key, query, body):
        method = self.command
        if key is None:
            if method == "GET" and "uploads" in query:
                prefix = query.get("prefix", [""])[0]
                with lock:
                    found = [(uid, u["key"]) for uid, u in uploads.items() if u["key"].startswith(prefix)]
                items = "".join("<Upload><Key>%s</Key><UploadId>%s</UploadId></Upload>" % (k, uid)
                                for uid, k in found)
                return self.reply(200, ("<ListMultipartUploadsResult><Bucket>%s</Bucket>%s"
                                        "</ListMultipartUploadsResult>" % (self.server.bucket, items)).encode())
            return self.reply(400, xml_error("InvalidRequest"))

        upload_id = query.get("uploadId", [None])[0]
        if method == "POST" and "uploads" in query:
            uid = uuid.uuid4().hex
            with lock:
                uploads[uid] = {"key": key, "parts": {}}
            return self.reply(200, ("<InitiateMultipartUploadResult><Key>%s</Key><UploadId>%s</UploadId>"
                                    "</InitiateMultipartUploadResult>" % (key, uid)).encode())
        if upload_id is not None:
            with lock:
                upload = uploads.get(upload_id)
            if upload is None:
                return self.reply(404, xml_error("NoSuchUpload"), head=method == "HEAD")
            if method == "PUT":
                number = int(query["partNumber"][0])
                etag = '"%s"' % hashlib.md5(body).hexdigest()
                with lock:
                    upload["parts"][number] = (body, etag)
                return self.reply(200, b"", {"ETag": etag})
            if method == "GET":
                with lock:
                    listed = sorted(upload["parts"].items())
                items = "".join("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag><Size>%d</Size></Part>"
                                % (n, etag.replace('"', "&quot;"), len(data)) for n, (data, etag) in listed)
                return self.reply(200, ("<ListPartsResult><UploadId>%s</UploadId>%s</ListPartsResult>"
                                        % (upload_id, items)).encode())
            if method == "POST":
                document = ElementTree.fromstring(body)
                assembled = []
                for part in document.findall("Part"):
                    number = int(part.find("PartNumber").text)
                    tag = part.find("ETag").text
                    with lock:
                        stored = upload["parts"].get(number)
                    if stored is None or stored[1] != tag:
                        return self.reply(400, xml_error("InvalidPart"))
                    assembled.append(stored[0])
                with lock:
                    objects[key] = b"".join(assembled)
                    uploads.pop(upload_id, None)
                return self.reply(200, ("<CompleteMultipartUploadResult><Key>%s</Key><ETag>\"x-%d\"</ETag>"
                                        "</CompleteMultipartUploadResult>" % (key, len(assembled))).encode())
            if method == "DELETE":
                with lock:
                    uploads.pop(upload_id, None)
                return self.reply(204)
            return self.reply(400, xml_error("InvalidRequest"))

        with lock:
            data = objects.get(key)
        if method == "PUT":
            with lock:
                objects[key] = body
            return self.reply(200, b"", {"ETag": '"%s"' % hashlib.md5(body).hexdigest()})
        if method == "DELETE":
            with lock:
                objects.pop(key, None)
            return self.reply(204)
        if data is None:
            return self.reply(404, b"" if method == "HEAD" else xml_error("NoSuchKey"), head=method == "HEAD")
        if method == "HEAD":
            self.status = 200
            self.write_log()
            if not self.silent:
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
            return None
        if method == "GET":
            wanted = self.headers.get("Range")
            if wanted and wanted.startswith("bytes=") and wanted.endswith("-"):
                start = int(wanted[6:-1])
                return self.reply(206, data[start:], {
                    "Content-Range": "bytes %d-%d/%d" % (start, len(data) - 1, len(data))})
            if self.fault_kind == "truncated":
                data = data[:-1]
            return self.reply(200, data)
        return self.reply(400, xml_error("InvalidRequest"))

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--bucket", required=True)
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret-key", required=True)
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()

    loopback.serve(Handler, args.dir, args.cert, args.key, args.lifetime, bucket=args.bucket,
                   keys=(args.access_key, args.secret_key))

if __name__ == "__main__":
    main()
