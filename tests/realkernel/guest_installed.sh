#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs inside the guest as the kiosk's user, after guest.sh installed the
# Debian package: the installed program as a desktop starts it, on an X
# server and a session bus of its own, with a fresh home. The Start button,
# which has the focus when the window opens, is pressed with the space bar;
# once the journal's last line says the diskette was emptied the program is
# ended as a logout ends it. The user's documents folder is copied out for
# the host to check, with sha256sum's check of the manifest run there.
set -u
out=$RK_OUT
program=/usr/bin/ostrivel
fail() {
    echo "installed: FAIL: $*"
    exit 1
}

[ -x "$program" ] || fail "$program is not installed"

# As a desktop session has it: no platform forced on the toolkit.
unset QT_QPA_PLATFORM
export DISPLAY=:7
Xvfb "$DISPLAY" -screen 0 640x480x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
for _ in $(seq 200); do
    xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
done
xdpyinfo >/dev/null 2>&1 || fail "Xvfb did not start: $(cat "$out/xvfb.log")"
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --fork --nopidfile || fail "no session bus"

cd "$HOME" || fail "no home"
"$program" >"$out/program.log" 2>&1 &
pid=$!
window=$(timeout 120 xdotool search --sync --onlyvisible --name '^Ostrivel v\.' | head -1)
[ -n "$window" ] || fail "the window did not open: $(cat "$out/program.log")"
echo "installed: window $window: $(xdotool getwindowname "$window")"
xdotool windowfocus --sync "$window" || fail "the window cannot take the focus"
xdotool key space

documents=$HOME/Documents
journal=$documents/Журнал.txt
for _ in $(seq 1200); do
    tail -n 1 "$journal" 2>/dev/null | grep -q $'\tочищена$' && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended by itself: $(cat "$out/program.log")"
    sleep 0.1
done
echo "installed: journal's last line: $(tail -n 1 "$journal" 2>/dev/null)"
tail -n 1 "$journal" 2>/dev/null | grep -q $'\tочищена$' || fail "the diskette was not emptied in 120 s"

kill -TERM "$pid"
wait "$pid"
echo $? >"$out/program.rc"
echo "installed: the program's exit status after SIGTERM: $(cat "$out/program.rc")"

for folder in "$documents/Сохраненное" /usr/bin/Сохраненное; do
    [ -e "$folder" ] && echo "installed: save folder: $folder"
done
[ -e /usr/bin/Сохраненное ] && fail "a save folder in /usr/bin"
(cd "$documents" && sha256sum -c --strict Сохраненное.sha256) >"$out/sha256sum.txt" 2>&1
echo $? >"$out/sha256sum.rc"
echo "installed: sha256sum -c --strict: exit status $(cat "$out/sha256sum.rc"), $(grep -c ': OK$' "$out/sha256sum.txt") OK"
cp -r "$documents" "$out/documents" || fail "cannot copy the documents folder out"
