"""The Debian package built by scripts/package: its control fields, its
files, its desktop entry and icons, lintian's verdict, and the unpacked
program starting under the headless desktop."""
import os
import re
import struct
import subprocess

import pytest

SOURCE = os.environ.get("QUINDRA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
LIB = "usr/lib/quindra"


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    env = dict(os.environ)
    env["QUINDRA_BUILD_DIR"] = os.path.dirname(os.environ["QUINDRA_BIN"])
    env["QUINDRA_DEB_COMPRESSION"] = "-Zgzip -z1"  # xz would take 20 s more
    if os.environ.get("QUINDRA_DEPS_DIR"):
        env["QUINDRA_CACHE_DIR"] = os.environ["QUINDRA_DEPS_DIR"]
    r = run([os.path.join(SOURCE, "scripts", "package"), "--no-setup", "--out", str(out)], env=env, timeout=180)
    assert r.returncode == 0, r.stdout
    debs = list(out.glob("quindra_*_amd64.deb"))
    assert len(debs) == 1, r.stdout
    return debs[0]


@pytest.fixture(scope="module")
def root(deb, tmp_path_factory):
    d = tmp_path_factory.mktemp("root")
    r = run(["dpkg", "-x", str(deb), str(d)])
    assert r.returncode == 0, r.stdout
    return d


def control(deb):
    text = run(["dpkg-deb", "-f", str(deb)]).stdout
    return dict(re.findall(r"^([A-Za-z-]+): (.*)$", text, re.M))


def test_control_fields(deb):
    c = control(deb)
    version = re.search(r"project\(Quindra VERSION ([0-9.]+)",
                        open(os.path.join(SOURCE, "CMakeLists.txt")).read()).group(1)
    assert deb.name == "quindra_%s_amd64.deb" % version
    assert (c["Package"], c["Version"], c["Architecture"]) == ("quindra", version, "amd64")
    assert c["Section"] == "utils" and c["Maintainer"]
    assert int(c["Installed-Size"]) > 10000  # the runtime and the model are in it
    # Computed from the linked libraries: the libraries the program links,
    # with versions, and none for the private ONNX Runtime.
    depends = [d.strip() for d in c["Depends"].split(",")]
    names = {d.split()[0] for d in depends}
    for lib in ("libc6", "libqt6core6", "libqt6widgets6", "libqt6dbus6", "libpulse0",
                "libcurl4", "libsdl2-mixer-2.0-0", "libx11-6", "libxtst6", "libqt6keychain1"):
        assert lib in names, c["Depends"]
    assert any(re.match(r"libc6 \(>= [0-9.]+\)", d) for d in depends), c["Depends"]
    assert not any("onnx" in n for n in names)


def test_file_list(root):
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())
    # Everything under /usr, nothing in the user's or the system's
    # configuration folders.
    assert all(f.startswith("usr/") for f in files), files
    expected = [
        "usr/bin/quindra",
        LIB + "/quindra",
        LIB + "/libonnxruntime.so.1",
        LIB + "/quindra_win/resources/silero_vad.onnx",
        LIB + "/quindra_win/resources/assets/icon_white.png",
        LIB + "/quindra_win/resources/assets/sound_start.mp3",
        "usr/share/applications/quindra.desktop",
        "usr/share/doc/quindra/copyright",
        "usr/share/doc/quindra/changelog.gz",
        "usr/share/doc/quindra/onnxruntime/LICENSE",
        "usr/share/doc/quindra/onnxruntime/ThirdPartyNotices.txt.gz",
        "usr/share/doc/quindra/silero-vad/LICENSE",
        "usr/share/man/man1/quindra.1.gz",
    ] + ["usr/share/icons/hicolor/%dx%d/apps/quindra.png" % (s, s) for s in ICON_SIZES]
    if os.path.exists(os.path.join(SOURCE, "src/quindra_win/resources/assets/quindra.svg")):
        expected.append("usr/share/icons/hicolor/scalable/apps/quindra.svg")
    missing = [f for f in expected if f not in files]
    assert not missing, (missing, files)
    # Every shipped asset of the source tree is there.
    for name in os.listdir(os.path.join(SOURCE, "src/quindra_win/resources/assets")):
        assert LIB + "/quindra_win/resources/assets/" + name in files
    assert os.readlink(root / "usr/bin/quindra") == "../lib/quindra/quindra"
    assert "MIT License" in (root / "usr/share/doc/quindra/onnxruntime/LICENSE").read_text()
    assert "Silero Team" in (root / "usr/share/doc/quindra/silero-vad/LICENSE").read_text()
    # The program finds its private runtime beside itself, and only there.
    dyn = run(["readelf", "-d", str(root / LIB / "quindra")]).stdout
    assert re.search(r"RUNPATH.*\[\$ORIGIN\]", dyn), dyn


def test_icons_have_their_sizes(root):
    for s in ICON_SIZES:
        with open(root / ("usr/share/icons/hicolor/%dx%d/apps/quindra.png" % (s, s)), "rb") as f:
            head = f.read(24)
        assert head[:8] == b"\x89PNG\r\n\x1a\n"
        assert struct.unpack(">II", head[16:24]) == (s, s)


def test_desktop_entry(root):
    path = root / "usr/share/applications/quindra.desktop"
    r = run(["desktop-file-validate", str(path)])
    assert r.returncode == 0 and r.stdout == "", r.stdout
    entry = dict(re.findall(r"^([A-Za-z]+)=(.*)$", path.read_text(), re.M))
    assert entry["Type"] == "Application" and entry["Name"] == "Quindra"
    assert entry["Exec"] == "quindra" and entry["Icon"] == "quindra"
    assert entry["Categories"] == "Utility;Accessibility;"
    assert entry["Comment"] and "dictation" in entry["Keywords"].split(";")
    assert entry["Terminal"] == "false"


def test_lintian_reports_no_error(deb):
    r = run(["lintian", "--no-tag-display-limit", str(deb)], timeout=120)
    errors = [l for l in r.stdout.splitlines() if l.startswith("E:")]
    assert not errors, r.stdout


def test_unpacked_program_starts(root, quindra):
    q = quindra(binary=str(root / "usr/bin/quindra")).start()
    q.wait_log("Quindra is running in the system tray", timeout=30)
    q.wait_tray()
    assert q.quit() == 0
