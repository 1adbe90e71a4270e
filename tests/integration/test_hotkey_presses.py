"""The hold hotkey through the real program and X server: a click while it
is held is a shortcut (Ctrl+click), and a second press straight after a
release is a second recording, not lost."""
import time

import pytest

from desk import start_quindra as start
from desk import play, speech_wav, xte
from groqserver import TRANSCRIPTIONS


@pytest.fixture(scope="module")
def speech(tmp_path_factory):
    d = tmp_path_factory.mktemp("speech")
    return speech_wav("this is the first sentence and this is the second sentence", str(d / "speech.wav"))


def uploads(groq):
    return [r for r in groq.requests() if r["path"] == TRANSCRIPTIONS]


def test_right_ctrl_click_cancels_the_recording(quindra, tmp_path, groq, target, speech):
    q = start(quindra, tmp_path, groq)
    player = play(speech)
    xte("keydown Control_R")
    time.sleep(0.4)
    xte("mouseclick 1")
    time.sleep(0.3)
    xte("keyup Control_R")
    player.wait()
    q.wait_log("[Hotkey] Recording cancelled: shortcut left mouse button")
    time.sleep(1.0)
    assert uploads(groq) == []
    assert target.text == ""
    assert q.quit() == 0


def test_a_press_100_ms_after_a_release_held_2_s_records(quindra, tmp_path, groq, target, speech):
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "first"})
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "second"})
    q = start(quindra, tmp_path, groq)
    player = play(speech)
    xte("keydown Control_R")
    time.sleep(0.6)
    xte("keyup Control_R")
    time.sleep(0.1)
    xte("keydown Control_R")
    time.sleep(2.0)
    xte("keyup Control_R")
    player.wait()
    try:
        target.wait_text(" first second")
    except AssertionError:
        print("\n".join(q.log_lines()))
        raise
    assert q.log_lines().count("[Hotkey] Recording started") == 2
    assert len(uploads(groq)) == 2
    assert q.quit() == 0
