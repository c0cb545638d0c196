# Shared by scripts/test.sh, scripts/run.sh and scripts/package.sh: package
# installation and the repository's location. Sourced, not run.

VELMARIN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Prints the packages of "$@" that are not installed.
missing_packages() {
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
      echo "$package"
    fi
  done
}

# Installs whatever of "$@" is missing; does nothing (and needs no network
# or privilege) when everything is there already.
install_packages() {
  local missing
  missing="$(missing_packages "$@")"
  if [ -z "$missing" ]; then
    return 0
  fi
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "These packages are missing and there is no sudo to install them:" >&2
      echo "$missing" >&2
      return 1
    fi
    sudo=(sudo)
  fi
  echo "Installing:" $missing
  # postfix is wanted only for its smtp-sink test server: no mail system is
  # configured and no daemon is started.
  echo "postfix postfix/main_mailer_type select No configuration" | "${sudo[@]}" debconf-set-selections
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  # shellcheck disable=SC2086
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
}

# What building the program needs.
BUILD_PACKAGES=(cmake ninja-build g++ qt6-base-dev libssl-dev libgl-dev fonts-dejavu-core libcap2-bin)
# What building and running every test and benchmark needs on top.
TEST_PACKAGES=(clang libgtest-dev libgmock-dev libbenchmark-dev libfuzzer-14-dev libclang-rt-14-dev
               xvfb xauth swaks postfix msmtp curl python3-aiosmtpd mutt openbox trayer xdotool x11-utils
               desktop-file-utils dbus-daemon python3-dbus python3-gi haskell-status-notifier-item-utils
               haskell-gtk-sni-tray-utils dunst openssl)
# What the load benchmark (scripts/bench.sh) needs on top of BUILD_PACKAGES:
# Google Benchmark for the bench folder, postfix for smtp-source and
# smtp-sink, the proxies it compares against (nginx's stream module, also the
# TLS terminator, and haproxy) and strace for the system-call counts.
BENCH_PACKAGES=(libbenchmark-dev postfix nginx libnginx-mod-stream haproxy strace)
# What building the Debian package and checking it needs on top of
# BUILD_PACKAGES: dpkg-shlibdeps (dpkg-dev) and file for CPack's Depends,
# lintian, the metainfo and desktop entry validators, and setpriv
# (util-linux) and python3-aiosmtpd for the installed program's test run.
PACKAGE_PACKAGES=(dpkg-dev file lintian appstream desktop-file-utils util-linux swaks python3-aiosmtpd)
