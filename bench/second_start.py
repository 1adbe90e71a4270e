#!/usr/bin/python3
"""Second-start benchmark: how long a start takes to hand over to the running
Quindra and end. Run inside the headless desktop:

    tests/harness/desktop /usr/bin/python3 bench/second_start.py build/quindra [--runs N]

Starts one Quindra, waits until it runs, then times N later starts from
process start to exit (median and worst), checking each ended with status 0
and the line "Quindra is already running. ...".
"""
import argparse
import shutil
import statistics
import subprocess
import time

from benchlib import start_first_instance


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--runs", type=int, default=20)
    args = ap.parse_args()
    first, env, log = start_first_instance(args.binary)
    try:
        times = []
        for _ in range(args.runs):
            t0 = time.monotonic()
            r = subprocess.run([args.binary], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)
            times.append((time.monotonic() - t0) * 1000)
            line = r.stderr.decode(errors="replace").strip()
            if r.returncode != 0 or not line.startswith("Quindra is already running. "):
                raise SystemExit("unexpected second start: status %d, %r" % (r.returncode, line))
        print("second start to exit: median %.0f ms, worst %.0f ms over %d runs"
              % (statistics.median(times), max(times), len(times)))
    finally:
        first.kill()
        first.wait()
        shutil.rmtree(env["APPDATA"], ignore_errors=True)


if __name__ == "__main__":
    main()
