#!/usr/bin/env python3
"""Decodes H.264 Annex B streams with the WebCodecs VideoDecoder of headless Chromium.

usage: webcodecs_decode.py [--timeout SECONDS] [--page-bytes N] IN1.264 OUT1.yuv [IN2.264 OUT2.yuv ...]

Each OUT file receives the decoded pictures of its IN file as raw I420 (the
visible rectangle, planes tightly packed) in output order. All streams are
decoded in one browser run, on pages holding at most --page-bytes of stream
data each. For every stream one line goes to standard output:

    OUT: decoded N pictures of WxH
    OUT: error: MESSAGE

The exit status is 0 when every stream decoded completely, 1 when any failed
(a decoder error, a missing picture, a timeout) and 2 for a usage error.
Chromium is taken from $VORQ_CHROMIUM or found on PATH. Only the standard
library is used: the DevTools protocol runs over the pipe that
--remote-debugging-pipe opens on file descriptors 3 and 4.
"""

import argparse
import base64
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CHROMIUM_NAMES = ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable")
# Pictures come back in pieces so that no protocol message grows with the clip.
READ_PIECE = 4 << 20
# The streams are embedded in the page as base64; a long table is spread over
# several pages of one browser rather than one huge page.
PAGE_BYTES = 32 << 20


class DecodeError(Exception):
    pass


class PageCrashed(DecodeError):
    pass


# ---------------------------------------------------------------------------
# Annex B parsing

def split_nals(data):
    """Returns (start, payload_start, end) for every NAL unit; start includes the start code."""
    nals = []
    n = len(data)
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        start = i - 1 if i > 0 and data[i - 1] == 0 else i
        payload = i + 3
        nxt = data.find(b"\x00\x00\x01", payload)
        end = nxt if nxt >= 0 else n
        trimmed = end
        while trimmed > payload and data[trimmed - 1] == 0:
            trimmed -= 1
        if trimmed > payload:
            nals.append((start, payload, trimmed))
        i = nxt
    return nals


def unescape(raw):
    out = bytearray()
    zeros = 0
    for b in raw:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def read_ue(rbsp):
    """The first Exp-Golomb code of rbsp, or None when it does not fit."""
    bits = "".join(format(b, "08b") for b in rbsp)
    zeros = 0
    while zeros < len(bits) and bits[zeros] == "0":
        zeros += 1
    if zeros > 31 or 2 * zeros + 1 > len(bits):
        return None
    return int(bits[zeros:2 * zeros + 1], 2) - 1


def access_units(data):
    """Splits a stream into (offset, length, is_idr) access units, and returns the SPS payload."""
    units = []
    sps = None
    current = None  # [start, has_slice, is_idr]
    for start, payload, end in split_nals(data):
        nal_type = data[payload] & 31
        is_slice = 1 <= nal_type <= 5
        opens = nal_type in (6, 7, 8, 9) or 14 <= nal_type <= 18
        first_mb_zero = False
        if is_slice:
            first_mb_zero = read_ue(unescape(data[payload + 1:payload + 9])) == 0
        if nal_type == 7 and sps is None:
            sps = unescape(data[payload + 1:payload + 8])
        if current is None or (current[1] and (opens or (is_slice and first_mb_zero))):
            if current is not None:
                units.append((current[0], start - current[0], current[2]))
            current = [start, False, False]
        current[1] = current[1] or is_slice
        current[2] = current[2] or nal_type == 5
    if current is not None:
        units.append((current[0], len(data) - current[0], current[2]))
    return units, sps


def codec_string(sps):
    if sps is None or len(sps) < 3:
        raise DecodeError("the stream holds no sequence parameter set")
    profile = sps[0]
    # Chromium checks the codec string against the profiles it knows, and
    # profile_idc 144 (the first High 4:4:4, lossless) was removed from the
    # standard; its decoder takes such streams when asked for High 4:4:4
    # Predictive (244).
    if profile == 144:
        profile = 244
    return "avc1.%02X%02X%02X" % (profile, sps[1], sps[2])


# ---------------------------------------------------------------------------
# The page

PAGE_SCRIPT = r"""
'use strict';
const results = [];

function fromBase64(s) {
  const bin = atob(s);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function toBase64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000)
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

function describe(e) {
  return e && e.name ? e.name + ': ' + e.message : String(e);
}

async function copyPicture(frame) {
  try {
    if (frame.format !== 'I420') throw new Error('picture format ' + frame.format + ', not I420');
    const r = frame.visibleRect;
    const w = r.width, h = r.height, cw = (w + 1) >> 1, ch = (h + 1) >> 1;
    const bytes = new Uint8Array(w * h + 2 * cw * ch);
    await frame.copyTo(bytes, {rect: r, layout: [
      {offset: 0, stride: w}, {offset: w * h, stride: cw}, {offset: w * h + cw * ch, stride: cw}]});
    return {w, h, bytes};
  } finally {
    frame.close();
  }
}

async function vorqDecode(index) {
  const st = STREAMS[index];
  const config = {codec: st.codec, hardwareAcceleration: 'prefer-software'};
  const support = await VideoDecoder.isConfigSupported(config);
  if (!support.supported) return {error: 'the decoder does not support ' + JSON.stringify(config)};
  const data = fromBase64(st.data);
  const copies = [];
  let failure = null;
  const decoder = new VideoDecoder({
    output: (frame) => copies.push(copyPicture(frame)),
    error: (e) => { failure = failure || 'decoder error: ' + describe(e); },
  });
  try {
    decoder.configure(config);
    st.units.forEach(([offset, length, key], i) => {
      decoder.decode(new EncodedVideoChunk({
        type: key ? 'key' : 'delta', timestamp: i, data: data.subarray(offset, offset + length)}));
    });
    await decoder.flush();
  } catch (e) {
    failure = failure || 'decoder error: ' + describe(e);
  }
  const pictures = await Promise.allSettled(copies);
  if (decoder.state !== 'closed') decoder.close();
  if (failure) return {error: failure};
  for (const p of pictures)
    if (p.status === 'rejected') return {error: 'copying a picture failed: ' + describe(p.reason)};
  if (pictures.length !== st.units.length)
    return {error: 'missing pictures: ' + pictures.length + ' decoded of ' + st.units.length};
  const w = pictures[0].value.w, h = pictures[0].value.h;
  let size = 0;
  for (const p of pictures) {
    if (p.value.w !== w || p.value.h !== h)
      return {error: 'the picture size changes from ' + w + 'x' + h + ' to ' + p.value.w + 'x' + p.value.h};
    size += p.value.bytes.length;
  }
  const all = new Uint8Array(size);
  let at = 0;
  for (const p of pictures) { all.set(p.value.bytes, at); at += p.value.bytes.length; }
  results[index] = all;
  return {count: pictures.length, width: w, height: h, size};
}

function vorqRead(index, offset, length) {
  return toBase64(results[index].subarray(offset, offset + length));
}

function vorqRelease(index) { results[index] = null; return true; }
"""


def build_page(streams):
    embedded = []
    for st in streams:
        embedded.append({
            "codec": st["codec"],
            "data": base64.b64encode(st["data"]).decode("ascii"),
            "units": [[off, length, 1 if key else 0] for off, length, key in st["units"]],
        })
    # "</" cannot occur in base64 or in the codec strings, so the JSON is safe inside <script>.
    return ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>vorq webcodecs</title></head><body>"
            "<script>const STREAMS = " + json.dumps(embedded) + ";</script>"
            "<script>" + PAGE_SCRIPT + "</script></body></html>")


# ---------------------------------------------------------------------------
# Chromium over the DevTools pipe

def find_chromium():
    env = os.environ.get("VORQ_CHROMIUM")
    if env:
        path = shutil.which(env)
        if not path:
            raise DecodeError("VORQ_CHROMIUM=%s is not an executable" % env)
        return path
    for name in CHROMIUM_NAMES:
        path = shutil.which(name)
        if path:
            return path
    raise DecodeError("chromium not found (install it or set VORQ_CHROMIUM)")


class Browser:
    def __init__(self, chromium, work_dir, timeout):
        self.next_id = 0
        self.buffer = b""
        self.log_path = os.path.join(work_dir, "chromium.log")
        profile = os.path.join(work_dir, "profile")
        os.mkdir(profile)
        args = [chromium, "--headless", "--remote-debugging-pipe", "--disable-gpu", "--no-first-run",
                "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-quic", "--disable-extensions", "--disable-dev-shm-usage",
                "--mute-audio", "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # the sandbox refuses to run as root
        args.append("about:blank")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # Keep the child's ends clear of 3 and 4 so that placing them there
        # cannot overwrite one with the other.
        child_r = self._high_fd(to_browser_r)
        child_w = self._high_fd(from_browser_w)

        def place_fds():
            os.dup2(child_r, 3)
            os.dup2(child_w, 4)
            try:  # the browser dies with this script, even if it is killed
                import ctypes
                ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)
            except Exception:
                pass

        log = open(self.log_path, "wb")
        try:
            # close_fds would also close 3 and 4; every other descriptor of
            # this process is non-inheritable and closes at exec anyway.
            # Its own session, so that the helper processes it starts can be
            # ended with it.
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         close_fds=False, preexec_fn=place_fds, start_new_session=True)
        finally:
            log.close()
            for fd in (to_browser_r, from_browser_w, child_r, child_w):
                os.close(fd)
        self.timeout = timeout
        self.responsive = True

    @staticmethod
    def _high_fd(fd):
        import fcntl
        return fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)

    def log_tail(self):
        try:
            with open(self.log_path, "rb") as f:
                lines = f.read().decode("utf-8", "replace").strip().splitlines()
            return " | ".join(lines[-5:])
        except OSError:
            return ""

    def _send(self, method, params, session):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        data = json.dumps(msg).encode() + b"\0"
        while data:
            try:
                n = os.write(self.to_browser, data)
            except BrokenPipeError:
                raise DecodeError("chromium closed its pipe" + self._why_closed())
            data = data[n:]
        return self.next_id

    def _why_closed(self):
        # The pipe closes as the browser exits, which may be a moment before
        # its status can be collected: wait for it a little (a browser that
        # only closed its pipe keeps running and is not waited for long).
        try:
            code = self.proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            code = None
        tail = self.log_tail()
        return (" (exit status %s)" % code if code is not None else "") + (": " + tail if tail else "")

    def _receive(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                self.responsive = False
                raise TimeoutError()
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise DecodeError("chromium closed its pipe" + self._why_closed())
            self.buffer += chunk
        msg, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(msg)

    def call(self, method, params=None, session=None, timeout=None):
        ident = self._send(method, params, session)
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            msg = self._receive(deadline)
            if msg.get("method") in ("Inspector.targetCrashed", "Target.targetCrashed"):
                raise PageCrashed("the page crashed")
            if msg.get("id") != ident:
                continue
            if "error" in msg:
                raise DecodeError("%s: %s" % (method, msg["error"].get("message", msg["error"])))
            return msg.get("result", {})

    def evaluate(self, session, expression, timeout=None):
        r = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                           "returnByValue": True}, session, timeout)
        if "exceptionDetails" in r:
            d = r["exceptionDetails"]
            text = d.get("exception", {}).get("description") or d.get("text", "exception")
            raise DecodeError("script error: " + text.splitlines()[0])
        return r.get("result", {}).get("value")

    def close(self):
        if self.responsive and self.proc.poll() is None:
            try:
                self._send("Browser.close", None, None)
                self.proc.wait(timeout=5)
            except Exception:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # whatever is left of its session
        except OSError:
            pass
        self.proc.wait()
        for fd in (self.to_browser, self.from_browser):
            try:
                os.close(fd)
            except OSError:
                pass


def page_groups(streams, page_bytes):
    """Indices of the streams, cut into pages of at most page_bytes of stream data each
    (a bigger stream has a page of its own)."""
    groups, size = [], 0
    for k, st in enumerate(streams):
        if not groups or (size + len(st["data"]) > page_bytes and groups[-1]):
            groups.append([])
            size = 0
        groups[-1].append(k)
        size += len(st["data"])
    return groups


def open_page(browser, url, timeout):
    target = browser.call("Target.createTarget", {"url": url})["targetId"]
    session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    deadline = time.monotonic() + timeout
    while True:
        ready = browser.evaluate(session, "document.readyState === 'complete' && typeof vorqDecode === 'function'"
                                 " && typeof VideoDecoder === 'function'")
        if ready:
            return target, session
        if time.monotonic() > deadline:
            secure = browser.evaluate(session, "String(window.isSecureContext)")
            raise DecodeError("the page did not load with WebCodecs (secure context: %s)" % secure)
        time.sleep(0.05)


def decode_in_page(browser, session, index, timeout):
    meta = browser.evaluate(session, "vorqDecode(%d)" % index, timeout)
    if not isinstance(meta, dict):
        raise DecodeError("no result from the page")
    if "error" in meta:
        raise DecodeError(meta["error"])
    data = bytearray()
    while len(data) < meta["size"]:
        piece = browser.evaluate(session, "vorqRead(%d, %d, %d)" % (index, len(data), READ_PIECE), timeout)
        if not piece:
            raise DecodeError("reading the pictures back failed")
        data += base64.b64decode(piece)
    browser.evaluate(session, "vorqRelease(%d)" % index)
    if len(data) != meta["size"]:
        raise DecodeError("read %d bytes of %d" % (len(data), meta["size"]))
    return meta["count"], meta["width"], meta["height"], bytes(data)


def main(argv):
    parser = argparse.ArgumentParser(description="Decode H.264 Annex B streams with Chromium's WebCodecs.")
    parser.add_argument("--timeout", type=float, default=60.0,
                        help="seconds allowed for the browser start and for each stream (default 60)")
    parser.add_argument("--page-bytes", type=int, default=PAGE_BYTES,
                        help="stream bytes embedded in one page at most (default %d)" % PAGE_BYTES)
    parser.add_argument("files", nargs="+", metavar="IN OUT", help="input stream and output file pairs")
    args = parser.parse_args(argv)
    if args.timeout <= 0 or args.page_bytes <= 0:
        parser.print_usage(sys.stderr)
        print("webcodecs_decode: --timeout and --page-bytes must be positive", file=sys.stderr)
        return 2
    if len(args.files) % 2:
        parser.print_usage(sys.stderr)
        print("webcodecs_decode: the files must come in pairs: IN OUT", file=sys.stderr)
        return 2

    pairs = list(zip(args.files[0::2], args.files[1::2]))
    status = {}
    streams, indices = [], []
    for i, (src, dst) in enumerate(pairs):
        try:
            with open(src, "rb") as f:
                data = f.read()
            units, sps = access_units(data)
            if not units:
                raise DecodeError("the stream holds no NAL unit")
            streams.append({"codec": codec_string(sps), "data": data, "units": units})
            indices.append(i)
        except (OSError, DecodeError) as e:
            status[i] = "error: %s" % e

    start = time.monotonic()
    work_dir = tempfile.mkdtemp(prefix="vorq-chromium-")
    browser = None
    try:
        if streams:
            browser = Browser(find_chromium(), work_dir, args.timeout)
            started = None
            stalled = None  # the stream whose decode the browser never answered
            for g, group in enumerate(page_groups(streams, args.page_bytes)):
                page = os.path.join(work_dir, "decode%d.html" % g)
                with open(page, "w", encoding="ascii") as f:
                    f.write(build_page([streams[k] for k in group]))
                target, session = open_page(browser, "file://" + page, args.timeout)
                started = started or time.monotonic()
                for local, k in enumerate(group):
                    i = indices[k]
                    if stalled is not None:
                        # Its answer may still come and would be taken for this one's.
                        status[i] = "error: not decoded: the browser stopped answering at %s" % stalled
                        continue
                    if target is None:
                        # The page died with an earlier stream; the rest get a new one.
                        target, session = open_page(browser, "file://" + page, args.timeout)
                    try:
                        count, w, h, data = decode_in_page(browser, session, local, args.timeout)
                        with open(pairs[i][1], "wb") as f:
                            f.write(data)
                        status[i] = "decoded %d pictures of %dx%d" % (count, w, h)
                    except TimeoutError:
                        status[i] = "error: timeout after %.0f s" % args.timeout
                        stalled = pairs[i][0]
                    except PageCrashed as e:
                        status[i] = "error: %s" % e
                        target = None
                    except (DecodeError, OSError) as e:
                        status[i] = "error: %s" % e
                if stalled is None and target is not None:
                    browser.call("Target.closeTarget", {"targetId": target})
            done = time.monotonic()
            print("webcodecs_decode: browser start %.2f s, %d streams in %.2f s" %
                  (started - start, len(indices), done - started), file=sys.stderr)
    except TimeoutError:
        for i in indices:
            status.setdefault(i, "error: timeout after %.0f s starting chromium" % args.timeout)
    except DecodeError as e:
        for i in indices:
            status.setdefault(i, "error: %s" % e)
    finally:
        if browser:
            browser.close()
        shutil.rmtree(work_dir, ignore_errors=True)

    failed = 0
    for i, (src, dst) in enumerate(pairs):
        line = status.get(i, "error: not decoded")
        failed += line.startswith("error:")
        print("%s: %s" % (dst, line))
        if line.startswith("error:"):
            print("webcodecs_decode: %s: %s" % (src, line), file=sys.stderr)
    sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
