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


def source_copy(dest):
    """The commit the source tree is at, checked out in another folder, with
    the tree's uncommitted changes to tracked files laid over it."""
    import shutil
    head = subprocess.run(["git", "-C", SOURCE, "rev-parse", "HEAD"], stdout=subprocess.PIPE, text=True)
    if head.returncode == 0:
        subprocess.run(["git", "clone", "-q", "--shared", "--no-checkout", SOURCE, dest], check=True)
        subprocess.run(["git", "-C", dest, "checkout", "-q", head.stdout.strip()], check=True)
    files = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], stdout=subprocess.PIPE,
                           check=True).stdout.decode().split("\0")
    for f in filter(None, files):
        src = os.path.join(SOURCE, f)
        if not os.path.lexists(src):
            continue  # deleted in the working tree
        os.makedirs(os.path.join(dest, os.path.dirname(f)), exist_ok=True)
        shutil.copy2(src, os.path.join(dest, f), follow_symlinks=False)
    return dest


def build_package(source, out):
    env = dict(os.environ)
    env["QUINDRA_BUILD_DIR"] = os.path.join(source, "build")
    env["QUINDRA_DEB_COMPRESSION"] = "-Zgzip -z1"  # xz would take 20 s more
    env["QUINDRA_BUILD_JOBS"] = str(min(6, os.cpu_count() or 2))
    if os.environ.get("QUINDRA_DEPS_DIR"):
        env["QUINDRA_CACHE_DIR"] = os.environ["QUINDRA_DEPS_DIR"]
    r = run([os.path.join(source, "scripts", "package"), "--no-setup", "--out", str(out)], env=env, timeout=1200)
    assert r.returncode == 0, r.stdout
    debs = list(out.glob("quindra_*_amd64.deb"))
    assert len(debs) == 1, r.stdout
    return debs[0]


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    """The package built from the same tree in two folders whose paths differ
    in length and name."""
    a = source_copy(str(tmp_path_factory.mktemp("src")))
    b = source_copy(str(tmp_path_factory.mktemp("another-source-folder")))
    return build_package(a, tmp_path_factory.mktemp("deb-a")), build_package(b, tmp_path_factory.mktemp("deb-b"))


@pytest.fixture(scope="module")
def deb(debs):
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
    # with versions, none for the private ONNX Runtime, and for the private
    # libcurl only what it links (OpenSSL), not the system's libcurl.
    depends = [d.strip() for d in c["Depends"].split(",")]
    names = {d.split()[0] for d in depends}
    for lib in ("libc6", "libqt6core6", "libqt6widgets6", "libqt6dbus6", "libpulse0",
                "libssl3", "libmpg123-0", "libx11-6", "libxtst6", "libqt6keychain1"):
        assert lib in names, c["Depends"]
    assert any(re.match(r"libc6 \(>= [0-9.]+\)", d) for d in depends), c["Depends"]
    assert not any("onnx" in n or "curl" in n for n in names), c["Depends"]


def test_file_list(root):
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())
    # Everything under /usr, nothing in the user's or the system's
    # configuration folders.
    assert all(f.startswith("usr/") for f in files), files
    expected = [
        "usr/bin/quindra",
        LIB + "/quindra",
        LIB + "/quindra-tray",
        LIB + "/libonnxruntime.so.1",
        LIB + "/libcurl.so.4",
        LIB + "/quindra_win/resources/silero_vad.onnx",
        LIB + "/quindra_win/resources/assets/icon_white.png",
        LIB + "/quindra_win/resources/assets/sound_start.mp3",
        "usr/share/applications/quindra.desktop",
        "usr/share/doc/quindra/copyright",
        "usr/share/doc/quindra/changelog.gz",
        "usr/share/doc/quindra/onnxruntime/LICENSE",
        "usr/share/doc/quindra/onnxruntime/ThirdPartyNotices.txt.gz",
        "usr/share/doc/quindra/silero-vad/LICENSE",
        "usr/share/doc/quindra/curl/COPYING",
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
    dyn = run(["readelf", "-d", str(root / LIB / "quindra-tray")]).stdout
    assert re.search(r"RUNPATH.*\[\$ORIGIN\]", dyn), dyn
    # libcurl and its TLS library are loaded after start-up, not at it; the
    # curl functions the program defines to reach them stay its own, or
    # libcurl's calls of its own functions would land in them.
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", dyn)
    assert needed and not [n for n in needed if re.match(r"lib(curl|ssl|crypto)\b", n)], needed
    syms = run(["readelf", "--dyn-syms", "-W", str(root / LIB / "quindra-tray")]).stdout
    assert not re.search(r"\bcurl_", syms), [l for l in syms.splitlines() if "curl_" in l]
    # The private libcurl speaks HTTP(S) through the system's OpenSSL and
    # brings no other library.
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", run(["readelf", "-d", str(root / LIB / "libcurl.so.4")]).stdout)
    assert sorted(needed) == ["libc.so.6", "libcrypto.so.3", "libssl.so.3"], needed
    # The front program loads none of the tray program's libraries.
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", run(["readelf", "-d", str(root / LIB / "quindra")]).stdout)
    assert needed and not [n for n in needed if not re.match(r"lib(c|m|gcc_s|stdc\+\+)\.so", n)], needed


def test_same_tree_gives_the_same_package_in_any_folder(debs):
    a, b = debs
    if a.read_bytes() != b.read_bytes():
        # Name the files that differ.
        ra, rb = a.parent / "x", b.parent / "x"
        for d, r in ((a, ra), (b, rb)):
            run(["dpkg-deb", "-R", str(d), str(r)])
        diff = run(["diff", "-rq", str(ra), str(rb)]).stdout
        pytest.fail("the two packages differ:\n" + diff)


@pytest.mark.parametrize("program", ["quindra", "quindra-tray"])
def test_programs_carry_debians_hardening(root, program):
    path = str(root / LIB / program)
    dyn = run(["readelf", "-d", "-W", path]).stdout
    heads = run(["readelf", "-l", "-W", path]).stdout
    syms = run(["readelf", "--dyn-syms", "-W", path]).stdout
    assert "GNU_RELRO" in heads, "no read-only relocations"
    assert re.search(r"\(FLAGS\).*BIND_NOW", dyn) or re.search(r"\(FLAGS_1\).*NOW", dyn), "not bound at start"
    assert re.search(r"\(FLAGS_1\).*PIE", dyn), "not position-independent"
    assert "__stack_chk_fail" in syms, "no stack protector"
    assert re.search(r"__\w+_chk\b", syms.replace("__stack_chk_fail", "")), "no fortified functions"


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
    entry = dict(re.findall(r"^([A-Za-z-]+)=(.*)$", path.read_text(), re.M))
    assert entry["Type"] == "Application" and entry["Name"] == "Quindra"
    # KWin grants its keys and window list to the program whose path the
    # entry names: the tray program itself, a real file, not the front's link.
    assert entry["Exec"] == "/usr/lib/quindra/quindra-tray" and entry["Icon"] == "quindra"
    tray_program = root / entry["Exec"].lstrip("/")
    assert tray_program.is_file() and not tray_program.is_symlink() and os.access(tray_program, os.X_OK)
    assert entry["X-KDE-Wayland-Interfaces"] == "org_kde_kwin_fake_input,org_kde_plasma_window_management"
    assert entry["Categories"] == "Utility;Accessibility;"
    assert entry["Comment"] and "dictation" in entry["Keywords"].split(";")
    assert entry["Terminal"] == "false"


def test_lintian_reports_no_error(deb):
    r = run(["lintian", "--no-tag-display-limit", "--display-info", str(deb)], timeout=180)
    errors = [l for l in r.stdout.splitlines() if l.startswith("E:")]
    assert not errors, r.stdout
    # Not even at info level does it miss a hardening flag.
    assert "hardening-" not in r.stdout, r.stdout


def test_unpacked_program_starts(root, quindra):
    q = quindra(binary=str(root / "usr/bin/quindra")).start()
    q.wait_log("Quindra is running in the system tray", timeout=30)
    q.wait_tray()
    assert q.quit() == 0
