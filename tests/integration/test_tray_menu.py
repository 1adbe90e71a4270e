"""The tray menu as the tray host sees it, its entries clicked through the
StatusNotifierItem menu, and the first-run guidance answered as a user would."""
import json
import os
import time

import pytest

import tray
from desk import start_quindra as start
from desk import (Notifications, SinkRecorder, answer, icon_colour, overlay_shown, wait_window,
                  window_gone, xte)
from groqserver import TRANSCRIPTIONS, FakeGroq


def L(label, **kw):
    return dict(label=label, **kw)


LANGS = ["Off", "English", "Spanish", "French", "German", "Portuguese", "Chinese", "Japanese", "Korean"]
HOTKEYS = [("Right Ctrl", "ctrl_r"), ("F6", "f6"), ("F8", "f8"), ("Right Alt", "alt_r")]
# The harness's sound server has three sources: the virtual microphone and the
# monitors of the speakers' sink and of the sink the unit tests' sounds play
# on; all are monitors of outputs, listed after a separator.
MICROPHONES = ["System Default", "---", "Monitor of micfeed", "Monitor of speakers", "Monitor of unitsounds"]


def expected_tree(first="Start Recording  (Right Ctrl)", cleanup=True, language="Off", hotkey="ctrl_r",
                  snippets=()):
    if snippets:
        snippet_entries = [L('"%s"' % t, children=[L("Pastes: " + p, enabled=False), "---", L("Delete")])
                           for t, p in snippets]
    else:
        snippet_entries = [L("No snippets yet", enabled=False)]
    return [
        L(first), "---",
        L("AI Cleanup", checked=cleanup),
        L("AI Commands", children=[L("Fix Grammar"), L("Make Professional"), L("Make Casual"), L("Summarize"),
                                   L("Respond to This"), "---",
                                   L("Voice Command (Shift+Hotkey)", enabled=False)]),
        L("Recent", children=[L("(nothing yet)", enabled=False)]),
        L("Settings", children=[
            L("Translate To", children=[L(x, checked=(x == language)) for x in LANGS]),
            L("Snippets", children=[L("Add Snippet..."), "---"] + snippet_entries),
            L("Vocabulary..."),
            L("Recording Hotkey", children=[L(lab, checked=(hid == hotkey)) for lab, hid in HOTKEYS]),
            L("Microphone", children=[lab if lab == "---" else L(lab, checked=(lab == "System Default"))
                                      for lab in MICROPHONES]),
            L("Start at Login", checked=False),
        ]),
        "---", L("Set Groq API Key..."), "---", L("Quit"),
    ]


@pytest.fixture
def groq():
    with FakeGroq() as g:
        # Recordings made here hear nothing, so Recent stays empty.
        g.set_default(TRANSCRIPTIONS, 200, {"text": ""})
        # Every key entered here is good.
        g.set_default("/openai/v1/models", 200, {"object": "list", "data": []})
        yield g


def menu(q):
    return tray.simple(tray.layout(q.item))


def click(q, *path):
    tray.click(list(path), item=q.item)


def wait_menu(q, pred, timeout=5):
    end = time.time() + timeout
    while True:
        m = menu(q)
        if pred(m) or time.time() > end:
            return m
        time.sleep(0.05)


def wait_until(pred, timeout=5, what="condition"):
    end = time.time() + timeout
    while not pred():
        if time.time() > end:
            raise AssertionError("%s not reached within %s s" % (what, timeout))
        time.sleep(0.05)


def test_tree_and_feedback_idle_and_while_recording(quindra, tmp_path, groq):
    """The menu's first entry, the tray icon as the host shows it, the
    overlay and the sounds: idle, while a dictation and a voice command
    record, and back again."""
    q = start(quindra, tmp_path, groq)
    pid = q.proc.pid
    icon = lambda: icon_colour(tray.icon(q.item))  # noqa: E731
    assert menu(q) == expected_tree()
    assert icon() == "white"
    assert not overlay_shown(pid)
    sink = SinkRecorder()
    time.sleep(0.3)
    assert sink.loudest() < 0.002, "the speakers play something while idle"
    xte("keydown Control_R")
    try:
        m = wait_menu(q, lambda m: m[0]["label"] == "Stop Recording")
        assert m == expected_tree(first="Stop Recording")
        wait_until(lambda: icon() == "blue", what="the blue icon")
        wait_until(lambda: overlay_shown(pid), what="the overlay")
        assert sink.wait_loud(0.01), "the start sound did not reach the speakers"
    finally:
        sink.stop()
        time.sleep(0.3)  # a release within 150 ms of the press does not stop
        xte("keyup Control_R")
    wait_menu(q, lambda m: m[0]["label"].startswith("Start Recording"))
    wait_until(lambda: icon() == "white", what="the white icon after the recording")
    wait_until(lambda: not overlay_shown(pid), what="the overlay hidden")
    time.sleep(0.5)
    xte("keydown Shift_L")
    time.sleep(0.1)
    xte("keydown Control_R")
    try:
        m = wait_menu(q, lambda m: m[0]["label"] == "Recording Command...")
        assert m == expected_tree(first="Recording Command..."), "\n".join(q.log_lines())
        wait_until(lambda: icon() == "green", what="the green icon")
        assert overlay_shown(pid)
    finally:
        time.sleep(0.3)
        xte("keyup Control_R", "keyup Shift_L")
    m = wait_menu(q, lambda m: m[0]["label"].startswith("Start Recording"))
    assert m == expected_tree()
    wait_until(lambda: icon() == "white", what="the white icon after the command")
    wait_until(lambda: not overlay_shown(pid), what="the overlay hidden after the command")
    assert q.quit() == 0


def test_snippet_entries_escape_ampersands_and_keep_duplicates(quindra, tmp_path, groq):
    snippets = [
        {"id": "11111111-1111-4111-8111-111111111111", "trigger_phrase": "r&d", "content": "x" * 30},
        {"id": "22222222-2222-4222-8222-222222222222", "trigger_phrase": "r&d", "content": "y" * 31},
    ]
    q = start(quindra, tmp_path, groq, snippets=snippets)
    assert menu(q) == expected_tree(snippets=[("r&d", "x" * 30), ("r&d", "y" * 30 + "...")])
    # Each "Delete" removes only its own snippet.
    tree = tray.layout(q.item)
    settings = tray.find(tree, ["Settings", "Snippets"])
    second = [c for c in settings["children"] if tray.label_of(c) == '"r&d"'][1]
    delete = [c for c in second["children"] if tray.label_of(c) == "Delete"][0]
    import dbus
    b = dbus.SessionBus()
    tray._menu(q.item, b).Event(dbus.Int32(delete["id"]), "clicked", dbus.Int32(0, variant_level=1),
                                dbus.UInt32(0), dbus_interface="com.canonical.dbusmenu")
    toasts = Notifications()
    answer("Delete Snippet", "y")
    assert toasts.wait("Snippet Deleted")["body"] == '"r&d" removed'
    with open(os.path.join(q.storage, "snippets.json"), encoding="utf-8") as f:
        left = json.load(f)
    assert [s["id"] for s in left] == [snippets[0]["id"]]
    m = wait_menu(q, lambda m: len(m[5]["children"][1]["children"]) == 3)
    assert m == expected_tree(snippets=[("r&d", "x" * 30)])
    assert q.quit() == 0


def test_cleanup_and_translation_settings(quindra, tmp_path, groq):
    q = start(quindra, tmp_path, groq)
    toasts = Notifications()
    click(q, "AI Cleanup")
    wait_menu(q, lambda m: m[2]["checked"] is False)
    click(q, "AI Cleanup")
    m = wait_menu(q, lambda m: m[2]["checked"] is True)
    assert m[2] == L("AI Cleanup", checked=True)
    click(q, "Settings", "Translate To", "Portuguese")
    assert toasts.wait("Translation")["body"] == "Translating to Brazilian Portuguese"
    m = wait_menu(q, lambda m: m == expected_tree(language="Portuguese"))
    assert m == expected_tree(language="Portuguese")
    click(q, "Settings", "Translate To", "Off")
    click(q, "Settings", "Translate To", "Off")
    time.sleep(0.5)
    assert [t["body"] for t in toasts.all()] == ["Translating to Brazilian Portuguese", "Translation disabled",
                                                  "Translation disabled"]
    assert menu(q) == expected_tree()
    assert q.quit() == 0


def test_hotkey_switch(quindra, tmp_path, groq):
    q = start(quindra, tmp_path, groq)
    toasts = Notifications()
    click(q, "Settings", "Recording Hotkey", "F6")
    # A function key starts and stops with a press each: the toast says so.
    assert toasts.wait("Hotkey Changed")["body"] == "Recording hotkey set to F6. Press F6 to start, again to stop."
    q.wait_log("[Hotkey] Switched to: f6")
    with open(os.path.join(q.storage, "preferences.json"), encoding="utf-8") as f:
        assert json.load(f)["hotkey"] == "f6"
    assert menu(q) == expected_tree(first="Start Recording  (F6)", hotkey="f6")
    # The old key no longer records; the new one does (F6 toggles).
    xte("keydown Control_R")
    time.sleep(0.4)
    xte("keyup Control_R")
    time.sleep(0.3)
    assert menu(q)[0]["label"] == "Start Recording  (F6)"
    xte("key F6")
    wait_menu(q, lambda m: m[0]["label"] == "Stop Recording")
    time.sleep(0.5)
    xte("key F6")
    wait_menu(q, lambda m: m[0]["label"] == "Start Recording  (F6)", timeout=8)
    click(q, "Settings", "Recording Hotkey", "Right Ctrl")
    q.wait_log("[Hotkey] Switched to: ctrl_r")
    m = wait_menu(q, lambda m: m[0]["label"] == "Start Recording  (Right Ctrl)")
    assert m == expected_tree()
    assert q.quit() == 0


def test_add_snippet_through_both_dialogs(quindra, tmp_path, groq):
    q = start(quindra, tmp_path, groq)
    toasts = Notifications()
    click(q, "Settings", "Snippets", "Add Snippet...")
    answer("Add Snippet - Trigger", "Return", text="  My Address ")
    wid = answer("Add Snippet - Content", text="1 Main Street")
    # Return is a line break in the content field: Shift+Tab moves back
    # along the focus chain to "Create Snippet", and Space presses it.
    xte("keydown Shift_L", "key Tab", "keyup Shift_L", "key space")
    window_gone(wid)
    assert toasts.wait("Snippet Created")["body"] == 'Say "my address" to paste your snippet'
    with open(os.path.join(q.storage, "snippets.json"), encoding="utf-8") as f:
        stored = json.load(f)
    assert [(s["trigger_phrase"], s["content"]) for s in stored] == [("my address", "1 Main Street")]
    m = wait_menu(q, lambda m: m == expected_tree(snippets=[("my address", "1 Main Street")]))
    assert m == expected_tree(snippets=[("my address", "1 Main Street")])
    assert q.quit() == 0


def test_first_launch_with_key_entry(quindra, tmp_path, groq):
    q = start(quindra, tmp_path, groq, key=None, onboarded=False)
    toasts = Notifications()
    answer("Welcome to Quindra!", "Return")
    answer("Microphone Setup", "Return")
    answer("Set Up Your API Key", "Return")
    answer("Groq API Key", "Return", text="  gsk_new_key  ")
    assert toasts.wait("API Key Saved")["body"] == "You're ready to dictate!"
    assert toasts.wait("You're all set!")["body"] == "Hold Right Ctrl and speak to transcribe."
    with open(os.path.join(q.storage, "preferences.json"), encoding="utf-8") as f:
        assert json.load(f)["onboarded"] is True
    assert q.quit() == 0
    # The key was kept (in the keyring here): the next start loads it and
    # shows no guidance.
    q2 = quindra(env=groq.clean_env(), appdata=q.appdata).start()
    q2.wait_tray()
    q2.wait_log("Loaded Groq API key from credentials")
    time.sleep(1.5)
    with pytest.raises(AssertionError):
        wait_window("Set Up Your API Key", timeout=0.5)
    assert q2.quit() == 0


def test_first_launch_cancelled_key_then_later_start(quindra, tmp_path, groq):
    q = start(quindra, tmp_path, groq, key=None, onboarded=False)
    toasts = Notifications()
    answer("Welcome to Quindra!", "Return")
    answer("Microphone Setup", "Return")
    answer("Set Up Your API Key", "Return")
    wid = answer("Groq API Key", "Escape")
    window_gone(wid)
    deadline = time.time() + 3
    while time.time() < deadline:
        with open(os.path.join(q.storage, "preferences.json"), encoding="utf-8") as f:
            if json.load(f).get("onboarded") is True:
                break
        time.sleep(0.05)
    else:
        pytest.fail("onboarding was not marked")
    time.sleep(0.3)
    assert toasts.all() == []
    assert q.quit() == 0
    # A later start without a key shows only the key prompt.
    q2 = quindra(env=groq.clean_env(), appdata=q.appdata).start()
    q2.item = q2.wait_tray()
    answer("Set Up Your API Key", "Return")
    with pytest.raises(AssertionError):
        wait_window("Welcome to Quindra!", timeout=0.3)
    answer("Groq API Key", "Escape")
    assert q2.quit() == 0


def test_set_key_from_menu_is_prefilled_and_used(quindra, tmp_path, groq):
    q = start(quindra, tmp_path, groq, key="gsk_old")
    toasts = Notifications()
    click(q, "Set Groq API Key...")
    # The field holds the current key: select it all and type the new one.
    answer("Groq API Key", text=None)
    xte("keydown Control_L", "key a", "keyup Control_L")
    xte("str gsk_replaced", "key Return")
    assert toasts.wait("API Key Saved")["body"] == "You're ready to dictate!"
    # The new key is in use at once.
    groq.set_default(TRANSCRIPTIONS, 200, {"text": ""})
    xte("keydown Control_R")
    time.sleep(0.2)
    xte("keyup Control_R")
    reqs = groq.wait_for_requests(1, path=TRANSCRIPTIONS)
    assert groq.header(reqs[0], "Authorization") == "Bearer gsk_replaced"
    assert q.quit() == 0


def ids(tree):
    """label path -> dbusmenu id of every entry."""
    out = {}

    def visit(node, path):
        for i, c in enumerate(node["children"]):
            p = path + (tray.label_of(c) or "#%d" % i,)
            out[p] = c["id"]
            visit(c, p)
    visit(tree, ())
    return out


def menu_path(q):
    import dbus
    service, path = q.item.split("/", 1)
    obj = dbus.SessionBus().get_object(service, "/" + path)
    return str(obj.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface="org.freedesktop.DBus.Properties"))


def test_menu_is_updated_in_place(quindra, tmp_path, groq):
    """Changes of state relabel and re-mark the same entries; only a change of
    the snippet list makes its entries again. A menu made anew for each change
    would leave the old one's exported objects behind on every rebuild."""
    snippets = [
        {"id": "11111111-1111-4111-8111-111111111111", "trigger_phrase": "one", "content": "first"},
        {"id": "22222222-2222-4222-8222-222222222222", "trigger_phrase": "two", "content": "second"},
    ]
    q = start(quindra, tmp_path, groq, snippets=snippets)
    path = menu_path(q)
    before = ids(tray.layout(q.item))
    for _ in range(3):
        click(q, "AI Cleanup")
        click(q, "Settings", "Translate To", "German")
    click(q, "Settings", "Translate To", "Off")
    m = wait_menu(q, lambda m: m == expected_tree(cleanup=False, snippets=[("one", "first"), ("two", "second")]))
    assert m == expected_tree(cleanup=False, snippets=[("one", "first"), ("two", "second")])
    xte("keydown Control_R")
    try:
        wait_menu(q, lambda m: m[0]["label"] == "Stop Recording")
    finally:
        time.sleep(0.3)
        xte("keyup Control_R")
    wait_menu(q, lambda m: m[0]["label"].startswith("Start Recording"))
    assert ids(tray.layout(q.item)) == before
    assert menu_path(q) == path

    # Deleting a snippet remakes the snippet entries and nothing else.
    tree = tray.layout(q.item)
    click(q, "Settings", "Snippets", '"two"', "Delete")
    answer("Delete Snippet", "y")
    m = wait_menu(q, lambda m: len(m[5]["children"][1]["children"]) == 3)
    assert m == expected_tree(cleanup=False, snippets=[("one", "first")])
    after = ids(tray.layout(q.item))
    snippet_part = ("Settings", "Snippets")
    outside = {p: i for p, i in before.items() if p[:2] != snippet_part or len(p) == 2}
    assert {p: after[p] for p in outside} == outside
    assert after[snippet_part + ("Add Snippet...",)] == before[snippet_part + ("Add Snippet...",)]
    assert after[snippet_part + ('"one"',)] != before[snippet_part + ('"one"',)]
    assert q.quit() == 0


def test_first_label_follows_the_latest_state(quindra, tmp_path, groq):
    """Menu changes asked for from the tray thread (AI Cleanup) and from the UI
    thread (the recording handlers) at the same time: the first entry always
    ends with the label of the state that holds, never an older one."""
    import dbus
    q = start(quindra, tmp_path, groq)
    b = dbus.SessionBus()
    m = tray._menu(q.item, b)
    cleanup = tray.find(tray.layout(q.item), ["AI Cleanup"])["id"]

    def burst(n):
        for _ in range(n):
            m.Event(dbus.Int32(cleanup), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                    dbus_interface="com.canonical.dbusmenu")
    for _ in range(3):
        xte("keydown Control_R")
        burst(20)
        wait_menu(q, lambda m: m[0]["label"] == "Stop Recording")
        time.sleep(0.5)
        assert menu(q)[0]["label"] == "Stop Recording"
        xte("keyup Control_R")
        burst(20)
        wait_menu(q, lambda m: m[0]["label"].startswith("Start Recording"))
        time.sleep(0.5)
        assert menu(q)[0]["label"] == "Start Recording  (Right Ctrl)"
        time.sleep(0.2)
    assert menu(q)[2] == L("AI Cleanup", checked=True)
    assert q.quit() == 0


def tooltip(q):
    import dbus
    service, path = q.item.split("/", 1)
    obj = dbus.SessionBus().get_object(service, "/" + path)
    return str(obj.Get("org.kde.StatusNotifierItem", "ToolTip",
                       dbus_interface="org.freedesktop.DBus.Properties")[2])


def wait_tooltip(q, want, timeout=5):
    end = time.time() + timeout
    while tooltip(q) != want and time.time() < end:
        time.sleep(0.05)
    return tooltip(q)


def visible_windows(pid):
    import subprocess
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                         capture_output=True, text=True).stdout
    return out.split()


def test_choices_are_radio_groups_and_tooltip_tells_the_state(quindra, tmp_path, groq):
    q = start(quindra, tmp_path, groq)
    tree = tray.layout(q.item)
    assert tray.find(tree, ["AI Cleanup"])["toggle-type"] == "checkmark"
    for path in (["Settings", "Translate To"], ["Settings", "Recording Hotkey"]):
        kinds = {tray.label_of(c): c.get("toggle-type") for c in tray.find(tree, path)["children"]}
        assert set(kinds.values()) == {"radio"}, kinds
    assert wait_tooltip(q, "Quindra \u2014 hold Right Ctrl to dictate") == "Quindra \u2014 hold Right Ctrl to dictate"
    xte("keydown Control_R")
    try:
        assert wait_tooltip(q, "Quindra \u2014 recording\u2026") == "Quindra \u2014 recording\u2026"
    finally:
        time.sleep(0.3)
        xte("keyup Control_R")
    assert wait_tooltip(q, "Quindra \u2014 hold Right Ctrl to dictate") == "Quindra \u2014 hold Right Ctrl to dictate"
    click(q, "Settings", "Recording Hotkey", "F8")
    q.wait_log("[Hotkey] Switched to: f8")
    assert wait_tooltip(q, "Quindra \u2014 press F8 to dictate") == "Quindra \u2014 press F8 to dictate"
    # Choosing another language moves the one mark.
    click(q, "Settings", "Translate To", "Korean")
    m = wait_menu(q, lambda m: m == expected_tree(first="Start Recording  (F8)", hotkey="f8", language="Korean"))
    assert m == expected_tree(first="Start Recording  (F8)", hotkey="f8", language="Korean")
    assert q.quit() == 0


def test_left_click_opens_the_menu(quindra, tmp_path, groq):
    import dbus
    q = start(quindra, tmp_path, groq)
    assert visible_windows(q.proc.pid) == []
    service, path = q.item.split("/", 1)
    obj = dbus.SessionBus().get_object(service, "/" + path)
    xte("mousemove 400 300")
    obj.Activate(dbus.Int32(400), dbus.Int32(300), dbus_interface="org.kde.StatusNotifierItem")
    end = time.time() + 5
    while not visible_windows(q.proc.pid) and time.time() < end:
        time.sleep(0.05)
    shown = visible_windows(q.proc.pid)
    assert len(shown) == 1
    # The popup is the tray menu: Down selects its first entry, Return starts
    # a recording with it.
    xte("key Down", "key Return")
    m = wait_menu(q, lambda m: m[0]["label"] == "Stop Recording")
    assert m[0]["label"] == "Stop Recording"
    time.sleep(1.2)
    click(q, "Stop Recording")
    wait_menu(q, lambda m: m[0]["label"].startswith("Start Recording"))
    assert q.quit() == 0
