"""The "Recent" submenu through the tray host: results copied again, failed
recordings kept in memory and processed again from the menu."""
import re
import time

import pytest

import tray
from desk import start_quindra as start
from desk import Notifications, clipboard_get, clipboard_set, xte
from groqserver import CHAT, TRANSCRIPTIONS, chat_body

HINT = " \u2014 open Recent to retry"
RETRY = re.compile("^Retry: Dictation [0-2][0-9]:[0-5][0-9] \u2014 ")


def reason(label):
    """What a failed entry's label says after its job and time."""
    m = RETRY.match(label)
    return label[m.end():] if m else None


def recent(q):
    return tray.simple(tray.find(tray.layout(q.item), ["Recent"]))


def wait_recent(q, pred, timeout=10):
    end = time.time() + timeout
    while True:
        r = recent(q)
        if pred(r) or time.time() > end:
            return r
        time.sleep(0.05)


def dictate():
    xte("keydown Control_R")
    time.sleep(0.3)
    xte("keyup Control_R")


def test_failed_dictation_is_retried_from_recent(quindra, tmp_path, groq, target):
    q = start(quindra, tmp_path, groq)
    tray.click(["AI Cleanup"], item=q.item)  # one request per dictation
    assert recent(q) == [{"label": "(nothing yet)", "enabled": False}]
    toasts = Notifications()
    # A service fault is tried again at once; the second failure is kept.
    groq.queue_response(TRANSCRIPTIONS, 503, "Service Unavailable")
    groq.queue_response(TRANSCRIPTIONS, 503, "Service Unavailable")
    dictate()
    assert toasts.wait("Error")["body"] == "Service Unavailable" + HINT
    r = wait_recent(q, lambda r: r[0]["label"].startswith("Retry"))
    assert len(r) == 1 and reason(r[0]["label"]) == "Service Unavailable", r
    first = r[0]["label"]

    # Still down: the entry stays, with the new reason, at the time of the
    # recording; the toast gives the message of the service's error form. A
    # rate limit is not tried again at once.
    toasts = Notifications()
    message = "Rate limit reached for whisper-large-v3 in organization"
    groq.queue_response(TRANSCRIPTIONS, 429, {"error": {"message": message, "type": "tokens"}})
    tray.click(["Recent", first], item=q.item)
    assert toasts.wait("Error")["body"] == message + HINT
    r = wait_recent(q, lambda r: r[0]["label"] != first)
    assert len(r) == 1 and reason(r[0]["label"]) == message[:30] + "\u2026", r
    assert r[0]["label"][:len(first) - len("Service Unavailable")] == first[:-len("Service Unavailable")]

    # Up again: the same recording is sent, pasted once, and becomes a result.
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "recovered words"})
    tray.click(["Recent", r[0]["label"]], item=q.item)
    target.wait_text(" recovered words")
    r = wait_recent(q, lambda r: r[0]["label"] == "recovered words")
    assert r == [{"label": "recovered words", "children": [{"label": "Copy"}, {"label": "Add a Word..."}]}]
    ups = [x for x in groq.requests() if x["path"] == TRANSCRIPTIONS]
    assert len(ups) == 4
    assert groq.file_bytes(ups[0]) == groq.file_bytes(ups[1]) == groq.file_bytes(ups[3])
    time.sleep(1.0)
    assert target.text == " recovered words"
    assert q.quit() == 0


def test_results_are_copied_and_the_eleventh_pushes_out_the_oldest(quindra, tmp_path, groq, target):
    q = start(quindra, tmp_path, groq)
    tray.click(["AI Cleanup"], item=q.item)
    long_text = "Please send the quarterly report & the budget to the whole team by Friday."
    texts = [long_text] + ["result %d" % i for i in range(2, 12)]
    for i, t in enumerate(texts):
        groq.queue_response(TRANSCRIPTIONS, 200, {"text": t})
        dictate()
        groq.wait_for_requests(i + 1, path=TRANSCRIPTIONS)
        shown = t if len(t) <= 40 else t[:40] + "\u2026"  # "&" shows as itself
        wait_recent(q, lambda r: r[0]["label"] == shown)
        if i == 0:
            r = recent(q)
            assert [e["label"] for e in r] == [long_text[:40] + "\u2026"]
            clipboard_set("something else")
            toasts = Notifications()
            tray.click(["Recent", long_text[:40] + "\u2026", "Copy"], item=q.item)
            assert toasts.wait("Copied")["body"] == "Text copied to clipboard"
            end = time.time() + 5
            while clipboard_get() != long_text and time.time() < end:
                time.sleep(0.05)
            assert clipboard_get() == long_text
    r = wait_recent(q, lambda r: len(r) == 10 and r[0]["label"] == "result 11")
    assert [e["label"] for e in r] == ["result %d" % i for i in range(11, 1, -1)]
    assert q.quit() == 0


def test_retry_waits_for_a_running_recording(quindra, tmp_path, groq, target):
    q = start(quindra, tmp_path, groq)
    tray.click(["AI Cleanup"], item=q.item)
    toasts = Notifications()
    groq.queue_response(TRANSCRIPTIONS, 502, "Bad Gateway")
    groq.queue_response(TRANSCRIPTIONS, 502, "Bad Gateway")
    dictate()
    toasts.wait("Error")
    r = wait_recent(q, lambda r: len(r) == 1 and reason(r[0]["label"]) == "Bad Gateway")
    xte("keydown Control_R")
    try:
        tray.click(["Recent", r[0]["label"]], item=q.item)
        time.sleep(1.5)
        # Nothing is sent while the key is held.
        assert len(groq.wait_for_requests(3, timeout=0.1, path=TRANSCRIPTIONS)) == 2
        groq.queue_response(TRANSCRIPTIONS, 200, {"text": "spoken now"})
        groq.queue_response(TRANSCRIPTIONS, 200, {"text": "said before"})
    finally:
        xte("keyup Control_R")
    assert len(groq.wait_for_requests(4, path=TRANSCRIPTIONS)) == 4
    r = wait_recent(q, lambda r: len(r) == 2)
    assert sorted(e["label"] for e in r) == ["said before", "spoken now"]
    assert q.quit() == 0


def test_voice_command_retry_replaces_the_selection(quindra, tmp_path, groq, target):
    target.set_text("this are wrong")
    target.select_all()
    q = start(quindra, tmp_path, groq)
    toasts = Notifications()
    groq.set_default(TRANSCRIPTIONS, 200, {"text": "Fix the grammar."})
    groq.queue_response(CHAT, 503, "Service Unavailable")
    xte("keydown Shift_L")
    dictate()
    xte("keyup Shift_L")
    assert toasts.wait("Error")["body"] == "Service Unavailable" + HINT
    r = wait_recent(q, lambda r: r[0]["label"].startswith("Retry"))
    assert target.text == "this are wrong"

    groq.queue_response(CHAT, 200, chat_body("This is right."))
    tray.click(["Recent", r[0]["label"]], item=q.item)
    target.wait_text("This is right.")
    chat = [x for x in groq.requests() if x["path"] == CHAT]
    assert len(chat) == 2
    assert chat[1]["json"]["messages"][-1]["content"] == "this are wrong"
    assert q.quit() == 0


@pytest.mark.parametrize("status,body,summary", [(429, "slow down, wait 2 s", "rate limited"),
                                                 (500, "upstream model crashed", "service error 500")])
def test_menu_ai_command_failure_carries_the_service_message(quindra, tmp_path, groq, target, status, body, summary):
    target.set_text("this are wrong")
    target.select_all()
    q = start(quindra, tmp_path, groq)
    toasts = Notifications()
    groq.queue_response(CHAT, status, body)
    tray.click(["AI Commands", "Fix Grammar"], item=q.item)
    assert toasts.wait("Error")["body"] == body + HINT
    r = wait_recent(q, lambda r: r[0]["label"].startswith("Retry"))
    assert re.match("^Retry: AI command [0-2][0-9]:[0-5][0-9] \u2014 " + summary + "$", r[0]["label"]), r[0]["label"]
    assert target.text == "this are wrong"
    assert q.quit() == 0
