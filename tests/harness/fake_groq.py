#!/usr/bin/python3
"""A loopback stand-in for the Groq API, for tests.

Run:  /usr/bin/python3 fake_groq.py --cert server.pem --key server.key [--record FILE]
          [--host 127.0.0.1] [--port 0] [--control-port 0] [--plain]

It serves HTTPS (HTTP with --plain) on --port and a plain-HTTP control
interface on --control-port, both on loopback; 0 picks a free port. Once both
listen it prints ONE line on stdout and flushes it:

    {"port": 40123, "control_port": 40124, "pid": 999}

Service side: any method and path. Each request is answered with the next
response queued for its exact path, else the next queued for "*", else the
default set for its path, else the default for "*", else 404 with a JSON error.
Every request is recorded (see below) before it is answered. Connections are
closed after each reply. Each reply carries the header
"X-Fake-Handling-Ms": the server's own time from the start of the request
(after the TLS handshake) to the reply, without any asked-for delay.

Control side (plain HTTP, JSON bodies):
    POST /queue     a response object, or a list of them: append to the queue
    POST /default   a response object: the answer whenever the queue is empty
    GET  /requests  the list of recorded requests (?since=N: those with seq >= N)
    POST /reset     forget queues, defaults and records
    GET  /health    "ok"

A response object:
    path         exact request path this answer is for ("*" = any; default "*")
    status       HTTP status (default 200)
    body         text sent as is, or any other JSON value sent as JSON (default "")
    body_b64     raw body bytes in base64 (instead of body)
    transcript   shortcut: body = {"text": transcript}
    marker       shortcut for transcriptions: body = {"text": "<marker><seq>/<seconds>s"},
                 with the request's seq and the length of its uploaded WAV in seconds
                 (one decimal), so each segment of a long dictation is told apart
    delay_per_audio_second
                 seconds to wait per second of uploaded WAV audio, on top of delay
                 (a service whose answer takes as long as the audio asks)
    chat         shortcut: body = {"choices": [{"message": {"role": "assistant", "content": chat}}]}
    headers      extra reply headers {name: value} (e.g. {"Location": "/x"} for a 302)
    content_type default "application/json"
    delay        seconds to wait before replying (handling time of a real service)
    stall        seconds to send nothing at all, then close without a reply
    stall_after_headers  seconds: send status and headers, then nothing, then close
    drop         true: close the connection at once without a reply
    truncate     true: announce a longer body than sent, then close
    trickle_pieces, trickle_interval
                 send the body in that many pieces, that many seconds apart

A recorded request (one JSON object; also appended as one line to --record):
    seq, method, path, headers ([[name, value], ...] in arrival order),
    body_size, body_sha256, content_type,
    json         the parsed body when it is JSON (member order kept), else null
    form         for multipart/form-data: [{name, filename, content_type,
                 headers: [[name, value]...], size, sha256, text (UTF-8 text or null),
                 data_b64 (file parts only)}], else null
    body_text    the body as UTF-8 text (invalid bytes replaced) unless it is multipart
    handling_ms  the same figure as the reply header (null for stalls and drops)
    audio_seconds  the length of the uploaded "file" part when it is a WAV, else null
    handshake_ms the server's wall time for the TLS handshake of this connection
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

TRANSCRIPTIONS = "/openai/v1/audio/transcriptions"
CHAT = "/openai/v1/chat/completions"


class State:
    def __init__(self, record_file=None):
        self.lock = threading.Lock()
        self.queues = {}
        self.defaults = {}
        self.records = []
        self.seq = 0
        self.record_file = record_file
        self.stop = threading.Event()

    def reset(self):
        with self.lock:
            self.queues.clear()
            self.defaults.clear()
            self.records.clear()

    def queue(self, answer):
        with self.lock:
            self.queues.setdefault(answer.get("path", "*"), []).append(answer)

    def set_default(self, answer):
        with self.lock:
            self.defaults[answer.get("path", "*")] = answer

    def take(self, path):
        with self.lock:
            for key in (path, "*"):
                q = self.queues.get(key)
                if q:
                    return q.pop(0)
            for key in (path, "*"):
                if key in self.defaults:
                    return self.defaults[key]
        return {"status": 404, "body": {"error": {"message": "fake_groq: nothing queued for " + path}}}

    def record(self, rec):
        with self.lock:
            rec["seq"] = self.seq
            self.seq += 1
            self.records.append(rec)
            if self.record_file:
                with open(self.record_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(rec) + "\n")


def parse_multipart(body, content_type):
    params = dict(
        p.strip().split("=", 1) for p in content_type.split(";")[1:] if "=" in p
    )
    boundary = params.get("boundary", "").strip('"')
    if not boundary:
        return None
    delim = b"--" + boundary.encode()
    parts = []
    chunks = body.split(delim)
    # chunks[0] is the preamble, the last one starts with "--" (the closing delimiter)
    for chunk in chunks[1:]:
        if chunk.startswith(b"--"):
            break
        if chunk.startswith(b"\r\n"):
            chunk = chunk[2:]
        if chunk.endswith(b"\r\n"):
            chunk = chunk[:-2]
        head, sep, data = chunk.partition(b"\r\n\r\n")
        if not sep:
            parts.append({"malformed": True})
            continue
        headers = []
        for line in head.decode("utf-8", "replace").split("\r\n"):
            name, _, value = line.partition(":")
            headers.append([name.strip(), value.strip()])
        disp = next((v for n, v in headers if n.lower() == "content-disposition"), "")
        fields = {}
        for item in disp.split(";")[1:]:
            k, _, v = item.strip().partition("=")
            fields[k.lower()] = v.strip('"')
        ctype = next((v for n, v in headers if n.lower() == "content-type"), None)
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        part = {
            "name": fields.get("name"),
            "filename": fields.get("filename"),
            "content_type": ctype,
            "headers": headers,
            "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest(),
            "text": text if "filename" not in fields else None,
        }
        if "filename" in fields:
            part["data_b64"] = base64.b64encode(data).decode()
        parts.append(part)
    return parts


def wav_seconds(form):
    """The length in seconds of the "file" part when it is a 16-bit PCM WAV."""
    part = next((p for p in form or [] if p.get("name") == "file"), None)
    if not part or "data_b64" not in part:
        return None
    data = base64.b64decode(part["data_b64"])
    if len(data) < 44 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        return None
    rate = int.from_bytes(data[24:28], "little")
    align = int.from_bytes(data[32:34], "little")
    if not rate or not align:
        return None
    return (len(data) - 44) / float(rate * align)


def reply_body(answer, rec=None):
    if "marker" in answer and rec is not None:
        secs = rec.get("audio_seconds") or 0.0
        return json.dumps({"text": "%s%d/%.1fs" % (answer["marker"], rec["seq"], secs)}).encode()
    if "body_b64" in answer:
        return base64.b64decode(answer["body_b64"])
    if "transcript" in answer:
        return json.dumps({"text": answer["transcript"]}).encode()
    if "chat" in answer:
        return json.dumps(
            {"choices": [{"index": 0, "message": {"role": "assistant", "content": answer["chat"]}}]}
        ).encode()
    body = answer.get("body", "")
    if isinstance(body, str):
        return body.encode("utf-8")
    return json.dumps(body).encode()


class ServiceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake_groq/1"

    def setup(self):
        ctx = self.server.tls
        self.handshake_ms = None
        if ctx is not None:
            t0 = time.perf_counter()
            self.request.settimeout(30)
            self.request = ctx.wrap_socket(self.request, server_side=True)
            self.request.settimeout(None)
            self.handshake_ms = (time.perf_counter() - t0) * 1000.0
        self.connection = self.request
        super().setup()

    def log_message(self, *args):
        pass

    def _serve(self):
        start = time.perf_counter()
        state = self.server.state
        body = self._read_body()
        ctype = self.headers.get("Content-Type", "") or ""
        rec = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.raw_items()],
            "body_size": len(body),
            "body_sha256": hashlib.sha256(body).hexdigest(),
            "content_type": ctype or None,
            "json": None,
            "form": None,
            "body_text": None,
            "handling_ms": None,
            "handshake_ms": self.handshake_ms,
        }
        rec["audio_seconds"] = None
        if ctype.lower().startswith("multipart/form-data"):
            rec["form"] = parse_multipart(body, ctype)
            rec["audio_seconds"] = wav_seconds(rec["form"])
        else:
            try:
                rec["json"] = json.loads(body.decode("utf-8")) if body else None
            except (UnicodeDecodeError, ValueError):
                rec["json"] = None
            rec["body_text"] = body.decode("utf-8", "replace")
        answer = state.take(urllib.parse.urlsplit(self.path).path)
        self.close_connection = True

        if answer.get("drop"):
            state.record(rec)
            return
        if answer.get("stall"):
            state.record(rec)
            state.stop.wait(float(answer["stall"]))
            return
        status = int(answer.get("status", 200))
        handling_ms = (time.perf_counter() - start) * 1000.0
        rec["handling_ms"] = handling_ms
        state.record(rec)
        data = reply_body(answer, rec)
        delay = float(answer.get("delay") or 0)
        if answer.get("delay_per_audio_second") and rec["audio_seconds"]:
            delay += float(answer["delay_per_audio_second"]) * rec["audio_seconds"]
        if delay:
            state.stop.wait(delay)
        self.send_response_only(status)
        self.send_header("Content-Type", answer.get("content_type", "application/json"))
        length = len(data) + (100 if answer.get("truncate") else 0)
        self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.send_header("X-Fake-Handling-Ms", "%.3f" % handling_ms)
        for k, v in (answer.get("headers") or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if answer.get("stall_after_headers"):
            self.wfile.flush()
            state.stop.wait(float(answer["stall_after_headers"]))
            return
        pieces = int(answer.get("trickle_pieces") or 1)
        if pieces > 1:
            step = max(1, -(-len(data) // pieces))
            for i in range(0, len(data), step):
                if i:
                    state.stop.wait(float(answer.get("trickle_interval", 0.1)))
                self.wfile.write(data[i:i + step])
                self.wfile.flush()
            return
        self.wfile.write(data)
        self.wfile.flush()

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            out = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    do_POST = do_GET = do_PUT = do_DELETE = do_PATCH = _serve


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _json(self):
        n = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(n).decode("utf-8")) if n else None

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        state = self.server.state
        if url.path == "/requests":
            since = int(urllib.parse.parse_qs(url.query).get("since", ["0"])[0])
            with state.lock:
                self._send(200, [r for r in state.records if r["seq"] >= since])
        elif url.path == "/health":
            self._send(200, "ok")
        else:
            self._send(404, {"error": "unknown control path"})

    def do_POST(self):
        state = self.server.state
        try:
            obj = self._json()
        except ValueError as e:
            self._send(400, {"error": str(e)})
            return
        if self.path == "/queue":
            for answer in obj if isinstance(obj, list) else [obj]:
                state.queue(answer)
            self._send(200, "queued")
        elif self.path == "/default":
            state.set_default(obj)
            self._send(200, "set")
        elif self.path == "/reset":
            state.reset()
            self._send(200, "reset")
        else:
            self._send(404, {"error": "unknown control path"})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are part of the tests

    def server_bind(self):
        if ":" in self.server_address[0]:
            self.address_family = socket.AF_INET6
            self.socket = socket.socket(self.address_family, self.socket_type)
        socketserver.TCPServer.server_bind(self)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--record")
    ap.add_argument("--plain", action="store_true", help="serve plain HTTP instead of HTTPS")
    args = ap.parse_args()

    state = State(args.record)
    tls = None
    if not args.plain:
        if not args.cert or not args.key:
            ap.error("--cert and --key are needed (or --plain)")
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)

    service = Server((args.host, args.port), ServiceHandler)
    service.state, service.tls = state, tls
    control = Server(("127.0.0.1", args.control_port), ControlHandler)
    control.state = state

    for srv in (service, control):
        threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    print(json.dumps({"port": service.server_address[1], "control_port": control.server_address[1],
                      "pid": os.getpid()}), flush=True)
    import signal

    signal.signal(signal.SIGTERM, lambda *a: state.stop.set())
    signal.signal(signal.SIGINT, lambda *a: state.stop.set())
    # A test that crashes never stops its server: leave with the parent, so
    # nothing holds the test runner's output open.
    parent = os.getppid()
    try:
        while not state.stop.wait(0.5):
            if os.getppid() != parent:
                break
    finally:
        service.shutdown()
        control.shutdown()


if __name__ == "__main__":
    sys.exit(main())
