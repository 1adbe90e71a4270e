"""The real program on a headless sway without XWayland (no DISPLAY at all:
Qt on its own Wayland platform), driven by quindra --hotkey as a sway key
binding drives it: the warning that no hotkey can be heard without a
binding, a dictation into foot, and a voice command over foot's selection
(made with a double click of a virtual pointer, which sway 1.7 takes only
without XWayland) that is copied with Ctrl+Shift+C and replaced."""
import os
import subprocess
import time

import pytest

from desk import Notifications
from desk import start_quindra as start
from groqserver import CHAT, TRANSCRIPTIONS, chat_body
import sway
from sway import Foot, dictate

WL_CLICK = os.path.join(os.path.dirname(os.environ["QUINDRA_BIN"]), "tools", "wl_click")
WARNING = ("Wayland session: Quindra pastes and copies in every window, but cannot hear its hotkey. Bind the key "
           "in your sway config: bindsym --no-repeat Control_R exec quindra --hotkey press and bindsym --release "
           "Control_R exec quindra --hotkey release")



@pytest.fixture(autouse=True)
def no_x():
    assert "DISPLAY" not in os.environ, "this file runs on a sway without XWayland"


def test_start_without_xwayland_warns_that_the_hotkey_needs_a_binding(quindra, tmp_path, groq):
    toasts = Notifications()
    q = start(quindra, tmp_path, groq)
    assert q.log_lines().count(WARNING) == 1
    assert toasts.wait("Quindra on Wayland")["body"] == WARNING
    assert q.quit() == 0
    assert q.stderr.count(WARNING) == 1, q.stderr


def test_dictation_and_a_voice_command_over_foots_selection(quindra, tmp_path, groq, speech, short_speech):
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "hello world this is a dictation test"})
    groq.queue_response(CHAT, 200, chat_body("Hello world, this is a dictation test."))
    q = start(quindra, tmp_path, groq)
    foot = Foot(tmp_path)
    try:
        foot.probe()
        sway.clipboard_set("earlier text")
        dictate(speech)
        foot.wait_typed(" Hello world, this is a dictation test.")
        time.sleep(0.5)
        assert sway.clipboard_get() == "earlier text"
        # The word foot printed in its top-left corner, selected with a double click.
        subprocess.run([WL_CLICK, "20", "7", "1280", "800", "2"], check=True)
        sway.wait(lambda: sway.clipboard_get(primary=True) == "SELECTME", 5, "foot's selection")
        groq.queue_response(TRANSCRIPTIONS, 200, {"text": "Fix the grammar."})
        groq.queue_response(CHAT, 200, chat_body("Selected, me."))
        toasts = Notifications()
        dictate(short_speech, command=True)
        assert toasts.wait("Command Complete")["body"] == "Selected, me."
        chat = [r for r in groq.requests() if r["path"] == CHAT][-1]
        assert chat["json"]["messages"][-1]["content"] == "SELECTME"
        foot.wait_typed("Selected, me.")
        assert "\x03" not in foot.typed()  # no Ctrl+C, which would interrupt the program in foot
    finally:
        foot.close()
    assert q.quit() == 0
