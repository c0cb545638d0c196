#!/usr/bin/env bash
# Checks the Debian package the way a user meets it, on this machine:
#   1. lintian finds no error and no warning;
#   2. apt-get installs it, and the installed desktop entry and metainfo
#      file validate;
#   3. /usr/bin/velmarin has the capability cap_net_bind_service;
#   4. the installed program, started offscreen as an unprivileged user,
#      listens on port 25 and relays one message (sent with swaks) to a test
#      server, with the To and Cc addresses masked and the envelope intact;
#   5. SIGTERM ends it;
#   6. apt-get purge removes it, leaving nothing under /usr that it put there.
#
#   scripts/package_check.sh [velmarin_<version>_<arch>.deb]
#
# Without an argument it builds the package first (scripts/package.sh).
# Needs root: it installs and purges the package "velmarin", creates the
# system user "velmarin-check" (kept for later runs) and runs the test
# server on 127.0.0.2:25. Meant for CI machines (scripts/test.sh calls it
# when CI=true and it runs as root).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$VELMARIN_ROOT"

if [ "$(id -u)" -ne 0 ]; then
  echo "package_check.sh installs and removes a package: run it as root." >&2
  exit 1
fi

install_packages "${PACKAGE_PACKAGES[@]}"

if [ $# -ge 1 ]; then
  DEB="$(realpath "$1")"
else
  DEB="$(bash scripts/package.sh)"
fi

PROGRAM=/usr/bin/velmarin
TEST_USER=velmarin-check
# The relay listens on 127.0.0.1:25; the test server needs port 25 as well
# (the relay's default server port), so it takes another loopback address.
SERVER_ADDRESS=127.0.0.2
SERVER_PORT=25
WORK="$(mktemp -d /tmp/velmarin-package-check.XXXXXX)"
SERVER_PID=""
PROGRAM_PID=""
INSTALLED_HERE=0

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

cleanup() {
  local pid
  for pid in "$PROGRAM_PID" "$SERVER_PID"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ "$INSTALLED_HERE" -eq 1 ] && dpkg-query -W velmarin >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y velmarin >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# Waits up to $2 seconds for "$1" (a command) to succeed.
wait_for() {
  local condition="$1" seconds="$2" i
  for ((i = 0; i < seconds * 10; i++)); do
    if eval "$condition"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# True when something listens on IPv4 address $1 (dotted), port $2, read
# from /proc so that no probe connection reaches the relay.
listening_on() {
  local hex_address hex_port
  hex_address="$(printf '%02X' $(echo "$1" | tr '.' ' ' | awk '{print $4, $3, $2, $1}'))"
  hex_port="$(printf '%04X' "$2")"
  awk -v want="$hex_address:$hex_port" '$2 == want && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp
}

echo "== Package: $DEB ($(du -h "$DEB" | cut -f1), $(stat -c %s "$DEB") bytes)"
dpkg-deb --info "$DEB"
dpkg-deb --contents "$DEB"

if ! id "$TEST_USER" >/dev/null 2>&1; then
  useradd --system --no-create-home --shell /usr/sbin/nologin "$TEST_USER"
fi
chmod 755 "$WORK"
cp "$DEB" "$WORK/"
chmod 644 "$WORK/$(basename "$DEB")"
mkdir "$WORK/lintian"
chown "$TEST_USER:" "$WORK/lintian"

echo "== lintian"
# No error and no warning may remain; informational tags are shown too.
# What lintian reported before and how each was mended: packaging/package.cmake.
# It runs as the test user: lintian unpacks what it checks and warns
# against doing that as root.
(cd "$WORK" && setpriv --reuid="$TEST_USER" --regid="$TEST_USER" --init-groups \
  env HOME="$WORK/lintian" TMPDIR="$WORK/lintian" lintian --info --display-info --fail-on error,warning "$WORK/$(basename "$DEB")")
echo "lintian: no errors, no warnings"

echo "== Install"
if dpkg-query -W velmarin >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get purge -y velmarin
fi
INSTALLED_HERE=1
DEBIAN_FRONTEND=noninteractive apt-get install -y "$DEB"
dpkg-query -L velmarin > "$WORK/installed-files"

echo "== Installed desktop entry and metainfo"
desktop-file-validate /usr/share/applications/velmarin.desktop
echo "desktop-file-validate: ok"
metainfo="$(grep '^/usr/share/metainfo/.*\.metainfo\.xml$' "$WORK/installed-files")" \
  || fail "the package installs no metainfo file"
appstreamcli validate --no-net --explain "$metainfo"

echo "== Capability"
capability="$(getcap "$PROGRAM")"
echo "getcap: $capability"
case "$capability" in
  *cap_net_bind_service=ep*) ;;
  *) fail "$PROGRAM lacks cap_net_bind_service=ep" ;;
esac

echo "== Relay one message through port 25 as an unprivileged user"
listening_on 127.0.0.1 25 && fail "port 25 on 127.0.0.1 is taken already"

mkdir -p "$WORK/run" "$WORK/mailbox/new" "$WORK/mailbox/cur" "$WORK/mailbox/tmp"
# The settings: the test server, masking on, sender masking off. SMTPPort
# and ListenPort name the ports the defaults would give, for a program that
# reads them; one that does not keeps them as unknown lines.
cat > "$WORK/run/Velmarin.ini" <<EOF
SMTPHost=$SERVER_ADDRESS
HideEnabled=1
HideSender=0
SMTPPort=$SERVER_PORT
ListenPort=25
EOF
# Qt's runtime directory inside the work directory too, so that the run
# leaves nothing in /tmp.
mkdir -m 700 "$WORK/run/runtime"
chown -R "$TEST_USER:" "$WORK/run"

/usr/bin/python3 -m aiosmtpd -n -l "$SERVER_ADDRESS:$SERVER_PORT" \
  -c aiosmtpd.handlers.Mailbox "$WORK/mailbox" > "$WORK/server.log" 2>&1 &
SERVER_PID=$!
wait_for "listening_on $SERVER_ADDRESS $SERVER_PORT" 20 || { cat "$WORK/server.log"; fail "the test server did not start"; }

# setpriv drops every privilege of root here; the right to bind port 25
# can come only from the program file's capability.
(
  cd "$WORK/run"
  exec setpriv --reuid="$TEST_USER" --regid="$TEST_USER" --init-groups --inh-caps=-all \
    env -i HOME="$WORK/run" XDG_RUNTIME_DIR="$WORK/run/runtime" PATH=/usr/bin:/bin \
      QT_QPA_PLATFORM=offscreen "$PROGRAM"
) > "$WORK/program.log" 2>&1 &
PROGRAM_PID=$!
if ! wait_for "listening_on 127.0.0.1 25" 30; then
  cat "$WORK/program.log"
  fail "the installed program does not listen on 127.0.0.1:25"
fi
uid="$(awk '/^Uid:/ { print $2 }' "/proc/$PROGRAM_PID/status")"
[ "$uid" = "$(id -u "$TEST_USER")" ] || fail "the program runs as uid $uid, not as $TEST_USER"
# Its only privilege is the one the file gives it: cap_net_bind_service
# (bit 10) and nothing else.
effective="$(awk '/^CapEff:/ { print $2 }' "/proc/$PROGRAM_PID/status")"
[ "$effective" = "0000000000000400" ] \
  || fail "the program's effective capabilities are $effective, not cap_net_bind_service alone"
echo "The program runs as $TEST_USER (uid $uid) with cap_net_bind_service alone and listens on 127.0.0.1:25"

cat > "$WORK/message.eml" <<'EOF'
From: "Me Myself" <me@x.org>
To: Ann <ann@x.org>, bob@y.org
Cc: "Doe, Jane" <jane@z.org>
Subject: lunch at noon, ask ann@x.org

To: body@x.org is body text and stays.
EOF
swaks --server 127.0.0.1 --port 25 --helo check.localhost --from me@x.org \
  --to ann@x.org,bob@y.org,jane@z.org --data "@$WORK/message.eml" --timeout 30 \
  || { cat "$WORK/program.log"; fail "swaks could not send the message through the relay"; }

wait_for '[ -n "$(ls -A "$WORK/mailbox/new" 2>/dev/null)" ]' 20 || fail "no message reached the test server"
received="$(ls "$WORK/mailbox/new")"
[ "$(echo "$received" | wc -l)" -eq 1 ] || fail "the test server got more than one message"
message="$WORK/mailbox/new/$received"
echo "--- as the server received it:"
cat "$message"
echo "---"
expect_line() {
  grep -qxF -- "$1" <(tr -d '\r' < "$message") || fail "the received message lacks the line: $1"
}
expect_line "To: Ann:;,"
expect_line "Cc: \"Doe, Jane\":;"
expect_line "From: \"Me Myself\" <me@x.org>"
expect_line "Subject: lunch at noon, ask ann@x.org"
expect_line "To: body@x.org is body text and stays."
# aiosmtpd records the envelope: unchanged, every recipient still there.
expect_line "X-MailFrom: me@x.org"
expect_line "X-RcptTo: ann@x.org, bob@y.org, jane@z.org"
echo "The message arrived with the To and Cc addresses masked and the envelope unchanged"

echo "== SIGTERM"
kill -TERM "$PROGRAM_PID"
wait_for '! kill -0 "$PROGRAM_PID" 2>/dev/null' 20 || fail "the program did not end on SIGTERM"
status=0
wait "$PROGRAM_PID" || status=$?
PROGRAM_PID=""
echo "The program ended with status $status"
echo "--- the program's output:"
cat "$WORK/program.log"
echo "---"
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
kill -TERM "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null || true
SERVER_PID=""

echo "== Reinstall"
# prerm takes the capability off the old file; the new postinst must give
# it to the new one, as on every upgrade.
DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall "$DEB"
capability="$(getcap "$PROGRAM")"
echo "getcap: $capability"
case "$capability" in
  *cap_net_bind_service=ep*) ;;
  *) fail "after reinstalling, $PROGRAM lacks cap_net_bind_service=ep" ;;
esac

echo "== Remove"
DEBIAN_FRONTEND=noninteractive apt-get purge -y velmarin
INSTALLED_HERE=0
dpkg-query -W velmarin >/dev/null 2>&1 && fail "dpkg still knows the package after purge"
leftovers=()
while IFS= read -r path; do
  case "$path" in
    /usr | /usr/*) ;;
    /.) continue ;;
    *) fail "the package installed $path, outside /usr" ;;
  esac
  [ -e "$path" ] || [ -L "$path" ] || continue
  # A directory another package also uses (/usr/share/applications, ...)
  # stays, as it should.
  if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then
    continue
  fi
  leftovers+=("$path")
done < "$WORK/installed-files"
if [ "${#leftovers[@]}" -ne 0 ]; then
  printf '  %s\n' "${leftovers[@]}" >&2
  fail "purge left these behind"
fi
echo "Purged: nothing the package put under /usr is left ($(wc -l < "$WORK/installed-files") paths checked)"

echo "== Package check passed"
