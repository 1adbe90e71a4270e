"""What the Python benchmarks share: waiting for a line in Quindra's log,
and a first instance running in a private storage folder."""
import os
import subprocess
import tempfile
import time


def log_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_log(path, text, timeout=20):
    """Waits until the log at `path` holds `text` (or `text(log)` is true)."""
    test = text if callable(text) else (lambda log: text in log)
    end = time.time() + timeout
    while time.time() < end:
        if test(log_text(path)):
            return
        time.sleep(0.05)
    raise TimeoutError("log never showed %r" % text)


def running(log):
    """The program is up: its hotkey listener runs and its tray (or the lack of one) is told."""
    return "Starting hotkey listener" in log and ("system tray" in log or "no tray icons" in log)


def start_first_instance(binary, timeout=30):
    """Quindra in a storage folder of its own; returns (process, env, log path)
    once it runs."""
    appdata = tempfile.mkdtemp(prefix="quindra-bench-")
    env = dict(os.environ, APPDATA=appdata)
    proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    log = os.path.join(appdata, "Quindra", "Quindra.log")
    try:
        wait_log(log, running, timeout)
    except TimeoutError:
        proc.kill()
        raise SystemExit("the first instance did not start")
    return proc, env, log
