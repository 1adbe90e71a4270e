#!/usr/bin/python3
"""Long dictation benchmark of the real program; run inside the headless
desktop:

    tests/harness/desktop /usr/bin/python3 bench/long_dictation.py build/quindra \
        [--runs 3] [--minutes 5] [--per-second 0.05] [--latency 0.15]

A spoken text (espeak-ng sentences with natural pauses between them) plays
into the virtual microphone while the right Ctrl key is held with XTest; the
key goes up just after the last word. The loopback service answers each
transcription after a delay of --latency seconds plus --per-second seconds
per second of uploaded audio (a service whose time grows with the audio),
and the cleanup after --latency. Prints, for the long text and for a 10 s
one: release -> paste (the target window's text changing; median of
--runs), the segments sent, and the program's peak resident memory while
it recorded. The goal: release -> paste for the long text at most 1.5 x
that of 10 s.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import tray  # noqa: E402
from groqserver import CHAT, TRANSCRIPTIONS, FakeGroq, chat_body  # noqa: E402
from benchlib import wait_log  # noqa: E402

SENTENCES = [
    "the quarterly report is ready for review and the numbers look good",
    "please send the figures to the whole team before the meeting",
    "we will meet again on friday morning to go through the plan",
    "the budget for next year needs a second look from finance",
    "thank everyone for the careful work they did this month",
    "the new office opens in the spring and there is room for everyone",
    "remember to book the travel early because prices go up",
    "the customer asked for a short summary of the changes",
]
PAUSES = [0.5, 0.9, 0.6, 1.2, 0.7, 0.5, 1.0]


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def make_track(folder, seconds, speech_wav, wav_samples):
    """Sentences with pauses of 0.5 to 1.2 s until the track lasts `seconds`."""
    spoken = {}
    pieces, total, i = [], 0.0, 0
    while total < seconds:
        text = SENTENCES[i % len(SENTENCES)]
        if text not in spoken:
            spoken[text] = wav_samples(speech_wav(text, os.path.join(folder, "s%d.wav" % len(spoken))))[1]
        s = spoken[text][: int((seconds - total) * 16000)]
        pause = np.zeros(int(PAUSES[i % len(PAUSES)] * 16000))
        pieces += [s, pause]
        total += (len(s) + len(pause)) / 16000.0
        i += 1
    track = np.concatenate(pieces)
    out = os.path.join(folder, "track_%d.wav" % seconds)
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes((np.clip(track, -1, 1) * 32767).astype("<i2").tobytes())
    return out, len(track) / 16000.0


class RssWatch:
    """The largest resident size of `pid` seen every 100 ms while it runs."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop_flag = pid, 0.0, False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop_flag:
            self.peak = max(self.peak, rss_mb(self.pid))
            time.sleep(0.1)

    def stop(self):
        self.stop_flag = True
        self.thread.join()
        return self.peak


def dictate(track, target, groq, pid, play, xte):
    before = target.text
    seen = len([r for r in groq.requests() if r["path"] == TRANSCRIPTIONS])
    watch = RssWatch(pid)
    xte("keydown Control_R")
    player = play(track)
    player.wait()
    time.sleep(0.3)
    xte("keyup Control_R")
    released = time.monotonic()
    end = released + 120
    while target.text == before and time.monotonic() < end:
        time.sleep(0.002)
    pasted = time.monotonic()
    peak = watch.stop()
    segments = len([r for r in groq.requests() if r["path"] == TRANSCRIPTIONS]) - seen
    if target.text == before:
        return None, segments, peak
    return (pasted - released) * 1000.0, segments, peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--minutes", type=float, default=5.0)
    ap.add_argument("--per-second", type=float, default=0.05)
    ap.add_argument("--latency", type=float, default=0.15)
    args = ap.parse_args()
    os.environ.setdefault("QUINDRA_BIN", os.path.abspath(args.binary))
    from desk import Target, play, prepare_storage, speech_wav, wav_samples, xte  # noqa: E402

    work = tempfile.mkdtemp(prefix="quindra_long_")
    proc = target = None
    try:
        long_track, long_s = make_track(work, args.minutes * 60, speech_wav, wav_samples)
        short_track, short_s = make_track(work, 10, speech_wav, wav_samples)
        appdata = os.path.join(work, "appdata")
        prepare_storage(appdata)
        with FakeGroq() as groq:
            groq.set_default(TRANSCRIPTIONS, 200, marker="seg", delay=args.latency,
                             delay_per_audio_second=args.per_second)
            groq.set_default(CHAT, 200, chat_body("Cleaned."), delay=args.latency)
            env = groq.clean_env()
            env["APPDATA"] = appdata
            proc = subprocess.Popen([args.binary], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_log(os.path.join(appdata, "Quindra", "Quindra.log"), "Quindra is running in the system tray")
            tray.wait_item(pid=proc.pid)
            target = Target("Quindra long dictation target")
            target.activate()
            time.sleep(1.0)
            print("service: %.2f s per request + %.3f s per second of audio; cleanup %.2f s"
                  % (args.latency, args.per_second, args.latency), flush=True)
            print("program RSS before: %.1f MB" % rss_mb(proc.pid), flush=True)
            results = {}
            for name, track, secs in (("10 s", short_track, short_s), ("%g min" % args.minutes, long_track, long_s)):
                times, segs, peaks = [], [], []
                for r in range(args.runs):
                    ms, n, peak = dictate(track, target, groq, proc.pid, play, xte)
                    print("  %-7s run %d: release -> paste %s, %d segments, peak RSS %.1f MB"
                          % (name, r + 1, "%.0f ms" % ms if ms is not None else "NONE", n, peak), flush=True)
                    if ms is not None:
                        times.append(ms)
                    segs.append(n)
                    peaks.append(peak)
                    time.sleep(1.0)
                results[name] = (statistics.median(times) if times else None, segs, max(peaks))
                med = results[name][0]
                print("%-7s (%.0f s of speech): release -> paste median %s, segments %s, peak RSS %.1f MB"
                      % (name, secs, "%.0f ms" % med if med is not None else "NONE", segs, max(peaks)), flush=True)
            short_ms = results["10 s"][0]
            long_ms = results["%g min" % args.minutes][0]
            if short_ms and long_ms:
                ratio = long_ms / short_ms
                print("long / short release -> paste: %.2f (goal <= 1.5): %s"
                      % (ratio, "met" if ratio <= 1.5 else "NOT met"), flush=True)
            return 0
    finally:
        if target:
            target.close()
        if proc and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
