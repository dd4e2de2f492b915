#!/usr/bin/python3
"""push against a real S3 protocol server started here on 127.0.0.1, read back with boto3 as an
independent client, through a relay that checks payload hashes and injects faults.

  push_test.py --tool MIRASK_RELEASE --node-modules DIR --scenario NAME
"""
import argparse
import hashlib
import os
import pty
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay import Relay  # noqa: E402

import boto3  # noqa: E402
from botocore.config import Config  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BUCKET = "games"
PREFIX = "studio/live"
PART = 5 * 1024 * 1024


class Failure(Exception):
    pass


class Skipped(Exception):
    """The scenario cannot show anything on this machine; ctest reports it skipped."""


SKIP_CODE = 77


def check(condition, message):
    if not condition:
        raise Failure(message)


class World:
    """One S3 server, one relay in front of it, a temp folder; everything stopped at the end."""

    def __init__(self, tool, modules):
        self.tool = tool
        self.root = tempfile.mkdtemp(prefix="mirask-push-")
        data = os.path.join(self.root, "s3")
        os.makedirs(data)
        port_file = os.path.join(self.root, "port")
        self.server_log = open(os.path.join(self.root, "s3rver.log"), "w")
        self.server = subprocess.Popen(
            ["node", "--openssl-legacy-provider", os.path.join(HERE, "s3rver.js"), modules, data,
             BUCKET, port_file],
            stdout=self.server_log, stderr=subprocess.STDOUT)
        for _ in range(300):
            if os.path.exists(port_file) or self.server.poll() is not None:
                break
            time.sleep(0.05)
        check(os.path.exists(port_file), "the S3 test server did not start: " +
              open(os.path.join(self.root, "s3rver.log")).read())
        self.port = int(open(port_file).read())
        self.data = data
        self.relay = Relay(self.port)
        self.endpoint = "http://127.0.0.1:%d" % self.relay.port
        self.public = "%s/%s/%s/" % (self.endpoint, BUCKET, PREFIX)
        self.env = dict(os.environ, AWS_ACCESS_KEY_ID="S3RVER", AWS_SECRET_ACCESS_KEY="S3RVER",
                        HOME=os.path.join(self.root, "home"), MIRASK_PUSH_PART_SIZE=str(PART))
        for name in ("AWS_PROFILE", "AWS_ENDPOINT_URL", "AWS_SESSION_TOKEN", "XDG_CACHE_HOME",
                     "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_REGION"):
            self.env.pop(name, None)
        # The independent reader talks to the server itself, not through the relay.
        self.s3 = boto3.client(
            "s3", endpoint_url="http://127.0.0.1:%d" % self.port, region_name="us-east-1",
            aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER",
            config=Config(s3={"addressing_style": "path"}))

    def close(self):
        self.relay.close()
        self.server.terminate()
        try:
            self.server.wait(10)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        self.server_log.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def run(self, *args, env=None, expect=0, timeout=240):
        try:
            done = subprocess.run([self.tool, *args], capture_output=True, text=True,
                                  errors="backslashreplace", env=env or self.env, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("%s still ran after %d s" % (" ".join(args), timeout))
        if expect is not None:
            check(done.returncode == expect, "%s exited %d, not %d\nout: %s\nerr: %s" % (
                " ".join(args), done.returncode, expect, done.stdout, done.stderr))
        return done

    def push(self, *extra, expect=0, env=None, store="store", timeout=240):
        return self.run("push", self.path(store), "s3://%s/%s" % (BUCKET, PREFIX),
                        "--endpoint", self.endpoint, "--public-url", self.public, *extra,
                        expect=expect, env=env, timeout=timeout)

    def publish(self, files, version, *extra):
        build = self.path("build-%d" % version)
        shutil.rmtree(build, ignore_errors=True)
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(build, name)) or build, exist_ok=True)
            with open(os.path.join(build, name), "wb") as f:
                f.write(data)
        self.run("publish", build, self.path("store"), "--version", str(version), *extra)

    def remote(self):
        """Every object under the prefix: key -> bytes, through boto3."""
        objects = {}
        for page in self.s3.get_paginator("list_objects_v2").paginate(
                Bucket=BUCKET, Prefix=PREFIX + "/"):
            for entry in page.get("Contents", []):
                key = entry["Key"][len(PREFIX) + 1:]
                objects[key] = self.s3.get_object(Bucket=BUCKET, Key=entry["Key"])["Body"].read()
        return objects

    def local(self):
        objects = {}
        store = self.path("store")
        for folder, _, names in os.walk(store):
            for name in names:
                full = os.path.join(folder, name)
                key = os.path.relpath(full, store)
                objects[key] = open(full, "rb").read()
        return objects


def content(seed, size):
    block = hashlib.sha256(seed.encode()).digest() * (4096 // 32)
    return (block * (size // len(block) + 1))[:size]


def layout_keys(objects):
    return {k for k in objects if not k.endswith(".tmp") and k != "mirask-release.lock"}


def expect_consistent(world):
    """The server's manifest.txt, if any, never names a content that the server lacks."""
    remote = world.remote()
    if "manifest.txt" not in remote:
        return remote
    for line in remote["manifest.txt"].decode().splitlines()[1:]:
        parts = line.split(" ")
        sha = parts[-2] if len(parts) >= 3 else None
        if sha and len(sha) == 64:
            check("files/" + sha in remote, "manifest.txt on the server names missing " + sha)
            check(hashlib.sha256(remote["files/" + sha]).hexdigest() == sha,
                  "files/%s on the server holds other bytes" % sha)
    return remote


IMMUTABLE = ("files/", "indexes/", "patches/", "patchlists/")
# The upload order by key: a later folder never goes up before an earlier one is through.
ORDER = ("/files/", "/indexes/", "/patches/", "/patchlists/", "/signatures/", "/releases/",
         "/manifest.txt")


def check_upload(world, entries, keys):
    """The requests `entries` of one push uploaded `keys` in the store's order, each with its
    cache rule, manifest.txt last, and read no URL back before its upload."""
    for key in keys:
        head = world.s3.head_object(Bucket=BUCKET, Key=PREFIX + "/" + key)
        want = "public, max-age=31536000, immutable" if key.startswith(IMMUTABLE) else "no-cache"
        check(head.get("CacheControl") == want, "%s: Cache-Control %r" % (key, head.get("CacheControl")))
        check("ContentEncoding" not in head, key + " has a Content-Encoding")
    log = [(m, p) for m, p, s in entries]
    puts = [p.split("?")[0] for m, p in log if m in ("PUT", "POST")]
    rank = lambda p: next(i for i, part in enumerate(ORDER) if part in p)
    check([rank(p) for p in puts] == sorted(rank(p) for p in puts), "upload order: %s" % puts)
    manifest_put = max(i for i, (m, p) in enumerate(log) if m == "PUT" and p.endswith("manifest.txt"))
    for i, (m, p) in enumerate(log):
        if m in ("GET", "HEAD") and "?" not in p and any(f in p for f in ORDER[:4]):
            check(any(mm == "PUT" and pp.split("?")[0] == p for mm, pp in log[:i]),
                  "read before its upload: " + p)
            check(i < manifest_put, "read back after manifest.txt: " + p)


def first_release(world):
    world.run("keygen", world.path("key.pem"))
    world.publish({"game.exe": content("exe", 3 * PART + 123), "data/level.pak":
                   content("pak", 70000), "readme.txt": b"hello\n"}, 1, "--sign",
                  world.path("key.pem"))


# --- scenarios ---------------------------------------------------------------------------

def whole_push_then_sync(world):
    first_release(world)
    # What an interrupted publish leaves is never uploaded.
    with open(world.path("store", "files", "staged-7.tmp"), "wb") as f:
        f.write(b"half a copy")
    out = world.push().stdout
    check("left out files/staged-7.tmp" in out, out)
    local = world.local()
    remote = expect_consistent(world)
    check(set(remote) == layout_keys(local), "server %s, store %s" % (sorted(remote), sorted(local)))
    for key, data in remote.items():
        check(data == local[key], key + " differs on the server")
    check(out.strip().endswith("pushed %d objects (15.1 MiB); 0 already there" % len(remote)), out)
    check(not world.relay.mismatches, "payload hashes wrong: %s" % world.relay.mismatches)
    check_upload(world, world.relay.entries(), remote)

    # A player's view: sync through the public URL, and a Range request (deltas need it).
    world.run("sync", world.public, world.path("install"))
    check(open(world.path("install", "game.exe"), "rb").read() == content("exe", 3 * PART + 123),
          "synced game.exe differs")
    sha = hashlib.sha256(content("exe", 3 * PART + 123)).hexdigest()
    request = urllib.request.Request(world.public + "files/" + sha,
                                     headers={"Range": "bytes=100-199"})
    with urllib.request.urlopen(request) as reply:
        check(reply.status == 206, "Range answered %d" % reply.status)
        check(reply.read() == content("exe", 3 * PART + 123)[100:200], "Range gave other bytes")

    # A repeat uploads nothing.
    before = len(world.relay.entries())
    out = world.push().stdout
    check("pushed 0 objects (0 B); %d already there" % len(remote) in out, out)
    check(not [e for e in world.relay.entries()[before:] if e[0] in ("PUT", "POST")],
          "a repeat push wrote")

    # A new release goes up beside the old one, with the patch from the old game.exe and its
    # list; the dry run lists exactly it first.
    world.publish({"game.exe": content("exe2", 1000), "readme.txt": b"hello\n"}, 2, "--sign",
                  world.path("key.pem"))
    added = sorted(layout_keys(world.local()) - set(remote) | {"manifest.txt"},
                   key=lambda k: (next(i for i, f in enumerate(ORDER) if f in "/" + k), k))
    check([k.split("/")[0] for k in added] == ["files", "patches", "patchlists", "signatures",
                                               "releases", "manifest.txt"], "added: %s" % added)
    dry = world.push("--dry-run").stdout
    check(["would push " + k for k in added] == [l.split(" (")[0] for l in dry.splitlines()[:-1]]
          and "would push %d objects" % len(added) in dry, dry)
    before = len(world.relay.entries())
    out = world.push().stdout
    check("pushed %d objects" % len(added) in out, out)
    check_upload(world, world.relay.entries()[before:], added)
    world.run("sync", world.public, world.path("install"))
    check(open(world.path("install", "game.exe"), "rb").read() == content("exe2", 1000),
          "sync did not reach version 2")


PHASES = {
    # name: the request that the relay holds while the push is killed
    "part": lambda m, p: m == "PUT" and "partNumber=2" in p,
    "whole": lambda m, p: m == "PUT" and "/files/" in p and "uploadId" not in p,
    "signature": lambda m, p: m == "PUT" and "/signatures/" in p,
    "record": lambda m, p: m == "PUT" and "/releases/" in p,
    "read_back": lambda m, p: m == "GET" and "/files/" in p and "?" not in p,
    "manifest": lambda m, p: m == "PUT" and p.endswith("/manifest.txt"),
}


def interrupted_push_resumes(world):
    first_release(world)
    world.push()
    hello = "files/" + hashlib.sha256(b"hello\n").hexdigest()
    for version, (phase, rule) in enumerate(PHASES.items(), start=2):
        # Each phase with contents of its own, so it has something new to upload and read back.
        world.publish({"game.exe": content("exe-%d" % version, 3 * PART + 7), "data/level.pak":
                       content("pak-%d" % version, 9000), "readme.txt": b"hello\n"}, version,
                      "--sign", world.path("key.pem"))
        world.relay.held.clear()
        world.relay.release.clear()
        world.relay.hold = rule
        # One transfer at a time: the parts before the held one are surely through.
        child = subprocess.Popen(
            [world.tool, "push", world.path("store"), "s3://%s/%s" % (BUCKET, PREFIX),
             "--endpoint", world.endpoint, "--public-url", world.public, "--jobs", "1"],
            env=world.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(world.relay.held.wait(120), phase + ": the push never reached its phase")
        child.send_signal(signal.SIGKILL)
        child.communicate()
        world.relay.hold = None
        world.relay.release.set()
        remote = expect_consistent(world)
        check(remote.get(hello) == b"hello\n", phase + ": the live release lost a content")
        check(remote["manifest.txt"] != open(world.path("store", "manifest.txt"), "rb").read(),
              phase + ": manifest.txt moved before the push was through")
        if phase == "part":
            # Resumed: part 1 went up before the kill and is not sent again.
            before = len(world.relay.entries())
            out = world.push().stdout
            parts = sorted(p.split("partNumber=")[1].split("&")[0] for m, p, s in
                           world.relay.entries()[before:] if m == "PUT" and "partNumber" in p)
            check(parts == ["2", "3", "4"], "the resumed push sent parts %s" % parts)
            check(remote["manifest.txt"] != expect_consistent(world)["manifest.txt"],
                  "the resumed push did not go live: " + out)
    out = world.push().stdout
    remote = expect_consistent(world)
    check(remote["manifest.txt"] == open(world.path("store", "manifest.txt"), "rb").read(),
          "the last release is not live after a whole push: " + out)
    journal = os.path.join(world.env["HOME"], ".cache", "mirask-release", "push")
    check(not os.path.isdir(journal) or not os.listdir(journal), "journal left behind")


def faults(world):
    first_release(world)
    bad = dict(world.env, AWS_SECRET_ACCESS_KEY="wrong")
    err = world.push(expect=1, env=bad).stderr
    check("the server refused the credentials (HTTP 403 (SignatureDoesNotMatch" in err, err)
    err = world.push(expect=1, env=dict(world.env, AWS_ACCESS_KEY_ID="NOBODY")).stderr
    check("the server refused the credentials (HTTP 403 (InvalidAccessKeyId" in err, err)
    none = dict(world.env)
    del none["AWS_ACCESS_KEY_ID"]
    err = world.push(expect=1, env=none).stderr
    check(err.startswith("no credentials: set AWS_ACCESS_KEY_ID"), err)
    err = world.run("push", world.path("store"), "s3://nobucket/x", "--endpoint",
                    world.endpoint, expect=1).stderr
    check(err == "the bucket nobucket does not exist at %s/nobucket/; nothing pushed\n" %
          world.endpoint, err)
    check(world.remote() == {}, "a refused push wrote")

    # A storm of 503 SlowDown and cut connections: retried with back-off, and the store arrives.
    world.relay.storm = 7  # fewer than one request's tries
    out = world.push().stdout
    check("retried" in out, out)
    world.publish({"other.bin": content("other", 2 * PART + 5)}, 2)
    world.relay.cuts = 6
    out = world.push().stdout
    check("retried" in out and "pushed" in out, out)
    check([e for e in world.relay.entries() if e[2] == "cut"], "nothing was cut")
    remote = expect_consistent(world)
    check(remote["manifest.txt"] == open(world.path("store", "manifest.txt"), "rb").read(),
          "version 2 is not live")
    check(not world.relay.mismatches, "payload hashes wrong: %s" % world.relay.mismatches)

    # A stored content whose bytes do not match its name: the server (here the relay, as AWS
    # does) refuses it by its payload hash, and the pointer is never moved.
    world.publish({"third.bin": b"third release"}, 3)
    sha = hashlib.sha256(b"third release").hexdigest()
    with open(world.path("store", "files", sha), "wb") as f:
        f.write(b"third releasf")
    err = world.push(expect=1).stderr
    check("XAmzContentSHA256Mismatch" in err and "manifest.txt on the server is unchanged" in err, err)
    check(world.remote()["manifest.txt"] != open(world.path("store", "manifest.txt"), "rb").read(),
          "manifest.txt moved although a content was refused")

    # The same for a content that goes up in parts, which no server can check whole.
    os.remove(world.path("store", "files", sha))
    big = content("big", 2 * PART + 1)
    world.publish({"big.bin": big}, 4)
    sha = hashlib.sha256(big).hexdigest()
    with open(world.path("store", "files", sha), "r+b") as f:
        f.seek(PART + 10)
        f.write(b"!")
    err = world.push(expect=1).stderr
    check("files/%s in %s holds other bytes than its name says" % (sha, world.path("store")) in err,
          err)
    check("files/" + sha not in world.remote(), "a damaged content went up")


def profile_and_config(world):
    """AWS_PROFILE with the shared files, the endpoint from the config file."""
    first_release(world)
    aws = world.path("aws")
    os.makedirs(aws)
    with open(os.path.join(aws, "credentials"), "w") as f:
        f.write("[default]\naws_access_key_id = NOBODY\naws_secret_access_key = x\n\n"
                "[studio]\naws_access_key_id = S3RVER\naws_secret_access_key = S3RVER\n")
    with open(os.path.join(aws, "config"), "w") as f:
        f.write("[profile studio]\nregion = eu-west-1\nendpoint_url = %s\n" % world.endpoint)
    env = dict(world.env, AWS_PROFILE="studio", AWS_SHARED_CREDENTIALS_FILE=os.path.join(
        aws, "credentials"), AWS_CONFIG_FILE=os.path.join(aws, "config"))
    del env["AWS_ACCESS_KEY_ID"], env["AWS_SECRET_ACCESS_KEY"]
    out = world.run("push", world.path("store"), "s3://%s/%s" % (BUCKET, PREFIX), env=env).stdout
    check("pushed %d objects" % len(layout_keys(world.local())) in out, out)
    err = world.run("push", world.path("store"), "s3://%s/%s" % (BUCKET, PREFIX),
                    env=dict(env, AWS_PROFILE="missing"), expect=1).stderr
    check(err.startswith("the profile missing (AWS_PROFILE) is in neither"), err)


def age(world, key, days):
    """Makes the server's object look `days` days old (its time is its file's)."""
    base = os.path.join(world.data, BUCKET, PREFIX, key)
    when = time.time() - days * 86400
    for suffix in ("._S3rver_object", "._S3rver_metadata.json", "._S3rver_object.md5"):
        if os.path.exists(base + suffix):
            os.utime(base + suffix, (when, when))


def prune_remote(world):
    first_release(world)
    world.push()
    world.publish({"game.exe": content("exe-v2", 1000), "readme.txt": b"hello\n"}, 2, "--sign",
                  world.path("key.pem"))
    world.push()
    # The local prune deletes the patch from version 1's game.exe, which version 2's list on
    # the server still offers: that one stays on the server.
    world.run("prune", world.path("store"), "--keep", "1")
    world.push()
    local = layout_keys(world.local())
    offered = [k for k in world.remote() if k.startswith("patches/")]
    check(len(offered) == 1 and offered[0] not in local, "patches: %s" % offered)
    gone = sorted(k for k in world.remote() if k not in local and k not in offered)
    check(gone, "the local prune removed nothing")
    out = world.run("push", world.path("store"), "s3://%s/%s" % (BUCKET, PREFIX), "--endpoint",
                    world.endpoint, "--prune").stdout
    check("deleted 0 objects (0 B); kept %d objects" % len(gone) in out, out)
    for key in gone + offered:
        age(world, key, 8)
    dry = world.run("push", world.path("store"), "s3://%s/%s" % (BUCKET, PREFIX), "--endpoint",
                    world.endpoint, "--prune", "--dry-run").stdout
    check(["would delete " + k for k in gone] == [l.split(" (")[0] for l in dry.splitlines()[:-1]],
          dry)
    check(set(world.remote()) >= set(gone), "a dry run deleted")
    out = world.run("push", world.path("store"), "s3://%s/%s" % (BUCKET, PREFIX), "--endpoint",
                    world.endpoint, "--prune").stdout
    check("deleted %d objects" % len(gone) in out, out)
    check(set(world.remote()) == local | set(offered), "after prune: %s" % sorted(world.remote()))
    expect_consistent(world)

    # What the server's manifest.txt needs stays even when the local store lost it.
    for folder in ("files", "patchlists"):
        shutil.rmtree(world.path("store", folder))
        os.makedirs(world.path("store", folder))
    for key in world.remote():
        age(world, key, 30)
    out = world.run("push", world.path("store"), "s3://%s/%s" % (BUCKET, PREFIX), "--endpoint",
                    world.endpoint, "--prune").stdout
    check("deleted 0 objects" in out, out)
    expect_consistent(world)


def many_objects(world):
    """More keys than one listing page (1000) holds: the repeat still finds every one."""
    world.publish({"%02d/%02d" % (i // 100, i % 100): b"%d" % i for i in range(1100)}, 1)
    out = world.push("--jobs", "16").stdout
    check("pushed 1102 objects" in out, out)
    before = len(world.relay.entries())
    out = world.push().stdout
    check(out.strip() == "pushed 0 objects (0 B); 1102 already there", out)
    lists = [p for m, p, s in world.relay.entries()[before:] if "list-type=2" in p]
    check(len(lists) == 2 and "continuation-token=" in lists[1], "listings: %s" % lists)


def listing_page(query, pages, size=0):
    """A forged listing page: its continuation token is pages(the token asked for), and a
    comment pads it to `size` bytes; no token ends the listing."""
    asked = urllib.parse.parse_qs(query).get("continuation-token", [""])[0]
    token = pages(asked)
    body = b"<ListBucketResult><IsTruncated>%s</IsTruncated>" % (b"true" if token else b"false")
    if token:
        body += b"<NextContinuationToken>%s</NextContinuationToken>" % token.encode()
    body += b"</ListBucketResult>"
    if size > len(body):
        body += b"<!--" + b"x" * (size - len(body) - 7) + b"-->"
    return 200, body


def forge_listing(world, pages, size=0):
    def forge(method, path):
        url = urllib.parse.urlsplit(path)
        if method == "GET" and "list-type=2" in url.query:
            return listing_page(url.query, pages, size)
        return None
    world.relay.forge = forge


def hostile_endpoint(world):
    """Answers a well-behaved server never sends: push fails with one line, or goes on."""
    world.publish({"readme.txt": b"hello\n"}, 1)

    # Character references in an error's text: those that name no character stay as they came.
    cases = [
        ("&#xZZ;", "&#xZZ;"),               # not hex digits
        ("&#x;", "&#x;"),                   # no digits
        ("&#;", "&#;"),
        ("&#12a;", "&#12a;"),               # a letter in a decimal reference
        ("&#X41;", "&#X41;"),               # XML's x is lower case
        ("&#x-41;", "&#x-41;"),             # a sign
        ("&#x110000;", "&#x110000;"),       # past U+10FFFF
        ("&#99999999999999999999999;", "&#99999999999999999999999;"),  # past any integer
        ("&#xD800;", "&#xD800;"),           # a surrogate
        ("&#0;", "&#0;"),                   # NUL
        ("&#x1B;", "&#x1B;"),               # a control XML does not allow (ESC)
        ("&#xFFFE;", "&#xFFFE;"),           # not a character
        ("&#x41;&#66;&#x0043;", "ABC"),
        ("&#xE9;&#8364;&#x1F600;", "\u00e9\u20ac\U0001F600"),  # above 0x7F: UTF-8
        ("&lt;&amp;&gt;&quot;&apos;", "<&>\"'"),
        ("&#9;", "\\t"),                    # allowed, and shown escaped
        ("a & b &#x41", "a & b &#x41"),     # no semicolon
    ]
    wrong = []
    for sent, shown in cases:
        body = ("<Error><Code>SignatureDoesNotMatch</Code><Message>[%s]</Message></Error>"
                % sent).encode()
        world.relay.forge = lambda m, p, body=body: (403, body)
        done = world.push(expect=None, timeout=60)
        want = ("the server refused the credentials (HTTP 403 (SignatureDoesNotMatch: [%s])); "
                "nothing pushed\n" % shown)
        if done.returncode != 1 or done.stderr != want:
            wrong.append("%s: exit %d, stderr %r" % (sent, done.returncode, done.stderr))
    check(not wrong, "\n".join(wrong))

    # A listing whose keys hold such references names nothing the store has: all goes up.
    world.relay.forge = lambda m, p: (200, (
        "<ListBucketResult><IsTruncated>false</IsTruncated>"
        "<Contents><Key>%s/files/&#xZZ;</Key><Size>6</Size></Contents>"
        "<Contents><Key>%s/&#x110000;</Key><Size>1</Size></Contents>"
        "</ListBucketResult>" % (PREFIX, PREFIX)).encode()) if "list-type=2" in p else None
    out = world.push(timeout=60).stdout
    check("pushed 3 objects" in out, out)
    world.relay.forge = None
    check(expect_consistent(world)["manifest.txt"] ==
          open(world.path("store", "manifest.txt"), "rb").read(), "the push did not go live")

    # Listings that never end: each stops at once with its line, and nothing is uploaded.
    where = "%s/%s/%s/" % (world.endpoint, BUCKET, PREFIX)
    endless = lambda asked: "t%d" % (int(asked[1:] or 0) + 1)
    listings = [
        # (name, next token by the token asked for, page size, extra environment, error, pages)
        ("the same token", lambda asked: "again", 0, {},
         "the server repeated a continuation token after 2 pages", 2),
        ("a cycle of tokens", lambda asked: {"": "A", "A": "B", "B": "A"}[asked], 0, {},
         "the server repeated a continuation token after 3 pages", 3),
        ("new tokens for ever", endless, 0, {"MIRASK_PUSH_LIST_PAGES": "40"},
         "a listing of more than 40 pages", 40),
        ("too many bytes", endless, 300 * 1024, {"MIRASK_PUSH_LIST_BYTES": str(1024 * 1024)},
         "a listing of more than 1.0 MiB", 4),
        ("a page without end", endless, 64 * 1024 * 1024 + 1, {}, "a page of more than 64 MiB",
         1),
    ]
    for name, pages, size, extra, error, count in listings:
        forge_listing(world, pages, size)
        before = len(world.relay.entries())
        started = time.monotonic()
        try:
            done = world.push(expect=None, env=dict(world.env, **extra), timeout=30)
        except Failure as failure:
            wrong.append("%s: %s, after %d listing requests" % (
                name, failure, len(world.relay.entries()) - before))
            continue
        seconds = time.monotonic() - started
        want = "cannot list %s: %s; nothing pushed\n" % (where, error)
        asked = [p for m, p, s in world.relay.entries()[before:]]
        if done.returncode != 1 or done.stderr != want:
            wrong.append("%s: exit %d, stderr %r" % (name, done.returncode, done.stderr[:300]))
        elif len(asked) != count or not all("list-type=2" in p for p in asked):
            wrong.append("%s: %d requests in %.1f s: %s" % (name, len(asked), seconds, asked[:3]))
    world.relay.forge = None
    check(not wrong, "\n".join(wrong))


def raise_core_limit():
    try:
        resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    except (ValueError, OSError):
        hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
        resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))


def read_until(fd, text, seconds=60):
    """What `fd` gives until `text` has come."""
    seen = b""
    deadline = time.monotonic() + seconds
    while text.encode() not in seen:
        left = deadline - time.monotonic()
        check(left > 0 and select.select([fd], [], [], left)[0], "waited for %r; got %r" % (text, seen))
        chunk = os.read(fd, 4096)
        check(chunk, "the stream ended before %r: %r" % (text, seen))
        seen += chunk
    return seen


def no_core_dump(world):
    """Commands that hold a secret leave no core file when they crash, even with no core limit."""
    pattern = open("/proc/sys/kernel/core_pattern").read().strip()
    if pattern.startswith("|") or "/" in pattern:
        raise Skipped("core_pattern is %r: core files do not land in the process's folder here"
                      % pattern)
    secret = ("AWS_SECRET_ACCESS_KEY=" + world.env["AWS_SECRET_ACCESS_KEY"]).encode()
    passphrase = "core test passphrase 7f3a"

    def crash_folder(name):
        folder = world.path("crash", name)
        os.makedirs(folder)
        return folder

    def cores(folder):
        return [os.path.join(folder, n) for n in os.listdir(folder)]

    # The control: a shell that kills itself with the same limit and environment leaves a core
    # holding the secret, so the checks below can fail.
    folder = crash_folder("control")
    subprocess.run(["sh", "-c", "kill -ABRT $$"], cwd=folder, env=world.env,
                   preexec_fn=raise_core_limit)
    found = cores(folder)
    if not found:
        raise Skipped("a shell killed by SIGABRT leaves no core file here (core_pattern %r)" %
                      pattern)
    check(secret in open(found[0], "rb").read(),
          "the control's core lacks the secret: the search below would miss it")

    first_release(world)
    world.run("keygen", world.path("locked.pem"), "--encrypt",
              env=dict(world.env, MIRASK_KEY_PASSPHRASE=passphrase))
    public = world.run("keygen", world.path("other.pem")).stdout.split()[-1]
    no_passphrase = dict(world.env)
    no_passphrase.pop("MIRASK_KEY_PASSPHRASE", None)
    store = world.path("store")
    upload = lambda m, p: m == "PUT" and "/files/" in p
    listing = lambda m, p: m == "GET" and "list-type=2" in p
    prompt = "Passphrase for "
    cases = [
        # (name, arguments, held request or None, what stdin gets before the crash, signal)
        ("push mid-upload", ["push", store, "s3://%s/%s" % (BUCKET, PREFIX), "--endpoint",
                             world.endpoint, "--jobs", "1"], upload, [], signal.SIGABRT),
        ("push listing", ["push", store, "s3://%s/%s" % (BUCKET, PREFIX), "--endpoint",
                          world.endpoint], listing, [], signal.SIGSEGV),
        ("keygen --encrypt", ["keygen", world.path("new.pem"), "--encrypt"], None,
         [(prompt, passphrase + "\n"), ("The same passphrase again: ", None)], signal.SIGQUIT),
        ("publish --sign", ["publish", world.path("build-1"), store, "--version", "9", "--sign",
                            world.path("locked.pem")], None, [(prompt, None)], signal.SIGABRT),
        ("sign", ["sign", store, world.path("locked.pem"), "--key", public], None,
         [(prompt, None)], signal.SIGABRT),
        ("trust", ["trust", store, "--root", world.path("locked.pem"), "--allow", public], None,
         [(prompt, None)], signal.SIGSEGV),
    ]
    wrong = []
    for name, args, held, dialogue, number in cases:
        folder = crash_folder(name.replace(" ", "-"))
        world.relay.held.clear()
        world.relay.release.clear()
        world.relay.hold = held
        master, slave = pty.openpty()
        child = subprocess.Popen([world.tool, *args], cwd=folder, env=no_passphrase,
                                 stdin=slave, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 preexec_fn=raise_core_limit)
        os.close(slave)
        try:
            if held:
                check(world.relay.held.wait(60), name + ": the request was never held")
            for awaited, typed in dialogue:
                read_until(child.stderr.fileno(), awaited)
                if typed:
                    os.write(master, typed.encode())
            child.send_signal(number)
            child.wait(60)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stderr.close()
            os.close(master)
            world.relay.hold = None
            world.relay.release.set()
        if child.returncode != -number:
            wrong.append("%s: ended with %d" % (name, child.returncode))
        for core in cores(folder):
            data = open(core, "rb").read()
            held_secrets = [what for what, text in (("the S3 secret", secret),
                                                    ("the passphrase", passphrase.encode()))
                            if text in data]
            wrong.append("%s: %s wrote a core file of %d bytes holding %s" % (
                name, signal.Signals(number).name, len(data),
                " and ".join(held_secrets) or "neither secret"))
    check(not wrong, "\n".join(wrong))


SCENARIOS = {f.__name__: f for f in (whole_push_then_sync, interrupted_push_resumes, faults,
                                     profile_and_config, prune_remote, many_objects,
                                     hostile_endpoint, no_core_dump)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--node-modules", required=True)
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    args = parser.parse_args()
    if not os.path.isdir(os.path.join(args.node_modules, "@20minutes", "s3rver")):
        print("the S3 test server is not installed in %s: run scripts/deps.sh" % args.node_modules)
        return 1
    world = World(args.tool, args.node_modules)
    try:
        SCENARIOS[args.scenario](world)
    except Failure as failure:
        print("FAILED %s: %s" % (args.scenario, failure))
        return 1
    except Skipped as reason:
        print("skipped %s: %s" % (args.scenario, reason))
        return SKIP_CODE
    finally:
        world.close()
    print("passed " + args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
