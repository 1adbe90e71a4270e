"""The real program on a headless sway with XWayland, driven as a sway key
binding drives it (quindra --hotkey press / release): its start-up lines and
the Wayland warning, dictations into foot (a native Wayland terminal:
Ctrl+Shift+V) and into a native GTK field with the user's clipboard back
after, a voice command over the field's selection, and the overlay drawn at
the bottom centre without taking the focus."""
import time

import pytest

from desk import Notifications, play
from desk import start_quindra as start
from groqserver import CHAT, TRANSCRIPTIONS, chat_body
import sway
from sway import Foot, GtkField, dictate, press, release

PIECES = ("[Wayland] Compositor sway: found virtual keyboard (keys), data control (clipboard), data control v2 "
          "(PRIMARY selection), sway IPC (window in front), foreign toplevels (window in front, app id only), "
          "layer shell (overlay); missing none")
WARNING = ("Wayland session: Quindra pastes and copies in every window, but hears its hotkey only while an X11 "
           "window is in front. Bind the key in your sway config: bindsym --no-repeat Control_R exec quindra "
           "--hotkey press and bindsym --release Control_R exec quindra --hotkey release")



# The pill's box on the 1280 x 800 output: bottom centre, 60 px up.
LEFT, TOP, W, H = (1280 - 180) // 2, 800 - 60 - 34, 180, 34


def pill_changed(before, after):
    return int((before[TOP:TOP + H, LEFT:LEFT + W] != after[TOP:TOP + H, LEFT:LEFT + W]).any(axis=2).sum())


def test_start_names_the_compositors_pieces_and_warns_once(quindra, tmp_path, groq):
    toasts = Notifications()
    q = start(quindra, tmp_path, groq)
    lines = q.log_lines()
    assert PIECES in lines
    assert lines.count(WARNING) == 1
    toast = toasts.wait("Quindra on Wayland")
    assert toast["body"] == WARNING
    assert q.quit() == 0
    assert q.stderr.count(WARNING) == 1, q.stderr


def test_dictation_lands_in_foot_and_the_old_clipboard_comes_back(quindra, tmp_path, groq, speech):
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "hello world this is a dictation test"})
    groq.queue_response(CHAT, 200, chat_body("Hello world, this is a dictation test."))
    q = start(quindra, tmp_path, groq)
    foot = Foot(tmp_path)
    try:
        foot.probe()
        sway.clipboard_set("earlier text")
        toasts = Notifications()
        dictate(speech)
        foot.wait_typed(" Hello world, this is a dictation test.")
        assert toasts.wait("Transcribed")["body"] == "Hello world, this is a dictation test."
        assert "\x16" not in foot.typed()  # no Ctrl+V, which foot types as ^V
        time.sleep(0.5)
        assert sway.clipboard_get() == "earlier text"
        assert "[Debug] Transcribed text: 'hello world this is a dictation test'" in q.log_lines()
    finally:
        foot.close()
    assert q.quit() == 0


# Qt as the program picks it, and Qt on its own Wayland platform (qt6-wayland).
@pytest.mark.parametrize("qt_platform", [None, "wayland"], ids=["qt-default", "qt-wayland"])
def test_dictation_in_a_gtk_field_with_the_overlay_at_the_bottom_centre(quindra, tmp_path, groq, speech,
                                                                        qt_platform):
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "hello world this is a dictation test"})
    groq.queue_response(CHAT, 200, chat_body("Hello world, this is a dictation test."))
    q = start(quindra, tmp_path, groq, env={"QT_QPA_PLATFORM": qt_platform})
    field = GtkField(tmp_path)
    try:
        sway.clipboard_set("earlier text")
        before = sway.screenshot(str(tmp_path / "before.ppm"))
        player = play(speech)
        press()
        # The pill shows while the key is held, where it belongs, and the
        # focus stays with the field.
        shot = sway.wait(lambda: (lambda s: s if pill_changed(before, s) > 500 else None)(
            sway.screenshot(str(tmp_path / "during.ppm"))), 5, "the overlay on the screen")
        ring = [(TOP - 4, LEFT + 90), (TOP + H + 3, LEFT + 90), (TOP + 17, LEFT - 4), (TOP + 17, LEFT + W + 3)]
        assert all((before[y, x] == shot[y, x]).all() for y, x in ring)
        white = ((shot[TOP:TOP + H, LEFT:LEFT + W] > 240).all(axis=2)).sum()
        assert white > 20  # the label
        assert sway.focused_pid() == field.proc.pid
        player.wait()
        time.sleep(0.2)
        release()
        field.wait_text(" Hello world, this is a dictation test.")
        after = sway.wait(lambda: (lambda s: s if pill_changed(before, s) == 0 else None)(
            sway.screenshot(str(tmp_path / "after.ppm"))), 5, "the overlay to go")
        assert after is not None
        time.sleep(0.5)
        assert sway.clipboard_get() == "earlier text"
    finally:
        field.close()
    assert q.quit() == 0


def test_voice_command_rewrites_the_selection_of_a_gtk_field(quindra, tmp_path, groq, short_speech):
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": "Fix the grammar."})
    groq.queue_response(CHAT, 200, chat_body("This is right."))
    q = start(quindra, tmp_path, groq)
    field = GtkField(tmp_path, "this are wrong")
    try:
        toasts = Notifications()
        dictate(short_speech, command=True)
        field.wait_text("This is right.")
        assert toasts.wait("Command Complete")["body"] == "This is right."
        chat = next(r for r in groq.requests() if r["path"] == CHAT)
        assert chat["json"]["messages"][-1]["content"] == "this are wrong"
    finally:
        field.close()
    assert q.quit() == 0


def test_menu_ai_commands_over_the_selection_of_a_gtk_field(quindra, tmp_path, groq):
    """An "AI Commands" entry clicked in the tray host works on the text
    selected in the native window in front: a rewrite replaces it, a summary
    goes to the clipboard and leaves the field alone."""
    import tray
    q = start(quindra, tmp_path, groq)
    item = q.wait_tray()
    cases = [
        # entry, selected text, model's answer, field after, clipboard after, toast title
        ("Fix Grammar", "this are wrong", "This is right.", "This is right.", "keep", "Applied: Grammar"),
        ("Summarize", "a long text about things", "Things.", "a long text about things", "Things.",
         "Summarize Ready"),
    ]
    for i, (entry, text, answer, field_after, clip_after, title) in enumerate(cases):
        groq.reset()
        groq.queue_response(CHAT, 200, chat_body(answer))
        d = tmp_path / str(i)
        d.mkdir()
        field = GtkField(d, text)
        try:
            sway.clipboard_set("keep")
            toasts = Notifications()
            tray.click(["AI Commands", entry], item=item)
            toasts.wait(title)
            field.wait_text(field_after)
            time.sleep(0.5)  # the paste's restore of the clipboard
            assert sway.clipboard_get() == clip_after, entry
            assert field.text() == field_after, entry
            chat = [r for r in groq.requests() if r["path"] == CHAT]
            assert len(chat) == 1 and chat[0]["json"]["messages"][-1]["content"] == text, entry
        finally:
            field.close()
    assert q.quit() == 0
