#!/usr/bin/env python3
"""A loopback HTTP(S) server whose answers a test scripts, for what a real object
store will not do on demand: a wrong Content-Range, a redirect, a HEAD without a
length, an oversized body, a stall, a dropped connection, retryable statuses.

The test writes a plan (a JSON list of answers) to <dir>/plan.json; each request takes
the first answer off the plan (an answer with "sticky": true stays for every later
request), and an empty plan answers 200 with no body. Every request is appended to
<dir>/requests.jsonl. The chosen port is written to <dir>/port once the server listens.

Answer fields: status; headers (object); body (text) or pattern [from, count] (the
bytes at those offsets of a file whose byte i is i % 251); omitLength (no
Content-Length); action "drop" (close without a reply), "stall" (send the headers and
`sendBefore` bytes of the body, then wait up to `seconds` without sending more),
"hang" (send nothing at all for up to `seconds`) or "flood" (a body of `bytes` bytes,
announced as `announce` bytes when given, else sent until the connection closes,
written in pieces for as long as the client reads; the count that went out is
appended to <dir>/flooded).

With --access-key and --secret-key every request must carry an AWS Signature
Version 4 that python3-botocore computes alike from what arrived (method, Host,
path and query, x-amz-date, body); one that does not is answered 403
SignatureDoesNotMatch before the plan is consulted.

Python standard library (and botocore for the signature check); binds 127.0.0.1 and exits by itself after --lifetime
seconds in case the test that started it could not stop it.
"""

import argparse
import hashlib
import json
import os
import threading
import time

import loopback

plan_lock = threading.Lock()


def pattern(start, count):
    return bytes((i % 251) for i in range(start, start + count))


def next_answer(folder):
    with plan_lock:
        path = os.path.join(folder, "plan.json")
        try:
            with open(path) as f:
                plan = json.load(f)
        except (OSError, ValueError):
            plan = []
        if not plan:
            return {"status": 200}
        answer = plan[0]
        if not answer.get("sticky"):
            with open(path + ".tmp", "w") as f:
                json.dump(plan[1:], f)
            os.replace(path + ".tmp", path)
        return answer


class Handler(loopback.QuietHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.server.keys and not self.signature_matches(body):
            answer = {"status": 403, "body": "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error>"
                      "<Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated "
                      "does not match the signature you provided.</Message></Error>"}
        else:
            answer = next_answer(self.server.folder)
        # Logged once the answer is chosen, so a test that sees the request and then
        # writes a new plan never has its new answers taken by this request.
        record = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "bodyLength": len(body),
            "bodySha256": hashlib.sha256(body).hexdigest(),
        }
        with plan_lock:
            with open(os.path.join(self.server.folder, "requests.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")
        if answer.get("action") == "drop":
            self.close_connection = True
            return
        if answer.get("action") == "hang":
            time.sleep(answer.get("seconds", 30))
            self.close_connection = True
            return
        if answer.get("action") == "flood":
            self.flood(answer)
            return
        if "pattern" in answer:
            payload = pattern(*answer["pattern"])
        else:
            payload = answer.get("body", "").encode()
        self.send_response(answer.get("status", 200))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        if answer.get("omitLength"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if answer.get("action") == "stall":
            self.wfile.write(payload[: answer.get("sendBefore", 0)])
            self.wfile.flush()
            time.sleep(answer.get("seconds", 30))
            self.close_connection = True
            return
        self.wfile.write(payload)

    def flood(self, answer):
        total = answer.get("bytes", 0)
        self.send_response(answer.get("status", 200))
        if "announce" in answer:
            self.send_header("Content-Length", str(answer["announce"]))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        piece = b"x" * 65536
        sent = 0
        try:
            while sent < total:
                n = min(len(piece), total - sent)
                self.wfile.write(piece[:n])
                sent += n
            self.wfile.flush()
        except OSError:
            pass
        with plan_lock:
            with open(os.path.join(self.server.folder, "flooded"), "a") as f:
                f.write("%d\n" % sent)

    def signature_matches(self, body):
        import botocore_sigv4

        return botocore_sigv4.signed_by(self, self.server.keys, self.server.region, body)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = answer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--lifetime", type=float, default=300)
    parser.add_argument("--access-key")
    parser.add_argument("--secret-key")
    parser.add_argument("--region", default="US-NC-1")
    args = parser.parse_args()

    loopback.serve(Handler, args.dir, args.cert, args.key, args.lifetime,
                   keys=(args.access_key, args.secret_key) if args.secret_key else None, region=args.region)

if __name__ == "__main__":
    main()
