#!/usr/bin/env bash
# Runs the package under a real systemd: boots one in a systemd-nspawn
# container (a copy of /etc and of dpkg's database, the host's /usr under a
# writable overlay that vanishes with the container, a network of its own),
# where boot-probe.sh installs the package with dpkg, drives the service it
# enables and starts, takes port 15001 and then port 15000 before a start,
# edits /etc/default/iocp-echo, upgrades to the same package rebuilt with a
# higher version, removes and purges it, and powers the container off. Needs root, systemd-nspawn (Debian's systemd-container)
# and socat, and the package not installed on the host (the container would
# see it).
#
# Usage: boot-test.sh DEB
set -euo pipefail
here=$(dirname "$(realpath "$0")")
deb=$(realpath "${1:?usage: boot-test.sh DEB}")

fail() { echo "boot-test: $*" >&2; exit 1; }
[ -f "$deb" ] || fail "no package $deb"
! dpkg-query -W -f='${Status}' iocp-echo 2>/dev/null | grep -q 'install ok installed' ||
  fail "iocp-echo is installed on the host: purge it first"
command -v systemd-nspawn >/dev/null || fail "systemd-nspawn is missing (package systemd-container)"
command -v socat >/dev/null || fail "socat is missing"
# IOCP_ECHO_TEST_TIMEOUT_SCALE stretches the wait (a positive number: 1.5 works).
limit_s=$(awk -v scale="${IOCP_ECHO_TEST_TIMEOUT_SCALE:-1}" \
  'BEGIN { if (scale + 0 <= 0) exit 1; s = 180 * scale; print (s == int(s)) ? s : int(s) + 1 }') ||
  fail "IOCP_ECHO_TEST_TIMEOUT_SCALE is not a positive number"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{usr/lib,var/lib,var/log,dev,proc,sys,run,tmp,root} "$work"/{out,usr-upper,debs}
for link in bin lib lib64 sbin; do ln -s "usr/$link" "$root/$link"; done
chmod 1777 "$root/tmp"
cp -a /etc "$root/etc"
cp -a /var/lib/dpkg "$root/var/lib/dpkg"
cp /usr/lib/os-release "$root/usr/lib/"  # looked for before /usr is mounted
: >"$root/etc/machine-id"                # a fresh one for the container

# The upgrade: the same package with a version above the built one.
version=$(dpkg-deb -f "$deb" Version)
cp "$deb" "$work/debs/old.deb"
dpkg-deb -R "$deb" "$work/repack"
sed -i "s/^Version: .*/Version: $version+rebuilt1/" "$work/repack/DEBIAN/control"
dpkg-deb -b -Zxz "$work/repack" "$work/debs/new.deb" >/dev/null
dpkg --compare-versions "$version+rebuilt1" gt "$version" || fail "the rebuilt version is not higher"

cp "$here/boot-probe.sh" "$work/"
cat >"$root/etc/systemd/system/boot-probe.service" <<'UNIT'
[Unit]
Description=iocp-echo package probe
SuccessAction=poweroff-force
FailureAction=poweroff-force
[Service]
Type=oneshot
ExecStart=/bin/bash /probe/boot-probe.sh /probe/out /probe/debs
StandardOutput=file:/probe/out/probe.log
StandardError=inherit
UNIT

started=$SECONDS
timeout "$limit_s" systemd-nspawn -q -D "$root" --overlay="/usr:$work/usr-upper:/usr" \
  --private-network --link-journal=no --register=no --keep-unit --bind="$work:/probe" \
  --boot systemd.unit=boot-probe.service >"$work/boot.log" 2>&1 || true
[ -f "$work/out/done" ] || { cat "$work/boot.log" "$work/out/probe.log" 2>/dev/null; fail "the probe did not finish"; }
if grep '^FAIL' "$work/out/probe.log"; then
  cat "$work/out/journal.txt" 2>/dev/null
  fail "the package or its service misbehaved under systemd"
fi
grep -h '^ok\|^note\|exposure' "$work/out/probe.log"
echo "boot-test: installed, served, failed a page and a start on taken ports, changed a setting, upgraded, removed and purged under systemd in $((SECONDS - started)) s"
