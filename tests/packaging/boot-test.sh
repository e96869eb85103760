#!/usr/bin/env bash
# Runs the installed iocp-echo.service under a real systemd: boots one in a
# systemd-nspawn container (a copy of /etc, the host's /usr read-only, a
# network of its own), where a probe unit enables the service, echoes through
# port 15000, writes words into the console FIFO and stops it, then powers the
# container off. Needs the package installed on the host, root and
# systemd-nspawn (Debian's systemd-container).
#
# Usage: boot-test.sh
set -euo pipefail
here=$(dirname "$(realpath "$0")")

fail() { echo "boot-test: $*" >&2; exit 1; }
[ -f /lib/systemd/system/iocp-echo.service ] || fail "the package is not installed"
command -v systemd-nspawn >/dev/null || fail "systemd-nspawn is missing (package systemd-container)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{usr/lib,var,dev,proc,sys,run,tmp,root} "$work/out"
for link in bin lib lib64 sbin; do ln -s "usr/$link" "$root/$link"; done
chmod 1777 "$root/tmp"
cp -a /etc "$root/etc"
cp /usr/lib/os-release "$root/usr/lib/"  # looked for before /usr is mounted
: >"$root/etc/machine-id"                # a fresh one for the container
cp "$here/boot-probe.sh" "$work/"
cat >"$root/etc/systemd/system/boot-probe.service" <<'EOF'
[Unit]
Description=iocp-echo service probe
SuccessAction=poweroff-force
FailureAction=poweroff-force
[Service]
Type=oneshot
ExecStart=/bin/bash /probe/boot-probe.sh /probe/out
StandardOutput=file:/probe/out/probe.log
StandardError=inherit
EOF

timeout $((150 * ${IOCP_ECHO_TEST_TIMEOUT_SCALE:-1})) systemd-nspawn -q -D "$root" --bind-ro=/usr \
  --private-network --link-journal=no --register=no --keep-unit --bind="$work:/probe" \
  --boot systemd.unit=boot-probe.service >"$work/boot.log" 2>&1 || true
[ -f "$work/out/done" ] || { cat "$work/boot.log" "$work/out/probe.log" 2>/dev/null; fail "the probe did not finish"; }
if grep '^FAIL' "$work/out/probe.log"; then
  cat "$work/out/journal.txt" 2>/dev/null
  fail "the service misbehaved under systemd"
fi
grep -h '^ok\|exposure' "$work/out/probe.log"
echo "boot-test: iocp-echo.service started, took words and stopped under systemd"
