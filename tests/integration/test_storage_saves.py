"""The storage folder through the real program: what a save cut short left
is removed at the next start."""
import os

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
