#!/usr/bin/env bash
# Builds the Debian package velmarin_<version>_<arch>.deb from scratch in
# build-package/ (Release, no tests) and prints its path on standard
# output; everything else goes to standard error, so that
#   deb="$(bash scripts/package.sh)"
# logs the build and keeps the path. Then: sudo apt install "$deb"
#
# The build directory is $VELMARIN_PACKAGE_BUILD_DIR if set. The compiler
# and linker flags are Debian's (dpkg-buildflags: hardening, relro), so
# lintian sees the package as it would see one built by dpkg-buildpackage.
set -euo pipefail

# Standard output is the package's path alone.
exec 3>&1 1>&2

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$VELMARIN_ROOT"

JOBS="${JOBS:-2}"
export CXX="${CXX:-g++}"
BUILD_DIR="${VELMARIN_PACKAGE_BUILD_DIR:-$VELMARIN_ROOT/build-package}"

install_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

# A clean directory: no cache entry or stale file of an earlier build ends
# up in the package.
rm -rf "$BUILD_DIR"

export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
  -DVELMARIN_WERROR=OFF -DVELMARIN_SANITIZE=OFF -DVELMARIN_BUILD_UI=ON \
  -DBUILD_TESTING=OFF -DVELMARIN_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" -j "$JOBS"
(cd "$BUILD_DIR" && cpack -G DEB)

shopt -s nullglob
packages=("$BUILD_DIR"/velmarin_*.deb)
if [ "${#packages[@]}" -ne 1 ]; then
  echo "Expected one velmarin_*.deb in $BUILD_DIR, found ${#packages[@]}." >&2
  exit 1
fi
echo "Package: ${packages[0]} ($(stat -c %s "${packages[0]}") bytes)"
echo "${packages[0]}" >&3
