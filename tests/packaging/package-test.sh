#!/usr/bin/env bash
# Builds the Debian package and checks it with lintian; installs, upgrades,
# removes and purges it under a real systemd in a container (boot-test.sh;
# needs systemd-nspawn from Debian's systemd-container); then installs it here
# with apt, verifies its systemd units, runs the installed program (--version,
# then the service's command lines through service-test.sh in a network
# namespace of its own) and purges it again, checking that its files are gone.
#
# Usage: package-test.sh [BUILD_DIR]   (as root; BUILD_DIR: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")

fail() { echo "package-test: $*" >&2; exit 1; }
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=600 "$@"; }
installed() { dpkg-query -W -f='${Status}' iocp-echo 2>/dev/null | grep -q 'install ok installed'; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
deb=$build/iocp-echo_${version}_amd64.deb
files=(
  /usr/bin/iocp-echo
  /lib/systemd/system/iocp-echo.service
  /lib/systemd/system/iocp-echo.socket
  /etc/default/iocp-echo
  /usr/share/man/man1/iocp-echo.1.gz
  /usr/share/doc/iocp-echo/copyright
  /usr/share/doc/iocp-echo/changelog.gz
  /usr/share/iocp-echo/monitoring/iocp-echo-alerts.yml
  /usr/share/iocp-echo/monitoring/iocp-echo-dashboard.json
)

rm -f "$deb"
cmake --build "$build" --target package >/dev/null
[ -f "$deb" ] || fail "the package target made no $deb"

echo "package-test: lintian $(basename "$deb")"
lintian_code=0
lintian --fail-on error,warning --display-info "$deb" >"$build/lintian.txt" 2>&1 || lintian_code=$?
grep -v 'running with root privileges' "$build/lintian.txt" || true
[ "$lintian_code" -eq 0 ] || fail "lintian reports errors or warnings"

if installed; then apt_get purge iocp-echo >/dev/null; fi
tests/packaging/boot-test.sh "$deb"

trap 'if installed; then apt_get purge iocp-echo >/dev/null; fi' EXIT
apt_get install "$deb" >/dev/null
for f in "${files[@]}"; do [ -f "$f" ] || fail "$f is not installed"; done

systemd-analyze verify /lib/systemd/system/iocp-echo.service /lib/systemd/system/iocp-echo.socket ||
  fail "systemd-analyze verify rejects the units"
systemd-analyze security --offline=yes /lib/systemd/system/iocp-echo.service 2>/dev/null |
  grep 'Overall exposure level' || true
[ "$(iocp-echo --version)" = "iocp-echo $version" ] || fail "iocp-echo --version: $(iocp-echo --version)"
for option in --version --help; do
  ! iocp-echo "$option" >/dev/full 2>/dev/null || fail "iocp-echo $option >/dev/full exits 0"
done
man -l /usr/share/man/man1/iocp-echo.1.gz 2>&1 | grep -q 'IOCP_ECHO_DEBUG_OUTPUT' ||
  fail "the manual page does not render"

tests/netns-run.sh tests/packaging/service-test.sh /lib/systemd/system

apt_get purge iocp-echo >/dev/null
! installed || fail "iocp-echo is still installed after purge"
for f in "${files[@]}"; do [ ! -e "$f" ] || fail "$f is left after purge"; done
for d in /usr/share/doc/iocp-echo /usr/share/iocp-echo; do [ ! -e "$d" ] || fail "$d is left after purge"; done
[ -z "$(find /etc/systemd -name 'iocp-echo*' 2>/dev/null)" ] || fail "purge leaves unit links in /etc/systemd"
echo "package-test: built, checked, installed, ran and removed $(basename "$deb")"
