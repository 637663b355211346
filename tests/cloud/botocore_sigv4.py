#!/usr/bin/env python3
"""Signs requests with botocore's S3SigV4Auth, the reference the client's own signer
is compared with. Reads a JSON list of requests on standard input:
{"method", "url", "body" (text), "accessKey", "secretKey", "region", "time"
("YYYYmmddTHHMMSSZ")}, and writes a JSON list of their Authorization headers.
The loopback servers import signed_by() to check the requests they receive.
"""

import datetime
import json
import sys
import threading
import types

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


clock_lock = threading.Lock()


def sign(request, body=None):
    """The Authorization header for `request`; `body` (bytes) replaces its text body."""
    moment = datetime.datetime.strptime(request["time"], "%Y%m%dT%H%M%SZ")

    class FixedClock(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return moment

    data = body if body is not None else request["body"].encode()
    aws = AWSRequest(method=request["method"], url=request["url"], data=data)
    credentials = Credentials(request["accessKey"], request["secretKey"])
    # botocore reads the clock inside add_auth; a signature is checked at its own time.
    with clock_lock:
        botocore.auth.datetime = types.SimpleNamespace(datetime=FixedClock)
        botocore.auth.S3SigV4Auth(credentials, "s3", request["region"]).add_auth(aws)
    return aws.headers["Authorization"]


def signed_by(handler, keys, region, body):
    """Whether the request `handler` (a BaseHTTPRequestHandler) is reading carries
    the signature `keys` (access, secret) give it in `region` for `body`."""
    access, secret = keys
    expected = sign({
        "method": handler.command,
        "url": "https://" + handler.headers.get("Host", "") + handler.path,
        "body": "",
        "accessKey": access,
        "secretKey": secret,
        "region": region,
        "time": handler.headers.get("x-amz-date", "19700101T000000Z"),
    }, body)
    return handler.headers.get("Authorization") == expected


if __name__ == "__main__":
    json.dump([sign(r) for r in json.load(sys.stdin)], sys.stdout)
