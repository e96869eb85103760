#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only those missing).
set -euo pipefail

packages=(
  build-essential cmake git pkg-config
  googletest libgtest-dev libbenchmark-dev libcpp-httplib-dev libmicrohttpd-dev libboost-dev
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine wine64 wine32:i386
  xvfb x11-utils fonts-nanum imagemagick locales
  iproute2 util-linux netcat-openbsd socat
  chromium
  libjs-chart.js prometheus haproxy
  valgrind clang libclang-rt-14-dev
  file lintian systemd man-db
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from elsewhere than Debian (with npm bundled): ask for the commands.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# 32-bit Wine (for the 32-bit Windows build) comes from the i386 architecture.
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
