"""The Microphone submenu through the tray host, with a second virtual
microphone beside the harness's: the choice is stored in preferences.json
and used (speech fed only into the second source reaches the service), and
unplugging it (unloading its module) falls back to the system default with
one log line and one toast, until it is plugged in again."""
import json
import os
import subprocess
import time

import pytest

import tray
from desk import Notifications, best_alignment, prepare_storage, speech_wav, wav_samples, xte
from groqserver import CHAT, TRANSCRIPTIONS, chat_body

SECOND = "micfeed2"
SOURCE = SECOND + ".monitor"
LABEL = "Monitor of Desk&Mic"
FALLBACK = "Microphone unavailable \u2014 using the system default"


def plug():
    return subprocess.run(
        ["pactl", "load-module", "module-null-sink", "sink_name=" + SECOND, "rate=16000", "channels=1",
         "format=float32le", "sink_properties=device.description=Desk&Mic"],
        check=True, capture_output=True, text=True).stdout.strip()


def unplug(module):
    subprocess.run(["pactl", "unload-module", module], check=False)


@pytest.fixture
def second_mic():
    state = {"module": plug()}
    yield state
    if state["module"]:
        unplug(state["module"])


@pytest.fixture(scope="module")
def speech(tmp_path_factory):
    return speech_wav("the second microphone hears this", str(tmp_path_factory.mktemp("speech") / "s.wav"))


def microphone_entries(item):
    node = tray.find(tray.layout(item), ["Settings", "Microphone"])
    return [(tray.label_of(c), bool(c.get("toggle-state", 0) == 1)) for c in node["children"]]


def wait_entries(item, pred, timeout=10):
    end = time.time() + timeout
    while True:
        entries = microphone_entries(item)
        if pred(entries) or time.time() > end:
            return entries
        time.sleep(0.1)


def prefs(q):
    with open(os.path.join(q.storage, "preferences.json"), encoding="ascii") as f:
        return json.load(f)


def heard_from_second(groq, speech):
    """Dictates while speech plays into the second source only; how well the
    uploaded audio matches it (1.0: the same)."""
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "the second microphone hears this"})
    groq.queue_response(CHAT, 200, chat_body("The second microphone hears this."))
    time.sleep(1.2)
    player = subprocess.Popen(["paplay", "-d", SECOND, speech])
    time.sleep(0.3)
    xte("keydown Control_R")
    player.wait()
    time.sleep(0.3)
    xte("keyup Control_R")
    groq.wait_for_requests(1, timeout=15, path=TRANSCRIPTIONS)
    up = next(r for r in groq.requests() if r["path"] == TRANSCRIPTIONS)
    _, got = wav_samples(groq.file_bytes(up))
    _, fed = wav_samples(speech)
    _, corr = best_alignment(got, fed[3200:16000])
    return corr


def test_microphone_choice_is_stored_used_and_falls_back(quindra, tmp_path, groq, second_mic, speech):
    appdata = str(tmp_path / "appdata")
    prepare_storage(appdata)
    with open(os.path.join(appdata, "Quindra", "preferences.json"), "w", newline="") as f:
        f.write('{\r\n  "onboarded": true,\r\n  "theme": "dark"\r\n}')
    q = quindra(env=groq.clean_env(), appdata=appdata).start()
    item = q.wait_tray()
    q.wait_log("Quindra is running in the system tray")

    # "System Default" first and checked, then every source by its description.
    entries = wait_entries(item, lambda e: any(l == LABEL for l, _ in e))
    assert entries[0] == ("System Default", True), entries
    labels = [l for l, _ in entries]
    assert LABEL in labels and "Monitor of micfeed" in labels, labels
    settings = [tray.label_of(c) for c in tray.find(tray.layout(item), ["Settings"])["children"]]
    assert settings.index("Microphone") == settings.index("Recording Hotkey") + 1, settings

    tray.click(["Settings", "Microphone", LABEL], item=item)
    q.wait_log("[Audio] Switching the input stream to \"%s\"" % SOURCE)
    assert prefs(q) == {"onboarded": True, "theme": "dark", "input_device": SOURCE}
    entries = wait_entries(item, lambda e: (LABEL, True) in e)
    assert (LABEL, True) in entries and ("System Default", False) in entries, entries

    # Speech into the second source only reaches the service.
    assert heard_from_second(groq, speech) > 0.95

    # Unplugged: one log line, one toast, the default source in use.
    toasts = Notifications()
    unplug(second_mic["module"])
    second_mic["module"] = None
    q.wait_log("[Audio] Microphone \"%s\" unavailable; using the system default" % SOURCE, timeout=10)
    assert toasts.wait("Quindra")["body"] == FALLBACK
    time.sleep(1.0)
    assert [n["body"] for n in toasts.all()].count(FALLBACK) == 1
    assert prefs(q)["input_device"] == SOURCE, "the choice is kept for when it comes back"

    # Plugged in again: taken again.
    second_mic["module"] = plug()
    q.wait_log("[Audio] Microphone available again: Monitor of Desk&Mic", timeout=10)
    lines = q.log_lines()
    assert sum("unavailable; using the system default" in l for l in lines) == 1, lines
    assert q.quit() == 0


def test_stored_microphone_is_used_from_the_start(quindra, tmp_path, groq, second_mic, speech):
    appdata = str(tmp_path / "appdata")
    prepare_storage(appdata)
    with open(os.path.join(appdata, "Quindra", "preferences.json"), "w", newline="") as f:
        f.write('{\r\n  "onboarded": true,\r\n  "input_device": "%s"\r\n}' % SOURCE)
    q = quindra(env=groq.clean_env(), appdata=appdata).start()
    item = q.wait_tray()
    q.wait_log("Quindra is running in the system tray")
    entries = wait_entries(item, lambda e: (LABEL, True) in e)
    assert (LABEL, True) in entries and ("System Default", False) in entries, entries
    assert heard_from_second(groq, speech) > 0.95
    assert q.quit() == 0
