#!/usr/bin/python3
"""Signs requests with botocore, an independent SigV4 signer, for release/s3/s3_sign_test.

Reads one JSON object per line (method, scheme, host, path, query pairs, headers, body, date,
credentials, region); builds the URL as botocore's own S3 client does (path and query
percent-encoded by botocore) and prints the signature and signed header names, one line each.
"""
import datetime
import json
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode, percent_encode_sequence

for line in sys.stdin:
    case = json.loads(line)
    url = "%s://%s%s" % (case["scheme"], case["host"], percent_encode(case["path"], safe="/~"))
    if case["query"]:
        url += "?" + percent_encode_sequence(case["query"])
    headers = dict(case["headers"])
    request = AWSRequest(method=case["method"], url=url, headers=headers,
                         data=case["body"].encode())
    auth = S3SigV4Auth(Credentials(case["key"], case["secret"], case["token"] or None), "s3",
                       case["region"])
    request.context["timestamp"] = case["date"]
    datetime.datetime.strptime(case["date"], "%Y%m%dT%H%M%SZ")
    auth._modify_request_before_signing(request)
    canonical = auth.canonical_request(request)
    signature = auth.signature(auth.string_to_sign(request, canonical), request)
    print(signature, auth.signed_headers(auth.headers_to_sign(request)))
