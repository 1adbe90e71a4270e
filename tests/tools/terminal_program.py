#!/usr/bin/env python3
"""Runs inside a terminal emulator for the terminal tests: prints a word to
select, keeps the terminal in cbreak mode (signals stay on, as for any
program), records every character typed into OUT.typed and every SIGINT or
SIGTSTP it receives into OUT.signals, and says it is ready in OUT.ready."""
import os
import signal
import sys
import termios
import tty

out = sys.argv[1]


def record(name):
    with open(out + ".signals", "a") as f:
        f.write(name + "\n")


signal.signal(signal.SIGINT, lambda *_: record("INT"))
signal.signal(signal.SIGTSTP, lambda *_: record("TSTP"))
fd = sys.stdin.fileno()
tty.setcbreak(fd)  # no line editing, but Ctrl+C and Ctrl+Z still signal
assert termios.tcgetattr(fd)[3] & termios.ISIG
sys.stdout.write("SELECTME\r\n")
sys.stdout.flush()
open(out + ".signals", "a").close()
with open(out + ".ready", "w") as f:
    f.write(str(os.getpid()))
while True:
    try:
        ch = os.read(fd, 4096)
    except InterruptedError:
        continue
    if not ch:
        break
    with open(out + ".typed", "ab") as f:
        f.write(ch)
