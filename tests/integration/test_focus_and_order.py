"""Where results land, through the real program: only in the window the
recording began in, and in the order the recordings were made."""
import time

import pytest

import tray
from desk import start_quindra as start
from desk import Notifications, Target, clipboard_get, play, speech_wav, xte
from groqserver import TRANSCRIPTIONS


@pytest.fixture(scope="module")
def speech(tmp_path_factory):
    d = tmp_path_factory.mktemp("speech")
    return speech_wav("a few words", str(d / "speech.wav"))


def record(speech, after=None):
    player = play(speech)
    xte("keydown Control_R")
    player.wait()
    xte("keyup Control_R")
    if after:
        after()


def wait_focus(target, timeout=5):
    from Xlib import display
    d = display.Display()
    try:
        atom = d.intern_atom("_NET_ACTIVE_WINDOW")
        end = time.time() + timeout
        while time.time() < end:
            prop = d.screen().root.get_full_property(atom, 0)
            if prop and prop.value[0]:
                name = d.create_resource_object("window", prop.value[0]).get_wm_name()
                if name == target:
                    return
            time.sleep(0.05)
    finally:
        d.close()
    raise AssertionError("%s did not get the focus" % target)


def test_a_slow_reply_is_copied_not_pasted_once_the_focus_moved(quindra, tmp_path, groq, target, speech):
    other = Target(title="Other window")
    try:
        q = start(quindra, tmp_path, groq)
        toasts = Notifications()
        groq.queue_response(TRANSCRIPTIONS, 200, {"text": "meant for the first window"}, delay=2.5)
        target.activate()
        wait_focus("Quindra target")
        record(speech)
        other.activate()  # the user moves on while the reply is slow
        wait_focus("Other window")
        toast = toasts.wait("Dictation copied \u2014 the window changed")
        assert toast["body"] == "meant for the first window"
        time.sleep(0.5)
        assert other.text == "" and target.text == ""
        assert clipboard_get() == "meant for the first window"
        recent = tray.simple(tray.find(tray.layout(q.item), ["Recent"]))
        assert any(e["label"] == "meant for the first window" for e in recent), recent
        assert "Transcribed" not in [t["summary"] for t in toasts.all()]
        assert q.quit() == 0
    finally:
        other.close()


def test_overlapping_jobs_paste_in_recording_order(quindra, tmp_path, groq, target, speech):
    q = start(quindra, tmp_path, groq)
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "first"}, delay=3)
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "second"})
    record(speech)
    groq.wait_for_requests(1, path=TRANSCRIPTIONS)
    record(speech)
    target.wait_text(" first second", timeout=20)
    assert q.quit() == 0
