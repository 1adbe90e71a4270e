"""Start-up and Quit of the real program."""
import os
import time

import pytest


def test_start_run_and_quit_through_the_tray(quindra):
    q = quindra().start()
    q.wait_tray()
    q.wait_log("Quindra is running in the system tray")
    # Every line is on disk while the program still runs.
    lines = q.log_lines()
    assert lines[0] == "Loading VAD model..."
    order = ["Loading VAD model...",
             "No Groq API key found -- user will be prompted to set one",
             "Starting hotkey listener: ctrl_r",
             "Quindra is running in the system tray"]
    assert [l for l in lines if l in order] == order
    assert q.quit() == 0
    raw = q.log_bytes()
    assert b"\n" not in raw.replace(b"\r\n", b"")
    assert raw.endswith(b"\r\n")


def test_the_speech_runtime_leaves_once_the_model_is_checked(quindra):
    # Start-up loads ONNX Runtime to check the model and, with no recording
    # running, lets it go again: the library leaves the process.
    q = quindra().start()
    q.wait_tray()

    def runtime_mapped():
        with open("/proc/%d/maps" % q.proc.pid) as f:
            return "libonnxruntime" in f.read()

    end = time.time() + 15
    while runtime_mapped() and time.time() < end:
        time.sleep(0.05)
    assert not runtime_mapped()
    assert q.quit() == 0


def test_missing_model_gives_one_line_and_status_1(quindra, bare_install):
    q = quindra(binary=bare_install).start()
    assert q.wait() == 1
    model = os.path.join(os.path.dirname(bare_install), "quindra_win", "resources", "silero_vad.onnx")
    assert q.log_bytes() == ("ERROR: VAD model not found at %s\r\n" % model).encode()


def test_log_is_rewritten_at_each_start(quindra, tmp_path):
    os.makedirs(tmp_path / "appdata" / "Quindra")
    (tmp_path / "appdata" / "Quindra" / "Quindra.log").write_bytes(b"old run\r\n" * 1000)
    q = quindra(env={"QUINDRA_SILENCE_MS": "x"}).start()
    assert q.wait() == 1
    assert b"old run" not in q.log_bytes()


@pytest.mark.parametrize("name,value", [
    ("QUINDRA_VAD_THRESHOLD", "abc"),
    ("QUINDRA_VAD_THRESHOLD", ""),
    ("QUINDRA_VAD_THRESHOLD", "inf"),
    ("QUINDRA_VAD_THRESHOLD", "0x1p3"),
    ("QUINDRA_SILENCE_MS", "1.5"),
    ("QUINDRA_SILENCE_MS", ""),
    ("QUINDRA_SILENCE_MS", "1_0"),
    ("QUINDRA_SILENCE_MS", "+-5"),
    ("QUINDRA_SILENCE_MS", "9223372036854775807"),
    ("QUINDRA_SILENCE_MS", "-600000000000000000"),
    ("QUINDRA_API_URL", "https://api.groq.com/openai"),
    ("QUINDRA_API_URL", "http://example.com"),
    ("QUINDRA_CA_BUNDLE", "/nonexistent/ca.pem"),
])
def test_malformed_override_stops_start_up(quindra, name, value):
    q = quindra(env={name: value}).start()
    assert q.wait() == 1
    lines = q.log_lines()
    assert len(lines) == 1, lines
    assert name in lines[0] and ("'%s'" % value) in lines[0]


@pytest.mark.parametrize("env", [
    {"QUINDRA_VAD_THRESHOLD": "  0.3  ", "QUINDRA_SILENCE_MS": " 2000 "},
    {"QUINDRA_VAD_THRESHOLD": "1.5", "QUINDRA_SILENCE_MS": "-1"},
])
def test_good_overrides_start(quindra, env):
    q = quindra(env=env).start()
    q.wait_tray()
    assert q.quit() == 0


def test_storage_folder_that_cannot_be_created(quindra, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a folder")
    q = quindra(appdata=str(blocker)).start()
    assert q.wait() == 1
    assert "cannot create storage folder" in q.stderr


def test_no_display_is_reported_in_the_log(quindra):
    q = quindra(env={"DISPLAY": None, "WAYLAND_DISPLAY": None, "QT_QPA_PLATFORM": None}).start()
    assert q.wait() == 1
    assert "ERROR: Quindra needs an X11 or Wayland desktop session" in q.log_lines(), q.log_lines()


def test_unusable_platform_plugin_is_reported_in_the_log(quindra):
    q = quindra(env={"QT_QPA_PLATFORM": "nosuchplugin"}).start()
    assert q.wait() == 1
    assert any(l.startswith("ERROR:") for l in q.log_lines()), q.log_lines()


def test_no_microphone_ends_start_up_before_the_tray_icon(quindra, tmp_path):
    tray_log = os.environ.get("QUINDRA_TRAY_LOG")
    before = os.path.getsize(tray_log) if tray_log else 0
    q = quindra(env={"PULSE_SERVER": "unix:%s/no-sound-server" % tmp_path}).start()
    assert q.wait() == 1
    log = "\n".join(q.log_lines())
    assert "No sound server is running (PulseAudio or PipeWire)" in log, log
    assert "[Error] start-up: " in log
    assert "Quindra is running in the system tray" not in log
    if tray_log:
        with open(tray_log, encoding="utf-8") as f:
            f.seek(before)
            assert all(str(q.proc.pid) not in line for line in f)


def test_invalid_model_file_ends_start_up_with_the_runtime_error(quindra, bare_install):
    res = os.path.join(os.path.dirname(bare_install), "quindra_win", "resources")
    os.makedirs(res)
    with open(os.path.join(res, "silero_vad.onnx"), "wb") as f:
        f.write(b"this is not an onnx model")
    q = quindra(binary=bare_install).start()
    assert q.wait() == 1
    lines = q.log_lines()
    assert lines[0] == "Loading VAD model..."
    # One line that names the file and the runtime's reason; the terminal
    # gets the same reason.
    assert len(lines) == 2 and lines[1].startswith("[Error] start-up: ") and "silero_vad.onnx" in lines[1], lines
    assert q.stderr == "Quindra: %s\n" % lines[1][len("[Error] start-up: "):]


def test_speech_runtime_keeps_no_telemetry_identifier(quindra, tmp_path):
    # ONNX Runtime's telemetry, when on, keeps a device identifier under the
    # home folder's cache and uploads events to its vendor: Quindra turns it off.
    import shutil
    home = tmp_path / "home"
    real_home = os.environ["HOME"]
    for rel in (".asoundrc", ".config/pulse"):  # the harness's sound set-up
        src = os.path.join(real_home, rel)
        if os.path.isdir(src):
            shutil.copytree(src, home / rel)
        elif os.path.exists(src):
            os.makedirs(home, exist_ok=True)
            shutil.copy(src, home / rel)
    q = quindra(env={"HOME": str(home), "XDG_CACHE_HOME": None}).start()
    q.wait_tray()
    time.sleep(1.0)
    assert q.quit() == 0
    assert not (home / ".cache" / "Microsoft").exists()


def test_qt_stays_on_x11_while_an_x_display_is_there(quindra, tmp_path):
    # A Wayland session as Qt sees one (its wayland plugin is installed):
    # with DISPLAY set Quindra still runs Qt on xcb, so Qt never tries the
    # compositor (here one that is not there) and the overlay stays an X11
    # window that takes no focus.
    q = quindra(env={"XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": "wayland-quindra-none",
                     "QT_QPA_PLATFORM": None, "XDG_RUNTIME_DIR": str(tmp_path)}).start()
    q.wait_tray()
    q.wait_log("Starting hotkey listener")
    log = "\n".join(q.log_lines())
    assert "wl_display" not in log and "qt.qpa.wayland" not in log, log
    assert q.quit() == 0
