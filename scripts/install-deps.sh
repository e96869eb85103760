#!/usr/bin/env bash
# Installs the Debian packages that are missing: with --run only those that
# building the program and running it need (tests off, as scripts/run.sh
# builds it); with --package those and what building the Debian package needs;
# without, everything the build and all the tests need. Root is needed only
# when something is missing.
#
# Usage: install-deps.sh [--run | --package]
set -euo pipefail

# The program and its status page (libmicrohttpd, Chart.js built in).
run_set=(build-essential cmake pkg-config libmicrohttpd-dev libjs-chart.js)
# The package: CPack reads the libraries' dependencies with file and
# dpkg-shlibdeps.
package_set=("${run_set[@]}" file)
test_set=(
  "${package_set[@]}" git
  googletest libgtest-dev libbenchmark-dev libcpp-httplib-dev nlohmann-json3-dev libboost-dev
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine wine64 wine32:i386
  xvfb x11-utils fonts-nanum imagemagick locales
  iproute2 util-linux netcat-openbsd socat
  chromium
  prometheus haproxy jq
  valgrind clang clang-format libclang-rt-14-dev
  lintian systemd systemd-container man-db
)

case "${1:-}" in
--run) packages=("${run_set[@]}") ;;
--package) packages=("${package_set[@]}") ;;
"") packages=("${test_set[@]}") ;;
*) echo "usage: install-deps.sh [--run | --package]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ -z "${1:-}" ]; then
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
