"""Driving the headless sway as a user would: native Wayland windows (foot
running the terminal test program, a GTK field), the focus, the clipboard
through wl-clipboard, screenshots through grim."""
import json
import os
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TERMINAL_PROGRAM = os.path.join(HERE, "..", "tools", "terminal_program.py")
GTK_FIELD = os.path.join(HERE, "gtk_field.py")


def wait(pred, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v is not None and v is not False:
            return v
        time.sleep(0.03)
    raise AssertionError("timed out waiting for " + what)


def control(*args):
    """One control command, as a compositor's key binding runs it."""
    r = subprocess.run([os.environ["QUINDRA_BIN"], *args], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0, (args, r.returncode, r.stderr)


def press(command=False):
    control("--hotkey", "press", *(["--command"] if command else []))


def release():
    control("--hotkey", "release")


def dictate(speech_path, command=False):
    """The hotkey held, through the control commands, while `speech_path`
    plays into the virtual microphone."""
    from desk import play
    player = play(speech_path)
    time.sleep(0.3)
    press(command)
    player.wait()
    time.sleep(0.2)
    release()


def tree():
    return json.loads(subprocess.run(["swaymsg", "-r", "-t", "get_tree"], capture_output=True, text=True,
                                     check=True).stdout)


def _nodes(n):
    yield n
    for key in ("nodes", "floating_nodes"):
        for c in n.get(key, []):
            yield from _nodes(c)


def focused_pid():
    for n in _nodes(tree()):
        if n.get("focused") and "pid" in n:
            return n["pid"]
    return 0


def has_window(pid):
    return any(n.get("pid") == pid for n in _nodes(tree()))


def focus(pid):
    subprocess.run(["swaymsg", "[pid=%d] focus" % pid], capture_output=True)
    wait(lambda: focused_pid() == pid, 5, "the focus on %d" % pid)


def clipboard_set(text):
    """wl-copy forks and serves the text until another program takes it."""
    subprocess.run(["wl-copy", "--", text], check=True)
    wait(lambda: clipboard_get() == text, 5, "wl-copy to own the clipboard")


def clipboard_get(primary=False):
    r = subprocess.run(["wl-paste", "-n"] + (["-p"] if primary else []), capture_output=True, timeout=5)
    return r.stdout.decode() if r.returncode == 0 else None


def wtype(*args):
    subprocess.run(["wtype", *args], check=True, capture_output=True)


class Foot:
    """foot running tests/tools/terminal_program.py: what is typed or pasted
    into it lands in OUT.typed."""

    def __init__(self, tmp_path):
        self.out = str(tmp_path / "foot")
        self.proc = subprocess.Popen(["foot", "--log-level=error", "python3", TERMINAL_PROGRAM, self.out],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait(lambda: os.path.exists(self.out + ".ready") and has_window(self.proc.pid), 15, "foot")

    def typed(self):
        try:
            with open(self.out + ".typed", "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def probe(self):
        """Focuses foot and trusts the focus only once a probe key typed by
        another program (wtype, a new virtual keyboard each run, whose first
        key sway may drop) has reached it."""
        focus(self.proc.pid)
        for _ in range(10):
            wtype("q")
            try:
                wait(lambda: "q" in self.typed(), 0.5, "the probe key")
                return
            except AssertionError:
                pass
        raise AssertionError("no probe key reached foot")

    def wait_typed(self, text, timeout=20):
        wait(lambda: text in self.typed(), timeout, "%r in foot (it has %r)" % (text, self.typed()))

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(3)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class GtkField:
    """A native Wayland GTK text field whose text is in OUT."""

    def __init__(self, tmp_path, start=""):
        self.out = str(tmp_path / "gtk")
        self.proc = subprocess.Popen(["/usr/bin/python3", GTK_FIELD, self.out, start],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait(lambda: os.path.exists(self.out) and has_window(self.proc.pid), 15, "the GTK field")
        focus(self.proc.pid)
        wait(lambda: os.path.exists(self.out + ".ready"), 5, "the GTK field's focus")

    def text(self):
        with open(self.out, encoding="utf-8") as f:
            return f.read()

    def wait_text(self, want, timeout=20):
        wait(lambda: self.text() == want, timeout, "the field to hold %r (it has %r)" % (want, self.text()))

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(3)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def screenshot(path):
    """The output as an RGB array (height x width x 3), from grim's PPM."""
    import numpy as np
    subprocess.run(["grim", "-t", "ppm", path], check=True)
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:  # magic, width, height, maximum
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6", fields
    w, h = int(fields[1]), int(fields[2])
    return np.frombuffer(data[pos + 1:pos + 1 + w * h * 3], dtype=np.uint8).reshape(h, w, 3).astype(int)
