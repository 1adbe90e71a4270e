"""The user's clipboard through the real program: every format survives a
dictation byte for byte, and a clipboard manager takes over what Quindra
serves when it quits."""
import os
import subprocess
import time
import zlib

import pytest

from cliptools import ClipboardManager, ClipboardOwner, read_all, read_target
from desk import start_quindra as start
from desk import clipboard_get, clipboard_set, play, speech_wav, xte
from groqserver import TRANSCRIPTIONS


@pytest.fixture(scope="module")
def speech(tmp_path_factory):
    d = tmp_path_factory.mktemp("speech")
    return speech_wav("hello there", str(d / "speech.wav"))


def png_image(width, height):
    """A real PNG of noise (so it does not compress), large enough for INCR."""
    import struct
    raw = b"".join(b"\0" + os.urandom(width * 3) for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def dictate(groq, target, speech, text):
    groq.queue_response(TRANSCRIPTIONS, 200, {"text": text})
    before = target.text
    player = play(speech)
    xte("keydown Control_R")
    player.wait()
    xte("keyup Control_R")
    target.wait_text(before + " " + text)
    time.sleep(0.6)  # the restore follows the paste


def take_with_xclip(target_name, path):
    """xclip serving one file under one target until another program takes
    the clipboard; returns once it owns it."""
    from Xlib import X, display
    from Xlib.ext import xfixes
    d = display.Display()
    try:
        d.xfixes_query_version()
        notice = d.query_extension("XFIXES").first_event + xfixes.XFixesSelectionNotify
        d.xfixes_select_selection_input(d.screen().root, d.intern_atom("CLIPBOARD"),
                                        xfixes.XFixesSetSelectionOwnerNotifyMask)
        d.sync()
        subprocess.run(["xclip", "-selection", "clipboard", "-t", target_name, "-i", path], check=True)
        end = time.time() + 5
        while time.time() < end:
            while d.pending_events():
                ev = d.next_event()
                if ev.type == notice and getattr(ev.owner, "id", ev.owner) != X.NONE:
                    return
            time.sleep(0.01)
        raise AssertionError("xclip did not take the clipboard")
    finally:
        d.close()


def test_image_and_formatted_text_survive_a_dictation(quindra, tmp_path, groq, target, speech):
    q = start(quindra, tmp_path, groq)
    image = png_image(400, 300)  # ~360 KB: more than one property, so INCR both ways
    path = str(tmp_path / "copied.png")
    with open(path, "wb") as f:
        f.write(image)
    take_with_xclip("image/png", path)
    dictate(groq, target, speech, "first")
    assert read_target("image/png") == image
    assert b"image/png" in read_target("TARGETS")

    # Text copied with its formatting, as a browser offers it.
    formats = {"text/html": b"<b>bold</b> and <i>plain</i>", "UTF8_STRING": "bold and plain".encode(),
               "text/plain;charset=utf-8": b"bold and plain", "STRING": b"bold and plain"}
    owner = ClipboardOwner(formats)
    try:
        dictate(groq, target, speech, "second")
        assert not owner.owned  # Quindra serves it now
        back = read_all()
        assert {k: v[1] for k, v in back.items()} == formats
        assert back["text/html"][0] == "text/html"
    finally:
        owner.close()
    assert "[Clipboard]" not in "\n".join(q.log_lines())
    assert q.quit() == 0


def test_clipboard_survives_quit_through_the_clipboard_manager(quindra, tmp_path, groq, target, speech):
    manager = ClipboardManager()
    try:
        q = start(quindra, tmp_path, groq)
        clipboard_set("copied with xclip")
        dictate(groq, target, speech, "hello")
        assert clipboard_get() == "copied with xclip"  # served by Quindra now
        assert q.quit() == 0
        assert manager.save_requests == 1
        assert clipboard_get() == "copied with xclip"
        assert manager.saved["UTF8_STRING"][1] == b"copied with xclip"
    finally:
        manager.close()


def test_every_format_is_handed_to_the_clipboard_manager(quindra, tmp_path, groq, target, speech):
    manager = ClipboardManager()
    formats = {"text/html": b"<p>kept <b>whole</b></p>", "UTF8_STRING": b"kept whole"}
    owner = ClipboardOwner(formats)
    try:
        q = start(quindra, tmp_path, groq)
        dictate(groq, target, speech, "hello")
        assert q.quit() == 0
        assert {k: v[1] for k, v in manager.saved.items()} == formats
        assert read_target("text/html") == formats["text/html"]
    finally:
        owner.close()
        manager.close()
