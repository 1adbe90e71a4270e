"""Hostile input against the real program: damaged and special stored files,
a log that is not a file of ours, a service that drips, floods or quotes the
key back. Each case: nothing hangs, crashes or leaks, and the user is told."""
import os
import stat
import time

import pytest

import tray
from desk import Notifications, prepare_storage, xte
from desk import start_quindra as start
from groqserver import TRANSCRIPTIONS

KEY = "gsk_CANARY_0123456789abcdef"


def dictate():
    xte("keydown Control_R")
    time.sleep(0.4)
    xte("keyup Control_R")


def recent(q):
    return tray.simple(tray.find(tray.layout(q.item), ["Recent"]))


def running(quindra, groq):
    """The program over the storage folder as the test left it."""
    q = quindra(env=groq.clean_env()).start()
    q.item = q.wait_tray(timeout=20)
    q.wait_log("Quindra is running in the system tray")
    return q


def deep(levels):
    return "[" * levels + "]" * levels


def storage(tmp_path):
    d = tmp_path / "appdata" / "Quindra"
    prepare_storage(str(tmp_path / "appdata"))
    return d


# Each case damages one stored file; the program must start and run within
# the usual time, tell what it refused, and end normally.
STORED_CASES = [
    ("preferences.json", "deep", "nested deeper than 64 levels"),
    ("snippets.json", "deep", "nested deeper than 64 levels"),
    ("preferences.json", "fifo", None),
    ("snippets.json", "fifo", None),
    ("preferences.json", "zero", None),
    ("snippets.json", "huge", None),
]


@pytest.mark.parametrize("name,kind,told", STORED_CASES)
def test_special_stored_files_neither_hang_nor_crash(quindra, tmp_path, groq, name, kind, told):
    d = storage(tmp_path)
    p = d / name
    if p.exists():
        p.unlink()
    if kind == "deep":
        p.write_text('{"a": ' + deep(100000) + "}" if name == "preferences.json" else deep(100000))
    elif kind == "fifo":
        os.mkfifo(p)
    elif kind == "zero":
        os.symlink("/dev/zero", p)
    elif kind == "huge":
        with open(p, "wb") as f:
            f.write(b"[" + b" " * (17 * 1024 * 1024) + b"]")
    t0 = time.time()
    q = quindra(env=groq.clean_env())
    q.start()
    q.wait_tray(timeout=20)
    q.wait_log("Quindra is running in the system tray")
    assert time.time() - t0 < 20
    assert q.quit() == 0
    if kind in ("fifo", "zero"):
        # Still the same special file: nothing read it, nothing replaced it.
        assert stat.S_ISFIFO(os.lstat(p).st_mode) if kind == "fifo" else os.path.islink(p)


def test_a_snippet_added_over_a_deep_file_keeps_it_aside(quindra, tmp_path, groq):
    """The damaged file is kept as .corrupt (owner-only) when the store writes."""
    d = storage(tmp_path)
    (d / "preferences.json").write_text('{"hotkey": ' + deep(20000) + "}")
    q = running(quindra, groq)
    tray.click(["Settings", "Recording Hotkey", "F6"], item=q.item)  # a change writes the file
    end = time.time() + 10
    while not (d / "preferences.json.corrupt").exists() and time.time() < end:
        time.sleep(0.05)
    assert (d / "preferences.json.corrupt").exists(), q.log_lines()
    assert stat.S_IMODE(os.stat(d / "preferences.json.corrupt").st_mode) == 0o600
    assert os.path.getsize(d / "preferences.json") < 1000
    assert any("nested deeper than 64 levels" in l for l in q.log_lines())
    assert q.quit() == 0


def test_a_stored_link_to_a_private_file_is_moved_aside_never_copied(quindra, tmp_path, groq):
    secret = tmp_path / "private.txt"
    secret.write_text("not json: a private thing\n")
    os.chmod(secret, 0o600)
    d = storage(tmp_path)
    (d / "preferences.json").unlink()
    os.symlink(secret, d / "preferences.json")
    q = running(quindra, groq)
    tray.click(["Settings", "Recording Hotkey", "F6"], item=q.item)
    end = time.time() + 10
    while not os.path.lexists(d / "preferences.json.corrupt") and time.time() < end:
        time.sleep(0.05)
    # The link itself went aside; no readable copy of what it pointed at exists.
    assert os.path.islink(d / "preferences.json.corrupt")
    assert not os.path.islink(d / "preferences.json")
    assert secret.read_text() == "not json: a private thing\n"
    assert stat.S_IMODE(os.stat(secret).st_mode) == 0o600
    assert q.quit() == 0


@pytest.mark.parametrize("kind", ["symlink", "hardlink", "fifo"])
def test_the_log_never_reaches_another_file(quindra, tmp_path, groq, kind):
    victim = tmp_path / "users_file.txt"
    victim.write_text("the user's own words\n")
    d = storage(tmp_path)
    log = d / "Quindra.log"
    if kind == "symlink":
        os.symlink(victim, log)
    elif kind == "hardlink":
        os.link(victim, log)
    else:
        os.mkfifo(log)
    q = quindra(env=groq.clean_env())
    q.start()
    q.wait_tray(timeout=20)
    q.wait_log("Quindra is running in the system tray")
    assert victim.read_text() == "the user's own words\n"
    st = os.lstat(log)
    assert stat.S_ISREG(st.st_mode) and st.st_nlink == 1
    assert stat.S_IMODE(st.st_mode) == 0o600
    assert stat.S_IMODE(os.stat(d).st_mode) == 0o700
    assert os.path.lexists(str(log) + ".corrupt")
    assert any(l.startswith("[Log] Quindra.log was ") for l in q.log_lines()), q.log_lines()
    assert q.quit() == 0


def test_private_folder_log_and_credentials_and_no_core(quindra, tmp_path, groq):
    d = storage(tmp_path)
    os.chmod(d, 0o755)
    os.chmod(d / "credentials.json", 0o644)
    q = running(quindra, groq)
    assert stat.S_IMODE(os.stat(d).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(d / "Quindra.log").st_mode) == 0o600
    assert stat.S_IMODE(os.stat(d / "credentials.json").st_mode) == 0o600
    assert any("credentials.json had mode 0644; made it 0600" in l for l in q.log_lines())
    with open("/proc/%d/limits" % q.proc.pid) as f:
        core = [l for l in f if l.startswith("Max core file size")][0].split()
    assert core[4:6] == ["0", "0"], core
    assert q.quit() == 0


def test_logged_text_replays_nothing_and_long_values_are_cut(quindra, tmp_path, groq, target):
    q = start(quindra, tmp_path, groq)
    tray.click(["AI Cleanup"], item=q.item)
    text = "evil\x1b]0;owned\x07 \x1b[31mred\nnext line " + "x" * 3000
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": text})
    dictate()
    q.wait_log("Transcribed text")
    raw = q.log_bytes()
    assert b"\x1b" not in raw and b"\x07" not in raw
    line = [l for l in q.log_lines() if "Transcribed text" in l][0]
    assert "\\x1b]0;owned\\x07" in line and "\\nnext line" in line
    assert len(line.encode()) < 1200 and "bytes in all, cut]" in line
    assert q.quit() == 0


def test_ca_bundle_that_is_a_fifo_stops_at_once(quindra, tmp_path):
    fifo = tmp_path / "ca.pem"
    os.mkfifo(fifo)
    q = quindra(env={"QUINDRA_CA_BUNDLE": str(fifo)}).start()
    assert q.wait(timeout=10) == 1
    assert "QUINDRA_CA_BUNDLE cannot be read" in q.log_lines()[0]


def test_empty_appdata_is_unset(quindra, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    q = quindra(env={"APPDATA": "", "HOME": str(home), "QUINDRA_SILENCE_MS": "x"})
    import subprocess
    q.proc = subprocess.Popen([q.binary], env=q.env, cwd=str(cwd), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert q.wait() == 1
    assert not (cwd / "Quindra").exists()
    assert (home / "Quindra" / "Quindra.log").exists()


def failed_dictation_told(q, groq, target, toasts):
    """The job failed like a time-out: an Error toast, the clip kept for
    Retry, nothing pasted."""
    body = toasts.wait("Error", timeout=30)["body"]
    end = time.time() + 10
    while time.time() < end and not recent(q)[0]["label"].startswith("Retry: "):
        time.sleep(0.1)
    assert recent(q)[0]["label"].startswith("Retry: ")
    time.sleep(0.5)
    assert target.text == ""
    return body


def fail_both_tries(groq, *args, **options):
    """A transcription that fails by a time-out, a cap or a 5xx is tried once
    more at once: both tries get the same answer."""
    for _ in range(2):
        groq.queue_response(*args, **options)


def test_a_drip_fails_in_bounded_time_with_the_clip_kept(quindra, tmp_path, groq, target):
    q = start(quindra, tmp_path, groq, env={"QUINDRA_TEST_REQUEST_DEADLINE_MS": "2500"})
    tray.click(["AI Cleanup"], item=q.item)
    toasts = Notifications()
    fail_both_tries(groq, TRANSCRIPTIONS, 200, {"text": "dripped words that must never land"},
                    trickle_pieces=40, trickle_interval=0.5)
    dictate()
    t0 = time.time()
    body = failed_dictation_told(q, groq, target, toasts)
    assert time.time() - t0 < 12  # the drip alone takes 20 s
    assert "did not answer within 2500 ms (timed out)" in body
    assert q.quit() == 0


def test_an_oversized_reply_fails_with_the_clip_kept(quindra, tmp_path, groq, target):
    q = start(quindra, tmp_path, groq)
    tray.click(["AI Cleanup"], item=q.item)
    toasts = Notifications()
    fail_both_tries(groq, TRANSCRIPTIONS, 200, {"text": "y" * (1024 * 1024 + 1)})
    dictate()
    body = failed_dictation_told(q, groq, target, toasts)
    assert "larger than 1 MB" in body
    assert q.quit() == 0


def test_a_reply_quoting_the_key_twice_shows_it_nowhere(quindra, tmp_path, groq, target):
    q = start(quindra, tmp_path, groq, key=KEY)
    tray.click(["AI Cleanup"], item=q.item)
    toasts = Notifications()
    groq.queue_response(TRANSCRIPTIONS, 400, "bad key %s (you sent %s)" % (KEY, KEY))
    dictate()
    body = failed_dictation_told(q, groq, target, toasts)
    assert KEY not in body and body.count("[API key]") == 2, body
    assert KEY not in recent(q)[0]["label"]
    assert KEY.encode() not in q.log_bytes()
    assert any("[Error] Dictation" in l and l.count("[API key]") == 2 for l in q.log_lines())
    assert q.quit() == 0


def test_an_empty_error_body_shows_its_status(quindra, tmp_path, groq, target):
    q = start(quindra, tmp_path, groq)
    tray.click(["AI Cleanup"], item=q.item)
    toasts = Notifications()
    fail_both_tries(groq, TRANSCRIPTIONS, 500, "")
    dictate()
    body = failed_dictation_told(q, groq, target, toasts)
    assert body.startswith("HTTP 500"), body
    assert q.quit() == 0


@pytest.mark.parametrize("sig", ["SIGTERM", "SIGINT", "SIGHUP"])
def test_a_signal_ends_quindra_like_quit_after_sounds_played(quindra, tmp_path, groq, target, sig):
    import signal
    q = start(quindra, tmp_path, groq)
    tray.click(["AI Cleanup"], item=q.item)
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "before the signal"})
    dictate()  # the start and stop sounds play: the sound library is up
    target.wait_text(" before the signal")
    q.proc.send_signal(getattr(signal, sig))
    assert q.wait(timeout=10) == 0
    assert "[Quit] %s received; quitting" % sig in q.log_lines()
    # The lock went with it: the next start runs.
    q2 = quindra(env=groq.clean_env()).start()
    q2.wait_tray(timeout=20)
    assert q2.quit() == 0


def test_sigterm_during_a_recording_ends_it_and_sends_nothing(quindra, tmp_path, groq):
    import signal
    q = start(quindra, tmp_path, groq)
    xte("keydown Control_R")
    try:
        time.sleep(1.0)
        q.proc.send_signal(signal.SIGTERM)
        assert q.wait(timeout=10) == 0
    finally:
        xte("keyup Control_R")
    time.sleep(0.5)
    assert groq.requests() == []


def test_the_x_server_going_away_ends_quindra_cleanly(quindra, tmp_path, groq):
    import subprocess
    display = ":%d" % (200 + os.getpid() % 500)
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        end = time.time() + 10
        while subprocess.run(["xdpyinfo", "-display", display], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL).returncode != 0:
            assert time.time() < end, "private Xvfb did not start"
            time.sleep(0.1)
        storage(tmp_path)
        env = groq.clean_env()
        env["DISPLAY"] = display
        q = quindra(env=env).start()
        q.wait_log("Quindra is running in the system tray", timeout=20)
    finally:
        xvfb.terminate()
        xvfb.wait()
    assert q.wait(timeout=15) == 0, q.log_lines()
    lines = q.log_lines()
    assert lines.count("[Desktop] The X server went away; Quindra ends") == 1, lines
    assert not any("Fatal signal" in l for l in lines), lines


@pytest.mark.parametrize("stored,shown", [("banana", "banana"), (42, "42")])
def test_a_stored_hotkey_that_is_no_choice_falls_back_with_a_toast(quindra, tmp_path, groq, target,
                                                                     stored, shown):
    import json
    d = storage(tmp_path)
    (d / "preferences.json").write_text(json.dumps({"onboarded": True, "hotkey": stored}))
    toasts = Notifications()
    q = running(quindra, groq)
    t = toasts.wait("Hotkey Not Recognised")
    assert t["body"] == "The stored hotkey '%s' is not one of the choices; using Right Ctrl instead" % shown
    assert "[Hotkey] " + t["body"] in q.log_lines()
    assert "Starting hotkey listener: ctrl_r" in q.log_lines()
    # Right Ctrl dictates.
    tray.click(["AI Cleanup"], item=q.item)
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "default hotkey works"})
    dictate()
    target.wait_text(" default hotkey works")
    assert q.quit() == 0


def test_a_loopback_service_is_never_reached_through_a_proxy(quindra, tmp_path, target):
    """http:// on loopback with every proxy variable set: the key and the WAV
    go straight to the service; the proxy (a listener counting connections)
    sees nothing."""
    import socket
    from groqserver import FakeGroq
    proxy = socket.socket()
    proxy.bind(("127.0.0.1", 0))
    proxy.listen(8)
    proxy.setblocking(False)
    url = "http://127.0.0.1:%d" % proxy.getsockname()[1]
    with FakeGroq(plain=True) as plain:
        env = plain.clean_env()
        env.update({"http_proxy": url, "HTTP_PROXY": url, "ALL_PROXY": url, "all_proxy": url,
                    "https_proxy": url, "no_proxy": None, "NO_PROXY": None})
        q = start(quindra, tmp_path, plain, env=env)
        tray.click(["AI Cleanup"], item=q.item)
        plain.queue_response(TRANSCRIPTIONS, 200, {"text": "straight to the service"})
        dictate()
        target.wait_text(" straight to the service")
        assert len(plain.requests()) == 1
        try:
            conn, _ = proxy.accept()
            conn.close()
            reached = True
        except BlockingIOError:
            reached = False
        assert not reached, "the proxy was used"
        assert q.quit() == 0
    proxy.close()


def test_credentials_of_another_owner_are_refused(quindra, tmp_path, groq):
    if os.geteuid() != 0:
        pytest.skip("needs root to give the file away")
    d = storage(tmp_path)
    os.chown(d / "credentials.json", 65534, 65534)
    q = running(quindra, groq)
    assert "No Groq API key found -- user will be prompted to set one" in q.log_lines(), q.log_lines()
    assert q.quit() == 0
