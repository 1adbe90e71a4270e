"""Settings > "Start at Login" through the tray host: the XDG autostart file
written and removed, its mark read from the disk."""
import os
import shutil
import subprocess
import time

import tray
from desk import Notifications, prepare_storage, start_quindra


def start(quindra, tmp_path, groq, config_home):
    return start_quindra(quindra, tmp_path, groq, env={"XDG_CONFIG_HOME": config_home})


def mark(q):
    return tray.find(tray.layout(q.item), ["Settings", "Start at Login"])["toggle-state"] == 1


def wait_mark(q, want, timeout=5):
    end = time.time() + timeout
    while mark(q) != want and time.time() < end:
        time.sleep(0.05)
    return mark(q)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def test_toggle_writes_and_removes_the_autostart_file(quindra, tmp_path, groq):
    config = str(tmp_path / "config")
    entry = os.path.join(config, "autostart", "quindra.desktop")
    q = start(quindra, tmp_path, groq, config)
    assert mark(q) is False
    tray.click(["Settings", "Start at Login"], item=q.item)
    assert wait_mark(q, True) is True
    text = read(entry)
    lines = text.splitlines()
    assert lines[0] == "[Desktop Entry]"
    assert "Type=Application" in lines and "Name=Quindra" in lines
    # Run from a build folder: the program's own path.
    assert "Exec=" + os.path.realpath(q.binary) in lines
    assert sorted(os.listdir(os.path.dirname(entry))) == ["quindra.desktop"]  # no temporary left
    tray.click(["Settings", "Start at Login"], item=q.item)
    assert wait_mark(q, False) is False
    assert not os.path.exists(entry)

    # The mark follows the disk, not a remembered flag; a file edited by hand
    # is left as it is until the entry is toggled.
    os.makedirs(os.path.dirname(entry), exist_ok=True)
    mine = "[Desktop Entry]\nType=Application\nName=My Quindra\nExec=/opt/q/quindra --x\n"
    with open(entry, "w", encoding="utf-8") as f:
        f.write(mine)
    assert wait_mark(q, True) is True
    time.sleep(0.3)
    assert read(entry) == mine
    with open(entry, "w", encoding="utf-8") as f:
        f.write(mine + "Hidden=true\n")
    assert wait_mark(q, False) is False
    tray.click(["Settings", "Start at Login"], item=q.item)  # replaces the disabled file
    assert wait_mark(q, True) is True
    assert "Exec=" + os.path.realpath(q.binary) in read(entry).splitlines()
    assert q.quit() == 0


def test_unwritable_autostart_folder_says_so(quindra, tmp_path, groq):
    config = tmp_path / "config"
    config.mkdir()
    (config / "autostart").write_text("not a folder")  # root may write anywhere else
    q = start(quindra, tmp_path, groq, str(config))
    toasts = Notifications()
    tray.click(["Settings", "Start at Login"], item=q.item)
    body = toasts.wait("Error")["body"]
    assert str(config / "autostart") in body
    assert mark(q) is False
    assert (config / "autostart").read_text() == "not a folder"
    assert q.quit() == 0


def test_installed_program_is_named_by_its_path_on_PATH(quindra, tmp_path, groq):
    # As the package installs it: a link on PATH to the program.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    os.symlink(os.path.realpath(quindra_bin_path()), bindir / "quindra")
    config = str(tmp_path / "config")
    appdata = str(tmp_path / "appdata")
    prepare_storage(appdata)
    env = groq.clean_env()
    env.update(XDG_CONFIG_HOME=config, PATH=str(bindir) + ":" + os.environ["PATH"])
    q = quindra(env=env, appdata=appdata).start()
    q.item = q.wait_tray()
    q.wait_log("Quindra is running in the system tray")
    tray.click(["Settings", "Start at Login"], item=q.item)
    assert wait_mark(q, True) is True
    assert "Exec=" + str(bindir / "quindra") in read(os.path.join(config, "autostart", "quindra.desktop")).splitlines()
    assert q.quit() == 0


def quindra_bin_path():
    return os.environ["QUINDRA_BIN"]


def test_exec_of_a_program_in_a_folder_with_a_space_is_quoted(quindra, tmp_path, groq):
    # A build folder copied whole to a path with a space: the program, its
    # runtime library and its shipped data.
    src = os.path.dirname(os.path.realpath(quindra_bin_path()))
    folder = tmp_path / "my build"
    folder.mkdir()
    shutil.copy2(os.path.join(src, "quindra"), folder / "quindra")
    if os.path.exists(os.path.join(src, "quindra-tray")):  # the front program's other half
        shutil.copy2(os.path.join(src, "quindra-tray"), folder / "quindra-tray")
    shutil.copy2(os.path.join(src, "libonnxruntime.so.1"), folder / "libonnxruntime.so.1")
    shutil.copytree(os.path.join(src, "quindra_win"), folder / "quindra_win")
    config = str(tmp_path / "config")
    appdata = str(tmp_path / "appdata")
    prepare_storage(appdata)
    env = groq.clean_env()
    env["XDG_CONFIG_HOME"] = config
    q = quindra(env=env, appdata=appdata, binary=str(folder / "quindra")).start()
    q.item = q.wait_tray()
    tray.click(["Settings", "Start at Login"], item=q.item)
    assert wait_mark(q, True) is True
    entry = os.path.join(config, "autostart", "quindra.desktop")
    assert 'Exec="%s"' % (folder / "quindra") in read(entry).splitlines()
    check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
    assert check.returncode == 0 and check.stdout.strip() == "", check.stdout + check.stderr
    assert q.quit() == 0
