"""The storage folder through the real program: what a save cut short left
is removed at the next start."""
import os
import time

import pytest

from desk import prepare_storage


def test_leftovers_of_a_cut_short_save_are_removed_at_start(quindra, tmp_path, groq):
    appdata = str(tmp_path / "appdata")
    prepare_storage(appdata)
    d = os.path.join(appdata, "Quindra")
    leftovers = ["preferences.json.tmp-1a2b3c4d", "snippets.json.tmp-DEADBEEF", "credentials.json.tmp-00000000"]
    kept = ["notes.tmp-xyz", "snippets.json.tmp-123", "mine.tmp-12345678.txt"]
    for name in leftovers + kept:
        with open(os.path.join(d, name), "w") as f:
            f.write('{"half": ')
    os.mkdir(os.path.join(d, "folder.tmp-abcdef12"))
    q = quindra(env=groq.clean_env(), appdata=appdata).start()
    q.wait_tray()
    q.wait_log("Quindra is running in the system tray")
    left = sorted(os.listdir(d))
    for name in leftovers:
        assert name not in left
        assert "[Storage] Removed %s, left by a save that was cut short" % name in q.log_lines()
    for name in kept + ["folder.tmp-abcdef12", "preferences.json", "credentials.json"]:
        assert name in left
    assert q.quit() == 0


def test_a_save_that_fails_is_told_and_the_old_file_stays(quindra, tmp_path, groq):
    """A full disk: the storage folder on a small file system of its own,
    filled up once Quindra runs."""
    import subprocess
    import tray
    from desk import Notifications
    appdata = tmp_path / "appdata"
    d = appdata / "Quindra"
    d.mkdir(parents=True)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", str(d)]).returncode != 0:
        pytest.skip("cannot mount a small file system here")
    try:
        prepare_storage(str(appdata))
        q = quindra(env=groq.clean_env(), appdata=str(appdata)).start()
        q.item = q.wait_tray()
        q.wait_log("Quindra is running in the system tray")
        before = (d / "preferences.json").read_bytes()
        with open(d / "filler", "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        toasts = Notifications()
        tray.click(["Settings", "Recording Hotkey", "F8"], item=q.item)
        toast = toasts.wait("Error")
        assert "F8" in toast["body"] and "was not saved" in toast["body"], toast
        time.sleep(1)
        assert "Hotkey Changed" not in [t["summary"] for t in toasts.all()]
        assert (d / "preferences.json").read_bytes() == before
        assert q.quit() == 0
    finally:
        subprocess.run(["umount", "-l", str(d)])
