"""X11 selections for the tests, each on a connection of its own and served
from a thread: an owner of several targets at once (text/html beside text,
as a browser or office program offers them), a small clipboard manager
(CLIPBOARD_MANAGER / SAVE_TARGETS, as xfce4-clipman or klipper take over a
leaving program's clipboard), and a reader of every target."""
import select
import subprocess
import threading
import time

from Xlib import X, Xatom, display
from Xlib.protocol import event

META = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE"}


class _Connection:
    def __init__(self):
        self.d = display.Display()
        self.win = self.d.screen().root.create_window(-10, -10, 1, 1, 0, X.CopyFromParent,
                                                        event_mask=X.PropertyChangeMask)
        self.atoms = {}
        self.stop = False

    def atom(self, name):
        if name not in self.atoms:
            self.atoms[name] = self.d.intern_atom(name)
        return self.atoms[name]

    def name(self, atom):
        return self.d.get_atom_name(atom)

    def next_event(self, timeout):
        end = time.time() + timeout
        while not self.stop:
            if self.d.pending_events():
                return self.d.next_event()
            left = end - time.time()
            if left <= 0:
                return None
            select.select([self.d.fileno()], [], [], min(left, 0.05))
        return None


class _Serving:
    """What an owner serves: target name -> (type name, bytes)."""

    def __init__(self, conn, selection, formats):
        self.c = conn
        self.selection = selection
        self.formats = dict(formats)
        self.owned = False
        self.requests = []

    def take(self):
        self.c.win.set_selection_owner(self.c.atom(self.selection), X.CurrentTime)
        self.c.d.sync()
        self.owned = self.c.d.get_selection_owner(self.c.atom(self.selection)) == self.c.win

    def handle(self, ev):
        if ev.type == X.SelectionClear and ev.atom == self.c.atom(self.selection):
            self.owned = False
            return True
        if ev.type != X.SelectionRequest or ev.selection != self.c.atom(self.selection):
            return False
        target = self.c.name(ev.target)
        self.requests.append(target)
        prop = ev.property or ev.target
        ok = True
        if target == "TARGETS":
            atoms = [self.c.atom(n) for n in ["TARGETS", *self.formats]]
            ev.requestor.change_property(prop, Xatom.ATOM, 32, atoms)
        elif target in self.formats and self.owned:
            type_name, data = self.formats[target]
            ev.requestor.change_property(prop, self.c.atom(type_name), 8, data)
        else:
            ok = False
        reply = event.SelectionNotify(time=ev.time, requestor=ev.requestor, selection=ev.selection,
                                      target=ev.target, property=prop if ok else X.NONE)
        ev.requestor.send_event(reply)
        self.c.d.flush()
        return True


class ClipboardOwner:
    """Owns `selection` with every target of `formats` ({target: bytes} or
    {target: (type, bytes)}) until close() or until another program takes it."""

    def __init__(self, formats, selection="CLIPBOARD"):
        self.c = _Connection()
        norm = {k: (v if isinstance(v, tuple) else (k, v)) for k, v in formats.items()}
        self.serving = _Serving(self.c, selection, norm)
        self.serving.take()
        assert self.serving.owned, "could not take %s" % selection
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.c.stop:
            ev = self.c.next_event(0.2)
            if ev is not None:
                self.serving.handle(ev)

    @property
    def owned(self):
        return self.serving.owned

    def close(self):
        self.c.stop = True
        self.thread.join(2)
        self.c.d.close()


def _fetch(c, selection, target, prop_name="HARNESS_FETCH", timeout=3):
    """One target of a selection: (type name, bytes), INCR included; None
    when refused or not answered."""
    prop = c.atom(prop_name)
    c.win.delete_property(prop)
    c.win.convert_selection(c.atom(selection), c.atom(target), prop, X.CurrentTime)
    c.d.flush()
    end = time.time() + timeout
    while time.time() < end:
        ev = c.next_event(end - time.time())
        if ev is None:
            break
        if ev.type != X.SelectionNotify or ev.target != c.atom(target):
            continue
        if ev.property == X.NONE:
            return None
        got = c.win.get_full_property(prop, X.AnyPropertyType, sizehint=1 << 26)
        c.win.delete_property(prop)
        c.d.flush()
        if got is None:
            return None
        if got.property_type != c.atom("INCR"):
            return c.name(got.property_type), _bytes(got)
        chunks, type_name = [], None
        while time.time() < end + 10:
            ev = c.next_event(5)
            if ev is None:
                return None
            if ev.type != X.PropertyNotify or ev.atom != prop or ev.state != X.PropertyNewValue:
                continue
            part = c.win.get_full_property(prop, X.AnyPropertyType, sizehint=1 << 26)
            c.win.delete_property(prop)
            c.d.flush()
            data = _bytes(part) if part else b""
            if not data:
                return type_name, b"".join(chunks)
            type_name = type_name or c.name(part.property_type)
            chunks.append(data)
        return None
    return None


def _bytes(prop):
    v = prop.value
    if isinstance(v, (bytes, bytearray)):
        return bytes(v)
    if isinstance(v, str):
        return v.encode("latin-1")
    # 32-bit items (atoms): as their numbers, little-endian 4 bytes each.
    size = prop.format // 8
    return b"".join(int(x).to_bytes(size, "little") for x in v)


def read_all(selection="CLIPBOARD"):
    """Every target the owner offers: {target: (type, bytes)}."""
    c = _Connection()
    try:
        listed = _fetch(c, selection, "TARGETS")
        if not listed:
            return {}
        names = []
        for i in range(0, len(listed[1]), 4):
            n = c.name(int.from_bytes(listed[1][i:i + 4], "little"))
            if n not in META and n not in names:
                names.append(n)
        out = {}
        for n in names:
            got = _fetch(c, selection, n)
            if got is not None:
                out[n] = got
        return out
    finally:
        c.d.close()


def read_target(target, selection="CLIPBOARD", timeout=5):
    """The bytes of one target, through xclip, as another program reads them."""
    r = subprocess.run(["xclip", "-selection", selection.lower(), "-t", target, "-o"],
                       capture_output=True, timeout=timeout)
    return r.stdout if r.returncode == 0 else None


class ClipboardManager:
    """A clipboard manager of the harness's own: owns CLIPBOARD_MANAGER; on
    a SAVE_TARGETS request it fetches the listed targets (all of them when
    the list is empty) from the clipboard's owner, takes the clipboard, serves
    them, and answers the request. `saved` holds what it took over."""

    def __init__(self):
        self.c = _Connection()
        self.serving = None
        self.saved = {}
        self.save_requests = 0
        self.c.win.set_selection_owner(self.c.atom("CLIPBOARD_MANAGER"), X.CurrentTime)
        self.c.d.sync()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.c.stop:
            ev = self.c.next_event(0.2)
            if ev is None:
                continue
            if self.serving and self.serving.handle(ev):
                continue
            if ev.type == X.SelectionRequest and ev.selection == self.c.atom("CLIPBOARD_MANAGER"):
                self._save(ev)

    def _save(self, req):
        ok = False
        if self.c.name(req.target) == "SAVE_TARGETS":
            self.save_requests += 1
            names = []
            if req.property:
                got = req.requestor.get_full_property(req.property, Xatom.ATOM)
                if got is not None:
                    names = [self.c.name(a) for a in got.value]
            if not names:
                listed = _fetch(self.c, "CLIPBOARD", "TARGETS")
                if listed:
                    names = [self.c.name(int.from_bytes(listed[1][i:i + 4], "little"))
                             for i in range(0, len(listed[1]), 4)]
            formats = {}
            for n in names:
                if n in META:
                    continue
                got = _fetch(self.c, "CLIPBOARD", n)
                if got is not None:
                    formats[n] = got
            self.saved = formats
            self.serving = _Serving(self.c, "CLIPBOARD", formats)
            self.serving.take()
            ok = self.serving.owned
        reply = event.SelectionNotify(time=req.time, requestor=req.requestor, selection=req.selection,
                                      target=req.target, property=req.property if ok else X.NONE)
        req.requestor.send_event(reply)
        self.c.d.flush()

    def close(self):
        self.c.stop = True
        self.thread.join(2)
        self.c.d.close()
