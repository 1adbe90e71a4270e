"""The real quindra.exe from its deployable folder, under Wine on the headless
desktop: start-up lines and exit statuses, the key in Credential Manager, the
tray menu's Quit, dictations held on right Ctrl through the low-level hook
with speech in the virtual microphone, transcribed by the loopback service
over HTTPS with Schannel and pasted into a Win32 text field, a voice command
over a selection, and the installer and uninstaller.

Wine runs in a prefix of this test's own beside the deployable folder, made
on first use; only that prefix's wineserver is ever stopped."""
import getpass
import json
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.environ["QUINDRA_HARNESS_DIR"])
sys.path.insert(0, os.environ["QUINDRA_INTEGRATION_DIR"])

from desk import speech_wav  # noqa: E402
from groqserver import CHAT, TRANSCRIPTIONS, FakeGroq, chat_body  # noqa: E402

WIN_DIR = os.environ["QUINDRA_WIN_DIR"]
DRIVER = os.environ["QUINDRA_WINE_DRIVER"]
WINE64 = os.environ.get("WINE64") or shutil.which("wine64") or "/usr/lib/wine/wine64"
WINESERVER = os.path.join(os.path.dirname(WINE64), "wineserver")
if not os.path.exists(WINESERVER):
    WINESERVER = shutil.which("wineserver")
PREFIX = os.path.join(os.path.dirname(WIN_DIR), "wineprefix")
PROFILE = os.path.join(PREFIX, "drive_c", "users", getpass.getuser())
STORAGE = os.path.join(PROFILE, "AppData", "Roaming", "Quindra")
LOG = os.path.join(STORAGE, "Quindra.log")
RUNNING = "Quindra is running in the system tray"


def wine_env(extra=None):
    env = dict(os.environ)
    env.update({"WINEPREFIX": PREFIX, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="})
    for k in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        env.pop(k, None)
    env.update(extra or {})
    return env


def windows_path(unix_path):
    """The path as a Windows program under Wine names it (drive Z: is /)."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def driver(*args, timeout=60):
    r = subprocess.run([WINE64, DRIVER, *map(str, args)], env=wine_env(), capture_output=True,
                       text=True, timeout=timeout)
    return r.returncode, r.stdout


def log_lines():
    try:
        with open(LOG, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return [l for l in data.decode("utf-8").split("\r\n") if l]


def wait_log(text, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        if any(text in l for l in log_lines()):
            return
        time.sleep(0.1)
    raise AssertionError("no log line with %r; log: %r" % (text, log_lines()))


def fresh_storage(onboarded=True, hotkey=None):
    shutil.rmtree(STORAGE, ignore_errors=True)
    os.makedirs(STORAGE)
    if onboarded:
        with open(os.path.join(STORAGE, "preferences.json"), "w", newline="") as f:
            if hotkey:
                f.write('{\r\n  "onboarded": true,\r\n  "hotkey": "%s"\r\n}' % hotkey)
            else:
                f.write('{\r\n  "onboarded": true\r\n}')


def xdotool(*args, check=True):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, check=check).stdout


def wait_x_window(name, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        out = xdotool("search", "--onlyvisible", "--name", "^%s$" % name, check=False).split()
        if out:
            return out[0]
        time.sleep(0.2)
    raise AssertionError("no window %r" % name)


class Exe:
    """One run of quindra.exe."""

    def __init__(self, env=None, folder=WIN_DIR):
        if os.path.exists(LOG):
            os.remove(LOG)  # so that only this run's lines are read
        self.proc = subprocess.Popen([WINE64, os.path.join(folder, "quindra.exe")], cwd=folder,
                                     env=wine_env(env), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait(self, timeout=60):
        return self.proc.wait(timeout)

    def quit_from_tray(self):
        """Quit, as a user chooses it: the tray icon's menu in Wine's tray."""
        tray = wait_x_window("Wine System Tray")
        # The icon may not have taken its place in the tray yet when the
        # log says the program runs (a click there then opens nothing): click
        # again until the menu shows.
        menu = None
        end = time.time() + 30
        while menu is None:
            xdotool("mousemove", "--window", tray, "10", "10", "click", "3")
            try:
                menu = wait_x_window("Quindra", timeout=3 if time.time() + 3 < end else 10)
            except AssertionError:
                if time.time() > end:
                    raise
        geo = dict(l.strip().split(": ", 1) for l in xdotool("getwindowgeometry", menu).splitlines()[1:])
        w, h = (int(v) for v in geo["Geometry"].split("x"))
        # Quit is the last entry, at the menu's foot.
        xdotool("mousemove", "--window", menu, str(w // 2), str(h - 14))
        time.sleep(0.3)
        xdotool("click", "1")
        return self.wait(30)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(scope="module", autouse=True)
def prefix():
    """The Wine prefix, booted once; its wineserver ends with the module."""
    subprocess.run([WINE64, "wineboot", "-i"], env=wine_env(), capture_output=True, timeout=180)
    yield
    subprocess.run([WINESERVER, "-k"], env=wine_env(), timeout=30)


@pytest.fixture(scope="module")
def speech(tmp_path_factory):
    d = tmp_path_factory.mktemp("speech")
    one = speech_wav("hello world, this is a dictation test", str(d / "one.wav"))
    # A long stretch of speech for the feeder to loop over.
    loop = str(d / "loop.wav")
    subprocess.run(["sox", one, one, one, one, loop], check=True)
    return loop


@pytest.fixture
def groq():
    with FakeGroq() as g:
        yield g


def service_env(groq):
    # curl's Schannel matches names, not IP addresses, in the certificate.
    return {"QUINDRA_API_URL": "https://localhost:%d" % groq.port,
            "QUINDRA_CA_BUNDLE": windows_path(groq.ca_bundle)}


class Feeder:
    """Speech into the virtual microphone for as long as the test needs it."""

    def __init__(self, wav):
        self.proc = subprocess.Popen(["sh", "-c", 'while :; do paplay -d micfeed "$0"; done', wav])

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def test_without_the_model_it_says_so_in_one_line_and_exits_1(tmp_path):
    # The deployable folder without its model: everything else linked in place.
    folder = tmp_path / "Quindra"
    folder.mkdir()
    for name in os.listdir(WIN_DIR):
        if name != "quindra_win":
            os.symlink(os.path.join(WIN_DIR, name), folder / name)
    fresh_storage()
    exe = Exe(folder=str(folder))
    assert exe.wait(60) == 1
    model = windows_path(str(folder / "quindra_win" / "resources" / "silero_vad.onnx"))
    lines = log_lines()
    assert len(lines) == 1, lines
    assert lines[0].startswith("ERROR: VAD model not found at ")
    assert lines[0][len("ERROR: VAD model not found at "):].lower() == model.lower()


def test_without_the_visual_cpp_runtime_it_names_the_download_and_exits_1(groq):
    """ONNX Runtime needs the Visual C++ runtime, which Windows does not
    bring: without it (here one of its DLLs turned off in Wine) the program
    says so in the log and in a message box, and ends with 1."""
    fresh_storage()
    exe = Exe(dict(service_env(groq), WINEDLLOVERRIDES="mscoree,mshtml=;msvcp140=d"))
    try:
        box = wait_x_window("Quindra", timeout=60)
        text = "the Microsoft Visual C++ Redistributable for Visual Studio 2015-2022 (x64) is not installed"
        wait_log(text)
        line = next(l for l in log_lines() if text in l)
        assert "MSVCP140.dll" in line and "https://aka.ms/vs/17/release/vc_redist.x64.exe" in line, line
        xdotool("windowactivate", "--sync", box, check=False)
        xdotool("key", "Return")
        assert exe.wait(30) == 1
        assert RUNNING not in log_lines()
    finally:
        exe.kill()


def test_quit_from_the_command_line_ends_the_running_program(groq):
    """`quindra.exe --quit`, as the installer runs it: the running one gets
    it through its named pipe and ends; the command returns 0 once it has
    gone, and 1 when none runs."""
    def command(*args):
        return subprocess.run([WINE64, os.path.join(WIN_DIR, "quindra.exe"), *args], cwd=WIN_DIR,
                              env=wine_env(), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=60).returncode
    fresh_storage()
    exe = Exe(service_env(groq))
    try:
        wait_log(RUNNING)
        assert command("--quit") == 0
        assert exe.wait(10) == 0
        assert "[Control] quit" in log_lines()
        assert command("--quit") == 1  # none runs now
        assert command("--bogus") == 2
    finally:
        exe.kill()


def test_key_entered_at_first_start_is_in_credential_manager_and_found_at_next(groq):
    driver("clear-key")
    fresh_storage()
    exe = Exe(service_env(groq))
    try:
        wait_log("No Groq API key found -- user will be prompted to set one")
        # The guidance alert, then the key dialog: typed into as a user would.
        alert = wait_x_window("Set Up Your API Key")
        # In front, with a taskbar button of its own (Quindra has no window).
        assert driver("window", "Set Up Your API Key")[1].strip() == "appwindow=1 front=1"
        xdotool("windowactivate", "--sync", alert, check=False)
        xdotool("key", "Return")
        box = wait_x_window("Groq API Key")
        time.sleep(0.3)
        assert driver("window", "Groq API Key")[1].strip() == "appwindow=1 front=1"
        xdotool("windowactivate", "--sync", box, check=False)
        xdotool("type", "--delay", "20", "gsk_from_the_dialog")
        xdotool("key", "Return")
        end = time.time() + 15
        while time.time() < end and driver("read-key")[1].strip() != "gsk_from_the_dialog":
            time.sleep(0.5)
        assert driver("read-key")[1].strip() == "gsk_from_the_dialog"
        assert not os.path.exists(os.path.join(STORAGE, "credentials.json"))
        wait_log(RUNNING)
        assert exe.quit_from_tray() == 0
    finally:
        exe.kill()
    exe = Exe(service_env(groq))
    try:
        wait_log(RUNNING)
        lines = log_lines()
        assert "Loaded Groq API key from credentials" in lines
        assert not any("gsk_from_the_dialog" in l for l in lines)  # never in the log
        assert exe.quit_from_tray() == 0
    finally:
        exe.kill()
    lines = log_lines()
    assert lines[:1] == ["Loading VAD model..."]
    assert RUNNING in lines


class TraySampler:
    """Whether quindra.exe had a second tray icon, sampled while a run goes on."""

    def __init__(self):
        self.samples = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.samples.append(driver("extra-icon")[1].strip())
            self.stop.wait(0.1)

    def done(self):
        self.stop.set()
        self.thread.join()
        return self.samples


def spoken_run(groq, speech, transcript, reply, *driver_args, timeout, hotkey=None, sampler=None):
    """quindra.exe with a key and speech in the microphone, while the helper
    runs `driver_args`; then Quit. The helper's status and lines, whether
    quindra.exe was still running, and its exit status."""
    groq.set_default(TRANSCRIPTIONS, 200, {"text": transcript})
    groq.set_default(CHAT, 200, chat_body(reply))
    assert driver("set-key", "gsk_test_key")[0] == 0
    fresh_storage(hotkey=hotkey)
    feeder = Feeder(speech)
    exe = Exe(service_env(groq))
    try:
        wait_log(RUNNING)
        time.sleep(2.0)  # the stream's first callbacks
        if sampler is not None:
            sampling = TraySampler()
        rc, out = driver(*driver_args, timeout=timeout)
        if sampler is not None:
            sampler.extend(sampling.done())
        alive = exe.proc.poll() is None
        status = exe.quit_from_tray() if alive else exe.proc.returncode
    finally:
        feeder.stop()
        exe.kill()
    return rc, out.splitlines(), alive, status


def dictation_run(groq, speech, count, hold_ms=1500, sampler=None):
    return spoken_run(groq, speech, "hello world this is a dictation test", "Hello world, this is a dictation test.",
                      "dictate", count, hold_ms, timeout=60 + count * 25, sampler=sampler)


def test_dictation_through_the_hook_is_pasted_and_the_clipboard_put_back(groq, speech):
    icons = []
    rc, lines, alive, status = dictation_run(groq, speech, 2, sampler=icons)
    # Each "Transcribed" toast is a balloon on Quindra's own tray icon: the
    # tray never holds a second icon of ours.
    assert len(icons) > 5 and set(icons) == {"extra-icon=0"}, icons
    assert lines == ["dictation %d: field= Hello world, this is a dictation test. clipboard=earlier text %d"
                     % (i, i) for i in (1, 2)], lines
    assert rc == 0 and alive and status == 0
    reqs = groq.requests()
    up = [r for r in reqs if r["path"] == TRANSCRIPTIONS]
    assert len(up) == 2
    assert groq.header(up[0], "Authorization") == "Bearer gsk_test_key"
    assert groq.file_bytes(up[0])[:4] == b"RIFF"
    # The microphone through WASAPI (shared mode), not MME.
    assert "[Audio] Microphones through Windows WASAPI" in log_lines()


def test_right_alt_dictation_reaches_notepad_without_opening_its_menu(groq, speech):
    # A lone Alt press and release puts a Win32 window into menu mode, which
    # would swallow the Ctrl+V: the held hotkey is masked.
    rc, lines, alive, status = spoken_run(groq, speech, "hello world this is a dictation test",
                                          "Hello world, this is a dictation test.", "notepad", 1500,
                                          timeout=90, hotkey="alt_r")
    assert lines == ["notepad: text= Hello world, this is a dictation test. menu=0"], lines
    assert rc == 0 and alive and status == 0
    assert "[HotkeyListener] Listening for alt_r (scan code matching)" in log_lines()


@pytest.mark.parametrize("window", ["kept", "gone"])
def test_retry_from_the_tray_menu_pastes_into_the_window_the_user_was_in(groq, speech, window):
    # The first request fails. The user clicks the tray icon (the taskbar's
    # tray comes in front) and chooses Retry under Recent: the text goes to
    # the window they were in, brought forward, not to the taskbar; when that
    # window has closed meanwhile, it waits on the clipboard instead.
    groq.set_default(TRANSCRIPTIONS, 200, {"text": "hello world this is a dictation test"})
    groq.set_default(CHAT, 200, chat_body("Hello world, this is a dictation test."))
    # A service fault is tried once more before it is told.
    groq.queue_response(TRANSCRIPTIONS, 503, "the service is busy")
    groq.queue_response(TRANSCRIPTIONS, 503, "the service is busy")
    assert driver("set-key", "gsk_test_key")[0] == 0
    fresh_storage()
    feeder = Feeder(speech)
    exe = Exe(service_env(groq))
    try:
        wait_log(RUNNING)
        time.sleep(2.0)  # the stream's first callbacks
        args = [WINE64, DRIVER, "retry", "1500"] + (["gone"] if window == "gone" else [])
        helper = subprocess.Popen(args, env=wine_env(), stdout=subprocess.PIPE, text=True)
        assert helper.stdout.readline().strip() == "ready"
        wait_log("[Error] Dictation: the service is busy")
        tray = wait_x_window("Wine System Tray")
        xdotool("mousemove", "--window", tray, "10", "10", "click", "3")
        wait_x_window("Quindra", timeout=10)
        time.sleep(0.5)  # the menu takes keys once it is drawn
        # Start Recording, AI Cleanup, AI Commands, Recent; its first entry.
        xdotool("key", "--delay", "150", "Down", "Down", "Down", "Down", "Right", "Return")
        out, _ = helper.communicate(timeout=60)
        assert helper.returncode == 0, (out, log_lines()[-8:])
        if window == "kept":
            assert "[Paste] Into the window the tray menu was opened from" in log_lines()
            assert out.strip() == "retry: field= Hello world, this is a dictation test. clipboard=earlier text", out
        else:
            wait_log("[Paste] The window the tray menu was opened from is gone: the text is on the clipboard instead")
            assert out.strip() == "retry: gone clipboard=Hello world, this is a dictation test.", out
        assert len([r for r in groq.requests() if r["path"] == TRANSCRIPTIONS]) == 3
        assert exe.quit_from_tray() == 0
    finally:
        feeder.stop()
        exe.kill()


def test_voice_command_over_a_selection(groq, speech):
    rc, lines, alive, status = spoken_run(groq, speech, "fix the grammar", "This sentence is fixed.",
                                          "command", "this sentence are broke", 1500, timeout=90)
    assert alive and status == 0
    out = "\n".join(lines + ["-- log:"] + log_lines()[-30:])
    assert rc == 0, out
    assert "field=This sentence is fixed." in out, out
    chat = [r for r in groq.requests() if r["path"] == CHAT]
    assert chat and "this sentence are broke" in json.dumps(chat[-1]["json"]), chat


def test_a_hundred_dictations_in_a_row_without_a_crash(groq, speech):
    count = int(os.environ.get("QUINDRA_WINE_DICTATIONS", "100"))
    rc, lines, alive, status = dictation_run(groq, speech, count, hold_ms=1100)
    pasted = [l for l in lines if "field= Hello world, this is a dictation test." in l]
    assert alive, "quindra.exe ended during the dictations; last lines: %r" % lines[-3:]
    assert len(pasted) == count, [l for l in lines if l not in pasted][:5]
    assert rc == 0 and status == 0
    assert not any("Traceback" in l or "Exception" in l for l in log_lines())


def registry_value(key, name):
    r = subprocess.run([WINE64, "reg", "query", key, "/v", name], env=wine_env(), capture_output=True,
                       text=True, timeout=60)
    return r.stdout if r.returncode == 0 else None


def test_the_installer_installs_for_the_user_and_the_uninstaller_keeps_their_files(groq):
    setup = os.environ["QUINDRA_WIN_SETUP"]
    installed = os.path.join(PROFILE, "AppData", "Local", "Programs", "Quindra")
    shortcut = os.path.join(PROFILE, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                            "Quindra.lnk")
    uninstall_key = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quindra"
    run_key = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
    shutil.rmtree(installed, ignore_errors=True)
    r = subprocess.run([WINE64, setup, "/S"], env=wine_env(), capture_output=True, timeout=180)
    assert r.returncode == 0, r
    for f in ("quindra.exe", "Uninstall.exe", "onnxruntime.dll", "Qt6Core.dll",
              os.path.join("platforms", "qwindows.dll"), os.path.join("quindra_win", "resources", "silero_vad.onnx")):
        assert os.path.isfile(os.path.join(installed, f)), f
    assert os.path.isfile(shortcut)
    assert "Local\\Programs\\Quindra" in (registry_value(uninstall_key, "InstallLocation") or "")
    assert registry_value(run_key, "Quindra") is None  # start at login is not ticked by default
    # Apps & features shows its size; the licences of what it bundles are beside it.
    size = registry_value(uninstall_key, "EstimatedSize") or ""
    assert "REG_DWORD" in size and int(size.split()[-1], 16) > 20000, size
    for lic in ("Qt.txt", "LGPL-3.txt", "onnxruntime.txt", "SDL2.txt", "curl.txt", "PortAudio.txt",
                "gcc-runtime.txt", "silero-vad.txt"):
        assert os.path.getsize(os.path.join(installed, "licenses", lic)) > 0, lic
    # The Start-menu entry carries the application id Quindra's notifications
    # use (Wine's shell links keep no properties: there it cannot be read).
    appid = driver("link-appid", windows_path(shortcut))[1].strip()
    assert appid in ("Quindra.Quindra", "not readable here"), appid
    if appid != "Quindra.Quindra":
        print("not checked under Wine: the Start-menu shortcut's application id")

    # The installed copy runs on its own files.
    assert driver("set-key", "gsk_test_key")[0] == 0
    fresh_storage()
    exe = Exe(service_env(groq), folder=installed)
    try:
        wait_log(RUNNING)
        assert exe.quit_from_tray() == 0
    finally:
        exe.kill()

    # Installed again over the running copy (an upgrade): the installer asks
    # it to quit, waits for it, and replaces its files without a locked one.
    exe = Exe(service_env(groq), folder=installed)
    try:
        wait_log(RUNNING)
        marker = os.path.join(installed, "quindra_win", "resources", "silero_vad.onnx")
        os.truncate(marker, 0)  # replaced by the upgrade
        r = subprocess.run([WINE64, setup, "/S"], env=wine_env(), capture_output=True, timeout=180)
        assert r.returncode == 0, r
        assert exe.wait(30) == 0  # it quit by itself
        assert "[Control] quit" in log_lines()
        assert os.path.getsize(marker) > 0
    finally:
        exe.kill()

    # Uninstalled while it runs: the uninstaller asks it to quit too, or its
    # files would stay. It runs from a copy of itself and returns at once.
    exe = Exe(service_env(groq), folder=installed)
    try:
        wait_log(RUNNING)
        subprocess.run([WINE64, os.path.join(installed, "Uninstall.exe"), "/S"], env=wine_env(),
                       capture_output=True, timeout=120)
        end = time.time() + 60
        while time.time() < end and os.path.exists(installed):
            time.sleep(0.5)
        assert exe.wait(30) == 0
        assert "[Control] quit" in log_lines()
    finally:
        exe.kill()
    assert not os.path.exists(installed)
    assert not os.path.exists(shortcut)
    assert registry_value(uninstall_key, "InstallLocation") is None
    assert RUNNING in log_lines()  # the user's settings and log stay


def test_a_silent_install_without_the_visual_cpp_runtime_ends_with_status_3_and_says_why():
    # One of the runtime's four DLLs gone from System32 (Wine has them all).
    setup = os.environ["QUINDRA_WIN_SETUP"]
    system32 = os.path.join(PREFIX, "drive_c", "windows", "system32")
    dll = os.path.join(system32, "msvcp140_1.dll")
    aside = dll + ".aside"
    os.replace(dll, aside)
    try:
        r = subprocess.run([WINE64, setup, "/S"], env=wine_env(), capture_output=True, timeout=120)
    finally:
        os.replace(aside, dll)
    err = r.stderr.decode("utf-8", "replace")
    assert r.returncode == 3, (r.returncode, err)
    assert "missing: msvcp140_1.dll" in err, err
    assert "https://aka.ms/vs/17/release/vc_redist.x64.exe" in err, err
    # The program is in place all the same, ready once the runtime is there.
    installed = os.path.join(PROFILE, "AppData", "Local", "Programs", "Quindra")
    assert os.path.isfile(os.path.join(installed, "quindra.exe"))
    subprocess.run([WINE64, os.path.join(installed, "Uninstall.exe"), "/S"], env=wine_env(),
                   capture_output=True, timeout=120)
