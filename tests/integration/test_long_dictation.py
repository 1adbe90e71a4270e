"""Long dictations through the real program: spoken sentences with pauses
into the virtual microphone, the key held on the X server, a loopback
service that answers each segment with a marker naming its request and its
length, and the paste in the target window."""
import os
import re
import time
import wave

import numpy as np
import pytest

import tray
from desk import start_quindra as start
from desk import Notifications, best_alignment, play, speech_wav, wav_samples, xte
from groqserver import CHAT, TRANSCRIPTIONS, chat_body

HINT = " \u2014 open Recent to retry"
LIMIT_TOAST = "Recording limit reached \u2014 transcribing"
SENTENCES = [
    "the quarterly report is ready for review",
    "please send the figures to the whole team",
    "we will meet again on friday morning",
    "the budget for next year needs a second look",
    "thank everyone for the careful work this month",
    "the new office opens in the spring",
]


def speech_track(folder, seconds, pause=0.8, last_words=None):
    """Sentences spoken one after another with `pause` seconds of silence
    between them, until the track lasts `seconds`; `last_words`, when given,
    end it. Returns the path and the samples of the last sentence."""
    pieces, total, i = [], 0.0, 0
    last = None
    while True:
        text = SENTENCES[i % len(SENTENCES)]
        if last_words and total >= seconds - 4:
            text = last_words
        path = speech_wav(text, os.path.join(folder, "s%d.wav" % i))
        _, s = wav_samples(path)
        pieces += [s, np.zeros(int(pause * 16000))]
        total += (len(s) / 16000.0) + pause
        i += 1
        if text == last_words or (not last_words and total >= seconds):
            last = s
            break
    track = np.concatenate(pieces)
    out = os.path.join(folder, "track.wav")
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes((np.clip(track, -1, 1) * 32767).astype("<i2").tobytes())
    return out, last


def uploads(groq):
    return [r for r in groq.requests() if r["path"] == TRANSCRIPTIONS]


def marker(r):
    return "seg%d/%.1fs" % (r["seq"], r["audio_seconds"])


def no_cleanup(q):
    tray.click(["AI Cleanup"], item=q.item)  # the markers reach the paste as they are


def test_seventy_seconds_in_segments_cut_in_pauses(quindra, tmp_path, groq, target):
    """No 60-second wall: the words after the 60th second are in the text,
    segments go out while the key is still held, each ends in a pause, and
    the paste is their transcripts joined in order."""
    groq.set_default(TRANSCRIPTIONS, 200, marker="seg", delay_per_audio_second=0.02)
    track, late = speech_track(str(tmp_path), 68, last_words="and these are the very last words of it")
    q = start(quindra, tmp_path, groq)
    no_cleanup(q)
    xte("keydown Control_R")
    started = time.monotonic()
    player = play(track)
    player.wait()
    time.sleep(max(0.0, 70.5 - (time.monotonic() - started)))
    sent_while_held = len(uploads(groq))
    xte("keyup Control_R")

    ups = groq.wait_for_requests(sent_while_held + 1, path=TRANSCRIPTIONS)
    target.wait_text(" " + " ".join(marker(r) for r in sorted(ups, key=lambda r: r["seq"])), timeout=30)
    assert sent_while_held >= 2, "segments go out during the recording"
    assert len(ups) == sent_while_held + 1, "only the last segment is left at the release"
    total = sum(r["audio_seconds"] for r in ups)
    assert total > 70.5, total  # the pre-buffer, the whole hold, nothing dropped
    # Every segment but the last is longer than 20 s, at most 60 s, and ends
    # in a pause (the fed silence).
    for r in ups[:-1]:
        assert 20 < r["audio_seconds"] <= 60, r["audio_seconds"]
        _, s = wav_samples(groq.file_bytes(r))
        assert np.sqrt(np.mean(s[-4800:] ** 2)) < 0.003, "segment %d ends in speech" % r["seq"]
    # The words spoken after the 60th second are in the audio that was sent.
    sent = np.concatenate([wav_samples(groq.file_bytes(r))[1] for r in ups])
    _, corr = best_alignment(sent, late)
    assert corr > 0.95, corr
    log = q.log_lines()
    assert any(l.startswith("[Debug] Segment %d of %d: " % (len(ups), len(ups))) for l in log)
    assert q.quit() == 0


def test_limit_ends_and_processes_the_recording(quindra, tmp_path, groq, target):
    groq.set_default(TRANSCRIPTIONS, 200, marker="seg")
    q = start(quindra, tmp_path, groq, env={"QUINDRA_TEST_MAX_RECORDING_SECONDS": "6"})
    no_cleanup(q)
    toasts = Notifications()
    xte("keydown Control_R")
    try:
        # Ended and processed as if released, while the key is still held.
        assert toasts.wait("Quindra", timeout=15)["body"] == LIMIT_TOAST
        ups = groq.wait_for_requests(1, path=TRANSCRIPTIONS)
    finally:
        xte("keyup Control_R")
    target.wait_text(" " + marker(ups[0]))
    assert 6.0 < ups[0]["audio_seconds"] < 7.1, ups[0]["audio_seconds"]  # the limit and the pre-buffer
    time.sleep(1.0)
    assert len(uploads(groq)) == 1, "the release afterwards sends nothing more"
    assert "[Audio] Recording limit of 6 s reached" in q.log_lines()
    assert q.quit() == 0


def test_voice_command_at_its_cap_is_told_and_carried_out(quindra, tmp_path, groq, target):
    target.set_text("this are wrong")
    target.select_all()
    groq.set_default(TRANSCRIPTIONS, 200, {"text": "Fix the grammar."})
    groq.queue_response(CHAT, 200, chat_body("This is right."))
    # Short segments too: a voice command is one clip all the same.
    q = start(quindra, tmp_path, groq, env={"QUINDRA_TEST_SINGLE_CLIP_SECONDS": "4", "QUINDRA_TEST_SEGMENT_SECONDS": "2"})
    toasts = Notifications()
    xte("keydown Shift_L")
    xte("keydown Control_R")
    try:
        assert toasts.wait("Quindra", timeout=15)["body"] == LIMIT_TOAST
    finally:
        xte("keyup Control_R")
        xte("keyup Shift_L")
    target.wait_text("This is right.")
    ups = uploads(groq)
    assert len(ups) == 1, "a voice command is one clip, never segments"
    assert 4.0 < ups[0]["audio_seconds"] < 5.1, ups[0]["audio_seconds"]
    assert q.quit() == 0


def test_failed_segment_goes_to_recent_and_its_retry_completes(quindra, tmp_path, groq, target):
    groq.set_default(TRANSCRIPTIONS, 200, marker="seg")
    # The first segment fails, and fails again when tried at once.
    groq.queue_response(TRANSCRIPTIONS, 503, "Service Unavailable")
    groq.queue_response(TRANSCRIPTIONS, 503, "Service Unavailable")
    track, _ = speech_track(str(tmp_path), 9, pause=0.7)
    q = start(quindra, tmp_path, groq, env={"QUINDRA_TEST_SEGMENT_SECONDS": "3"})
    no_cleanup(q)
    toasts = Notifications()
    xte("keydown Control_R")
    player = play(track)
    player.wait()
    time.sleep(0.5)
    xte("keyup Control_R")
    assert toasts.wait("Error")["body"] == "Service Unavailable" + HINT
    first = uploads(groq)
    assert len(first) >= 4, "two tries of the first segment, and the others"
    assert groq.file_bytes(first[0]) == groq.file_bytes(first[1])
    time.sleep(0.5)
    assert target.text == "", "nothing is pasted while a segment has no text"
    entries = tray.simple(tray.find(tray.layout(q.item), ["Recent"]))
    assert len(entries) == 1 and re.match("^Retry: Dictation [0-2][0-9]:[0-5][0-9] \u2014 Service Unavailable$",
                                          entries[0]["label"]), ("one entry for the whole dictation", entries)

    tray.click(["Recent", entries[0]["label"]], item=q.item)
    again = groq.wait_for_requests(len(first) + 1, path=TRANSCRIPTIONS)[len(first):]
    assert len(again) == 1 and groq.file_bytes(again[0]) == groq.file_bytes(first[0]), \
        "only the failed segment is sent again"
    good = sorted(first[2:], key=lambda r: r["seq"])
    target.wait_text(" " + " ".join([marker(again[0])] + [marker(r) for r in good]))
    time.sleep(1.0)
    assert len(uploads(groq)) == len(first) + 1
    assert q.quit() == 0
