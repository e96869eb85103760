#!/usr/bin/env bash
# Installs the Debian packages that are missing: with --package only those
# that building the Debian package needs (tests off, as the README's install
# line builds it); without, everything the build and all the tests need.
#
# Usage: install-deps.sh [--package]
set -euo pipefail

# The program, its status page (libmicrohttpd, Chart.js built in) and the
# package: CPack reads the libraries' dependencies with file and dpkg-shlibdeps.
package_set=(build-essential cmake pkg-config file libmicrohttpd-dev libjs-chart.js)
test_set=(
  "${package_set[@]}" git
  googletest libgtest-dev libbenchmark-dev libcpp-httplib-dev libboost-dev
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine wine64 wine32:i386
  xvfb x11-utils fonts-nanum imagemagick locales
  iproute2 util-linux netcat-openbsd socat
  chromium
  prometheus haproxy jq
  valgrind clang clang-format libclang-rt-14-dev
  lintian systemd systemd-container man-db
)

case "${1:-}" in
--package) packages=("${package_set[@]}") ;;
"") packages=("${test_set[@]}") ;;
*) echo "usage: install-deps.sh [--package]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${1:-}" != --package ]; then
  # Node.js may come from elsewhere than Debian (with npm bundled): ask for the commands.
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# 32-bit Wine (for the 32-bit Windows build) comes from the i386 architecture.
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
