"""The stores at start-up of the real program, with a prepared storage folder:
on the desktop's keyring, and (re-run inside a desktop started with
--no-keyring) with no Secret Service on the bus."""
import os
import stat
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
INNER = os.environ.get("QUINDRA_STORES_INNER") == "1"
KEY = "gsk_prepared_file_key_42"


def prepare(appdata):
    storage = os.path.join(appdata, "Quindra")
    os.makedirs(storage)
    with open(os.path.join(storage, "preferences.json"), "wb") as f:
        f.write(b'{"hotkey": "f8", "theme": "dark"}')
    creds = os.path.join(storage, "credentials.json")
    with open(creds, "wb") as f:
        f.write(('{"access_token": "a", "groq_key": "%s", "refresh_token": "r", "x": 1}' % KEY).encode())
    os.chmod(creds, 0o644)
    return storage


def check_start(quindra, tmp_path):
    appdata = str(tmp_path / "appdata")
    storage = prepare(appdata)
    q = quindra(appdata=appdata).start()
    try:
        q.wait_log("Starting hotkey listener: f8")
        lines = q.log_lines()
        assert "Loaded Groq API key from credentials" in lines
        assert not any(KEY in line for line in lines)
        creds = os.path.join(storage, "credentials.json")
        with open(creds, "rb") as f:
            assert f.read() == ('{"groq_key": "%s", "x": 1}' % KEY).encode()
        assert stat.S_IMODE(os.stat(creds).st_mode) == 0o600
        with open(os.path.join(storage, "preferences.json"), "rb") as f:
            assert f.read() == b'{"hotkey": "f8", "theme": "dark"}'  # only read
        assert sorted(os.listdir(storage)) == ["Quindra.log", "credentials.json", "preferences.json"]
    finally:
        q.kill()


@pytest.mark.skipif(INNER, reason="outer desktop only")
def test_start_with_prepared_folder_on_the_keyring(quindra, tmp_path):
    check_start(quindra, tmp_path)


@pytest.mark.skipif(INNER, reason="outer desktop only")
def test_start_without_secret_service():
    desktop = os.path.join(os.environ["QUINDRA_HARNESS_DIR"], "desktop")
    env = dict(os.environ, QUINDRA_STORES_INNER="1")
    r = subprocess.run([desktop, "--no-keyring", "--no-notify", sys.executable, "-m", "pytest", "-q",
                        "-p", "no:cacheprovider", os.path.abspath(__file__), "-k", "inner"],
                       env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "1 passed" in r.stdout, r.stdout


@pytest.mark.skipif(not INNER, reason="runs inside test_start_without_secret_service")
def test_inner_start_with_prepared_folder_and_no_keyring(quindra, tmp_path):
    check_start(quindra, tmp_path)
