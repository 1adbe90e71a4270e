"""The real program on a virtual KWin (no XWayland: Qt on Wayland) with the
desktop portal, as a Plasma user runs it: KWin grants fake input and window
management through Quindra's desktop entry, the hotkey is the portal's
"Dictate" shortcut whose press and release at KWin start and end a
dictation into a native Qt field, and the menu and the tooltip name the key
KWin bound. Without the desktop entry, the warning says what is missing."""
import os
import subprocess
import time

import pytest

from desk import Notifications, play, speech_wav
from desk import start_quindra as start
from groqserver import CHAT, TRANSCRIPTIONS, chat_body
import tray

SOURCE = os.environ["QUINDRA_SOURCE_DIR"]
BUILD = os.path.dirname(os.environ["QUINDRA_BIN"])
TOOLS = os.path.join(BUILD, "tools")
PIECES = ("[Wayland] Compositor KWin: found fake input (keys), data control (clipboard), data control v2 (PRIMARY "
          "selection), Plasma window management (window in front), layer shell (overlay); missing none")
HOTKEY = ("Hold F9 to dictate, Shift+F9 for a voice command. Right Ctrl alone cannot be a Plasma shortcut, so F9 "
          "was bound. Change in System Settings \u203a Shortcuts.")


def wait(pred, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.03)
    raise AssertionError("timed out waiting for " + what)


def allow_quindra():
    """Quindra's own desktop entry, as the package installs it, pointing at
    the tray program of this build (which KWin sees as the client); and the
    key tool's. KWin reads new entries a while after they appear (its
    database is checked every 1.5 s or so): both are written at once, and
    the key tool's being granted shows that KWin has read them."""
    allow_keys()
    with open(os.path.join(SOURCE, "packaging", "debian", "quindra.desktop")) as f:
        lines = f.read().splitlines()
    assert "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_window_management" in lines
    assert "Exec=/usr/lib/quindra/quindra-tray" in lines
    tray_program = os.path.realpath(os.path.join(BUILD, "quindra-tray"))
    text = "\n".join("Exec=" + tray_program if l.startswith("Exec=") else l for l in lines) + "\n"
    path = os.path.join(os.environ["QUINDRA_KWIN_APPS"], "quindra.desktop")
    with open(path, "w") as f:
        f.write(text)
    wait(lambda: subprocess.run([KWIN_KEY], input="", capture_output=True, text=True).returncode == 0, 15,
         "KWin to read the new desktop entries")
    return path


KWIN_KEY = os.path.join(TOOLS, "kwin_key")


def allow_keys():
    with open(os.path.join(os.environ["QUINDRA_KWIN_APPS"], "quindra-kwin-key.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=kwin_key\nNoDisplay=true\nExec=%s\n"
                "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n" % os.path.realpath(KWIN_KEY))


class Keys:
    """A keyboard at KWin (fake input of the kwin_key tool, granted by an entry of its own)."""

    def __init__(self):
        self.proc = subprocess.Popen([KWIN_KEY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "ok", line

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


class QtField:
    """The Qt text field in a native Wayland window; its text is in a file."""

    def __init__(self, tmp_path):
        self.out = str(tmp_path / "qt_field")
        env = dict(os.environ, QT_QPA_PLATFORM="wayland")
        self.proc = subprocess.Popen([os.path.join(TOOLS, "qt_field"), self.out], env=env)
        wait(lambda: os.path.exists(self.out + ".focus"), 20, "the Qt field to have the focus")

    def text(self):
        with open(self.out, encoding="utf-8") as f:
            return f.read()

    def wait_text(self, want, timeout=20):
        try:
            wait(lambda: self.text() == want, timeout, "the field's text")
        except AssertionError:
            raise AssertionError("the field holds %r, not %r" % (self.text(), want))

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def tooltip(q):
    import dbus
    service, path = q.item.split("/", 1)
    obj = dbus.SessionBus().get_object(service, "/" + path)
    return str(obj.Get("org.kde.StatusNotifierItem", "ToolTip", dbus_interface="org.freedesktop.DBus.Properties")[2])


@pytest.fixture(scope="module")
def speech(tmp_path_factory):
    d = tmp_path_factory.mktemp("speech")
    return speech_wav("hello world, this is a dictation test", str(d / "speech.wav"))


@pytest.fixture(autouse=True)
def no_x():
    assert "DISPLAY" not in os.environ, "this file runs on KWin without XWayland"


def test_without_its_desktop_entry_kwin_grants_no_keys_and_the_user_is_told(quindra, tmp_path, groq):
    toasts = Notifications()
    q = start(quindra, tmp_path, groq)
    q.wait_log("[Hotkey] Desktop shortcuts:")
    lines = q.log_lines()
    assert any(l.startswith("[Wayland] Compositor KWin: found ") and "missing fake input (keys)" in l for l in lines)
    warning = [l for l in lines if l.startswith("Wayland session on KDE Plasma:")]
    assert len(warning) == 1, lines
    assert "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input" in warning[0]
    assert toasts.wait("Quindra on Wayland")["body"] == warning[0]
    assert q.quit() == 0


def test_start_names_kwins_pieces_and_the_key_kwin_bound(quindra, tmp_path, groq):
    allow_quindra()
    toasts = Notifications()
    q = start(quindra, tmp_path, groq)
    q.wait_log("[Hotkey] Desktop shortcuts:")
    lines = q.log_lines()
    assert PIECES in lines
    assert "[Hotkey] Desktop shortcuts: Dictate F9, Voice command Shift+F9" in lines
    assert not [l for l in lines if l.startswith("Wayland session")], lines
    assert toasts.wait("Quindra Hotkey")["body"] == HOTKEY
    menu = tray.simple(tray.layout(item=q.item))
    assert "Start Recording  (F9)" in str(menu)
    assert "Voice Command (Shift+F9)" in str(menu)
    assert "Change in System Settings \u203a Shortcuts" in str(menu)
    assert "Dictate: F9" in str(menu)
    assert tooltip(q) == "Quindra \u2014 hold F9 to dictate (change in System Settings \u203a Shortcuts)"
    # A second start names the bound key too.
    r = subprocess.run([os.environ["QUINDRA_BIN"]], env=q.env, capture_output=True, text=True, timeout=20)
    assert (r.returncode, r.stderr) == (0, "Quindra is already running. Hold F9 to dictate.\n")
    assert q.quit() == 0


def test_holding_the_shortcut_at_kwin_dictates_into_a_qt_field(quindra, tmp_path, groq, speech):
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "hello world this is a dictation test"})
    groq.queue_response(CHAT, 200, chat_body("Hello world, this is a dictation test."))
    allow_quindra()
    q = start(quindra, tmp_path, groq)
    q.wait_log("[Hotkey] Desktop shortcuts: Dictate F9")
    field = QtField(tmp_path)
    keys = Keys()
    try:
        toasts = Notifications()
        player = play(speech)
        keys.send("down F9")
        q.wait_log("[Hotkey] Recording started")
        # A key held down repeats: the recording goes on.
        keys.send("down F9")
        player.wait()
        time.sleep(0.2)
        keys.send("up F9")
        q.wait_log("[Hotkey] Recording stopped")
        field.wait_text(" Hello world, this is a dictation test.")
        assert q.log_lines().count("[Hotkey] Recording stopped") == 1
        assert toasts.wait("Transcribed")["body"] == "Hello world, this is a dictation test."
    finally:
        keys.close()
        field.close()
    assert q.quit() == 0
