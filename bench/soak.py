#!/usr/bin/python3
"""Soak benchmark of the real program; run inside the headless desktop:

    tests/harness/desktop /usr/bin/python3 bench/soak.py build/quindra \
        [--dictations 200] [--rebuilds 1000]

Runs dictation after dictation as a user would: the right Ctrl key held with
XTest while speech plays into the virtual microphone, the loopback service
answering each with a numbered text, the paste landing in a target window.
Then rebuilds the tray menu again and again by toggling AI Cleanup through
the tray host. Prints the program's resident memory, open descriptors and
threads after the first 20 dictations, after every 50, and after the
rebuilds; at the end the growth after the first 20 dictations and whether
every dictation was pasted exactly once.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import tray  # noqa: E402
from groqserver import CHAT, TRANSCRIPTIONS, FakeGroq, chat_body  # noqa: E402
from benchlib import wait_log  # noqa: E402


def figures(pid):
    rss = 0.0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024.0
    fds = len(os.listdir("/proc/%d/fd" % pid))
    threads = len(os.listdir("/proc/%d/task" % pid))
    return rss, fds, threads


def show(label, pid):
    rss, fds, threads = figures(pid)
    print("%-28s RSS %7.2f MB   fds %4d   threads %3d" % (label, rss, fds, threads), flush=True)
    return rss, fds, threads


class CleanupToggle:
    """Clicks the "AI Cleanup" entry through the tray host, finding it again
    whenever the menu's ids change."""

    def __init__(self, item):
        self.item = item
        self.bus = tray.bus()
        self.node_id = None
        self.menu = tray._menu(item, self.bus)

    def state(self):
        node = tray.find(tray.layout(self.item, self.bus), ["AI Cleanup"])
        self.node_id = node["id"]
        return node.get("toggle-state") == 1

    def quick_state(self):
        """The check mark as the menu exports it now (one layout query, no
        AboutToShow: the entry is at the top level)."""
        import dbus
        for attempt in range(100):
            try:
                _, tree = self.menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"),
                                              dbus_interface="com.canonical.dbusmenu", timeout=10)
                break
            except dbus.exceptions.DBusException:
                # A program that replaces its whole menu has none for a moment.
                time.sleep(0.02)
                self.menu = tray._menu(self.item, self.bus)
        node = tray.find(tray._convert(tree), ["AI Cleanup"])
        self.node_id = node["id"]
        return node.get("toggle-state") == 1

    def click(self):
        """Clicks and waits until the rebuilt menu shows the new check mark."""
        import dbus
        before = self.state() if self.node_id is None else self.quick_state()
        try:
            self.menu.Event(dbus.Int32(self.node_id), "clicked", dbus.Int32(0, variant_level=1),
                            dbus.UInt32(int(time.time())), dbus_interface="com.canonical.dbusmenu",
                            timeout=10)
        except dbus.exceptions.DBusException:
            time.sleep(0.02)
            self.menu = tray._menu(self.item, self.bus)
            self.quick_state()
            return self.click()
        end = time.time() + 5
        while time.time() < end:
            if self.quick_state() != before:
                return True
            time.sleep(0.002)
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--dictations", type=int, default=200)
    ap.add_argument("--rebuilds", type=int, default=1000)
    args = ap.parse_args()
    os.environ.setdefault("QUINDRA_BIN", os.path.abspath(args.binary))
    from desk import Target, play, prepare_storage, speech_wav, xte  # noqa: E402

    work = tempfile.mkdtemp(prefix="quindra_soak_")
    proc = None
    target = None
    try:
        speech = speech_wav("one two three four", os.path.join(work, "speech.wav"))
        appdata = os.path.join(work, "appdata")
        prepare_storage(appdata)
        with FakeGroq() as groq:
            env = groq.clean_env()
            env["APPDATA"] = appdata
            proc = subprocess.Popen([args.binary], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            log = os.path.join(appdata, "Quindra", "Quindra.log")
            wait_log(log, "Quindra is running in the system tray")
            item = tray.wait_item(pid=proc.pid)
            target = Target("Quindra soak target")
            target.activate()
            time.sleep(0.5)
            pid = proc.pid
            show("after start", pid)

            expected = ""
            baseline = None
            late = []
            t0 = time.time()
            for i in range(1, args.dictations + 1):
                words = "Dictation %d." % i
                groq.queue_response(TRANSCRIPTIONS, 200, {"text": "dictation %d" % i})
                groq.queue_response(CHAT, 200, chat_body(words))
                player = play(speech)
                time.sleep(0.2)
                xte("keydown Control_R")
                player.wait()
                xte("keyup Control_R")
                expected += " " + words
                try:
                    target.wait_text(expected, timeout=15)
                except AssertionError:
                    late.append(i)
                    expected = target.text
                if i == 20:
                    baseline = show("after 20 dictations", pid)
                if i % 50 == 0:
                    show("after %d dictations" % i, pid)
            took = time.time() - t0
            after_dictations = figures(pid)

            toggle = CleanupToggle(item)
            start_state = toggle.state()
            t1 = time.time()
            unseen = 0
            done = 0
            ended = None
            for _ in range(args.rebuilds):
                try:
                    unseen += 0 if toggle.click() else 1
                except Exception:
                    if proc.poll() is None:
                        raise
                if proc.poll() is not None:
                    ended = proc.returncode
                    break
                done += 1
                if done % 250 == 0 and done < args.rebuilds:
                    show("after %d menu rebuilds" % done, proc.pid)
            if ended is not None:
                print("the program ended (status %s) after %d of %d menu rebuilds" % (ended, done, args.rebuilds))
                return 1
            want = start_state if args.rebuilds % 2 == 0 else not start_state
            rebuild_took = time.time() - t1
            time.sleep(1.0)
            show("after %d menu rebuilds" % args.rebuilds, pid)
            after_rebuilds = figures(pid)

            counts = [len(re.findall(r"(?<!\d)Dictation %d\.(?!\d)" % i, target.text))
                      for i in range(1, args.dictations + 1)]
            once = sum(1 for c in counts if c == 1)
            print()
            print("dictations: %d in %.0f s (%.2f s each); pasted exactly once: %d; missing: %d; "
                  "more than once: %d; late (not pasted within 15 s): %s"
                  % (args.dictations, took, took / args.dictations, once,
                     sum(1 for c in counts if c == 0), sum(1 for c in counts if c > 1), late or "none"))
            print("service requests: %d transcriptions, %d chat"
                  % (sum(1 for r in groq.requests() if r["path"] == TRANSCRIPTIONS),
                     sum(1 for r in groq.requests() if r["path"] == CHAT)))
            print("menu rebuilds: %d toggles in %.1f s, %d not seen in the menu within 5 s; "
                  "AI Cleanup is %s, should be %s"
                  % (args.rebuilds, rebuild_took, unseen, "on" if toggle.state() else "off",
                     "on" if want else "off"))
            if baseline:
                print("growth after the first 20 dictations: RSS %+.2f MB, fds %+d, threads %+d"
                      % (after_dictations[0] - baseline[0], after_dictations[1] - baseline[1],
                         after_dictations[2] - baseline[2]))
            print("growth over the menu rebuilds: RSS %+.2f MB, fds %+d, threads %+d"
                  % (after_rebuilds[0] - after_dictations[0], after_rebuilds[1] - after_dictations[1],
                     after_rebuilds[2] - after_dictations[2]))
    finally:
        if target:
            target.close()
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
