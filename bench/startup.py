#!/usr/bin/python3
"""Start-up benchmark of the real program; run inside the headless desktop:

    tests/harness/desktop /usr/bin/python3 bench/startup.py build/quindra [--runs N] [--idle S]

Prints the time from process start to the tray icon registered with the
tray host (median and worst over N runs) beside the same for two floors, the
runs interleaved: a plain Qt 6 tray program (bench/floor/tray_floor.cpp,
built in this run), and the floor the goal is measured against, that tray
program doing also what Quindra must do before its icon shows (the speech
model's check through ONNX Runtime, a sound-server connection:
bench/floor/tray_runtime_floor.cpp, built with the benchmarks). With
Quindra's start-up marks (QUINDRA_TRACE_FILE) it prints where its time
goes, then idle CPU (% of one core) and resident memory over S seconds
after start. Quindra starts with a stored key and first-run guidance done,
as on every start after the first.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "harness"))
import tray  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def registered_at(log_path, offset, pid, timeout=15):
    end = time.time() + timeout
    while time.time() < end:
        with open(log_path, encoding="utf-8") as f:
            f.seek(offset)
            for line in f:
                e = json.loads(line)
                if e.get("event") == "registered" and tray.owner_pid(e["item"]) == pid:
                    return e["time"], e["item"]
        time.sleep(0.002)
    raise TimeoutError("tray icon not registered")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


HERE = os.path.dirname(os.path.abspath(__file__))


def build_floor(work):
    out = os.path.join(work, "tray_floor")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "Qt6Widgets"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["g++", "-O2", "-fPIC", os.path.join(HERE, "floor", "tray_floor.cpp"), "-o", out] + flags,
                   check=True)
    return out


def prepare_storage(appdata):
    d = os.path.join(appdata, "Quindra")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "credentials.json"), "w", newline="") as f:
        f.write(json.dumps({"groq_key": "gsk_bench_key"}))
    os.chmod(os.path.join(d, "credentials.json"), 0o600)
    with open(os.path.join(d, "preferences.json"), "w", newline="") as f:
        f.write('{\r\n  "onboarded": true\r\n}')


MARKS = ["startup_main", "startup_config", "startup_qt", "startup_desktop", "startup_detector", "startup_controller",
         "startup_tray_shown"]


def start(binary, appdata, marks=None, args=()):
    env = dict(os.environ, APPDATA=appdata)
    trace = os.path.join(appdata, "startup.trace")
    if marks is not None:
        env["QUINDRA_TRACE_FILE"] = trace
        open(trace, "w").close()
    log = os.environ["QUINDRA_TRAY_LOG"]
    offset = os.path.getsize(log)
    t0, m0 = time.time(), time.monotonic()
    p = subprocess.Popen([binary] + list(args), env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t1, item = registered_at(log, offset, p.pid)
    if marks is not None:
        # Each start-up mark as milliseconds after the process was started
        # (the trace file's clock is the monotonic one).
        with open(trace) as f:
            for line in f:
                name, ns = line.split()
                if name in MARKS:
                    marks.setdefault(name, []).append(int(ns) / 1e6 - m0 * 1000.0)
    return p, item, (t1 - t0) * 1000.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--idle", type=float, default=30.0)
    a = ap.parse_args()
    appdata = tempfile.mkdtemp(prefix="quindra-bench-")
    prepare_storage(appdata)
    floor = build_floor(appdata)
    build_dir = os.path.dirname(os.path.abspath(a.binary))
    runtime_floor = os.path.join(build_dir, "bench", "tray_runtime_floor")
    runtime_args = (os.path.join(build_dir, "libonnxruntime.so.1"),
                    os.path.join(build_dir, "quindra_win", "resources", "silero_vad.ort"))
    times, floor_times, rfloor_times, marks = [], [], [], {}
    for i in range(a.runs):
        p, item, ms = start(a.binary, appdata, marks)
        times.append(ms)
        tray.click(["Quit"], item=item)
        p.wait(15)
        for binary, args, out in ((floor, (), floor_times), (runtime_floor, runtime_args, rfloor_times)):
            f, _, fms = start(binary, appdata, args=args)
            out.append(fms)
            f.terminate()
            f.wait(15)
    q, fl, rfl = statistics.median(times), statistics.median(floor_times), statistics.median(rfloor_times)
    print("startup_to_tray_ms: median %.1f  min %.1f  max %.1f  (runs %d; goal < 400)"
          % (q, min(times), max(times), len(times)))
    print("floor_startup_to_tray_ms (Qt 6 tray program): median %.1f  min %.1f  max %.1f"
          % (fl, min(floor_times), max(floor_times)))
    print("start-up marks, ms after the process start (median): " +
          "  ".join("%s %.1f" % (m[len("startup_"):], statistics.median(marks[m])) for m in MARKS if m in marks))
    print("floor_startup_to_tray_ms (Qt 6 tray program + model check + sound server): median %.1f  min %.1f  max %.1f"
          % (rfl, min(rfloor_times), max(rfloor_times)))
    print("startup ratio to the plain Qt floor: %.2f" % (q / fl if fl else float("inf")))
    print("startup ratio to the floor with the model check and the sound server: %.2f (goal <= 1.15)"
          % (q / rfl if rfl else float("inf")))
    p, item, ms = start(a.binary, appdata)
    time.sleep(1.0)
    c0, w0 = cpu_seconds(p.pid), time.time()
    peak = rss_mb(p.pid)
    end = w0 + a.idle
    while time.time() < end:
        time.sleep(1.0)
        peak = max(peak, rss_mb(p.pid))
    c1, w1 = cpu_seconds(p.pid), time.time()
    print("idle_cpu_percent_of_core: %.3f  over %.0f s (goal < 0.3)" % (100.0 * (c1 - c0) / (w1 - w0), w1 - w0))
    print("resident_memory_mb: end %.1f  peak %.1f (goal < 60)" % (rss_mb(p.pid), peak))
    tray.click(["Quit"], item=item)
    p.wait(15)
    shutil.rmtree(appdata, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
