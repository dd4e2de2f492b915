"""A fault-injecting relay in front of the S3 test server, on 127.0.0.1.

It checks what the server does not: each request's x-amz-content-sha256 against the bytes it
carries (a mismatch is answered 400 XAmzContentSHA256Mismatch, as AWS does). On demand it
answers a storm of 503 SlowDown, cuts connections halfway through a request, holds a matching
request until the test lets it go, or forges the answer to a request as a hostile server would.
Every request is logged in order.
"""
import hashlib
import http.client
import http.server
import re
import socket
import threading

HEX64 = re.compile(r"^[0-9a-f]{64}$")


class Relay:
    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.lock = threading.Lock()
        self.log = []          # (method, path, status) in the order answered or cut
        self.mismatches = []   # paths whose body did not match their declared hash
        self.storm = 0         # answer this many next requests with 503 SlowDown
        self.cuts = 0          # cut this many next requests halfway
        self.hold = None       # predicate(method, path): block it until `release` is set
        self.held = threading.Event()
        self.release = threading.Event()
        self.forge = None      # forge(method, path): (status, body) sent instead, or None
        relay = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_one(self):
                try:
                    self.relay_one()
                except (ConnectionError, socket.timeout):
                    self.close_connection = True  # the client went away (a killed push)

            def relay_one(self):
                length = int(self.headers.get("Content-Length") or 0)
                with relay.lock:
                    cut = relay.cuts > 0
                    if cut:
                        relay.cuts -= 1
                    storm = not cut and relay.storm > 0
                    if storm:
                        relay.storm -= 1
                    hold = relay.hold
                    forge = relay.forge
                if cut:
                    self.rfile.read(length // 2)
                    with relay.lock:
                        relay.log.append((self.command, self.path, "cut"))
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                body = self.rfile.read(length) if length else b""
                declared = self.headers.get("x-amz-content-sha256", "")
                if HEX64.match(declared) and hashlib.sha256(body).hexdigest() != declared:
                    with relay.lock:
                        relay.mismatches.append(self.path)
                    return self.answer(400, b"<Error><Code>XAmzContentSHA256Mismatch</Code>"
                                       b"<Message>The provided x-amz-content-sha256 header does "
                                       b"not match what was computed.</Message></Error>")
                if storm:
                    return self.answer(503, b"<Error><Code>SlowDown</Code><Message>Please "
                                       b"reduce your request rate.</Message></Error>")
                forged = forge(self.command, self.path) if forge else None
                if forged:
                    return self.answer(*forged)
                if hold and hold(self.command, self.path):
                    relay.held.set()
                    relay.release.wait()
                    self.close_connection = True
                    return
                upstream = http.client.HTTPConnection("127.0.0.1", relay.upstream_port, timeout=60)
                upstream.putrequest(self.command, self.path, skip_host=True,
                                    skip_accept_encoding=True)
                for name, value in self.headers.items():
                    upstream.putheader(name, value)
                upstream.endheaders(body)
                reply = upstream.getresponse()
                data = reply.read()
                self.send_response_only(reply.status, reply.reason)
                for name, value in reply.getheaders():
                    if name.lower() not in ("connection", "keep-alive", "transfer-encoding",
                                            "content-length"):
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(data) if self.command != "HEAD"
                                                        else reply.getheader("Content-Length", "0")))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)
                upstream.close()
                with relay.lock:
                    relay.log.append((self.command, self.path, reply.status))

            def answer(self, status, body):
                self.send_response_only(status)
                self.send_header("Content-Type", "application/xml")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                with relay.lock:
                    relay.log.append((self.command, self.path, status))

            do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_one

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def entries(self):
        with self.lock:
            return list(self.log)

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()
