#!/usr/bin/python3
"""Idle cost and resident memory of the real program beside two floors: a
plain `parec` holding the same source in Quindra's own format (float32,
16 kHz, mono) at 32 ms and at 128 ms fragments, and a Qt 6 tray program of
its own (bench/floor/tray_floor.cpp, built in this run). Run inside the
headless desktop without its sound server (this benchmark starts its own, so
nothing else reads the microphone):

    tests/harness/desktop --no-audio /usr/bin/python3 bench/idle.py build/quindra [--measure S] [--many N]

It measures parec alone (both fragment sizes) for S/2 seconds each, then
starts Quindra with a stored key and first-run guidance done (no dialogs),
notes its memory 5 s after the start, plays one dictation through the
loopback service, notes it 5 s later and again once the detector's idle
time (60 s) has passed, measures S seconds, then runs N - 1 more dictations
(100 in all) and notes the memory after them; after Quindra quits, parec
again, so the parec windows bracket Quindra's. Printed: CPU (% of one core,
from per-thread schedstat), wake-ups a second (context switches), the sound
server's CPU over the same windows, resident and proportional memory, and
the ratios to the floors.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
import tray  # noqa: E402
from groqserver import CHAT, TRANSCRIPTIONS, FakeGroq, chat_body  # noqa: E402


def threads(pid):
    try:
        return os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return []


def cpu_ns(pid):
    """CPU time of every thread of the process, in ns (schedstat)."""
    total = 0
    for t in threads(pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def switches(pid):
    total = 0
    for t in threads(pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, t)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def thread_switches(pid):
    out = {}
    for t in threads(pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                name = f.read().strip()
            n = 0
            with open("/proc/%d/task/%s/status" % (pid, t)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        n += int(line.split()[1])
            out[t] = (name, n)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def memory_mb(pid):
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("Rss", "Pss"):
                out[k] = int(v.split()[0]) / 1024.0
    return out


def breakdown_mb(pid):
    """Resident memory by mapping: each library (its file's name), the heap,
    the rest of the anonymous memory, the other files."""
    out = {}
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if not head:
                continue
            if "-" in head[0] and not head[0].endswith(":"):
                path = head[5] if len(head) > 5 else ""
                if path.startswith("/"):
                    base = os.path.basename(path)
                    name = base.split(".so")[0] + ".so" if ".so" in base else base
                else:
                    name = path or "[anonymous]"
            elif head[0] == "Rss:":
                out[name] = out.get(name, 0.0) + int(head[1]) / 1024.0
    return out


def print_breakdown(title, parts, top):
    print("  %s, resident by mapping (MB, the %d largest)" % (title, top))
    for name, mb in sorted(parts.items(), key=lambda kv: -kv[1])[:top]:
        print("    %6.2f  %s" % (mb, name))


def measure(pids, seconds):
    """CPU % of one core and wake-ups a second of each pid over `seconds`."""
    c0 = {p: cpu_ns(p) for p in pids}
    s0 = {p: switches(p) for p in pids}
    t0 = time.monotonic()
    time.sleep(seconds)
    dt = time.monotonic() - t0
    return {p: (100.0 * (cpu_ns(p) - c0[p]) / 1e9 / dt, (switches(p) - s0[p]) / dt) for p in pids}


def start_server(d):
    with open(os.path.join(d, "default.pa"), "w") as f:
        f.write("load-module module-native-protocol-unix socket=%s/native auth-anonymous=1\n" % d)
        f.write("load-module module-null-sink sink_name=micfeed rate=16000 channels=1 format=float32le "
                "sink_properties=device.description=micfeed\n")
        f.write("load-module module-null-sink sink_name=speakers sink_properties=device.description=speakers\n")
        f.write("set-default-source micfeed.monitor\nset-default-sink speakers\n")
    env = dict(os.environ, PULSE_RUNTIME_PATH=d, PULSE_STATE_PATH=d)
    p = subprocess.Popen(["pulseaudio", "-n", "-F", os.path.join(d, "default.pa"), "--exit-idle-time=-1",
                          "--daemonize=no", "--use-pid-file=no", "--disable-shm=yes", "--log-level=0"],
                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.environ["PULSE_SERVER"] = "unix:%s/native" % d
    end = time.time() + 10
    while subprocess.run(["pactl", "info"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
        if time.time() > end:
            raise RuntimeError("the sound server did not start")
        time.sleep(0.05)
    return p


def parec_window(server, seconds, fragment_ms):
    # Quindra's own stream: float32 mono at 16 kHz, one fragment of
    # `fragment_ms` at a time (32 ms: one block; 128 ms: the four blocks it
    # gathers while only the pre-buffer listens).
    p = subprocess.Popen(["parec", "-d", "micfeed.monitor", "--raw", "--format=float32le", "--rate=16000",
                          "--channels=1", "--latency-msec=%d" % fragment_ms], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    m = measure([p.pid, server.pid], seconds)
    p.terminate()
    p.wait()
    time.sleep(0.5)
    return m[p.pid], m[server.pid]


def build_floor(work):
    """The Qt 6 tray floor, built now with the machine's compiler and Qt."""
    out = os.path.join(work, "tray_floor")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "Qt6Widgets"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["g++", "-O2", "-fPIC", os.path.join(HERE, "floor", "tray_floor.cpp"), "-o", out] + flags,
                   check=True)
    return out


def floor_memory(binary):
    p = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        tray.wait_item(15, pid=p.pid)
        time.sleep(5)
        return dict(memory_mb(p.pid), parts=breakdown_mb(p.pid))
    finally:
        p.terminate()
        p.wait()


def dictate(wav=None, hold=0.8):
    subprocess.run(["xte", "keydown Control_R"], check=True)
    if wav:
        subprocess.run(["paplay", "-d", "micfeed", wav], check=True)
    else:
        time.sleep(hold)
    subprocess.run(["xte", "keyup Control_R"], check=True)


def prepare_storage(appdata):
    d = os.path.join(appdata, "Quindra")
    os.makedirs(d)
    with open(os.path.join(d, "credentials.json"), "w", newline="") as f:
        f.write(json.dumps({"groq_key": "gsk_bench_key"}))
    os.chmod(os.path.join(d, "credentials.json"), 0o600)
    with open(os.path.join(d, "preferences.json"), "w", newline="") as f:
        f.write('{\r\n  "onboarded": true\r\n}')


def speech(d):
    raw, out = os.path.join(d, "raw.wav"), os.path.join(d, "speech.wav")
    subprocess.run(["espeak-ng", "-w", raw, "this is one dictation for the idle benchmark"], check=True)
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", out], check=True)
    return out


QUINDRA_PID = []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--measure", type=float, default=30.0)
    ap.add_argument("--many", type=int, default=100, help="dictations in all")
    ap.add_argument("--idle-unload", type=float, default=65.0,
                    help="seconds after a dictation before the memory is noted again")
    ap.add_argument("--breakdown", type=int, default=0, metavar="N",
                    help="also print the N largest mappings of the floor and of Quindra after one dictation")
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    work = tempfile.mkdtemp(prefix="quindra-idle-")
    os.makedirs(os.path.join(work, "pulse"))
    server = start_server(os.path.join(work, "pulse"))
    q = None
    mem = {}
    try:
        wav = speech(work)
        floor = floor_memory(build_floor(work))
        half = args.measure / 2
        parec_a = {f: parec_window(server, half, f) for f in (32, 128)}

        with FakeGroq() as groq:
            groq.set_default(TRANSCRIPTIONS, 200, {"text": "this is one dictation for the idle benchmark"})
            groq.set_default(CHAT, 200, chat_body("This is one dictation for the idle benchmark."))
            appdata = os.path.join(work, "appdata")
            prepare_storage(appdata)
            env = groq.clean_env(dict(os.environ, APPDATA=appdata))
            q = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            item = tray.wait_item(15, pid=q.pid)
            QUINDRA_PID.append(q.pid)
            time.sleep(5)
            mem["after start"] = memory_mb(q.pid)
            dictate(wav)
            groq.wait_for_requests(1, timeout=20, path=TRANSCRIPTIONS)
            time.sleep(5)
            mem["after one dictation (5 s)"] = memory_mb(q.pid)
            time.sleep(max(0.0, args.idle_unload - 5))
            mem["after one dictation (%.0f s)" % args.idle_unload] = memory_mb(q.pid)
            parts = breakdown_mb(q.pid) if args.breakdown else None
            per0 = thread_switches(q.pid)
            m = measure([q.pid, server.pid], args.measure)
            per1 = thread_switches(q.pid)
            for i in range(1, args.many):
                dictate(hold=0.8)
                groq.wait_for_requests(i + 1, timeout=20, path=TRANSCRIPTIONS)
                time.sleep(0.7)
            time.sleep(5)
            mem["after %d dictations (5 s)" % args.many] = memory_mb(q.pid)
            time.sleep(max(0.0, args.idle_unload - 5))
            mem["after %d dictations (%.0f s)" % (args.many, args.idle_unload)] = memory_mb(q.pid)
            tray.click(["Quit"], item=item)
            q.wait(15)
            q = None
        parec_b = {f: parec_window(server, half, f) for f in (32, 128)}
    finally:
        if q:
            q.kill()
            q.wait()
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)

    quindra, server_q = m[QUINDRA_PID[0]], m[server.pid]
    print("idle over %.0f s, %.0f s after one dictation (CPU in %% of one core)" % (args.measure, args.idle_unload))
    for f in (32, 128):
        pa, pb = parec_a[f], parec_b[f]
        cpu = (pa[0][0] + pb[0][0]) / 2
        wake = (pa[0][1] + pb[0][1]) / 2
        srv = (pa[1][0] + pb[1][0]) / 2
        print("  parec %3d ms           CPU %.3f %%  (%.3f / %.3f)   wake-ups %.1f/s   sound server %.3f %%"
              % (f, cpu, pa[0][0], pb[0][0], wake, srv))
        print("    Quindra / parec %3d ms: CPU ratio %.2f, sound server ratio %.2f"
              % (f, quindra[0] / cpu if cpu else float("inf"), server_q[0] / srv if srv else float("inf")))
    print("  Quindra               CPU %.3f %%   wake-ups %.1f/s   sound server %.3f %%"
          % (quindra[0], quindra[1], server_q[0]))
    busy = sorted(((per1[t][1] - per0[t][1]) / args.measure, per1[t][0]) for t in per1 if t in per0)[::-1]
    print("  Quindra's threads     " + ", ".join("%s %.1f/s" % (n, w) for w, n in busy if w >= 0.5))
    print("memory (MB)")
    print("  Qt 6 tray floor        RSS %6.1f  PSS %6.1f" % (floor["Rss"], floor["Pss"]))
    for k, v in mem.items():
        print("  Quindra %-27s RSS %6.1f  PSS %6.1f   RSS / floor %.2f (goal after one dictation <= 2)"
              % (k, v["Rss"], v["Pss"], v["Rss"] / floor["Rss"]))
    if args.breakdown:
        print_breakdown("Qt 6 tray floor", floor["parts"], args.breakdown)
        print_breakdown("Quindra after one dictation (%.0f s)" % args.idle_unload, parts, args.breakdown)
    one = [v for k, v in mem.items() if k.startswith("after one")][-1]
    many = [v for k, v in mem.items() if k.startswith("after %d" % args.many)][-1]
    print("  growth from one to %d dictations: RSS %+.1f MB" % (args.many, many["Rss"] - one["Rss"]))


if __name__ == "__main__":
    main()
