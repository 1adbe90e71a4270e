"""A sound server that stops answering (here the desktop's own PulseAudio,
stopped with SIGSTOP for 5 s) costs the program its microphone stream for a
while, but never its event loop: the tray menu keeps answering, and the
stream comes back once the server does."""
import os
import signal
import time

import tray
from desk import prepare_storage


def test_tray_menu_answers_while_the_sound_server_is_stopped(quindra, tmp_path, groq):
    pid = int(os.environ["QUINDRA_PULSE_PID"])  # started by the harness for this test run
    appdata = str(tmp_path / "appdata")
    prepare_storage(appdata)
    q = quindra(env=groq.clean_env(), appdata=appdata).start()
    item = q.wait_tray()
    q.wait_log("Quindra is running in the system tray")
    time.sleep(1.0)  # the stream is delivering
    tray.layout(item)

    times = []
    os.kill(pid, signal.SIGSTOP)
    try:
        end = time.monotonic() + 5.0
        while time.monotonic() < end:
            t0 = time.monotonic()
            tree = tray.layout(item)
            times.append(time.monotonic() - t0)
            assert tray.label_of(tree["children"][0]).startswith("Start Recording")
            time.sleep(0.1)
    finally:
        os.kill(pid, signal.SIGCONT)

    assert len(times) >= 20
    assert max(times) < 0.2, "slowest tray-menu answers: %s" % sorted(times)[-5:]
    q.wait_log("[Audio] No audio from the input stream for", timeout=5)
    # Reopened: at once, when the open waited for the server to answer again,
    # or after failed tries ("Input stream reopened")...
    end = time.monotonic() + 20
    while True:
        lines = q.log_lines()
        stall = max(i for i, l in enumerate(lines) if l.startswith("[Audio] No audio from the input stream"))
        after = lines[stall + 1:]
        if any(l == "[Audio] Input stream reopened" for l in after) or \
                (after and after[-1].startswith("[Audio] Using input device")):
            break
        assert time.monotonic() < end, "the stream was not reopened:\n" + "\n".join(lines)
        time.sleep(0.1)
    # ...and the new stream delivers: the watchdog finds nothing more to mend.
    stalls = sum(l.startswith("[Audio] No audio from the input stream") for l in lines)
    time.sleep(3.0)
    lines = q.log_lines()
    assert sum(l.startswith("[Audio] No audio from the input stream") for l in lines) == stalls, lines
    failures = [l for l in lines if l.startswith("[Error] [Audio] reopening the input stream")]
    assert len(failures) <= 1, "a failing reopen is logged once: %s" % failures
    print("\n".join(l for l in lines if l.startswith("[Audio]") or "reopening" in l))
    assert q.quit() == 0
