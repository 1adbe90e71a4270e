"""A Wayland session whose compositor lets no program type into or read the
clipboard of other windows (GNOME's and KDE's, as far as Quindra can tell:
no wlroots protocols, here no compositor answering at all): the program
runs on X11 through XWayland and says once, in the log, on the terminal and
in a toast, what works there and how to get the rest."""
import pytest

from desk import Notifications
from desk import start_quindra as start

CASES = [
    ("GNOME", "On GNOME: log out, pick your name, then choose \"GNOME on Xorg\" with the gear button before you "
              "log in."),
    ("KDE", "On KDE Plasma: log out and choose \"Plasma (X11)\" in the session menu of the login screen."),
    ("", "Log in to an X11 session for full use."),
]


@pytest.mark.parametrize("desktop,fix", CASES, ids=["gnome", "kde", "other"])
def test_a_wayland_session_without_its_pieces_is_told_once(quindra, tmp_path, groq, desktop, fix):
    want = "Wayland session: Quindra hears its hotkey and pastes only while an X11 window is in front. " + fix
    toasts = Notifications()
    q = start(quindra, tmp_path, groq, env={"XDG_SESSION_TYPE": "wayland", "XDG_CURRENT_DESKTOP": desktop,
                                             "WAYLAND_DISPLAY": "wayland-nobody-here"})
    lines = q.log_lines()
    assert "[Wayland] No Wayland compositor answers at WAYLAND_DISPLAY" in lines
    assert lines.count(want) == 1
    assert toasts.wait("Quindra on Wayland")["body"] == want
    assert q.quit() == 0
    assert q.stderr.count(want) == 1, q.stderr


def test_an_x11_session_says_nothing_of_wayland(quindra, tmp_path, groq):
    toasts = Notifications()
    q = start(quindra, tmp_path, groq)
    assert not [l for l in q.log_lines() if "Wayland" in l]
    assert q.quit() == 0
    assert "Wayland" not in q.stderr
    assert not [t for t in toasts.all() if t["summary"] == "Quindra on Wayland"]


def test_a_compositor_that_never_answers_holds_start_up_a_few_seconds_only(quindra, tmp_path, groq):
    """A socket at WAYLAND_DISPLAY that takes the connection and says nothing."""
    import socket
    import time
    path = str(tmp_path / "wayland-mute")
    mute = socket.socket(socket.AF_UNIX)
    mute.bind(path)
    mute.listen(4)
    try:
        t0 = time.monotonic()
        q = start(quindra, tmp_path, groq, env={"XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": path,
                                                 "QT_QPA_PLATFORM": "xcb"})
        assert time.monotonic() - t0 < 12
        lines = q.log_lines()
        assert "[Wayland] No Wayland compositor answers at WAYLAND_DISPLAY" in lines
        assert any(l.startswith("Wayland session: Quindra hears its hotkey and pastes only while an X11 window")
                   for l in lines)
        assert q.quit() == 0
    finally:
        mute.close()
