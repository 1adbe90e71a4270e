"""The vocabulary through the real program: entered in its dialog from
Settings, stored in vocabulary.json, sent with the requests (the speech
model's "prompt", the cleanup instruction), its replacements applied to the
pasted text, and a word picked from a Recent result in a few keys."""
import json
import os
import time

import tray
from desk import start_quindra as start
from desk import Notifications, answer, prepare_storage, window_gone, xte
from groqserver import CHAT, TRANSCRIPTIONS, chat_body

CLEANUP_LINE = "- Keep these names and terms spelled exactly as written here: "


def vocabulary(q):
    with open(os.path.join(q.storage, "vocabulary.json"), encoding="ascii") as f:
        return json.load(f)


def wait_file(path, timeout=10):
    end = time.time() + timeout
    while not os.path.exists(path):
        if time.time() > end:
            raise AssertionError("%s was not written" % path)
        time.sleep(0.05)


def dictate():
    xte("keydown Control_R")
    time.sleep(0.3)
    xte("keyup Control_R")


def prompt_part(record):
    for p in record["form"]:
        if p["name"] == "prompt":
            return p["text"]
    return None


def test_words_and_replacements_from_the_dialog_reach_the_requests_and_the_text(quindra, tmp_path, groq, target):
    q = start(quindra, tmp_path, groq)
    # Without a vocabulary the requests are as before: no prompt part.
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "plain words here"})
    groq.queue_response(CHAT, 200, chat_body("Plain words here."))
    dictate()
    target.wait_text(" Plain words here.")
    reqs = groq.wait_for_requests(2)
    assert prompt_part(reqs[0]) is None
    assert CLEANUP_LINE not in reqs[1]["json"]["messages"][0]["content"]

    tray.click(["Settings", "Vocabulary..."], item=q.item)
    # The focus starts in the word list; Tab moves to the pairs, then to the
    # buttons (Cancel, Save).
    wid = answer("Vocabulary", text="Cyrille")
    xte("key Return", "str n8n", "key Tab", "str vanilla -> Vineela", "key Return",
        "str chat gee pee tee -> ChatGPT", "key Tab", "key Tab", "key space")
    window_gone(wid)
    path = os.path.join(q.storage, "vocabulary.json")
    wait_file(path)
    assert vocabulary(q) == {"words": ["Cyrille", "n8n"],
                             "replacements": [{"heard": "vanilla", "written": "Vineela"},
                                              {"heard": "chat gee pee tee", "written": "ChatGPT"}]}
    with open(path, "rb") as f:
        assert b"\r\n" in f.read()  # the stores' written form

    target.set_text("")
    n = len(groq.requests())
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "ask vanilla about chat gee pee tee"})
    groq.queue_response(CHAT, 200, chat_body("Ask Vineela about ChatGPT."))
    dictate()
    target.wait_text(" Ask Vineela about ChatGPT.")
    reqs = groq.wait_for_requests(n + 2)[n:]
    assert prompt_part(reqs[0]) == "Glossary: Cyrille, n8n."
    # Replaced before cleanup, which is told to keep the words and the
    # written forms as they are.
    assert reqs[1]["json"]["messages"][1]["content"] == "ask Vineela about ChatGPT"
    assert reqs[1]["json"]["messages"][0]["content"].endswith(CLEANUP_LINE + "Cyrille, n8n, Vineela, ChatGPT")

    # Cleanup off: the replacement alone, on word boundaries only.
    tray.click(["AI Cleanup"], item=q.item)
    target.set_text("")
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "Vanilla said vanillas"})
    dictate()
    target.wait_text(" Vineela said vanillas")
    assert q.quit() == 0

    # The next start reads the file again.
    q2 = quindra(env=groq.clean_env(), appdata=q.appdata).start()
    q2.item = q2.wait_tray()
    q2.wait_log("Quindra is running in the system tray")
    tray.click(["AI Cleanup"], item=q2.item)
    target.set_text("")
    n = len(groq.requests())
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "vanilla again"})
    dictate()
    target.wait_text(" Vineela again")
    assert prompt_part(groq.wait_for_requests(n + 1)[n]) == "Glossary: Cyrille, n8n."
    assert q2.quit() == 0


def test_a_word_is_added_from_a_recent_result(quindra, tmp_path, groq, target):
    q = start(quindra, tmp_path, groq)
    tray.click(["AI Cleanup"], item=q.item)
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "Kubernetes rocks"})
    dictate()
    target.wait_text(" Kubernetes rocks")
    entry = tray.find(tray.layout(q.item), ["Recent", "Kubernetes rocks"])
    assert [tray.label_of(c) for c in entry["children"]] == ["Copy", "Add a Word..."]
    tray.click(["Recent", "Kubernetes rocks", "Add a Word..."], item=q.item)
    # The result's text has the focus: select its first word, add it, save.
    wid = answer("Vocabulary")
    xte("keydown Shift_L", "keydown Control_L", "key Right", "keyup Control_L", "keyup Shift_L", "key Tab", "key space")
    for _ in range(5):
        xte("key Tab")
    xte("key space")
    window_gone(wid)
    wait_file(os.path.join(q.storage, "vocabulary.json"))
    assert vocabulary(q)["words"] == ["Kubernetes"]
    # "Copy" still copies the result.
    toasts = Notifications()
    tray.click(["Recent", "Kubernetes rocks", "Copy"], item=q.item)
    assert toasts.wait("Copied")["body"] == "Text copied to clipboard"
    assert q.quit() == 0


def test_a_damaged_vocabulary_is_kept_aside_and_replaced_at_the_next_save(quindra, tmp_path, groq, target):
    appdata = str(tmp_path / "appdata")
    prepare_storage(appdata)
    bad = b'{"words": ["Cyrille", '
    with open(os.path.join(appdata, "Quindra", "vocabulary.json"), "wb") as f:
        f.write(bad)
    q = quindra(env=groq.clean_env(), appdata=appdata).start()
    q.item = q.wait_tray()
    q.wait_log("Quindra is running in the system tray")
    tray.click(["AI Cleanup"], item=q.item)
    # Read as empty: nothing is sent for it.
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "still works"})
    dictate()
    target.wait_text(" still works")
    assert prompt_part(groq.wait_for_requests(1)[0]) is None
    tray.click(["Settings", "Vocabulary..."], item=q.item)
    wid = answer("Vocabulary", text="Cyrille")
    xte("key Tab", "key Tab", "key Tab", "key space")
    window_gone(wid)
    end = time.time() + 10
    corrupt = os.path.join(q.storage, "vocabulary.json.corrupt")
    while not os.path.exists(corrupt) and time.time() < end:
        time.sleep(0.05)
    with open(corrupt, "rb") as f:
        assert f.read() == bad
    assert vocabulary(q)["words"] == ["Cyrille"]
    q.wait_log("[Vocabulary] Kept unreadable vocabulary.json as vocabulary.json.corrupt")
    assert q.quit() == 0
