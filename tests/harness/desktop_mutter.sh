# Sourced by tests/harness/desktop --mutter, in its private namespace, once the
# session bus runs: GNOME's compositor, headless, as the user $SWAY_USER, with
# one 1280x800 virtual monitor and XWayland, then the desktop portals
# (xdg-desktop-portal and its GNOME backend, as root: they reach mutter over
# the bus and its Wayland socket).
#
# Exports WAYLAND_DISPLAY (a full path), DISPLAY (XWayland, root let in),
# XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=GNOME, and GSETTINGS_BACKEND=keyfile
# (GSettings in $XDG_CONFIG_HOME/glib-2.0/settings/keyfile), and
# QUINDRA_MUTTER_PID.

# mutter refuses an X socket folder that is not the system's own kind.
mkdir -p -m 1777 /tmp/.X11-unix /tmp/.ICE-unix
chmod 1777 /tmp/.X11-unix /tmp/.ICE-unix
chmod 711 "$DIR"
# mutter's user connects to the bus too (its policy lets it in).
chmod 666 "$DIR/bus"
mkdir -p "$DIR/mutterhome" "$DIR/mutterrun"
chmod 700 "$DIR/mutterrun"
chown "$SWAY_USER": "$DIR/mutterrun" "$DIR/mutterhome"
setpriv --reuid="$SWAY_USER" --regid="$SWAY_USER" --clear-groups \
  env -i HOME="$DIR/mutterhome" XDG_RUNTIME_DIR="$DIR/mutterrun" PATH=/usr/bin:/bin \
  DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland \
  GSETTINGS_BACKEND=memory \
  mutter --headless --wayland --virtual-monitor 1280x800 --wayland-display wayland-0 --sm-disable \
  >"$DIR/mutter.err" 2>&1 &
PIDS+=($!)
export QUINDRA_MUTTER_PID=$!
wait_for 20 test -S "$DIR/mutterrun/wayland-0" || fail "mutter did not start"
export WAYLAND_DISPLAY="$DIR/mutterrun/wayland-0"
# The private /tmp holds XWayland's sockets alone (mutter takes one display
# for its own services); XWayland lets only its own user in at first.
wait_for 20 sh -c 'grep -q "Using public X11 display" "$0"' "$DIR/mutter.err" || fail "mutter started no XWayland"
DISPLAY=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$DIR/mutter.err" | head -n 1)
export DISPLAY
xauth=$(ls "$DIR/mutterrun"/.mutter-Xwaylandauth.* 2>/dev/null | head -n 1)
wait_for 20 setpriv --reuid="$SWAY_USER" --regid="$SWAY_USER" --clear-groups \
  env -i DISPLAY="$DISPLAY" XAUTHORITY="$xauth" PATH=/usr/bin:/bin xhost +si:localuser:root ||
  fail "XWayland $DISPLAY does not answer"
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME GSETTINGS_BACKEND=keyfile
unset SWAYSOCK

# The portals, on this bus only (no service activation here).
GTK_A11Y=none NO_AT_BRIDGE=1 /usr/libexec/xdg-desktop-portal-gnome >"$DIR/portal-gnome.err" 2>&1 &
PIDS+=($!)
wait_for 20 dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
  org.freedesktop.DBus.GetNameOwner string:org.freedesktop.impl.portal.desktop.gnome ||
  fail "xdg-desktop-portal-gnome did not start"
/usr/libexec/xdg-desktop-portal >"$DIR/portal.err" 2>&1 &
PIDS+=($!)
wait_for 20 dbus-send --session --dest=org.freedesktop.portal.Desktop --print-reply /org/freedesktop/portal/desktop \
  org.freedesktop.DBus.Properties.Get string:org.freedesktop.portal.RemoteDesktop string:version ||
  fail "xdg-desktop-portal did not start"

# A keyboard on the seat, as a real desktop has.
$PY "$HERE/mutter_keyboard.py" "$DIR/keyboard.ready" >"$DIR/keyboard.err" 2>&1 &
PIDS+=($!)
wait_for 10 test -s "$DIR/keyboard.ready" || fail "mutter made no keyboard"
