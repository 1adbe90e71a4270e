"""One Quindra per user: a later start hands over to the running one and
ends, touching nothing; a lock left by a dead instance never blocks a start."""
import hashlib
import json
import os
import signal
import subprocess
import time

import pytest

import tray

LINE = "Quindra is already running. Hold Right Ctrl to dictate."


@pytest.fixture
def runtime(tmp_path):
    """A runtime folder of the test's own, where the lock and socket live."""
    d = tmp_path / "run"
    d.mkdir(mode=0o700)
    return d


def storage_state(q):
    """Name, size and digest of every file in the storage folder."""
    out = {}
    for name in sorted(os.listdir(q.storage)):
        with open(os.path.join(q.storage, name), "rb") as f:
            data = f.read()
        out[name] = (len(data), hashlib.sha256(data).hexdigest(), os.stat(os.path.join(q.storage, name)).st_mtime_ns)
    return out


def toasts(title="Quindra is already running"):
    with open(os.environ["QUINDRA_NOTIFY_LOG"]) as f:
        return [n for n in map(json.loads, filter(None, f.read().splitlines())) if n["summary"] == title]


def our_tray_items(procs):
    pids = {p.proc.pid for p in procs}
    return [i for i in tray.items() if tray.owner_pid(i) in pids]


def wait_for(cond, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def test_start_while_one_runs_hands_over_and_touches_nothing(quindra, runtime):
    env = {"XDG_RUNTIME_DIR": str(runtime)}
    first = quindra(env=env).start()
    first.wait_tray()
    first.wait_log("Quindra is running in the system tray")
    before = storage_state(first)
    seen = len(toasts())

    t0 = time.monotonic()
    second = quindra(env=env).start()
    assert second.wait(timeout=5) == 0
    elapsed = time.monotonic() - t0
    print("second start ended after %.0f ms" % (elapsed * 1000))
    assert second.stderr.strip() == LINE
    # The running instance's log, preferences and the rest are as they were.
    assert storage_state(first) == before
    assert wait_for(lambda: len(toasts()) == seen + 1)
    assert toasts()[-1]["body"] == "Hold Right Ctrl to dictate."
    assert first.proc.poll() is None
    assert len(our_tray_items([first])) == 1
    assert first.quit() == 0


def test_hint_follows_the_stored_hotkey(quindra, runtime, tmp_path):
    appdata = tmp_path / "appdata"
    (appdata / "Quindra").mkdir(parents=True)
    (appdata / "Quindra" / "preferences.json").write_bytes(b'{\r\n  "hotkey": "F8",\r\n  "onboarded": true\r\n}')
    env = {"XDG_RUNTIME_DIR": str(runtime)}
    first = quindra(env=env, appdata=str(appdata)).start()
    first.wait_log("Quindra is running in the system tray")
    second = quindra(env=env, appdata=str(appdata)).start()
    assert second.wait(timeout=5) == 0
    assert second.stderr.strip() == "Quindra is already running. Press F8 to dictate."


def test_two_starts_racing_leave_one_running(quindra, runtime, tmp_path):
    env = {"XDG_RUNTIME_DIR": str(runtime)}
    seen = len(toasts())
    a = quindra(env=env)
    b = quindra(env=env)
    a.start()
    b.start()
    # Exactly one of them ends, at once and with status 0.
    assert wait_for(lambda: (a.proc.poll() is None) != (b.proc.poll() is None), timeout=5)
    loser, winner = (a, b) if a.proc.poll() is not None else (b, a)
    assert loser.wait(timeout=5) == 0
    assert loser.stderr.strip() == LINE
    winner.wait_tray()
    winner.wait_log("Quindra is running in the system tray")
    lines = winner.log_lines()
    assert lines[0] == "Loading VAD model..." and lines.count("Quindra is running in the system tray") == 1
    # The loser's request waited for the winner: one toast once it runs.
    assert wait_for(lambda: len(toasts()) == seen + 1)
    time.sleep(0.5)
    assert len(toasts()) == seen + 1
    assert len(our_tray_items([a, b])) == 1
    assert winner.quit() == 0


def test_lock_of_a_killed_instance_does_not_block(quindra, runtime):
    env = {"XDG_RUNTIME_DIR": str(runtime)}
    first = quindra(env=env).start()
    first.wait_log("Quindra is running in the system tray")
    first.proc.send_signal(signal.SIGKILL)
    first.proc.wait()
    assert (runtime / "quindra.sock").exists()  # stale, replaced by the next holder
    nxt = quindra(env=env).start()
    nxt.wait_tray()
    nxt.wait_log("Quindra is running in the system tray")
    third = quindra(env=env).start()
    assert third.wait(timeout=5) == 0 and third.stderr.strip() == LINE
    assert nxt.quit() == 0


@pytest.mark.parametrize("damage", ["garbage", "empty", "other pid", "read-only"])
def test_damaged_lock_file_is_taken_over(quindra, runtime, damage):
    lock = runtime / "quindra.lock"
    lock.write_bytes({"garbage": b"\x00\xffnot a pid\n" * 50, "empty": b"",
                      "other pid": b"1\n", "read-only": b"4242\n"}[damage])
    if damage == "read-only":
        lock.chmod(0o400)
    q = quindra(env={"XDG_RUNTIME_DIR": str(runtime)}).start()
    q.wait_tray()
    q.wait_log("Quindra is running in the system tray")
    assert q.quit() == 0


@pytest.mark.parametrize("kind", ["directory", "symlink"])
def test_foreign_lock_path_stops_with_a_clear_line(quindra, runtime, tmp_path, kind):
    lock = runtime / "quindra.lock"
    if kind == "directory":
        lock.mkdir()
    else:
        (tmp_path / "elsewhere").write_text("x")
        lock.symlink_to(tmp_path / "elsewhere")
    q = quindra(env={"XDG_RUNTIME_DIR": str(runtime)}).start()
    assert q.wait(timeout=10) == 1
    assert "quindra.lock" in q.stderr and "remove it" in q.stderr, q.stderr
    assert not os.path.exists(q.storage)  # nothing written
    assert (tmp_path / "elsewhere").read_text() == "x" if kind == "symlink" else True


def test_unusable_storage_folder_releases_the_lock(quindra, runtime, tmp_path):
    env = {"XDG_RUNTIME_DIR": str(runtime)}
    bad = tmp_path / "bad"
    bad.mkdir()
    (bad / "Quindra").write_text("a file where the folder should be")
    q = quindra(env=env, appdata=str(bad)).start()
    assert q.wait(timeout=10) == 1
    assert "storage folder" in q.stderr
    assert (bad / "Quindra").read_text() == "a file where the folder should be"
    good = quindra(env=env).start()
    good.wait_tray()
    assert good.quit() == 0


def test_without_a_runtime_folder_a_private_one_in_tmp_is_used(quindra):
    # tests/harness/desktop gives TMPDIR a folder of its own.
    env = {"XDG_RUNTIME_DIR": None}
    first = quindra(env=env).start()
    first.wait_log("Quindra is running in the system tray")
    d = os.path.join(os.environ.get("TMPDIR", "/tmp"), "quindra-%d" % os.getuid())
    st = os.stat(d)
    assert st.st_uid == os.getuid() and st.st_mode & 0o077 == 0
    assert first.quit() == 0


def test_a_shared_runtime_folder_is_not_used_for_the_lock(quindra, tmp_path):
    """A runtime folder others may write to (here 0777, with a lock held by
    another process in it) is passed over for the private one in tmp: the
    start is not mistaken for a second one."""
    import fcntl
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o777)
    with open(shared / "quindra.lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        q = quindra(env={"XDG_RUNTIME_DIR": str(shared)}).start()
        q.wait_log("Quindra is running in the system tray")
        assert not os.path.exists(shared / "quindra.sock")
        d = os.path.join(os.environ.get("TMPDIR", "/tmp"), "quindra-%d" % os.getuid())
        assert os.path.exists(os.path.join(d, "quindra.sock"))
        assert q.quit() == 0
