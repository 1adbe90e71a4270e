"""Start the loopback Groq stand-in (fake_groq.py) from a Python test.

    import sys; sys.path.insert(0, os.environ["QUINDRA_HARNESS_DIR"])
    from groqserver import FakeGroq, TRANSCRIPTIONS, CHAT

    with FakeGroq() as groq:
        groq.queue_response(TRANSCRIPTIONS, 200, {"text": "hello world"})
        env = {**os.environ, **groq.env()}      # QUINDRA_API_URL, QUINDRA_CA_BUNDLE
        ... run the program with env ...
        reqs = groq.requests()                  # recorded requests, oldest first
        wav = groq.file_bytes(reqs[0])          # the uploaded "file" part

The server gets a fresh CA and certificate (tests/harness/make_test_ca.sh) in a
temporary folder of its own unless `ca_dir` names one already made. See the
docstring of fake_groq.py for the response options and the record format.
"""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TRANSCRIPTIONS = "/openai/v1/audio/transcriptions"
CHAT = "/openai/v1/chat/completions"

# Proxy settings in the environment must not reroute loopback traffic.
PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY")


def chat_body(content):
    """A chat-completion reply whose answer is `content`."""
    return {"choices": [{"index": 0, "message": {"role": "assistant", "content": content}}]}


class FakeGroq:
    def __init__(self, cert="server", ca_dir=None, plain=False, record_file=None):
        self.cert = cert
        self.plain = plain
        self._own_dir = ca_dir is None
        self.dir = ca_dir or tempfile.mkdtemp(prefix="fake_groq_")
        self.record_file = record_file
        self.proc = None

    # ---- lifetime ----
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        if not os.path.exists(os.path.join(self.dir, "ca.pem")):
            subprocess.run([os.path.join(HERE, "make_test_ca.sh"), self.dir], check=True)
        cmd = ["/usr/bin/python3", os.path.join(HERE, "fake_groq.py")]
        if self.plain:
            cmd.append("--plain")
        else:
            cmd += ["--cert", os.path.join(self.dir, self.cert + ".pem"),
                    "--key", os.path.join(self.dir, self.cert + ".key")]
        if self.record_file:
            cmd += ["--record", self.record_file]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("fake_groq.py did not start (exit status %s)" % self.proc.wait())
        info = json.loads(line)
        self.port = info["port"]
        self.control_port = info["control_port"]
        scheme = "http" if self.plain else "https"
        self.base_url = "%s://127.0.0.1:%d" % (scheme, self.port)   # for QUINDRA_API_URL
        self.ca_bundle = os.path.join(self.dir, "ca.pem")            # for QUINDRA_CA_BUNDLE

    def stop(self):
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def env(self):
        """Environment entries that point the program at this server."""
        e = {"QUINDRA_API_URL": self.base_url}
        if not self.plain:
            e["QUINDRA_CA_BUNDLE"] = self.ca_bundle
        return e

    def clean_env(self, base=None):
        """`base` (default os.environ) without proxy settings, plus env()."""
        out = {k: v for k, v in (base or os.environ).items() if k not in PROXY_VARS}
        out.update(self.env())
        return out

    # ---- control ----
    def _control(self, method, path, obj=None):
        data = None if obj is None else json.dumps(obj).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control_port, path),
                                     data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=10) as r:
            return json.loads(r.read().decode())

    def queue_response(self, path, status=200, body="", delay=0, **options):
        """Queue one answer for requests to `path` ("*" = any). `body` is text
        sent as is or any JSON value; further options as in fake_groq.py
        (headers, stall, stall_after_headers, drop, truncate, body_b64...)."""
        answer = {"path": path, "status": status, "body": body, "delay": delay}
        answer.update(options)
        self._control("POST", "/queue", answer)

    def set_default(self, path, status=200, body="", delay=0, **options):
        """The answer for `path` whenever nothing is queued for it."""
        answer = {"path": path, "status": status, "body": body, "delay": delay}
        answer.update(options)
        self._control("POST", "/default", answer)

    def requests(self, since=0):
        return self._control("GET", "/requests?since=%d" % since)

    def wait_for_requests(self, count, timeout=10.0, path=None):
        """Polls until at least `count` requests (to `path`, if given) arrived."""
        end = time.monotonic() + timeout
        while True:
            reqs = [r for r in self.requests() if path is None or r["path"] == path]
            if len(reqs) >= count or time.monotonic() > end:
                return reqs
            time.sleep(0.05)

    def reset(self):
        self._control("POST", "/reset", {})

    # ---- reading records ----
    @staticmethod
    def header(record, name):
        return next((v for k, v in record["headers"] if k.lower() == name.lower()), None)

    @staticmethod
    def form_part(record, name):
        return next((p for p in record["form"] or [] if p["name"] == name), None)

    @classmethod
    def file_bytes(cls, record, name="file"):
        part = cls.form_part(record, name)
        return base64.b64decode(part["data_b64"]) if part else None
