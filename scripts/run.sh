#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it. Without
# arguments it keeps its settings file "Velmarin.ini" in the per-user
# directory ($XDG_CONFIG_HOME/velmarin, made if missing), as the menu entry
# does; arguments go to the program as they are, for instance
# "--settings-dir ." for the directory you call it from.
set -euo pipefail

START_DIR="$PWD"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$VELMARIN_ROOT"

JOBS="${JOBS:-2}"
export CXX="${CXX:-g++}"

install_packages "${BUILD_PACKAGES[@]}"

# Only the program: the tests and benchmarks need more packages (test.sh
# installs them) and their own options are set again by test.sh. Warnings
# do not stop the build here; test.sh treats them as errors.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARIN_WERROR=OFF \
  -DVELMARIN_SANITIZE=OFF -DVELMARIN_BUILD_UI=ON -DBUILD_TESTING=OFF -DVELMARIN_BUILD_BENCH=OFF
cmake --build build -j "$JOBS" --target velmarin

BINARY=""
for candidate in build/ui/velmarin build/velmarin; do
  if [ -x "$candidate" ]; then
    BINARY="$VELMARIN_ROOT/$candidate"
    break
  fi
done
if [ -z "$BINARY" ]; then
  echo "The build produced no velmarin program." >&2
  exit 1
fi

# Port 25 is below 1024: without root the program needs the right to bind
# it. Every link makes a new file, so the right is given after each build.
if [ "$(id -u)" -ne 0 ]; then
  if ! getcap "$BINARY" 2>/dev/null | grep -q cap_net_bind_service; then
    echo "Letting $BINARY bind port 25 (setcap cap_net_bind_service=+ep, needs sudo)"
    if ! command -v sudo >/dev/null 2>&1 || ! sudo setcap cap_net_bind_service=+ep "$BINARY"; then
      echo "Could not set the capability: the program will not be able to listen on port 25" >&2
      echo "(run as root, or: setcap cap_net_bind_service=+ep $BINARY as root)." >&2
    fi
  fi
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found: starting with QT_QPA_PLATFORM=offscreen (the relay works, no window is shown)."
  export QT_QPA_PLATFORM=offscreen
fi

cd "$START_DIR"
if [ "$#" -eq 0 ]; then
  set -- --user-settings
fi
echo "Starting $BINARY $*"
exec "$BINARY" "$@"
