#!/usr/bin/python3
"""Idle cost of the real program beside the floor for any always-listening
recorder, a plain `parec` holding the same source. Run inside the headless
desktop without its sound server (this benchmark starts its own, so nothing
else reads the microphone):

    tests/harness/desktop --no-audio /usr/bin/python3 bench/idle.py build/quindra [--measure S]

It measures parec alone for S/2 seconds, then starts Quindra with a stored
key (no dialogs), waits 5 s, plays one dictation through the loopback
service, waits 5 s and measures S seconds; after Quindra quits, parec again
for S/2 seconds, so the two parec halves bracket Quindra's window. Printed:
CPU (% of one core, from per-thread schedstat), wake-ups a second (context
switches), the sound server's CPU over the same windows, Quindra's resident
and proportional memory, and the ratios to parec's.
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


def parec_window(server, seconds):
    # The same fragment as Quindra's stream: one 32 ms block at a time.
    p = subprocess.Popen(["parec", "-d", "micfeed.monitor", "--raw", "--latency-msec=32"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    m = measure([p.pid, server.pid], seconds)
    p.terminate()
    p.wait()
    time.sleep(0.5)
    return m[p.pid], m[server.pid]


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
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    work = tempfile.mkdtemp(prefix="quindra-idle-")
    os.makedirs(os.path.join(work, "pulse"))
    server = start_server(os.path.join(work, "pulse"))
    q = None
    try:
        wav = speech(work)
        half = args.measure / 2
        parec_a, server_a = parec_window(server, half)

        with FakeGroq() as groq:
            groq.set_default(TRANSCRIPTIONS, 200, {"text": "this is one dictation for the idle benchmark"})
            groq.set_default(CHAT, 200, chat_body("This is one dictation for the idle benchmark."))
            appdata = os.path.join(work, "appdata")
            prepare_storage(appdata)
            env = groq.clean_env(dict(os.environ, APPDATA=appdata))
            q = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            item = tray.wait_item(15, pid=q.pid)
            time.sleep(5)
            subprocess.run(["xte", "keydown Control_R"], check=True)
            subprocess.run(["paplay", "-d", "micfeed", wav], check=True)
            subprocess.run(["xte", "keyup Control_R"], check=True)
            groq.wait_for_requests(1, timeout=20, path=TRANSCRIPTIONS)
            time.sleep(5)
            QUINDRA_PID.append(q.pid)
            mem = memory_mb(q.pid)
            per0 = thread_switches(q.pid)
            m = measure([q.pid, server.pid], args.measure)
            per1 = thread_switches(q.pid)
            mem_after = memory_mb(q.pid)
            tray.click(["Quit"], item=item)
            q.wait(15)
            q = None
        parec_b, server_b = parec_window(server, half)
    finally:
        if q:
            q.kill()
            q.wait()
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)

    quindra, server_q = m[QUINDRA_PID[0]], m[server.pid]
    parec_cpu = (parec_a[0] + parec_b[0]) / 2
    parec_wake = (parec_a[1] + parec_b[1]) / 2
    server_p = (server_a[0] + server_b[0]) / 2
    print("idle over %.0f s, after one dictation (CPU in %% of one core)" % args.measure)
    print("  parec                 CPU %.3f %%  (%.3f / %.3f)   wake-ups %.1f/s"
          % (parec_cpu, parec_a[0], parec_b[0], parec_wake))
    print("  Quindra               CPU %.3f %%   wake-ups %.1f/s   ratio to parec %.2f"
          % (quindra[0], quindra[1], quindra[0] / parec_cpu if parec_cpu else float("inf")))
    print("  sound server, parec   CPU %.3f %%  (%.3f / %.3f)" % (server_p, server_a[0], server_b[0]))
    print("  sound server, Quindra CPU %.3f %%   ratio %.2f"
          % (server_q[0], server_q[0] / server_p if server_p else float("inf")))
    busy = sorted(((per1[t][1] - per0[t][1]) / args.measure, per1[t][0]) for t in per1 if t in per0)[::-1]
    print("  Quindra's threads     " + ", ".join("%s %.1f/s" % (n, w) for w, n in busy if w >= 0.5))
    print("  Quindra memory        RSS %.1f MB  PSS %.1f MB  (after the window: RSS %.1f MB, PSS %.1f MB)"
          % (mem["Rss"], mem["Pss"], mem_after["Rss"], mem_after["Pss"]))


if __name__ == "__main__":
    main()
