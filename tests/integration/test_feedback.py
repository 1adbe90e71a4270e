"""What the real program tells the user, through the tray host and the
notification recorder: the busy icon and tooltip while a job waits for the
service, error toasts in the user's words with Recent entries that name the
job and its time, the key checked before it is saved, the Microphone submenu
with microphones before the monitors, the menu's icons, and the texts of a
toggle hotkey."""
import re
import struct
import subprocess
import time

import dbus
import numpy as np
import pytest

import tray
from desk import start_quindra as start
from desk import Notifications, answer, window_gone, xte
from groqserver import CHAT, TRANSCRIPTIONS, chat_body

MODELS = "/openai/v1/models"
HINT = " \u2014 open Recent to retry"
REFUSED = "The API key was refused \u2014 choose Set Groq API Key... to enter a new one"


def dictate():
    xte("keydown Control_R")
    time.sleep(0.3)
    xte("keyup Control_R")


def recent(q):
    return [tray.label_of(c) for c in tray.find(tray.layout(q.item), ["Recent"])["children"]]


def wait_until(pred, timeout=10, what="condition"):
    end = time.time() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.time() > end:
            raise AssertionError("%s not reached within %s s" % (what, timeout))
        time.sleep(0.05)


def tooltip(item):
    service, path = item.split("/", 1)
    obj = dbus.SessionBus().get_object(service, "/" + path)
    tip = obj.Get("org.kde.StatusNotifierItem", "ToolTip", dbus_interface="org.freedesktop.DBus.Properties")
    return str(tip[2]) or str(tip[3])


def amber(item):
    w, h, data = tray.icon(item)
    px = np.frombuffer(data, dtype=np.uint8).reshape(-1, 4).astype(int)
    a, r, g, b = px[:, 0], px[:, 1], px[:, 2], px[:, 3]
    opaque = a >= 128
    hits = opaque & (r > 200) & (g > 130) & (g < 210) & (b < 90)
    return hits.sum() > 0.2 * max(1, opaque.sum())


def test_busy_icon_and_tooltip_while_the_service_works(quindra, tmp_path, groq, target):
    q = start(quindra, tmp_path, groq)
    idle = "Quindra \u2014 hold Right Ctrl to dictate"
    assert tooltip(q.item) == idle and not amber(q.item)
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "slow words"}, delay=2.5)
    groq.queue_response(CHAT, 200, chat_body("Slow words."), delay=1.5)
    dictate()
    wait_until(lambda: tooltip(q.item) == "Quindra \u2014 transcribing\u2026", what="the transcribing tooltip")
    assert amber(q.item)
    wait_until(lambda: tooltip(q.item) == "Quindra \u2014 cleaning up\u2026", what="the cleanup tooltip")
    assert amber(q.item)
    target.wait_text(" Slow words.")
    wait_until(lambda: tooltip(q.item) == idle, what="the idle tooltip")
    assert not amber(q.item)
    assert q.quit() == 0


def test_error_toasts_and_recent_labels_in_the_users_words(quindra, tmp_path, groq):
    q = start(quindra, tmp_path, groq)
    tray.click(["AI Cleanup"], item=q.item)
    label = re.compile("^Retry: Dictation [0-2][0-9]:[0-5][0-9] \u2014 (.*)$")

    toasts = Notifications()
    groq.queue_response(TRANSCRIPTIONS, 401, {"error": {"message": "Invalid API Key", "type": "invalid_request_error"}})
    dictate()
    assert toasts.wait("Error")["body"] == REFUSED  # no retry offered in the toast
    first = wait_until(lambda: [l for l in recent(q) if l.startswith("Retry")], what="a Recent entry")
    assert label.match(first[0]).group(1) == "key refused"

    toasts = Notifications()
    groq.queue_response(TRANSCRIPTIONS, 429, {"error": {
        "message": "Rate limit reached for model `whisper-large-v3` in organization `org_01hx` service tier "
                   "`on_demand` on seconds of audio per hour (ASPH): Limit 7200, Used 7199, Requested 30. "
                   "Please try again in 2.5s. Visit https://console.groq.com/docs/rate-limits for more.",
        "type": "seconds", "code": "rate_limit_exceeded"}})
    dictate()
    assert toasts.wait("Error")["body"] == "The service is limiting requests \u2014 try again in 2.5s" + HINT
    both = wait_until(lambda: [l for l in recent(q) if l.startswith("Retry")] if len(
        [l for l in recent(q) if l.startswith("Retry")]) == 2 else None, what="two Recent entries")
    assert [label.match(l).group(1) for l in both] == ["rate limited", "key refused"]

    # Where the service gives no document, its words as they came.
    toasts = Notifications()
    groq.queue_response(TRANSCRIPTIONS, 503, "Service Unavailable")
    groq.queue_response(TRANSCRIPTIONS, 503, "Service Unavailable")  # a service fault is tried again once
    dictate()
    assert toasts.wait("Error")["body"] == "Service Unavailable" + HINT
    assert q.quit() == 0


def test_the_key_is_checked_before_it_is_saved(quindra, tmp_path, groq):
    q = start(quindra, tmp_path, groq, key="gsk_old")
    tray.click(["AI Cleanup"], item=q.item)
    toasts = Notifications()

    # Refused: not saved, and the dialog asks again, saying why.
    groq.queue_response(MODELS, 401, {"error": {"message": "Invalid API Key"}})
    tray.click(["Set Groq API Key..."], item=q.item)
    wid = answer("Groq API Key", text=None)
    xte("keydown Control_L", "key a", "keyup Control_L")
    xte("str gsk_wrong", "key Return")
    window_gone(wid)
    wid = answer("Groq API Key", timeout=15)
    reqs = groq.wait_for_requests(1, path=MODELS)
    assert reqs[0]["method"] == "GET"
    assert groq.header(reqs[0], "Authorization") == "Bearer gsk_wrong"
    q.wait_log("[Key] The service refused the key")
    xte("key Escape")
    window_gone(wid)
    time.sleep(0.5)
    assert not [n for n in toasts.all() if n["summary"] == "API Key Saved"]
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": ""})
    dictate()
    up = groq.wait_for_requests(1, path=TRANSCRIPTIONS)[0]
    assert groq.header(up, "Authorization") == "Bearer gsk_old"

    # Accepted: saved as before.
    groq.queue_response(MODELS, 200, {"object": "list", "data": []})
    tray.click(["Set Groq API Key..."], item=q.item)
    answer("Groq API Key", text=None)
    xte("keydown Control_L", "key a", "keyup Control_L")
    xte("str gsk_good", "key Return")
    assert toasts.wait("API Key Saved")["body"] == "You're ready to dictate!"

    # No answer from the service: saved, with a warning.
    toasts = Notifications()
    groq.queue_response(MODELS, drop=True)
    tray.click(["Set Groq API Key..."], item=q.item)
    answer("Groq API Key", text=None)
    xte("keydown Control_L", "key a", "keyup Control_L")
    xte("str gsk_unchecked", "key Return")
    body = toasts.wait("API Key Saved")["body"]
    assert body.startswith("The key could not be checked"), body
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": ""})
    n = len(groq.requests())
    dictate()
    up = [r for r in groq.wait_for_requests(n + 1) if r["path"] == TRANSCRIPTIONS][-1]
    assert groq.header(up, "Authorization") == "Bearer gsk_unchecked"
    assert q.quit() == 0


@pytest.fixture
def real_microphone():
    module = subprocess.run(
        ["pactl", "load-module", "module-null-source", "source_name=deskmic", "description='USB Microphone'"],
        check=True, capture_output=True, text=True).stdout.strip()
    yield "USB Microphone"
    subprocess.run(["pactl", "unload-module", module], check=False)


def test_microphones_come_before_the_monitors_of_outputs(quindra, tmp_path, groq, real_microphone):
    q = start(quindra, tmp_path, groq)

    def entries():
        node = tray.find(tray.layout(q.item), ["Settings", "Microphone"])
        return ["---" if c.get("type") == "separator" else tray.label_of(c) for c in node["children"]]
    got = wait_until(lambda: (lambda e: e if real_microphone in e else None)(entries()), what="the microphone listed")
    assert got == ["System Default", real_microphone, "---", "Monitor of micfeed", "Monitor of speakers",
                   "Monitor of unitsounds"]
    assert q.quit() == 0


def test_menu_entries_carry_icons(quindra, tmp_path, groq):
    q = start(quindra, tmp_path, groq)
    top = tray.layout(q.item)["children"]
    by_label = {tray.label_of(c): c for c in top if c.get("type") != "separator"}
    with_icon = {l for l, c in by_label.items() if c.get("icon-data")}
    assert with_icon == {"Start Recording  (Right Ctrl)", "AI Commands", "Recent", "Settings",
                         "Set Groq API Key...", "Quit"}
    for l in with_icon:
        png = by_label[l]["icon-data"]
        assert png[:8] == b"\x89PNG\r\n\x1a\n", l
        width, height = struct.unpack(">II", png[16:24])
        assert width >= 16 and width == height, (l, width, height)
        assert png[25] == 6, l  # colour with alpha
    assert q.quit() == 0


def test_toggle_hotkey_texts_say_press_to_start_and_stop(quindra, tmp_path, groq):
    q = start(quindra, tmp_path, groq, hotkey="f6", onboarded=False)
    toasts = Notifications()
    answer("Welcome to Quindra!", "Return")
    answer("Microphone Setup", "Return")
    assert toasts.wait("You're all set!")["body"] == "Press F6 to start, again to stop, and speak to transcribe."
    toasts = Notifications()
    tray.click(["Settings", "Recording Hotkey", "F8"], item=q.item)
    assert toasts.wait("Hotkey Changed")["body"] == "Recording hotkey set to F8. Press F8 to start, again to stop."
    toasts = Notifications()
    tray.click(["Settings", "Recording Hotkey", "Right Alt"], item=q.item)
    assert toasts.wait("Hotkey Changed")["body"] == "Recording hotkey set to Right Alt"
    assert q.quit() == 0
