#!/usr/bin/env python3
"""Local HTTP/HTTPS server for the C++ tests.

Usage: http_server.py --dir DIR [--max-seconds 7200]

Writes its certificates, ca.reg, `ports` and `pid` into DIR; every socket is on 127.0.0.1.
"""

import argparse
import email.utils
import hashlib
import http
import os
import re
import select
import signal
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

try:
    import fcntl
    import termios
    _OUTQ = getattr(termios, "TIOCOUTQ", None)
except ImportError:  # not Linux: resets just wait a little instead
    fcntl = None
    _OUTQ = None

# what poll reports when the client has closed its end or reset the connection; any request
# it sent was read in full, so nothing else is expected from it
_HANGUP = select.POLLHUP | select.POLLERR | getattr(select, "POLLRDHUP", select.POLLIN)

MAX_LEN = 1 << 40
SEND_BLOCK = 1 << 20
READ_TIMEOUT = 30.0
SEND_TIMEOUT = 120.0
LINGER_SECONDS = 2.0

# Byte i of the pattern is (i*31 + (i>>8)*7 + (i>>16)) & 0xFF. Inside a 64 KiB aligned
# block m, that is the block for m = 0 plus m (mod 256), so one base block and a byte
# translation table per shift produce any range quickly without per-byte Python work.
_BASE = bytes((31 * j + 7 * r) & 0xFF for r in range(256) for j in range(256))
_SHIFT = [bytes((x + c) & 0xFF for x in range(256)) for c in range(256)]


def pattern(offset, length):
    """Yields the pattern bytes [offset, offset+length) in pieces of about SEND_BLOCK."""
    pos, end = offset, offset + length
    while pos < end:
        parts, size = [], 0
        while pos < end and size < SEND_BLOCK:
            m, r = divmod(pos, 1 << 16)
            take = min((1 << 16) - r, end - pos)
            parts.append(_BASE[r:r + take].translate(_SHIFT[m & 0xFF]))
            pos += take
            size += take
        yield b"".join(parts)


def pattern_bytes(offset, length):
    return b"".join(pattern(offset, length))


# ---------------------------------------------------------------- certificates

_OPENSSL_CNF = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
"""


def _openssl(*args):
    res = subprocess.run(["openssl", *args], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if res.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], res.stdout.decode(errors="replace")))


def _make_ca(d, tmp, cnf, name, cert, key):
    if os.path.exists(os.path.join(d, cert)) and os.path.exists(os.path.join(d, key)):
        return False
    _openssl("req", "-x509", "-config", cnf, "-extensions", "ca_ext", "-newkey", "rsa:2048",
             "-nodes", "-sha256", "-days", "3650", "-subj", "/CN=" + name,
             "-keyout", os.path.join(tmp, key), "-out", os.path.join(tmp, cert))
    # key first: a present cert always has its key
    os.replace(os.path.join(tmp, key), os.path.join(d, key))
    os.replace(os.path.join(tmp, cert), os.path.join(d, cert))
    return True


def _make_leaf(d, tmp, cnf, ca_cert, ca_key, cert, key, force):
    if not force and os.path.exists(os.path.join(d, cert)) and os.path.exists(os.path.join(d, key)):
        return
    csr = os.path.join(tmp, cert + ".csr")
    _openssl("req", "-new", "-config", cnf, "-newkey", "rsa:2048", "-nodes", "-sha256",
             "-subj", "/CN=localhost", "-keyout", os.path.join(tmp, key), "-out", csr)
    _openssl("x509", "-req", "-in", csr, "-CA", os.path.join(d, ca_cert),
             "-CAkey", os.path.join(d, ca_key), "-set_serial", "0x" + os.urandom(12).hex(),
             "-days", "825", "-sha256", "-extfile", cnf, "-extensions", "leaf_ext",
             "-out", os.path.join(tmp, cert))
    os.replace(os.path.join(tmp, key), os.path.join(d, key))
    os.replace(os.path.join(tmp, cert), os.path.join(d, cert))


def _write_atomic(path, data):
    tmp = "%s.tmp%d" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def wine_reg(der):
    """A .reg file that puts the DER certificate into the Wine prefix's Root store."""
    blob = struct.pack("<III", 0x20, 1, len(der)) + der
    hexes = ["%02x" % b for b in blob]
    lines, line = [], '"Blob"=hex:'
    for i, h in enumerate(hexes):
        piece = h + ("," if i + 1 < len(hexes) else "")
        if len(line) + len(piece) > 78:
            lines.append(line + "\\")
            line = "  "
        line += piece
    lines.append(line)
    key = ("[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\%s]"
           % hashlib.sha1(der).hexdigest().upper())
    text = "\r\n".join(["Windows Registry Editor Version 5.00", "", key] + lines) + "\r\n\r\n"
    return text.encode("ascii")


def ensure_certificates(d):
    tmp = tempfile.mkdtemp(prefix=".certs-", dir=d)
    try:
        cnf = os.path.join(tmp, "openssl.cnf")
        with open(cnf, "w") as f:
            f.write(_OPENSSL_CNF)
        new = _make_ca(d, tmp, cnf, "Mirask Test CA", "ca.pem", "ca-key.pem")
        _make_leaf(d, tmp, cnf, "ca.pem", "ca-key.pem", "localhost.pem", "localhost-key.pem", new)
        new = _make_ca(d, tmp, cnf, "Mirask Untrusted CA", "untrusted-ca.pem", "untrusted-ca-key.pem")
        _make_leaf(d, tmp, cnf, "untrusted-ca.pem", "untrusted-ca-key.pem",
                   "untrusted.pem", "untrusted-key.pem", new)
    finally:
        for name in os.listdir(tmp):
            os.unlink(os.path.join(tmp, name))
        os.rmdir(tmp)
    with open(os.path.join(d, "ca.pem")) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    _write_atomic(os.path.join(d, "ca.der"), der)
    _write_atomic(os.path.join(d, "ca.reg"), wine_reg(der))


# ---------------------------------------------------------------- server

_log_lock = threading.Lock()


def log(msg):
    line = "%s %s\n" % (time.strftime("%H:%M:%S"), msg)
    with _log_lock:
        try:
            sys.stderr.write(line)
            sys.stderr.flush()
        except (OSError, ValueError):
            pass


_NUM = re.compile(r"[0-9]{1,13}")
_SECONDS = re.compile(r"[0-9]{1,6}(\.[0-9]{1,6})?")


def _num(s):
    if not _NUM.fullmatch(s):
        return None
    n = int(s)
    return n if n <= MAX_LEN else None


def _seconds(s):
    return float(s) if _SECONDS.fullmatch(s) else None


def _reason(code):
    try:
        return http.HTTPStatus(code).phrase
    except ValueError:
        return "Status %d" % code


class ClientGone(Exception):
    pass


class Server:
    def __init__(self, root):
        self.root = root
        self.www = os.path.realpath(os.path.join(root, "www"))
        self.stop = threading.Event()
        self.counts = {}
        self.requests = {}  # /range/ target -> header lines of its latest request
        self.sent = {}  # path -> body bytes sent from DIR/www
        self.count_lock = threading.Lock()

    # -- connection lifecycle

    def accept_loop(self, lsock, name, ctx):
        while not self.stop.is_set():
            try:
                raw, _ = lsock.accept()
            except socket.timeout:
                continue
            except OSError as e:
                if self.stop.is_set():
                    return
                log("%s accept failed: %s" % (name, e))
                time.sleep(0.1)
                continue
            threading.Thread(target=self.serve, args=(raw, name, ctx), daemon=True).start()

    def serve(self, raw, name, ctx):
        conn = raw
        req = None
        try:
            raw.settimeout(READ_TIMEOUT)
            if ctx is not None:
                try:
                    conn = ctx.wrap_socket(raw, server_side=True)
                except (OSError, ssl.SSLError) as e:
                    log("%s TLS handshake failed: %s" % (name, e))
                    return
            req = self.read_request(conn)
            if req is None:
                return
            conn.settimeout(SEND_TIMEOUT)
            ending = self.respond(conn, name, *req)
            if ending == "reset":
                self.reset_close(conn)
                conn = None
        except (OSError, ClientGone) as e:
            what = "%s %s" % (req[0], req[1]) if req else "request"
            log("%s %s: connection ended early (%s)" % (name, what, type(e).__name__))
        except Exception as e:  # keep serving whatever one handler does
            log("%s internal error: %r" % (name, e))
        finally:
            if conn is not None:
                self.clean_close(conn)

    def read_request(self, conn):
        buf = b""
        while b"\r\n\r\n" not in buf:
            data = conn.recv(65536)
            if not data:
                return None
            buf += data
            if len(buf) > 65536:
                self.send_head(conn, 431, [], 0)
                return None
        head, _, rest = buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3 or not parts[1].startswith("/"):
            self.send_head(conn, 400, [], 0)
            return None
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        # read any request body so that closing does not turn into a reset
        left = _num(headers.get("content-length", "0")) or 0
        left -= len(rest)
        while left > 0:
            data = conn.recv(min(left, 65536))
            if not data:
                return None
            left -= len(data)
        return parts[0], parts[1], lines[1:]

    @staticmethod
    def clean_close(conn):
        try:
            if isinstance(conn, ssl.SSLSocket):
                conn.settimeout(LINGER_SECONDS)
                try:
                    conn.unwrap()  # close_notify, so a short body reads as truncated, not as an attack
                except (OSError, ValueError):
                    pass
            conn.shutdown(socket.SHUT_WR)
            # let the peer see the end before we close, or unread input would make it a reset
            deadline = time.monotonic() + LINGER_SECONDS
            while time.monotonic() < deadline:
                conn.settimeout(max(0.01, deadline - time.monotonic()))
                if not conn.recv(65536):
                    break
        except (OSError, ValueError):
            pass
        finally:
            conn.close()

    @staticmethod
    def reset_close(conn):
        # linger 0 drops unsent data, so wait until the peer has what was sent
        deadline = time.monotonic() + 3.0
        while time.monotonic() < deadline:
            if _OUTQ is None:
                time.sleep(0.2)
                break
            try:
                left = struct.unpack("i", fcntl.ioctl(conn.fileno(), _OUTQ, b"\0\0\0\0"))[0]
            except OSError:
                break
            if left == 0:
                break
            time.sleep(0.01)
        # a reset discards what the peer has received but not yet read: give it time to read
        time.sleep(0.3)
        try:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        conn.close()

    # -- writing

    @staticmethod
    def send_head(conn, code, headers, length):
        out = ["HTTP/1.1 %d %s" % (code, _reason(code))]
        # As every origin server with a clock does; the signed-release check reads it.
        out.append("Date: " + email.utils.formatdate(usegmt=True))
        out += headers
        if length is not None:
            out.append("Content-Length: %d" % length)
        out.append("Connection: close")
        conn.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1"))

    def send_pattern(self, conn, length):
        for block in pattern(0, length):
            if self.stop.is_set():
                raise ClientGone("server stopping")
            conn.sendall(block)

    def send_chunked(self, conn, length):
        sizes = (65536, 1, 4093, 300000)
        pos, i, pending = 0, 0, []
        pending_size = 0
        while pos < length:
            n = min(sizes[i % len(sizes)], length - pos)
            pending += [b"%x\r\n" % n, pattern_bytes(pos, n), b"\r\n"]
            pending_size += n
            pos += n
            i += 1
            if pending_size >= SEND_BLOCK:
                conn.sendall(b"".join(pending))
                pending, pending_size = [], 0
        pending.append(b"0\r\n\r\n")
        conn.sendall(b"".join(pending))

    # -- routing

    def count(self, path):
        with self.count_lock:
            self.counts[path] = self.counts.get(path, 0) + 1

    def respond(self, conn, name, method, target, lines=()):
        """Sends the response; returns "reset" when the connection must end with a reset."""
        path, _, query = target.partition("?")
        if not path.startswith(("/_count/", "/_counts/")):
            self.count(path)
        if path.startswith("/range/"):
            with self.count_lock:
                self.requests[target] = list(lines)

        def head(code, headers=(), length=0):
            log("%s %s %s %d" % (name, method, target, code))
            self.send_head(conn, code, list(headers), length)

        if method not in ("GET", "HEAD"):
            head(405, ["Allow: GET, HEAD"])
            return None
        body = method == "GET"
        seg = path.split("/")[1:]
        route, args = seg[0], seg[1:]
        octet = ["Content-Type: application/octet-stream"]

        if route == "bytes" and len(args) == 1 and _num(args[0]) is not None:
            n = _num(args[0])
            head(200, octet, n)
            if body:
                self.send_pattern(conn, n)
        elif route == "status" and len(args) == 2 and re.fullmatch(r"[1-9][0-9]{2}", args[0]) \
                and _num(args[1]) is not None:
            code, n = int(args[0]), _num(args[1])
            no_body = n == 0 and (code in (204, 304) or code < 200)
            head(code, [] if no_body else octet, None if no_body else n)
            if body:
                self.send_pattern(conn, n)
        elif route in ("cut", "reset") and len(args) == 2 and all(_num(a) is not None for a in args):
            head(200, octet, _num(args[0]))
            if body:
                self.send_pattern(conn, _num(args[1]))
            return "reset" if route == "reset" else None
        elif route == "chunked" and len(args) == 1 and _num(args[0]) is not None:
            head(200, octet + ["Transfer-Encoding: chunked"], None)
            if body:
                self.send_chunked(conn, _num(args[0]))
        elif route == "stall" and len(args) == 1 and _seconds(args[0]) is not None:
            log("%s %s %s stalling" % (name, method, target))
            self.stop.wait(_seconds(args[0]))
        elif route == "stall-body" and len(args) == 3 and _num(args[0]) is not None \
                and _num(args[1]) is not None and _seconds(args[2]) is not None:
            head(200, octet, _num(args[0]))
            if body:
                self.send_pattern(conn, _num(args[1]))
            self.stop.wait(_seconds(args[2]))
        elif route == "redirect" and args and _num(args[0]) and _num(args[0]) >= 1:
            n = _num(args[0])
            rest = path[len("/redirect/") + len(args[0]):]
            loc = (rest or "/") if n == 1 else "/redirect/%d%s" % (n - 1, rest)
            if query:
                loc += "?" + query
            head(302, ["Location: " + loc])
        elif path == "/loop":
            head(302, ["Location: /loop"])
        elif path == "/redirect-to":
            q = urllib.parse.parse_qs(query, keep_blank_values=True)
            url = q.get("url", [""])[0]
            code = q.get("status", ["302"])[0]
            if not url or "\r" in url or "\n" in url or not re.fullmatch(r"3[0-9]{2}", code):
                head(400)
            else:
                head(int(code), ["Location: " + urllib.parse.quote(url, safe="!#$%&'()*+,-./:;=?@[]~_")])
        elif path == "/garbage":
            log("%s %s %s garbage" % (name, method, target))
            conn.sendall(b"NOT HTTP AT ALL\r\n\r\n")
        elif route == "www":
            self.serve_file(conn, head, body, path[len("/www/"):] if len(seg) > 1 else "", lines, path)
        elif route == "www-faulty" and len(args) >= 3 and _num(args[1]) is not None:
            # A store whose files/ answers go wrong: KIND (reset, stall, garbage, loop) after
            # N bytes; everything else, manifest.txt included, is served as under /www/.
            kind, n, rest = args[0], _num(args[1]), "/".join(args[2:])
            if "/files/" not in "/" + rest:
                self.serve_file(conn, head, body, rest, lines, path)
            elif kind in ("ignore-range", "wrong-range"):
                self.serve_file(conn, head, body, rest, lines, path, kind)
            else:
                return self.serve_faulty(conn, head, path, kind, n, rest)
        elif route == "www-drip" and len(args) >= 3 and _num(args[0]) and _num(args[0]) >= 1:
            # A store whose answers for paths below it that start with PREFIX (URL-quoted, so
            # "signatures%2F" is one segment) send their body at RATE bytes a second; everything
            # else is served as under /www/.
            rate, prefix, rest = _num(args[0]), urllib.parse.unquote(args[1]), "/".join(args[2:])
            below = urllib.parse.unquote(rest.partition("/")[2])
            self.serve_file(conn, head, body, rest, lines, path,
                            drip=rate if below.startswith(prefix) else None)
        elif route == "range" and len(args) == 2 and _num(args[1]) is not None:
            self.serve_range(conn, head, body, args[0], _num(args[1]), lines)
        elif route == "_request" and args:
            # the header lines of the latest request for the /range/ target after /_request
            with self.count_lock:
                text = "\r\n".join(self.requests.get(target[len("/_request"):], [])).encode("latin-1")
            head(200, ["Content-Type: text/plain"], len(text))
            if body:
                conn.sendall(text)
        elif route == "_sent" and args:
            # body bytes sent so far from the store folder named after /_sent/, by any route
            needle = path[len("/_sent"):] + "/"
            with self.count_lock:
                text = b"%d" % sum(n for p, n in self.sent.items() if needle in p)
            head(200, ["Content-Type: text/plain"], len(text))
            if body:
                conn.sendall(text)
        elif route == "_count" and args:
            with self.count_lock:
                text = b"%d" % self.counts.get(path[len("/_count"):], 0)
            head(200, ["Content-Type: text/plain"], len(text))
            if body:
                conn.sendall(text)
        elif route == "_counts" and args:
            # "PATH COUNT" lines for every path below the one after /_counts/ that was requested
            prefix = path[len("/_counts"):]
            with self.count_lock:
                text = "".join("%s %d\n" % (p, n) for p, n in sorted(self.counts.items())
                               if p.startswith(prefix)).encode("latin-1")
            head(200, ["Content-Type: text/plain"], len(text))
            if body:
                conn.sendall(text)
        else:
            head(404)
        return None

    def serve_range(self, conn, head, body, kind, total, lines):
        """Answers "Range: bytes=FIRST-LAST" of a pattern file of `total` bytes the KIND way:
        exact, whole (200), early (starts a byte early), total (another total), backwards
        (start after end), missing (no Content-Range), twice (a second, other Content-Range),
        416, 416-other (another total), cut (half the body, then close), short (the same
        without a length), long (more bytes than asked, no length), long-declared (a length one
        byte over)."""
        asked = [l.partition(":")[2].strip() for l in lines if l.lower().startswith("range:")]
        m = re.fullmatch(r"bytes=([0-9]{1,13})-([0-9]{1,13})", asked[0]) if len(asked) == 1 else None
        if not m or int(m[1]) > int(m[2]) or int(m[2]) >= total:
            head(400)
            return
        first, last = int(m[1]), int(m[2])
        n = last - first + 1
        ranged = "Content-Range: bytes %d-%d/%d"
        octet = ["Content-Type: application/octet-stream"]
        # kind: status, headers, declared length (None: none), body start, body length
        answers = {
            "exact": (206, [ranged % (first, last, total)], n, first, n),
            "whole": (200, [], total, 0, total),
            "early": (206, [ranged % (first - 1, last, total)], n + 1, first - 1, n + 1),
            "total": (206, [ranged % (first, last, total + 1)], n, first, n),
            "backwards": (206, [ranged % (last + 1, last, total)], n, first, n),
            "missing": (206, [], n, first, n),
            "twice": (206, [ranged % (first, last, total), ranged % (0, n - 1, total)], n, first, n),
            "416": (416, ["Content-Range: bytes */%d" % total], 0, 0, 0),
            "416-other": (416, ["Content-Range: bytes */%d" % (total + 1)], 0, 0, 0),
            "cut": (206, [ranged % (first, last, total)], n, first, n // 2),
            "short": (206, [ranged % (first, last, total)], None, first, n // 2),
            "long": (206, [ranged % (first, last, total)], None, first, n + 1000),
            "long-declared": (206, [ranged % (first, last, total)], n + 1, first, n + 1),
        }
        if kind not in answers or (kind == "early" and first == 0):
            head(404)
            return
        code, headers, length, start, count = answers[kind]
        head(code, octet + headers, length)
        if body:
            for block in pattern(start, count):
                conn.sendall(block)

    def serve_faulty(self, conn, head, path, kind, n, rest):
        if kind == "garbage":
            conn.sendall(b"NOT HTTP AT ALL\r\n\r\n")
            return None
        if kind == "loop":
            head(302, ["Location: " + path])
            return None
        full = self.www_path(rest)
        if full is None or not os.path.isfile(full) or kind not in ("reset", "stall"):
            head(404)
            return None
        with open(full, "rb") as f:
            data = f.read(n)
            head(200, ["Content-Type: application/octet-stream"], os.fstat(f.fileno()).st_size)
        conn.sendall(data)
        if kind == "stall":
            self.stop.wait(120)
            return None
        return "reset"

    def wait_sending(self, conn, seconds):
        """Waits `seconds` between two pieces of a slow body, but ends at once, with ClientGone,
        when the server stops or the client has hung up."""
        poller = select.poll()
        poller.register(conn.fileno(), _HANGUP)
        end = time.monotonic() + seconds
        while True:
            if self.stop.is_set():
                raise ClientGone("server stopping")
            left = end - time.monotonic()
            if left <= 0:
                return
            # wake now and then to see the stop flag
            if poller.poll(min(left, 0.2) * 1000):
                raise ClientGone("client hung up")

    def www_path(self, rest):
        """DIR/www/<rest> as bytes, or None when it is unsafe or leaves DIR/www."""
        raw = rest.encode("latin-1")
        rel = urllib.parse.unquote_to_bytes(raw)
        if not rel or b"\\" in raw or b"\\" in rel or b"\0" in rel or rel.startswith(b"/"):
            return None
        if any(p in (b"", b".", b"..") for p in rel.split(b"/")):
            return None
        base = os.fsencode(self.www)
        full = os.path.realpath(os.path.join(base, rel))
        return full if full.startswith(base + b"/") else None

    def serve_file(self, conn, head, body, rest, lines=(), path="", ranges="honour", drip=None):
        """Sends DIR/www/<rest>; one "Range: bytes=FIRST-LAST" is answered 206 as a store's server
        would, or with RANGES "ignore-range" the whole file (200), or with "wrong-range" 206 for
        the range one byte further on. With DRIP the body goes out at DRIP bytes a second."""
        full = self.www_path(rest)
        f = None
        if full is not None:
            try:
                f = open(full, "rb")
                if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                    f.close()
                    f = None
            except OSError:
                f = None
        if f is None:
            head(404)
            return
        with f:
            total = os.fstat(f.fileno()).st_size
            asked = [l.partition(":")[2].strip() for l in lines if l.lower().startswith("range:")]
            m = re.fullmatch(r"bytes=([0-9]+)-([0-9]+)", asked[0]) if len(asked) == 1 else None
            octet = ["Content-Type: application/octet-stream"]
            if m and ranges != "ignore-range" and int(m.group(1)) <= int(m.group(2)) < total:
                first, last = int(m.group(1)), int(m.group(2))
                if ranges == "wrong-range" and last + 1 < total:
                    first, last = first + 1, last + 1
                size = last - first + 1
                head(206, octet + ["Content-Range: bytes %d-%d/%d" % (first, last, total)], size)
                f.seek(first)
            else:
                size = total
                head(200, octet, size)
            # a drip goes out in tenths of a second's worth, at least a byte at a time
            piece = SEND_BLOCK if drip is None else max(1, drip // 10)
            while body and size > 0:
                block = f.read(min(size, piece))
                if not block:
                    raise ClientGone("file shrank while being sent")
                if drip is not None:
                    self.wait_sending(conn, len(block) / drip)
                conn.sendall(block)
                size -= len(block)
                with self.count_lock:
                    self.sent[path] = self.sent.get(path, 0) + len(block)


def listen():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(128)
    s.settimeout(0.5)
    return s


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--max-seconds", type=float, default=7200.0)
    args = ap.parse_args()

    root = os.path.abspath(args.dir)
    os.makedirs(os.path.join(root, "www"), exist_ok=True)
    ensure_certificates(root)

    server = Server(root)
    signal.signal(signal.SIGTERM, lambda *_: server.stop.set())
    signal.signal(signal.SIGINT, lambda *_: server.stop.set())

    contexts = {}
    for name, cert in (("https", "localhost"), ("untrusted", "untrusted")):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(root, cert + ".pem"), os.path.join(root, cert + "-key.pem"))
        ctx.set_alpn_protocols(["http/1.1"])
        contexts[name] = ctx

    listeners = {name: listen() for name in ("http", "https", "untrusted")}
    # bound but never listening: connections get refused and the port stays ours
    refused = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    refused.bind(("127.0.0.1", 0))

    for name, s in listeners.items():
        threading.Thread(target=server.accept_loop, args=(s, name, contexts.get(name)),
                         daemon=True).start()

    ports = "".join("%s=%d\n" % (n, s.getsockname()[1]) for n, s in
                    list(listeners.items()) + [("refused", refused)]).encode()
    pid_text = b"%d\n" % os.getpid()
    _write_atomic(os.path.join(root, "pid"), pid_text)
    _write_atomic(os.path.join(root, "ports"), ports)
    log("serving %s" % ports.decode().replace("\n", " ").strip())

    deadline = time.monotonic() + args.max_seconds
    while not server.stop.wait(0.2):
        if time.monotonic() >= deadline:
            log("max seconds reached")
            break
    server.stop.set()
    for s in list(listeners.values()) + [refused]:
        s.close()
    # only remove what is still ours; a newer server may have replaced it
    for name, text in (("ports", ports), ("pid", pid_text)):
        try:
            with open(os.path.join(root, name), "rb") as f:
                if f.read() == text:
                    os.unlink(os.path.join(root, name))
        except OSError:
            pass
    log("stopped")
    # connection threads may be mid-stall or mid-send; do not wait for them
    os._exit(0)


if __name__ == "__main__":
    main()
