#!/bin/bash
# The program on a real X desktop: Xvfb, a window manager (openbox), a
# private session bus with a stand-in notification service, and a tray host
# (trayer, an XEmbed tray) that comes up only after the program, as it often
# does at login. Checks, each with a bounded wait:
#   1. without a tray the program waits on the taskbar (window mapped,
#      minimised), and goes into the tray once the tray host is up;
#   2. hidden in the tray, a server that refuses the relay's connection is
#      one desktop notification (one Notify call) and no box, however often
#      the mail client tries while it is on screen, and a new one after it
#      has closed;
#   3. a click on its tray icon brings the window back, and with the window
#      shown the same failure is a box, not a notification;
#   4. a second start in the same settings directory exits 0 and the first
#      one's window stays up;
#   5. SIGTERM ends it with status 0 and its settings saved;
#   6. on a StatusNotifierItem host (the watcher and a standalone SNI tray)
#      the item exports its menu over D-Bus with the five items.
# Throughout, the relay listens on the free port its settings file names,
# and its server is a free port where nothing listens.
# Usage: tests/ui/desktop_session.sh BUILD_DIR [SHOTS_DIR]
# With SHOTS_DIR, also saves there: screen.png (the session with the tray
# icon), tray-menu.png (the icon's menu on the SNI host), notification.png
# (dunst showing an error), check-good.png and check-wrong.png (the
# settings dialog's Check against a STARTTLS server, set right and wrong;
# needs velmarin_screenshot built, openssl and python3-aiosmtpd).
# Needs: xvfb xauth openbox trayer xdotool x11-utils dbus-daemon python3-dbus
# python3-gi haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils
# (and dunst for the screenshots).
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [SHOTS_DIR]}
shots=${2:-}
# Everything runs on a session bus of its own, never the user's.
if [ -z "${VELMARIN_PRIVATE_BUS:-}" ]; then
  exec env VELMARIN_PRIVATE_BUS=1 dbus-run-session -- bash "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
bus_tool() { /usr/bin/python3 "$here/session_bus.py" "$@"; }
program=$build/ui/velmarin
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# wait_for SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds.
wait_for() {
  local limit=$(( $1 * 5 )); shift
  for (( i = 0; i < limit; i++ )); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}

export DISPLAY=:$(( 90 + RANDOM % 100 ))
Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp &
pids+=($!)
wait_for 10 xdpyinfo || fail "Xvfb did not come up"
openbox >/dev/null 2>&1 &
pids+=($!)
# The window manager announces itself on the root window once it manages
# windows; a window mapped before that misses its minimised state.
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }
wait_for 10 wm_ready || fail "openbox did not come up"

export XDG_CONFIG_HOME=$work/config TMPDIR=$work/tmp QT_QPA_PLATFORM=xcb
mkdir -p "$XDG_CONFIG_HOME" "$TMPDIR" "$work/settings"
# A high port that is free now (bound and released by the system's choice).
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
listen_port=$(free_port)
server_port=$(free_port)
printf 'SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\nSMTPPort=%s\r\nListenPort=%s\r\n' \
  "$server_port" "$listen_port" > "$work/settings/Velmarin.ini"

# The notification service: every Notify call is a line in $notes; each
# notification closes after $note_seconds.
notes=$work/notify.log
note_seconds=4
/usr/bin/python3 "$here/session_bus.py" notifications "$notes" "$note_seconds" &
note_pid=$!
pids+=($note_pid)
wait_for 10 test -e "$notes.ready" || fail "the stand-in notification service did not come up"
notify_count() { if [ -e "$notes" ]; then wc -l < "$notes"; else echo 0; fi; }
# A mail client's try: connects, reads the relay's answer, goes.
client_try() {
  /usr/bin/python3 - "$listen_port" <<'PY'
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10) as s:
    s.recv(512)
PY
}
# An error box is a window titled "Velmarin" with something to read in it
# (the tray icon's own windows are tiny).
error_box() {
  xwininfo -root -tree | awk '/"Velmarin": \(/ { split($(NF-1), size, "x"); if (size[1] > 100) found = 1 } END { exit !found }'
}
export -f error_box
# Whether something listens on 127.0.0.1:$1 (read from the kernel's table,
# without connecting: a connection would make the relay call the server).
listening_on() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v port="0100007F:$hex" '$2 == port && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp
}

main_visible() { xdotool search --onlyvisible --name '^E-mail address filter$'; }
window_state() { xprop -id "$(xdotool search --name '^E-mail address filter$' | head -1)" _NET_WM_STATE WM_STATE; }

"$program" --settings-dir "$work/settings" 2>"$work/first.err" &
first=$!
pids+=($first)
wait_for 20 xdotool search --name '^E-mail address filter$' || fail "no main window"
wait_for 10 listening_on "$listen_port" || fail "the relay does not listen on ListenPort $listen_port"
# 1. No tray yet: hiding to the tray would leave nothing to click.
minimised() { window_state | grep -q -e '_NET_WM_STATE_HIDDEN' -e 'Iconic'; }
export -f window_state minimised
wait_for 10 minimised || { window_state >&2; fail "without a tray the window is not minimised"; }

trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 >/dev/null 2>&1 &
trayer_pid=$!
pids+=($trayer_pid)
wait_for 10 bash -c '! xdotool search --onlyvisible --name "^E-mail address filter$"' \
  || fail "the window did not go into the tray when the tray host came up"

# 2. Hidden in the tray: the server refuses, the user gets a notification.
client_try
client_try
wait_for 10 bash -c "[ \$(wc -l < '$notes' 2>/dev/null || echo 0) -ge 1 ]" || fail "no notification for the refused server"
client_try
sleep 1
[ "$(notify_count)" -eq 1 ] || fail "$(notify_count) notifications for one error on screen: $(cat "$notes")"
grep -q $'^Velmarin\tVelmarin\t.*port '"$server_port"'.*refused' "$notes" || fail "notification says: $(cat "$notes")"
! error_box || fail "an error box came up while the program sits in the tray"
# Once it has closed, the next failure is news again.
sleep "$note_seconds"
client_try
wait_for 10 bash -c "[ \$(wc -l < '$notes') -ge 2 ]" || fail "no new notification after the first one closed"
! error_box || fail "an error box came up while the program sits in the tray"

# 3. Click the icon in the tray: the program's icon window is the one of
# class "velmarin" docked inside the tray's panel.
icon_centre() {
  xwininfo -root -tree | awk '/"panel": \("panel" "trayer"\)/ { inpanel = 1; next }
    inpanel && /\("velmarin" "Velmarin"\)/ {
      split($(NF-1), size, "x"); split($NF, at, "+");
      print at[2] + int(size[1] / 2), at[3] + int(size[2] / 2); exit }'
}
export -f icon_centre
wait_for 10 bash -c 'icon_centre | grep -q .' || fail "no icon in the tray"
read -r icon_x icon_y < <(icon_centre)
[ -n "${icon_x:-}" ] || fail "icon not found in the tray"
# Right after the tray host comes up the icon may be docked a second time
# (Qt follows the new tray, and so does the program's own tray watch within
# TrayWatchMs), and a click in between lands on a window that is going. A
# lost click leaves the window hidden, so it is given again; a window that
# came back is never clicked away.
clicked=0
for attempt in 1 2 3; do
  xdotool mousemove "$icon_x" "$icon_y" click 1
  if wait_for 5 main_visible; then clicked=1; break; fi
done
[ "$clicked" -eq 1 ] || fail "a click on the tray icon did not bring the window back"
# With the window on screen the same failure is a box, not a notification.
notes_before=$(notify_count)
sleep "$note_seconds"
client_try
wait_for 10 error_box || fail "no error box while the window is shown"
[ "$(notify_count)" -eq "$notes_before" ] || fail "a notification while the window is shown"
box=$(xdotool search --name '^Velmarin$' | while read -r id; do
  xwininfo -id "$id" | awk '/Width:/ { w = $2 } END { exit !(w > 100) }' && echo "$id"; done | head -1)
[ -n "$box" ] && xdotool windowclose "$box" 2>/dev/null || true
wait_for 10 bash -c '! error_box' || fail "the error box did not close"

# 4. A second start in the same directory hands over and ends.
status=0
timeout 30 "$program" --settings-dir "$work/settings" >"$work/second.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "second start ended with $status: $(cat "$work/second.out")"
grep -q "already runs" "$work/second.out" || fail "second start said: $(cat "$work/second.out")"
kill -0 "$first" || fail "the first copy is gone"
main_visible >/dev/null || fail "the first copy's window is not up"

if [ -n "$shots" ]; then
  mkdir -p "$shots"
  "$build/ui/velmarin_screenshot" --screen "$shots/screen.png" || fail "no screenshot"
fi

# 5. SIGTERM: ends at once, settings saved.
kill -TERM "$first"
status=0
timeout 20 tail --pid="$first" -f /dev/null || fail "SIGTERM did not end the program"
wait "$first" || status=$?
[ "$status" -eq 0 ] || fail "ended with status $status: $(cat "$work/first.err")"
grep -q '^SMTPHost=127.0.0.1' "$work/settings/Velmarin.ini" || fail "settings not kept"
grep -q "^ListenPort=$listen_port" "$work/settings/Velmarin.ini" || fail "ListenPort not kept"

# 6. A StatusNotifierItem host in place of the XEmbed tray: the program,
# started once it is up, hands it the menu over D-Bus.
kill "$trayer_pid"
status-notifier-watcher >/dev/null 2>&1 &
pids+=($!)
gtk-sni-tray-standalone --top --end >/dev/null 2>&1 &
pids+=($!)
wait_for 15 bus_tool host-ready || fail "the StatusNotifierItem host did not come up"
"$program" --settings-dir "$work/settings" 2>"$work/sni.err" &
sni=$!
pids+=($sni)
item_menu() { bus_tool menu > "$work/menu.txt" && grep -q '^item ' "$work/menu.txt"; }
wait_for 20 item_menu || fail "no StatusNotifierItem registered: $(cat "$work/menu.txt" 2>/dev/null)"
grep -q '^item .* /NO_DBUSMENU$' "$work/menu.txt" && fail "the item exports no menu"
for label in Enabled "Mask sender" Hide Show Exit; do
  grep -qx "$label" "$work/menu.txt" || fail "the exported menu lacks \"$label\": $(cat "$work/menu.txt")"
done

if [ -n "$shots" ]; then
  # The icon sits at the right end of the SNI bar along the top; a right
  # click opens its menu there.
  xdotool mousemove 1265 15 click 3
  sleep 1.5
  "$build/ui/velmarin_screenshot" --screen "$shots/tray-menu.png" 400x260+880+0 || fail "no screenshot of the SNI menu"
  xdotool key Escape
  # A real notification service for the picture: dunst.
  kill "$note_pid"
  sleep 0.5
  dunst >"$work/dunst.log" 2>&1 &
  pids+=($!)
  sleep 1
  client_try
  sleep 1.5
  "$build/ui/velmarin_screenshot" --screen "$shots/notification.png" 500x200+780+0 \
    || fail "no screenshot of the notification"
  # The Check, set right and wrong, against a STARTTLS server with a
  # certificate of its own for localhost.
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
    -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
  smtp_port=$(free_port)
  /usr/bin/python3 -m aiosmtpd -n -l "127.0.0.1:$smtp_port" --tlscert "$work/cert.pem" --tlskey "$work/key.pem" \
    >/dev/null 2>&1 &
  pids+=($!)
  wait_for 10 listening_on "$smtp_port" || fail "aiosmtpd did not come up"
  "$build/ui/velmarin_screenshot" --check "$shots/check-good.png" localhost "$smtp_port" starttls "$work/cert.pem" \
    || fail "no screenshot of a good check"
  "$build/ui/velmarin_screenshot" --check "$shots/check-wrong.png" localhost "$smtp_port" tls "$work/cert.pem" \
    || fail "no screenshot of a wrong check"
fi
kill -TERM "$sni"
timeout 20 tail --pid="$sni" -f /dev/null || fail "SIGTERM did not end the program on the SNI host"
echo "desktop session: all checks passed"
