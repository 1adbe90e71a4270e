"""On a desktop that shows no tray icons (run by tests/CMakeLists.txt inside
a headless desktop without a tray host): Quindra says so once, in the log,
as a toast and on the terminal, does not claim to be in the tray, and keeps
working: the control commands drive it and `quindra --quit` ends it."""
import time

from desk import Notifications
from desk import prepare_storage

LINE = ("This desktop shows no tray icons, so Quindra has no menu here. Hold Right Ctrl to dictate. "
        "End Quindra with: quindra --quit")


def test_no_tray_host_is_told_once_and_quindra_keeps_working(quindra, tmp_path, groq):
    appdata = str(tmp_path / "appdata")
    prepare_storage(appdata)
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    env = groq.clean_env()
    env["XDG_RUNTIME_DIR"] = str(runtime)
    toasts = Notifications()
    q = quindra(env=env, appdata=appdata).start()
    q.wait_log(LINE)
    # Start-up lets go of the terminal once it is over: its one line is all.
    assert q.proc.stderr.read().decode() == LINE + "\n"
    assert toasts.wait("Quindra has no tray icon here")["body"] == LINE
    log = q.log_lines()
    assert log.count(LINE) == 1 and "Quindra is running in the system tray" not in log

    def cli(*args):
        c = type(q)(appdata, env={"XDG_RUNTIME_DIR": str(runtime)})
        return c.run(*args, timeout=20)

    assert cli("--hotkey", "toggle") == (0, "", "")
    q.wait_log("[Hotkey] Recording started")
    time.sleep(0.3)
    assert cli("--quit") == (0, "", "")
    assert q.proc.wait(5) == 0
    assert [t["summary"] for t in toasts.all()].count("Quindra has no tray icon here") == 1
