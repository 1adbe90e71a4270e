"""The microphone going away, through the real program: the sound server dies
(during a recording, then before one, then comes back), a microphone is
unplugged while it records, and a muted microphone gives pure digital
silence. Nothing old is ever uploaded, what was recorded is never lost, and
the user is told each time."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import wave

import numpy as np
import pytest

from desk import Notifications, overlay_shown, prepare_storage, wav_samples, xte
from desk import start_quindra as start
from groqserver import TRANSCRIPTIONS


def uploads(groq):
    return [r for r in groq.requests() if r["path"] == TRANSCRIPTIONS]


def uploaded_samples(groq, record):
    params, samples = wav_samples(groq.file_bytes(record))
    assert params == (1, 2, 16000)
    return samples


def tone(path, freq, amplitude, seconds):
    t = np.arange(int(16000 * seconds)) / 16000.0
    pcm = (amplitude * 32767 * np.sin(2 * np.pi * freq * t)).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm.tobytes())
    return str(path)


def running_source(source, env=None):
    """A reader on `source` (a null sink's monitor), as the desktop keeps on
    its own microphone: a monitor nobody reads sends a new stream nothing
    for a while. Returns once audio flows."""
    reader = subprocess.Popen(["parec", "-d", source, "--raw", "--latency-msec=20"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    reader.stdout.read(4096)  # blocks until the source delivers
    return reader


def hold(seconds):
    xte("keydown Control_R")
    time.sleep(seconds)
    xte("keyup Control_R")


class SoundServer:
    """A sound server of the test's own (the program's only one), with a null
    sink "feed" whose monitor is the default source; it can be killed as a
    crash kills it, and started again on the same socket."""

    def __init__(self, d):
        self.dir = str(d)
        os.makedirs(self.dir, exist_ok=True)
        self.address = "unix:" + os.path.join(self.dir, "native")
        with open(os.path.join(self.dir, "default.pa"), "w") as f:
            f.write("load-module module-native-protocol-unix socket=%s auth-anonymous=1\n" % os.path.join(self.dir, "native"))
            f.write("load-module module-null-sink sink_name=feed rate=16000 channels=1 format=float32le "
                    "sink_properties=device.description=Feed\n")
            f.write("load-module module-null-sink sink_name=out\n")
            f.write("set-default-source feed.monitor\nset-default-sink out\n")
        self.proc = None
        self.env = dict(os.environ, PULSE_SERVER=self.address)

    def start(self):
        env = dict(os.environ, PULSE_RUNTIME_PATH=self.dir, PULSE_STATE_PATH=self.dir, HOME=self.dir)
        # Off the session bus, where the desktop's own server holds the name.
        env.pop("PULSE_SERVER", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "-F", os.path.join(self.dir, "default.pa"), "--exit-idle-time=-1",
             "--daemonize=no", "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while subprocess.run(["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL).returncode != 0:
            assert time.monotonic() < end, "the test's sound server did not start"
            time.sleep(0.05)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def play(self, path):
        return subprocess.Popen(["paplay", "-d", "feed", path], env=self.env)


@pytest.fixture
def server():
    # A short folder: the socket's path must fit a socket address.
    d = tempfile.mkdtemp(prefix="snd")
    s = SoundServer(d)
    s.start()
    yield s
    s.kill()
    shutil.rmtree(d, ignore_errors=True)


def test_the_sound_server_dies_during_and_before_a_recording_and_comes_back(quindra, tmp_path, groq, server):
    loud = tone(tmp_path / "loud.wav", 440, 0.5, 8)
    quiet = tone(tmp_path / "quiet.wav", 1000, 0.05, 6)
    groq.set_default(TRANSCRIPTIONS, 200, {"text": "heard"})
    player = server.play(loud)
    reader = running_source("feed.monitor", server.env)
    q = start(quindra, tmp_path, groq, env={"PULSE_SERVER": server.address})
    try:
        # Dies during a recording: told at once, the pill says so, and what
        # was recorded before is still sent when the key is let go.
        notes = Notifications()
        xte("keydown Control_R")
        q.wait_log("[Hotkey] Recording started")
        time.sleep(1.2)
        server.kill()
        lost = notes.wait("Microphone unavailable", timeout=5)
        assert "went away" in lost["body"], lost
        assert overlay_shown(q.proc.pid)
        time.sleep(0.5)
        xte("keyup Control_R")
        reqs = groq.wait_for_requests(1, path=TRANSCRIPTIONS)
        assert len(reqs) == 1, "\n".join(q.log_lines())
        first = uploaded_samples(groq, reqs[0])
        assert np.max(np.abs(first)) > 0.4, "the tone recorded before the crash is in the upload"
        q.wait_log("[Audio] Recording interrupted: the microphone")
        # That dictation's own toast, before the next part looks at toasts.
        notes.wait("Transcribed", timeout=10)
    finally:
        player.kill()
        reader.kill()

    # No server: the recording does not start; nothing is sent, least of
    # all the frozen pre-buffer of the loud tone.
    notes = Notifications()
    hold(1.2)
    refused = notes.wait("Microphone unavailable", timeout=10)
    assert "sound server" in refused["body"], refused
    time.sleep(1.5)
    assert len(uploads(groq)) == 1, "a recording without a microphone was uploaded"
    assert not any(n["summary"] == "Transcribed" for n in notes.all())

    # The server is back: the next recording works and holds only new audio.
    server.start()
    player = server.play(quiet)
    reader = running_source("feed.monitor", server.env)
    try:
        hold(1.5)
        reqs = groq.wait_for_requests(2, path=TRANSCRIPTIONS)
        assert len(reqs) == 2, "\n".join(q.log_lines())
        again = uploaded_samples(groq, reqs[1])
        peak = np.max(np.abs(again))
        assert 0.02 < peak < 0.2, "only the quiet tone played since the restart is sent (peak %.3f)" % peak
    finally:
        player.kill()
        reader.kill()
    assert q.quit() == 0


def pactl(*args):
    return subprocess.run(["pactl", *args], check=True, capture_output=True, text=True).stdout.strip()


def test_a_microphone_unplugged_while_recording_is_told_and_its_audio_kept(quindra, tmp_path, groq):
    loud = tone(tmp_path / "loud.wav", 440, 0.5, 30)
    groq.set_default(TRANSCRIPTIONS, 200, {"text": "heard"})
    module = pactl("load-module", "module-null-sink", "sink_name=usbmic", "rate=16000", "channels=1",
                   "format=float32le", "sink_properties=device.description=USB-Mic")
    loaded = True
    try:
        player = subprocess.Popen(["paplay", "-d", "usbmic", loud])
        reader = running_source("usbmic.monitor")
        pactl("set-default-source", "usbmic.monitor")
        q = start(quindra, tmp_path, groq)
        try:
            notes = Notifications()
            xte("keydown Control_R")
            q.wait_log("[Hotkey] Recording started")
            time.sleep(1.2)
            t_unplug = time.monotonic()
            pactl("unload-module", module)
            loaded = False
            lost = notes.wait("Microphone unavailable", timeout=5)
            assert "USB-Mic" in lost["body"], lost
            assert time.monotonic() - t_unplug < 2.0, "told at once"
            assert overlay_shown(q.proc.pid), "the pill stays, telling the microphone is gone"
            time.sleep(1.5)  # held on: nothing of another source is added
            xte("keyup Control_R")
        finally:
            player.kill()
            reader.kill()
        reqs = groq.wait_for_requests(1, path=TRANSCRIPTIONS)
        assert len(reqs) == 1, "\n".join(q.log_lines())
        samples = uploaded_samples(groq, reqs[0])
        # The pre-buffer and the 1.2 s held before the unplugging, not the
        # 1.5 s after it; the end is the microphone's tone, not another
        # source's silence.
        assert len(samples) < 16000 * 3.2, len(samples) / 16000
        tail = samples[-1600:]
        assert np.sqrt(np.mean(tail * tail)) > 0.2, "the clip ends with the unplugged microphone's audio"
        assert any(l.startswith("[Audio] Recording interrupted: the microphone") and "USB-Mic\" went away" in l
                   for l in q.log_lines()), q.log_lines()
        assert q.quit() == 0
    finally:
        if loaded:
            pactl("unload-module", module)
        pactl("set-default-source", "micfeed.monitor")


def test_digital_silence_is_not_sent(quindra, tmp_path, groq):
    groq.set_default(TRANSCRIPTIONS, 200, {"text": "heard"})
    # Muted from before the program starts: its pre-buffer is silent too.
    pactl("set-source-mute", "micfeed.monitor", "1")
    try:
        q = start(quindra, tmp_path, groq)
        notes = Notifications()
        hold(1.2)
        toast = notes.wait("Microphone gave no sound")
        assert "Settings \u203a Microphone" in toast["body"], toast
        q.wait_log("is digital silence; not sent")
    finally:
        pactl("set-source-mute", "micfeed.monitor", "0")
    assert uploads(groq) == []
    # The desktop's microphone has a noise floor far below one step of
    # 16-bit audio: a recording of a quiet room is sent as ever.
    hold(1.2)
    assert len(groq.wait_for_requests(1, path=TRANSCRIPTIONS)) == 1, q.log_lines()
    assert q.quit() == 0
