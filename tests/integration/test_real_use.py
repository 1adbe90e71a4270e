"""Faults a day of real use finds, through the real program: taps and
shortcuts of the hold hotkey, a selection capture whose clipboard owner
hangs, Quit during first-run guidance, a copy inside one of Quindra's own
dialogs, and the log lines of failures."""
import json
import os
import subprocess
import time

import pytest

import tray
from desk import start_quindra as start
from desk import (Notifications, answer, build_dir, clipboard_get, clipboard_set, prepare_storage,
                  wait_window, window_gone, xte)
from groqserver import CHAT, TRANSCRIPTIONS, chat_body

IDLE = "Start Recording  (Right Ctrl)"


def first_label(q):
    return tray.label_of(tray.layout(q.wait_tray())["children"][0])


def wait_first_label(q, want, timeout=5):
    end = time.time() + timeout
    while time.time() < end:
        if first_label(q) == want:
            return
        time.sleep(0.05)
    assert first_label(q) == want


@pytest.mark.parametrize("keys,logged", [
    # A tap: one xte call, so the release comes about 60 ms after the press.
    (["keydown Control_R", "usleep 60000", "keyup Control_R"], "released after "),
    # Right Ctrl+C held for 250 ms: a shortcut, not a dictation.
    (["keydown Control_R", "usleep 150000", "key c", "usleep 100000", "keyup Control_R"], "shortcut c"),
], ids=["tap", "shortcut"])
def test_tap_or_shortcut_cancels_and_sends_nothing(quindra, tmp_path, groq, target, keys, logged):
    q = start(quindra, tmp_path, groq)
    toasts = Notifications()
    xte(*keys)
    time.sleep(0.3)
    wait_first_label(q, IDLE)  # the recording is over: no microphone left on
    # Past the recorder's one second and the service's answer: nothing went out.
    time.sleep(2.5)
    assert groq.requests() == []
    assert toasts.all() == []
    assert target.text == ""
    q.wait_log("[Hotkey] Recording cancelled: " + logged)
    if logged == "released after ":
        line = next(l for l in q.log_lines() if l.startswith("[Hotkey] Recording cancelled: released after "))
        assert int(line.split("after ")[1].split(" ms")[0]) < 150
    # ...and the next real hold still dictates.
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "after that"})
    groq.queue_response(CHAT, 200, chat_body("After that."))
    xte("keydown Control_R", "usleep 300000", "keyup Control_R")
    target.wait_text(" After that.")
    assert [r["path"] for r in groq.requests()] == [TRANSCRIPTIONS, CHAT]
    assert q.quit() == 0


def test_failed_selection_capture_sends_nothing_again(quindra, tmp_path, groq, target):
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "first dictation"})
    groq.queue_response(CHAT, 200, chat_body("First dictation."))
    q = start(quindra, tmp_path, groq)
    xte("keydown Control_R", "usleep 300000", "keyup Control_R")
    target.wait_text(" First dictation.")
    time.sleep(0.5)  # the paste has put the clipboard back
    assert len(groq.requests()) == 2

    owner = subprocess.Popen([os.path.join(build_dir(), "tools", "silent_clipboard_owner")],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert owner.stdout.readline().strip() == "READY"
        toasts = Notifications()
        xte("keydown Shift_L", "keydown Control_R", "usleep 1500000", "keyup Control_R", "keyup Shift_L")
        time.sleep(2.5)
        # The last dictation was not uploaded again, nor pasted twice.
        assert len(groq.requests()) == 2
        assert target.text == " First dictation."
        q.wait_log("[Error] Voice command: Could not read the selection: ")
        assert toasts.wait("Error")["body"].startswith("Could not read the selection: ")
        wait_first_label(q, IDLE)
    finally:
        owner.kill()
        owner.wait()
    assert q.quit() == 0


@pytest.mark.parametrize("dismissed,open_at", [
    ([], "Welcome to Quindra!"),
    (["Welcome to Quindra!", "Microphone Setup"], "Set Up Your API Key"),
    (["Welcome to Quindra!", "Microphone Setup", "Set Up Your API Key"], "Groq API Key"),
], ids=["welcome", "key-notice", "key-entry"])
def test_quit_during_first_run_guidance_saves_nothing(quindra, tmp_path, groq, dismissed, open_at):
    appdata = str(tmp_path / "appdata")
    prepare_storage(appdata, key=None, onboarded=False)
    prefs = os.path.join(appdata, "Quindra", "preferences.json")
    before = open(prefs, "rb").read()
    q = quindra(env=groq.clean_env(), appdata=appdata).start()
    for title in dismissed:
        answer(title, "Return", timeout=15)
    wait_window(open_at, timeout=15)
    assert q.quit() == 0
    assert open(prefs, "rb").read() == before
    assert not os.path.exists(os.path.join(appdata, "Quindra", "credentials.json"))


def test_copy_inside_own_dialog_survives_a_dictation(quindra, tmp_path, groq, target):
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "hello there"})
    groq.queue_response(CHAT, 200, chat_body("Hello there."))
    q = start(quindra, tmp_path, groq)
    item = q.wait_tray()
    tray.click(["Settings", "Snippets", "Add Snippet..."], item=item)
    wid = answer("Add Snippet - Trigger", text="copied in quindra")
    xte("keydown Control_L", "key a", "key c", "keyup Control_L")
    time.sleep(0.2)
    xte("key Escape")
    window_gone(wid)
    assert clipboard_get() == "copied in quindra"
    target.activate()
    time.sleep(0.3)
    xte("keydown Control_R", "usleep 300000", "keyup Control_R")
    target.wait_text(" Hello there.")
    time.sleep(0.6)
    # The user's clipboard is back, and the paste did not wait out a time-out.
    assert clipboard_get() == "copied in quindra"
    assert not any("did not answer" in l for l in q.log_lines())
    assert q.quit() == 0


def test_failures_are_logged_without_the_key(quindra, tmp_path, groq, target):
    body = json.dumps({"error": {"message": "Invalid API Key gsk_test_key"}})
    # 400, not 401: a 401's toast says what to do instead of quoting the reply.
    groq.set_default(TRANSCRIPTIONS, 400, body)
    q = start(quindra, tmp_path, groq)
    toasts = Notifications()
    xte("keydown Control_R", "usleep 300000", "keyup Control_R")
    # The service's message is shown (not its JSON), with the key it echoes left out.
    shown = toasts.wait("Error")["body"]
    assert "gsk_test_key" not in shown and shown.startswith("Invalid API Key [API key]"), shown
    q.wait_log("[Error] Dictation: ")
    line = next(l for l in q.log_lines() if l.startswith("[Error] Dictation: "))
    assert line == "[Error] Dictation: " + body.replace("gsk_test_key", "[API key]")
    assert b"gsk_test_key" not in q.log_bytes()
    assert q.quit() == 0


def test_refusal_without_a_key_is_logged(quindra, tmp_path, groq):
    q = start(quindra, tmp_path, groq, key=None)
    xte("keydown Control_R", "usleep 300000", "keyup Control_R")
    q.wait_log("[Error] Dictation: no Groq API key is set; recording refused")
    lines = q.log_lines()
    assert lines.index("[Hotkey] Recording started") < lines.index(
        "[Error] Dictation: no Groq API key is set; recording refused")
    q.kill()
