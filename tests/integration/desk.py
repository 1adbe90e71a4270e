"""Driving the headless desktop as a user would: the target window, keys
from outside (XTest through xte), the clipboard through xclip, speech into
the virtual microphone and the notification recorder."""
import json
import os
import queue
import subprocess
import threading
import time
import wave

import numpy as np


def build_dir():
    return os.path.dirname(os.environ["QUINDRA_BIN"])


def xte(*cmds):
    subprocess.run(["xte", *cmds], check=True)


def clipboard_set(text, timeout=3):
    """Puts text on the clipboard through xclip, which forks and serves the
    selection until another program takes it. Returns once xclip owns it:
    its parent exits before the child's request for the selection has
    reached the server, so the parent's exit alone does not say so. The
    change of owner is awaited as the server's XFixes notice, not by
    comparing window ids: a new xclip that connects just after the previous
    one left may be given the same window id."""
    from Xlib import X, display
    from Xlib.ext import xfixes
    d = display.Display()
    try:
        d.xfixes_query_version()
        notice = d.query_extension("XFIXES").first_event + xfixes.XFixesSelectionNotify
        clipboard = d.intern_atom("CLIPBOARD")
        d.xfixes_select_selection_input(d.screen().root, clipboard, xfixes.XFixesSetSelectionOwnerNotifyMask)
        d.sync()
        p = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p.communicate(text.encode())
        end = time.time() + timeout
        while True:
            while d.pending_events():
                ev = d.next_event()
                # Matched by code: the event classes python-xlib registers are
                # not the ones this import of the extension module holds.
                if ev.type == notice and ev.sub_code == xfixes.XFixesSetSelectionOwnerNotify and \
                        getattr(ev.owner, "id", ev.owner) != X.NONE:
                    return
            if time.time() > end:
                raise AssertionError("xclip did not take the clipboard within %s s" % timeout)
            time.sleep(0.01)
    finally:
        d.close()


def clipboard_get(timeout=3):
    r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, timeout=timeout)
    return r.stdout.decode() if r.returncode == 0 else None


class Target:
    """tests/tools/target_window: a text field that reports its text."""

    def __init__(self, title="Quindra target"):
        self.proc = subprocess.Popen([os.path.join(build_dir(), "tools", "target_window"), "--title", title],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.text = ""
        self.selected = None
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for(lambda tag, rest: tag == "READY", 10)

    def _read(self):
        for line in self.proc.stdout:
            tag, _, rest = line.rstrip("\n").partition(" ")
            rest = rest.replace("\\n", "\n").replace("\\\\", "\\")
            if tag == "TEXT":
                self.text = rest
            elif tag == "SELECTED":
                self.selected = rest
            self.lines.put((tag, rest))

    def wait_for(self, pred, timeout):
        end = time.time() + timeout
        while time.time() < end:
            try:
                tag, rest = self.lines.get(timeout=max(0.01, end - time.time()))
            except queue.Empty:
                break
            if pred(tag, rest):
                return rest
        raise AssertionError("target window never reported the awaited line; text now %r" % self.text)

    def wait_text(self, want, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            if self.text == want:
                return
            time.sleep(0.02)
        raise AssertionError("target text is %r, wanted %r" % (self.text, want))

    def command(self, cmd):
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()

    def set_text(self, text):
        self.command("set " + text)
        self.wait_text(text, 5)

    def select_all(self):
        self.command("select")
        self.wait_for(lambda tag, rest: tag == "SELECTED", 5)

    def activate(self):
        self.command("activate")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.command("quit")
                self.proc.wait(3)
            except Exception:
                self.proc.kill()


def speech_wav(text, path, rate=16000):
    """Speech made with espeak-ng, as 16 kHz mono 16-bit WAV."""
    raw = path + ".raw.wav"
    subprocess.run(["espeak-ng", "-w", raw, text], check=True)
    subprocess.run(["sox", raw, "-r", str(rate), "-c", "1", "-b", "16", path], check=True)
    os.remove(raw)
    return path


def wav_samples(data_or_path):
    if isinstance(data_or_path, (bytes, bytearray)):
        import io
        f = wave.open(io.BytesIO(data_or_path))
    else:
        f = wave.open(data_or_path)
    with f:
        params = (f.getnchannels(), f.getsampwidth(), f.getframerate())
        frames = f.readframes(f.getnframes())
    return params, np.frombuffer(frames, dtype="<i2").astype(np.float64) / 32768.0


def play(path):
    """Plays into the virtual microphone, in real time; returns the process."""
    return subprocess.Popen(["paplay", "-d", "micfeed", path])


def best_alignment(haystack, needle):
    """Offset and normalised correlation of `needle` inside `haystack`."""
    n = len(needle)
    if len(haystack) < n:
        return None, 0.0
    size = 1
    while size < len(haystack) + n:
        size *= 2
    corr = np.fft.irfft(np.fft.rfft(haystack, size) * np.conj(np.fft.rfft(needle, size)), size)
    corr = corr[: len(haystack) - n + 1]
    k = int(np.argmax(corr))
    seg = haystack[k:k + n]
    denom = np.sqrt(np.sum(seg * seg) * np.sum(needle * needle)) or 1.0
    return k, float(corr[k] / denom)


class Notifications:
    """Reads the notification recorder's file from the moment it is made."""

    def __init__(self):
        self.path = os.environ["QUINDRA_NOTIFY_LOG"]
        self.offset = os.path.getsize(self.path)

    def all(self):
        with open(self.path, encoding="utf-8") as f:
            f.seek(self.offset)
            return [json.loads(l) for l in f if l.strip()]

    def wait(self, summary, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            for n in self.all():
                if n["summary"] == summary:
                    return n
            time.sleep(0.05)
        raise AssertionError("no toast %r; got %r" % (summary, [(n["summary"], n["body"]) for n in self.all()]))


def prepare_storage(appdata, key="gsk_test_key", onboarded=True, snippets=None, hotkey=None):
    """A storage folder as a returning user has it (CR LF, as the program writes)."""
    d = os.path.join(appdata, "Quindra")
    os.makedirs(d, exist_ok=True)
    if key is not None:
        with open(os.path.join(d, "credentials.json"), "w", newline="") as f:
            f.write(json.dumps({"groq_key": key}))
        os.chmod(os.path.join(d, "credentials.json"), 0o600)
    prefs = {}
    if onboarded:
        prefs["onboarded"] = True
    if hotkey:
        prefs["hotkey"] = hotkey
    with open(os.path.join(d, "preferences.json"), "w", newline="") as f:
        f.write(json.dumps(prefs, indent=2).replace("\n", "\r\n"))
    if snippets is not None:
        with open(os.path.join(d, "snippets.json"), "w", newline="") as f:
            f.write(json.dumps(snippets, indent=2).replace("\n", "\r\n"))


def start_quindra(quindra, tmp_path, groq, env=None, **storage):
    """The real program with a returning user's storage folder, talking to the
    loopback service, once its tray icon shows and it says it runs."""
    appdata = str(tmp_path / "appdata")
    prepare_storage(appdata, **storage)
    run_env = groq.clean_env()
    run_env.update(env or {})
    q = quindra(env=run_env, appdata=appdata).start()
    q.item = q.wait_tray()
    q.wait_log("Quindra is running in the system tray")
    return q


def wait_window(title, timeout=10):
    """The id of a visible window with exactly this title."""
    import re
    end = time.time() + timeout
    while time.time() < end:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(title)],
                           capture_output=True, text=True)
        ids = r.stdout.split()
        if ids:
            return ids[-1]
        time.sleep(0.05)
    raise AssertionError("no window titled %r within %s s" % (title, timeout))


def window_gone(wid, timeout=5):
    end = time.time() + timeout
    while time.time() < end:
        r = subprocess.run(["xdotool", "getwindowname", wid], capture_output=True)
        vis = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], capture_output=True, text=True)
        if r.returncode != 0 or wid not in vis.stdout.split():
            return
        time.sleep(0.05)
    raise AssertionError("window %s still open" % wid)


def answer(title, *keys, text=None, timeout=10):
    """Waits for the dialog, focuses it, types `text` and presses `keys`."""
    wid = wait_window(title, timeout)
    subprocess.run(["xdotool", "windowactivate", "--sync", wid], capture_output=True)
    time.sleep(0.15)
    if text is not None:
        xte("str " + text)
    for k in keys:
        xte("key " + k)
    return wid


def icon_colour(argb_image):
    """"blue", "green" or "white": the colour most of an icon's opaque pixels
    have (the outline's dark pixels count for none), or "other"."""
    w, h, data = argb_image
    px = np.frombuffer(data, dtype=np.uint8).reshape(-1, 4).astype(int)
    a, r, g, b = px[:, 0], px[:, 1], px[:, 2], px[:, 3]
    opaque = a >= 128
    n = max(1, int(opaque.sum()))
    share = {
        "blue": ((b > r + 60) & (b > g + 60)),
        "green": ((g > r + 60) & (g > b + 60)),
        "white": ((r > 200) & (g > 200) & (b > 200)),
    }
    best = max(share, key=lambda k: int((share[k] & opaque).sum()))
    return best if (share[best] & opaque).sum() > 0.2 * n else "other"


def overlay_shown(pid):
    """Whether the program's overlay window (a top-level window named
    "quindra" that bypasses the window manager) is mapped on the screen."""
    from Xlib import X, display
    d = display.Display()
    try:
        pid_atom = d.intern_atom("_NET_WM_PID")
        for w in d.screen().root.query_tree().children:
            try:
                attrs = w.get_attributes()
                if not attrs.override_redirect or w.get_wm_name() != "quindra":
                    continue
                prop = w.get_full_property(pid_atom, X.AnyPropertyType)
                if prop and int(prop.value[0]) == pid and attrs.map_state == X.IsViewable:
                    return True
            except Exception:
                continue  # the window went away meanwhile
        return False
    finally:
        d.close()


class SinkRecorder:
    """Records what the desktop's speakers (the default sink) play, from the
    moment the recording is live (a fresh monitor stream may deliver its
    first data late) until stop(). loudest() is the highest RMS of any
    20 ms stretch so far, in [0, 1]."""

    RATE = 44100

    def __init__(self, timeout=5):
        self.proc = subprocess.Popen(["parec", "-d", "@DEFAULT_MONITOR@", "--raw", "--format=s16le",
                                      "--rate=%d" % self.RATE, "--channels=1", "--latency-msec=20"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.chunks = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        end = time.time() + timeout
        while self._bytes() < self.RATE // 5:  # 0.1 s of samples
            if time.time() > end:
                raise AssertionError("the speakers' monitor delivered nothing within %s s" % timeout)
            time.sleep(0.02)

    def _read(self):
        while True:
            b = self.proc.stdout.read1(65536)
            if not b:
                return
            with self.lock:
                self.chunks.append(b)

    def _bytes(self):
        with self.lock:
            return sum(len(c) for c in self.chunks)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)
        return self

    def loudest(self):
        with self.lock:
            data = b"".join(self.chunks)
        s = np.frombuffer(data[: len(data) // 2 * 2], dtype="<i2").astype(np.float64) / 32768.0
        win = self.RATE // 50
        if len(s) < win:
            return 0.0
        s = s[: len(s) // win * win].reshape(-1, win)
        return float(np.sqrt((s * s).mean(axis=1)).max())

    def wait_loud(self, level, timeout=3):
        """Whether a stretch louder than `level` arrives within `timeout`."""
        end = time.time() + timeout
        while self.loudest() <= level:
            if time.time() > end:
                return False
            time.sleep(0.05)
        return True
