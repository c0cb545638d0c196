#!/bin/bash
# The program on a real X desktop: Xvfb, a window manager (openbox) and a
# tray host (trayer) that comes up only after the program, as it often does
# at login. Checks, each with a bounded wait:
#   1. without a tray the program waits on the taskbar (window mapped,
#      minimised), and goes into the tray once the tray host is up;
#   2. a click on its tray icon brings the window back;
#   3. a second start in the same settings directory exits 0 and the first
#      one's window stays up;
#   4. SIGTERM ends it with status 0 and its settings saved.
# Throughout, the relay listens on the free port its settings file names.
# Usage: tests/ui/desktop_session.sh BUILD_DIR [SCREENSHOT.png]
# Needs: xvfb xauth openbox trayer xdotool x11-utils. The relay listens on
# the free port its settings file names (ListenPort), so that the session
# never needs port 25.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [SCREENSHOT.png]}
shot=${2:-}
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
listen_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\nListenPort=%s\r\n' "$listen_port" \
  > "$work/settings/Velmarin.ini"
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
pids+=($!)
wait_for 10 bash -c '! xdotool search --onlyvisible --name "^E-mail address filter$"' \
  || fail "the window did not go into the tray when the tray host came up"

# 2. Click the icon in the tray: the program's icon window is the one of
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

# 3. A second start in the same directory hands over and ends.
status=0
timeout 30 "$program" --settings-dir "$work/settings" >"$work/second.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "second start ended with $status: $(cat "$work/second.out")"
grep -q "already runs" "$work/second.out" || fail "second start said: $(cat "$work/second.out")"
kill -0 "$first" || fail "the first copy is gone"
main_visible >/dev/null || fail "the first copy's window is not up"

if [ -n "$shot" ]; then
  "$build/ui/velmarin_screenshot" --screen "$shot" || fail "no screenshot"
fi

# 4. SIGTERM: ends at once, settings saved.
kill -TERM "$first"
status=0
timeout 20 tail --pid="$first" -f /dev/null || fail "SIGTERM did not end the program"
wait "$first" || status=$?
[ "$status" -eq 0 ] || fail "ended with status $status: $(cat "$work/first.err")"
grep -q '^SMTPHost=127.0.0.1' "$work/settings/Velmarin.ini" || fail "settings not kept"
grep -q "^ListenPort=$listen_port" "$work/settings/Velmarin.ini" || fail "ListenPort not kept"
echo "desktop session: all checks passed"
