"""The whole road through the real program: a key held on the X server,
speech into the virtual microphone, the loopback service, the paste into
the target window, toasts and the clipboard."""
import json
import os
import time

import pytest

import tray
from desk import start_quindra as start
from desk import (Notifications, best_alignment, clipboard_get, clipboard_set, play,
                  wav_samples, xte)
from groqserver import CHAT, TRANSCRIPTIONS, chat_body


def hold(key, seconds=0.2, during=None):
    xte("keydown " + key)
    if during:
        during()
    time.sleep(seconds)
    xte("keyup " + key)


def test_dictation_pastes_cleaned_transcript_with_pre_buffer(quindra, tmp_path, groq, target, speech):
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "hello world this is a dictation test"})
    groq.queue_response(CHAT, 200, chat_body("Hello world, this is a dictation test."))
    q = start(quindra, tmp_path, groq)
    clipboard_set("earlier text")
    toasts = Notifications()

    player = play(speech)
    time.sleep(0.6)  # the first words come before the key goes down
    hold("Control_R", during=player.wait, seconds=0.3)

    target.wait_text(" Hello world, this is a dictation test.")
    assert toasts.wait("Transcribed")["body"] == "Hello world, this is a dictation test."
    assert toasts.all()[0]["app_name"] == "Quindra"

    reqs = groq.requests()
    up = next(r for r in reqs if r["path"] == TRANSCRIPTIONS)
    assert groq.header(up, "Authorization") == "Bearer gsk_test_key"
    params, got = wav_samples(groq.file_bytes(up))
    assert params == (1, 2, 16000)
    _, fed = wav_samples(speech)
    # The part spoken before the press is in the clip (the pre-buffer).
    head = fed[1600:8000]
    k, corr = best_alignment(got, head)
    assert corr > 0.95, corr
    # ...and so is the rest of the speech.
    k2, corr2 = best_alignment(got, fed[len(fed) // 2:len(fed) // 2 + 8000])
    assert corr2 > 0.95 and k2 > k

    # The cleanup request came after the transcription, with the transcript.
    chat = next(r for r in reqs if r["path"] == CHAT)
    assert chat["json"]["messages"][-1]["content"] == "hello world this is a dictation test"
    # The user's clipboard text is back after the paste.
    time.sleep(0.5)
    assert clipboard_get() == "earlier text"
    assert "[Debug] Transcribed text: 'hello world this is a dictation test'" in q.log_lines()
    assert q.quit() == 0


def test_snippet_trigger_pastes_content_without_space(quindra, tmp_path, groq, target, speech):
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "Send it to my email please"})
    groq.queue_response(CHAT, 200, chat_body("Send it to my email, please."))
    snippets = [{"id": "5f0c2a4e-1111-4222-8333-444455556666", "trigger_phrase": "my email",
                 "content": "me@example.com"}]
    q = start(quindra, tmp_path, groq, snippets=snippets)
    groq.set_default(CHAT, 200, chat_body("Send it to my email please"))
    toasts = Notifications()
    player = play(speech)
    hold("Control_R", during=player.wait)
    target.wait_text("me@example.com")
    assert toasts.wait("Snippet")["body"] == "me@example.com"
    assert q.quit() == 0


def test_phantom_transcript_pastes_nothing(quindra, tmp_path, groq, target, speech):
    groq.set_default(TRANSCRIPTIONS, 200, {"text": "Thank you."})
    groq.set_default(CHAT, 200, chat_body("Thank you."))
    q = start(quindra, tmp_path, groq)
    toasts = Notifications()
    hold("Control_R", seconds=0.2)
    assert toasts.wait("No Speech Detected")["body"] == "Try speaking more clearly"
    time.sleep(0.3)
    assert target.text == ""
    assert "[Debug] Filtered hallucination: 'Thank you.'" in q.log_lines()
    assert q.quit() == 0


def test_dictation_in_romanian_is_pasted(quindra, tmp_path, groq, target):
    # Latin letters with a comma below (U+0218..U+021B) are not a sign of a
    # phantom transcript in another script.
    text = "\u0218tiu c\u0103 a\u021bi ajuns."
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": text})
    groq.queue_response(CHAT, 200, chat_body(text))
    q = start(quindra, tmp_path, groq)
    hold("Control_R", seconds=0.2)
    target.wait_text(" " + text)
    assert not any(l.startswith("[Debug] Filtered hallucination") for l in q.log_lines())
    assert q.quit() == 0


def test_voice_command_replaces_selection(quindra, tmp_path, groq, target, short_speech):
    target.set_text("this are wrong")
    target.select_all()
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "Fix the grammar."})
    groq.queue_response(CHAT, 200, chat_body("This is right."))
    q = start(quindra, tmp_path, groq)
    toasts = Notifications()
    player = play(short_speech)
    xte("keydown Shift_L")
    hold("Control_R", during=player.wait, seconds=0.2)
    xte("keyup Shift_L")
    target.wait_text("This is right.")
    assert toasts.wait("Command Complete")["body"] == "This is right."
    chat = next(r for r in groq.requests() if r["path"] == CHAT)
    assert chat["json"]["messages"][-1]["content"] == "this are wrong"
    assert "[Debug] Detected preset: grammar" in q.log_lines()
    assert q.quit() == 0


def test_menu_ai_commands_over_a_selection(quindra, tmp_path, groq, target):
    """An "AI Commands" entry clicked in the tray host works on the text
    selected in the focused window: a rewrite replaces it, a summary goes to
    the clipboard and leaves the field alone."""
    q = start(quindra, tmp_path, groq)
    item = q.wait_tray()
    cases = [
        # entry, selected text, model's answer, field after, clipboard after, toast title
        ("Fix Grammar", "this are wrong", "This is right.", "This is right.", "keep", "Applied: Grammar"),
        ("Summarize", "a long text about things", "Things.", "a long text about things", "Things.",
         "Summarize Ready"),
    ]
    for entry, text, answer, field_after, clip_after, title in cases:
        groq.reset()
        groq.queue_response(CHAT, 200, chat_body(answer))
        target.set_text(text)
        target.select_all()
        clipboard_set("keep")
        toasts = Notifications()
        tray.click(["AI Commands", entry], item=item)
        toast = toasts.wait(title)
        assert toast["body"] == ("This is right." if entry == "Fix Grammar"
                                 else "Copied to clipboard. Paste where you want it.")
        target.wait_text(field_after)
        time.sleep(0.5)  # the paste's restore of the clipboard
        assert clipboard_get() == clip_after, entry
        assert target.text == field_after, entry
        chat = [r for r in groq.requests() if r["path"] == CHAT]
        assert len(chat) == 1 and chat[0]["json"]["messages"][-1]["content"] == text, entry
    assert q.quit() == 0


def test_no_api_key_refuses_to_record(quindra, tmp_path, groq, target):
    q = start(quindra, tmp_path, groq, key=None)
    toasts = Notifications()
    time.sleep(0.2)
    hold("Control_R", seconds=0.3)
    n = toasts.wait("No API Key")
    assert n["body"] == "Set your Groq API key from the tray menu to start dictating"
    time.sleep(1.5)
    assert groq.requests() == []
    assert [t["summary"] for t in toasts.all()] == ["No API Key"]


def test_service_error_shows_first_100_characters(quindra, tmp_path, groq, target):
    # A reply that is no error document is shown as it came, cut (a document
    # shows its message: see test_feedback).
    body = "Upstream failure: " + "x" * 300
    groq.set_default(TRANSCRIPTIONS, 500, body)
    q = start(quindra, tmp_path, groq)
    toasts = Notifications()
    hold("Control_R", seconds=0.2)
    n = toasts.wait("Error")
    # The recording is kept for a retry from Recent, and the toast says so.
    assert n["body"] == body[:100] + " \u2014 open Recent to retry"
    assert target.text == ""
    assert q.quit() == 0
