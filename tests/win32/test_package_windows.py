"""scripts/package-windows as a fresh clone meets it: no build/ folder yet,
and every failure told in one "[package-windows] ERROR" line."""
import os
import subprocess

ROOT = os.environ["QUINDRA_SOURCE_DIR"]
SCRIPT = os.path.join(ROOT, "scripts", "package-windows")


def run(env, *args):
    e = dict(os.environ)
    e.update(env)
    r = subprocess.run([SCRIPT, *args], env=e, capture_output=True, text=True, timeout=300)
    return r.returncode, r.stdout, r.stderr


def error_lines(text):
    return [l for l in text.splitlines() if l.startswith("[package-windows] ERROR")]


def test_a_missing_build_folder_is_made_and_a_failed_step_is_one_error_line(tmp_path):
    # Nothing of the output folder exists; the build is then asked for a
    # target that is not there, so it fails after configuring.
    out = tmp_path / "fresh" / "build" / "win64"
    rc, stdout, stderr = run({"QUINDRA_WIN64_BUILD_DIR": str(out)}, "--no-installer", "no_such_target")
    assert rc == 1
    assert (out / "build" / "build.ninja").is_file()
    assert (out / "configure.log").is_file()
    assert "No such file" not in stderr, stderr
    errors = error_lines(stderr)
    assert len(errors) == 1 and "no_such_target" in errors[0], stderr
    assert stderr.splitlines()[-1] == errors[0]


def test_missing_windows_libraries_are_one_error_line(tmp_path):
    rc, stdout, stderr = run({"QUINDRA_CACHE_DIR": str(tmp_path / "empty"),
                              "QUINDRA_WIN64_BUILD_DIR": str(tmp_path / "out")}, "--no-installer")
    assert rc == 1
    errors = error_lines(stderr)
    assert len(errors) == 1 and "scripts/setup --windows" in errors[0], stderr
