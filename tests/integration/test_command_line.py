"""The command line of the real program: the usage, the version and bad
arguments; the one plain line on the terminal for each start-up failure;
and the control commands that drive a running Quindra from outside, as a
desktop's own key bindings do."""
import os
import re
import time

import pytest

from desk import Notifications, play
from desk import start_quindra as start
from groqserver import CHAT, TRANSCRIPTIONS, chat_body

SOURCE = os.environ.get("QUINDRA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
VERSION = re.search(r"project\(Quindra VERSION ([0-9.]+)",
                    open(os.path.join(SOURCE, "CMakeLists.txt")).read()).group(1)


@pytest.fixture
def runtime(tmp_path):
    """A runtime folder of the test's own, where the lock and socket live."""
    d = tmp_path / "run"
    d.mkdir(mode=0o700)
    return d


# args, exit status, what stdout holds, what stderr holds
OPTION_CASES = [
    (["--help"], 0, "Usage: quindra", None),
    (["-h"], 0, "--hotkey press|release|toggle", None),
    (["--quit", "--help"], 0, "QUINDRA_API_URL", None),
    (["--version"], 0, "Quindra %s\n" % VERSION, None),
    (["--bogus"], 2, None, "quindra: unknown argument '--bogus'"),
    (["extra"], 2, None, "quindra: unknown argument 'extra'"),
    (["--hotkey"], 2, None, "'--hotkey' needs press, release or toggle"),
    (["--hotkey", "jump"], 2, None, "not 'jump'"),
    (["--command"], 2, None, "'--command' goes with '--hotkey'"),
    (["--quit", "--version"], 2, None, "goes alone"),
    (["--hotkey", "press"], 1, None, "Quindra is not running\n"),
    (["--hotkey=toggle", "--command"], 1, None, "Quindra is not running\n"),
    (["--hotkey", "release"], 1, None, "Quindra is not running\n"),
    (["--quit"], 1, None, "Quindra is not running\n"),
]


@pytest.mark.parametrize("args,status,out,err", OPTION_CASES, ids=[" ".join(c[0]) for c in OPTION_CASES])
def test_options_without_a_running_quindra(quindra, runtime, args, status, out, err):
    q = quindra(env={"XDG_RUNTIME_DIR": str(runtime)})
    got_status, got_out, got_err = q.run(*args, timeout=10)
    assert got_status == status, (got_out, got_err)
    if out is not None:
        assert out in got_out, got_out
    else:
        assert got_out == ""
    if err is not None:
        assert (got_err == err) if err.endswith("\n") else (err in got_err), got_err
    else:
        assert got_err == ""
    if status == 2:
        assert "Usage: quindra" in got_err  # the usage follows the complaint
    # No option writes anything: no storage folder, no lock or socket.
    assert not os.path.exists(q.storage)
    assert os.listdir(runtime) == []


def test_a_stale_socket_means_not_running(quindra, runtime):
    import socket
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(runtime / "quindra.sock"))
    s.close()  # bound, never listening: what a killed instance leaves
    status, _, err = quindra(env={"XDG_RUNTIME_DIR": str(runtime)}).run("--hotkey", "press", timeout=10)
    assert (status, err) == (1, "Quindra is not running\n")


# What stops start-up, and the one line the terminal gets for it.
FATAL_CASES = {
    "no display": ({"DISPLAY": None, "WAYLAND_DISPLAY": None, "QT_QPA_PLATFORM": None},
                   "Quindra needs an X11 or Wayland desktop session"),
    "no sound server": ({"PULSE_SERVER": "unix:/nonexistent/no-sound-server"},
                        "Quindra: No sound server is running (PulseAudio or PipeWire): "
                        "Quindra needs one for the microphone"),
    "malformed override": ({"QUINDRA_SILENCE_MS": "1.5"}, re.compile(r"^Quindra: .*QUINDRA_SILENCE_MS.*'1\.5'")),
    "toolkit cannot start": ({"QT_QPA_PLATFORM": "nosuchplugin"},
                             re.compile(r"^Quindra: the desktop toolkit cannot start: .*nosuchplugin")),
}


@pytest.mark.parametrize("case", list(FATAL_CASES))
def test_fatal_start_up_errors_give_one_plain_line_on_the_terminal(quindra, runtime, case):
    env, want = FATAL_CASES[case]
    q = quindra(env=dict(env, XDG_RUNTIME_DIR=str(runtime)))
    status, out, err = q.run(timeout=30)
    assert status == 1
    lines = err.splitlines()
    assert len(lines) == 1 and err.endswith("\n"), err
    if isinstance(want, str):
        assert lines[0] == want
    else:
        assert want.search(lines[0]), lines[0]
    log = q.log_lines()
    assert any(l.startswith("ERROR: ") or l.startswith("[Error] start-up: ") for l in log), log
    for text in (err, "\n".join(log)):
        assert "Traceback" not in text and "Exception" not in text, text


def test_missing_model_is_told_on_the_terminal(quindra, bare_install):
    status, _, err = quindra(binary=bare_install).run(timeout=10)
    model = os.path.join(os.path.dirname(bare_install), "quindra_win", "resources", "silero_vad.onnx")
    assert (status, err) == (1, "Quindra: VAD model not found at %s\n" % model)


def cli(q, *args):
    """A control command beside the running instance `q`; its run."""
    c = type(q)(q.appdata, env={k: q.env.get(k) for k in ("XDG_RUNTIME_DIR",)}, binary=q.binary)
    t0 = time.monotonic()
    status, out, err = c.run(*args, timeout=20)
    return status, out, err, time.monotonic() - t0


def control(q, *args):
    status, out, err, _ = cli(q, *args)
    assert (status, out, err) == (0, "", ""), (args, status, out, err)


@pytest.mark.parametrize("first,second", [("press", "release"), ("toggle", "toggle"), ("press", "press")])
def test_outside_hotkey_dictates_into_the_focused_window(quindra, tmp_path, groq, target, speech, runtime,
                                                         first, second):
    # press/release as a compositor binding sends them; toggle for desktops
    # that run a command on a press only; a second press ends a recording
    # whose release never came.
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "hello world this is a dictation test"})
    groq.queue_response(CHAT, 200, chat_body("Hello world, this is a dictation test."))
    q = start(quindra, tmp_path, groq, env={"XDG_RUNTIME_DIR": str(runtime)})
    toasts = Notifications()
    control(q, "--hotkey", first)
    q.wait_log("[Hotkey] Recording started")
    player = play(speech)
    player.wait()
    control(q, "--hotkey", second)
    target.wait_text(" Hello world, this is a dictation test.")
    assert toasts.wait("Transcribed")["body"] == "Hello world, this is a dictation test."
    log = q.log_lines()
    assert "[Control] hotkey %s" % first in log and "[Control] hotkey %s" % second in log
    assert log.count("[Hotkey] Recording stopped") == 1
    assert len([r for r in groq.requests() if r["path"] == TRANSCRIPTIONS]) == 1
    assert q.quit() == 0


def test_outside_tap_is_dropped_and_a_release_alone_does_nothing(quindra, tmp_path, groq, target, runtime):
    q = start(quindra, tmp_path, groq, env={"XDG_RUNTIME_DIR": str(runtime)})
    control(q, "--hotkey", "release")  # nothing records: nothing happens
    # A tap is a release within 150 ms of its press, as the instance sees
    # them: on a busy machine two control commands can take longer than
    # that, and then the hold is a (failing) dictation; the tap is tried
    # again, and what counts is that a tap sends nothing.
    def new_lines(since, pred, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            got = [l for l in q.log_lines()[since:] if pred(l)]
            if got:
                return got
            time.sleep(0.05)
        return []

    def tapped(l):
        return l.startswith("[Hotkey] Recording cancelled: released after")

    for _ in range(5):
        since = len(q.log_lines())
        sent = len(groq.requests())
        control(q, "--hotkey", "press")
        control(q, "--hotkey", "release")
        ended = new_lines(since, lambda l: tapped(l) or l == "[Hotkey] Recording stopped")
        assert ended, q.log_lines()
        if tapped(ended[0]):
            break
        assert new_lines(since, lambda l: l.startswith("[Error] Dictation")), q.log_lines()
    else:
        raise AssertionError("no tap came through in 5 tries:\n" + "\n".join(q.log_lines()))
    time.sleep(1.5)
    assert len(groq.requests()) == sent
    assert target.text == ""
    # The next press records again.
    started = q.log_lines().count("[Hotkey] Recording started")
    control(q, "--hotkey", "press")
    end = time.time() + 10
    while q.log_lines().count("[Hotkey] Recording started") < started + 1 and time.time() < end:
        time.sleep(0.05)
    assert q.log_lines().count("[Hotkey] Recording started") == started + 1, q.log_lines()
    assert q.quit() == 0


def test_outside_command_press_runs_a_voice_command(quindra, tmp_path, groq, target, short_speech, runtime):
    target.set_text("this are wrong")
    target.select_all()
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "Fix the grammar."})
    groq.queue_response(CHAT, 200, chat_body("This is right."))
    q = start(quindra, tmp_path, groq, env={"XDG_RUNTIME_DIR": str(runtime)})
    toasts = Notifications()
    control(q, "--hotkey", "press", "--command")
    q.wait_log("[Hotkey] Command mode recording started")
    play(short_speech).wait()
    control(q, "--hotkey", "release", "--command")
    target.wait_text("This is right.")
    assert toasts.wait("Command Complete")["body"] == "This is right."
    assert "[Hotkey] Command mode recording stopped" in q.log_lines()
    assert q.quit() == 0


def test_quit_from_the_command_line_waits_for_the_end(quindra, tmp_path, groq, runtime):
    q = start(quindra, tmp_path, groq, env={"XDG_RUNTIME_DIR": str(runtime)})
    status, out, err, took = cli(q, "--quit")
    assert (status, out, err) == (0, "", "")
    # By the time the command returns, the instance has gone, with status 0.
    assert q.proc.poll() == 0, q.proc.poll()
    assert q.wait(5) == 0
    assert "[Control] quit" in q.log_lines()
    print("quit took %.0f ms" % (took * 1000))
    # And now none runs.
    assert cli(q, "--quit")[:3] == (1, "", "Quindra is not running\n")


def test_second_start_without_arguments_still_hands_over(quindra, tmp_path, groq, runtime):
    q = start(quindra, tmp_path, groq, env={"XDG_RUNTIME_DIR": str(runtime)})
    status, out, err, _ = cli(q)
    assert (status, err) == (0, "Quindra is already running. Hold Right Ctrl to dictate.\n")
    assert q.quit() == 0
