"""Shared fixtures for the process-level tests: they start the real program
with a private storage folder inside the headless desktop."""
import os
import shutil
import subprocess
import sys
import time

import pytest

HARNESS = os.environ.get("QUINDRA_HARNESS_DIR",
                         os.path.join(os.path.dirname(__file__), "..", "harness"))
sys.path.insert(0, HARNESS)

import tray  # noqa: E402


def quindra_bin():
    path = os.environ.get("QUINDRA_BIN")
    if not path or not os.path.exists(path):
        pytest.fail("QUINDRA_BIN must name the built program")
    return path


class Quindra:
    """One run of the program."""

    def __init__(self, appdata, env=None, binary=None):
        self.appdata = appdata
        self.env = dict(os.environ)
        self.env["APPDATA"] = appdata
        self.env.update(env or {})
        for k, v in list(self.env.items()):
            if v is None:
                del self.env[k]
        self.binary = binary or quindra_bin()
        self.proc = None

    @property
    def storage(self):
        return os.path.join(self.appdata, "Quindra")

    @property
    def log_path(self):
        return os.path.join(self.storage, "Quindra.log")

    def start(self, args=()):
        self.proc = subprocess.Popen([self.binary, *args], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return self

    def wait(self, timeout=20):
        out, err = self.proc.communicate(timeout=timeout)
        self.stdout, self.stderr = out.decode(errors="replace"), err.decode(errors="replace")
        return self.proc.returncode

    def log_bytes(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def log_lines(self):
        return self.log_bytes().decode("utf-8", errors="replace").split("\r\n")[:-1]

    def wait_log(self, text, timeout=15):
        end = time.time() + timeout
        while time.time() < end:
            if any(text in line for line in self.log_lines()):
                return
            if self.proc and self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("log never showed %r; log:\n%s" % (text, "\n".join(self.log_lines())))

    def wait_tray(self, timeout=15):
        end = time.time() + timeout
        while time.time() < end:
            for item in tray.items():
                if tray.owner_pid(item) == self.proc.pid:
                    return item
            if self.proc.poll() is not None:
                raise AssertionError("program ended with %s before its tray icon showed; log:\n%s"
                                     % (self.proc.returncode, "\n".join(self.log_lines())))
            time.sleep(0.05)
        raise AssertionError("no tray icon within %s s" % timeout)

    def quit(self, timeout=15):
        tray.click(["Quit"], item=self.wait_tray())
        return self.wait(timeout)

    def run(self, *args, timeout=20):
        """The program with `args`, run to its end: (status, stdout, stderr)."""
        self.start(args)
        status = self.wait(timeout)
        return status, self.stdout, self.stderr

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(autouse=True)
def empty_keyring():
    """The desktop's keyring is shared by the tests: each starts without a
    stored key."""
    for name in ("groq_key", "google_key"):
        subprocess.run(["secret-tool", "clear", "user", name, "server", "Quindra"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    yield


@pytest.fixture
def quindra(tmp_path):
    runs = []

    def make(env=None, binary=None, appdata=None):
        q = Quindra(appdata or str(tmp_path / "appdata"), env=env, binary=binary)
        runs.append(q)
        return q

    yield make
    for q in runs:
        q.kill()


@pytest.fixture
def bare_install(tmp_path):
    """A copy of the program without its shipped data."""
    d = tmp_path / "bare"
    d.mkdir()
    src = os.path.dirname(quindra_bin())
    shutil.copy2(quindra_bin(), d / "quindra")
    if os.path.exists(os.path.join(src, "quindra-tray")):  # the front program's other half
        shutil.copy2(os.path.join(src, "quindra-tray"), d / "quindra-tray")
    shutil.copy2(os.path.join(src, "libonnxruntime.so.1"), d / "libonnxruntime.so.1")
    return str(d / "quindra")


@pytest.fixture(scope="module")
def speech(tmp_path_factory):
    """The words of a dictation, as a WAV for the virtual microphone; a test
    module may override it with words of its own."""
    from desk import speech_wav
    return speech_wav("hello world, this is a dictation test", str(tmp_path_factory.mktemp("speech") / "speech.wav"))


@pytest.fixture(scope="module")
def short_speech(tmp_path_factory):
    """The words of a voice command."""
    from desk import speech_wav
    return speech_wav("fix the grammar", str(tmp_path_factory.mktemp("speech") / "command.wav"))


@pytest.fixture
def groq():
    """The loopback service; a test module may override it with its own defaults."""
    from groqserver import FakeGroq
    with FakeGroq() as g:
        yield g


@pytest.fixture
def target():
    """The test's own text window on the X server."""
    from desk import Target
    t = Target()
    yield t
    t.close()
