"""The real program on a headless GNOME session (mutter with XWayland and the
desktop portals, tests/harness/desktop --mutter), driven as GNOME's custom
shortcut drives it (quindra --hotkey toggle): at start GNOME's remote
desktop question appears (answered at the keyboard here, as a user would:
the dialog's look itself is not checked); with the user's yes a toggled
dictation lands in a native Wayland GTK field through the portal's
Shift+Insert; with a no, the text stays on the clipboard and a toast says to
press Ctrl+V. The menu offers the GNOME shortcut."""
import os
import subprocess
import sys
import time

from desk import Notifications, clipboard_get, play
from desk import start_quindra as start
from groqserver import CHAT, TRANSCRIPTIONS, chat_body

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wayland"))
from sway import GTK_FIELD, wait  # noqa: E402

import tray  # noqa: E402

ANSWER = os.environ.get("QUINDRA_ANSWER_PORTAL") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                  "answer_portal.py")
WARNING = ("GNOME on Wayland: GNOME asks now whether Quindra may control the keyboard, which it needs to paste: "
           "switch on \"Allow remote interaction\" and choose Share. Quindra hears Right Ctrl only while an X11 "
           "window is in front: for every window, choose \"Set Up GNOME Shortcut\u2026\" in its menu (a key that "
           "starts a dictation and, pressed again, stops it).")


class Field:
    """A native Wayland GTK field (tests/wayland/gtk_field.py): its text, its focus."""

    def __init__(self, tmp_path, start=""):
        self.out = str(tmp_path / "gtk")
        self.proc = subprocess.Popen(["/usr/bin/python3", GTK_FIELD, self.out, start],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_focus("in")

    def _read(self, suffix=""):
        try:
            with open(self.out + suffix, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def text(self):
        return self._read()

    def wait_focus(self, state, timeout=20):
        wait(lambda: self._read(".focus") == state, timeout, "the field's focus to be %r" % state)

    def wait_text(self, want, timeout=20):
        wait(lambda: self.text() == want, timeout, "the field to hold %r (it has %r)" % (want, self.text()))

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(3)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def toggle():
    r = subprocess.run([os.environ["QUINDRA_BIN"], "--hotkey", "toggle"], capture_output=True, text=True,
                       timeout=10)
    assert r.returncode == 0, (r.returncode, r.stderr)


def dictate(speech_path):
    """As GNOME's shortcut pressed twice: once to start, once to stop."""
    player = play(speech_path)
    time.sleep(0.3)
    toggle()
    player.wait()
    time.sleep(0.2)
    toggle()


def answer(field, how):
    """The portal's question takes the focus from the field; it is answered
    at the keyboard, and the focus comes back."""
    field.wait_focus("out")
    r = subprocess.run(["/usr/bin/python3", ANSWER, how], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    field.wait_focus("in")


def menu_labels(item):
    labels = []

    def visit(n):
        for c in n["children"]:
            labels.append(tray.label_of(c))
            visit(c)
    visit(tray.layout(item))
    return labels


def test_with_the_users_yes_a_toggled_dictation_lands_in_a_wayland_field(quindra, tmp_path, groq, speech):
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "hello world this is a dictation test"})
    groq.queue_response(CHAT, 200, chat_body("Hello world, this is a dictation test."))
    field = Field(tmp_path)
    toasts = Notifications()
    try:
        q = start(quindra, tmp_path, groq)
        assert toasts.wait("Quindra on Wayland")["body"] == WARNING
        answer(field, "share")
        q.wait_log("[Wayland] GNOME allowed Quindra to type (RemoteDesktop portal)")
        lines = q.log_lines()
        assert lines.count(WARNING) == 1
        assert any(l.endswith("; GNOME: keys through the RemoteDesktop portal, the clipboard through XWayland")
                   for l in lines), lines
        assert "Set Up GNOME Shortcut\u2026" in menu_labels(q.item)
        dictate(speech)
        field.wait_text(" Hello world, this is a dictation test.")
        assert toasts.wait("Transcribed")["body"] == "Hello world, this is a dictation test."
        assert not [t for t in toasts.all() if t["summary"].startswith("Text copied")]
    finally:
        field.close()
    assert q.quit() == 0


def test_after_a_no_the_text_stays_on_the_clipboard_and_a_toast_says_so(quindra, tmp_path, groq, speech):
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "hello world this is a dictation test"})
    groq.queue_response(CHAT, 200, chat_body("Hello world, this is a dictation test."))
    field = Field(tmp_path, "untouched")
    toasts = Notifications()
    try:
        q = start(quindra, tmp_path, groq)
        answer(field, "cancel")
        told = toasts.wait("Paste Needs Your Permission")
        assert "press Ctrl+V to paste it" in told["body"]
        dictate(speech)
        copied = toasts.wait("Text copied \u2014 press Ctrl+V")
        assert copied["body"] == "Hello world, this is a dictation test."
        assert clipboard_get() == "Hello world, this is a dictation test."
        assert field.text() == "untouched"
        assert not [t for t in toasts.all() if t["summary"] == "Transcribed"]
        assert "[Paste] Quindra may not type into the window in front: the text is on the clipboard instead" in \
            q.log_lines()
    finally:
        field.close()
    assert q.quit() == 0
