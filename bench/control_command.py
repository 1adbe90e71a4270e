#!/usr/bin/python3
"""Control-command benchmark: how long `quindra --hotkey ...` takes from its
process start until the running Quindra has the request, which is what a
desktop's key binding waits for at every press. Run inside the headless
desktop:

    tests/harness/desktop /usr/bin/python3 bench/control_command.py build/quindra [--runs N]

Starts one Quindra, then times N runs of `quindra --hotkey release` (idle,
so nothing records) from process start to exit: the client exits right after
the instance's answer, which it sends once the request is queued, so this is
start-to-delivered plus the answer's way back. Beside it, the same program's
`--version` (process start and end alone) and /bin/true (the spawn itself).
"""
import argparse
import shutil
import statistics
import subprocess
import time

from benchlib import start_first_instance


def timed(cmd, env, runs, check):
    times = []
    for _ in range(runs):
        t0 = time.monotonic()
        r = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=10)
        times.append((time.monotonic() - t0) * 1000)
        check(r)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.9) - 1], max(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--runs", type=int, default=40)
    args = ap.parse_args()
    first, env, log = start_first_instance(args.binary)
    try:
        time.sleep(1.0)

        def delivered(r):
            if r.returncode != 0 or r.stderr:
                raise SystemExit("unexpected control run: status %d, %r" % (r.returncode, r.stderr))

        def ok(r):
            if r.returncode != 0:
                raise SystemExit("unexpected run: status %d" % r.returncode)

        rows = [
            ("quindra --hotkey release (start to delivered and back)",
             timed([args.binary, "--hotkey", "release"], env, args.runs, delivered)),
            ("quindra --version (process start and end alone)",
             timed([args.binary, "--version"], env, args.runs, ok)),
            ("/bin/true (the spawn alone)", timed(["/bin/true"], env, args.runs, ok)),
        ]
        for name, (median, p90, worst) in rows:
            print("%-56s median %5.1f ms, 90%% %5.1f ms, worst %5.1f ms over %d runs"
                  % (name, median, p90, worst, args.runs))
        count = open(log, errors="replace").read().count("[Control] hotkey release")
        print("requests the instance logged: %d of %d" % (count, args.runs))
    finally:
        first.kill()
        first.wait()
        shutil.rmtree(env["APPDATA"], ignore_errors=True)


if __name__ == "__main__":
    main()
