#!/usr/bin/env bash
# Inside the container of boot-test.sh, under systemd as PID 1: installs the
# package with dpkg, drives the service, fails its status page and its start,
# changes a setting, upgrades, removes and purges it, and writes "ok: ..." or
# "FAIL: ..." lines, then "done".
# Usage: boot-probe.sh OUT_DIR DEB_DIR   (DEB_DIR holds old.deb and new.deb)
set -u
out=$1
debs=$2
unit=iocp-echo.service
fifo=/run/iocp-echo.console
wants_link=/etc/systemd/system/multi-user.target.wants/$unit

check() {  # check WHAT COMMAND...: one line for the result
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fi
}
journal() { journalctl --no-pager -o cat -u "$unit" "$@"; }
journal_has() {  # journal_has TEXT [TIMES]: waits up to 20 s
  for _ in $(seq 200); do
    [ "$(journal | grep -cF -- "$1")" -ge "${2:-1}" ] && return 0
    sleep 0.1
  done
  return 1
}
state_is() {  # state_is UNIT STATE: waits up to 30 s
  for _ in $(seq 300); do
    [ "$(systemctl show -p ActiveState --value "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
property_is() { [ "$(systemctl show -p "$2" --value "$1")" = "$3" ]; }
ended_cleanly() { property_is $unit Result success && property_is $unit ExecMainStatus 0; }
echoes() {
  local reply
  exec 5<>/dev/tcp/127.0.0.1/15000 || return 1
  printf 'through systemd\n' >&5
  IFS= read -r -t 10 reply <&5
  exec 5<&-
  [ "$reply" = "through systemd" ]
}
readyz_says() {  # readyz_says STATUS [HOST]: the status code of GET /readyz
  local version code
  # The page comes up beside the server, not before it: wait up to 5 s.
  for _ in $(seq 50); do
    { exec 6<>"/dev/tcp/${2:-127.0.0.1}/15001"; } 2>/dev/null && break
    sleep 0.1
  done
  [ -e /dev/fd/6 ] || return 1
  printf 'GET /readyz HTTP/1.0\r\n\r\n' >&6
  read -r -t 10 version code _ <&6
  exec 6<&-
  [ "$code" = "$1" ]
}
metric() {  # metric NAME: its value on /metrics
  exec 6<>/dev/tcp/127.0.0.1/15001 || return 1
  printf 'GET /metrics HTTP/1.0\r\n\r\n' >&6
  timeout 10 awk -v name="$1" '$1 == name { print $2 }' <&6
  exec 6<&-
}
started_between() {  # started_between T0: process_start_time_seconds is in [T0, now]
  local started now
  started=$(metric process_start_time_seconds)
  now=$(date +%s.%N)
  echo "note: process_start_time_seconds $started; installation began at $1, checked at $now"
  awk -v s="$started" -v a="$1" -v b="$now" 'BEGIN { exit !(s != "" && s >= a - 0.05 && s <= b) }'
}
status_text_is() { property_is $unit StatusText "$1"; }
runs_as_dynamic_user() {
  local uid
  uid=$(stat -c %u "/proc/$(systemctl show -p MainPID --value $unit)")
  [ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ]
}
no_process() { ! pgrep -x iocp-echo >/dev/null; }
installed_version_is() { [ "$(dpkg-query -W -f='${Version}' iocp-echo 2>/dev/null)" = "$1" ]; }

# This container is a booted system; an image's policy-rc.d (Docker's denies
# every start) would keep the maintainer scripts from starting anything. The
# removal lands in the overlay, not on the host.
rm -f /usr/sbin/policy-rc.d

# 1. Installation enables and starts the service: no typed start.
installed_at=$(date +%s.%N)
dpkg -i "$debs/old.deb" >"$out/dpkg.log" 2>&1
check "dpkg installs the package" installed_version_is "$(dpkg-deb -f "$debs/old.deb" Version)"
check "installation enables the service" systemctl -q is-enabled $unit
check "... and starts it: active once ready" state_is $unit active
check "ready means serving: /readyz 200" readyz_says 200
check "it runs as a dynamic user" runs_as_dynamic_user
# The sandbox hides /proc/stat (ProcSubset=pid): the start is read without it.
check "process_start_time_seconds is the clock at its start" started_between "$installed_at"
check "systemctl status shows no failure" status_text_is ""
check "port 15000 echoes" echoes
check "the client's leaving is in the journal" journal_has "dwBytestransferred==0"
check "start-up messages are at priority info" \
  sh -c "journalctl --no-pager -o cat -u $unit -p info..info _TRANSPORT=journal | grep -qx 'Socket Initiation Success'"
check "no message at priority err" sh -c "[ -z \"\$(journalctl --no-pager -o cat -u $unit -p err _TRANSPORT=journal)\" ]"
# The unit's system-call filter (@system-service holds @aio, io_uring's calls)
# lets the port's ring through wherever the kernel allows it.
check "the journal names the port's backend" journal_has "Completion port backend: "
echo "note: the service's $(journal | grep -m1 'Completion port backend: ')"
echo hello >"$fifo"
console_says() {  # console_says TEXT: the console's file holds it, within 20 s
  for _ in $(seq 200); do
    grep -qF -- "$1" /run/iocp-echo.console.out 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
check "a word through the FIFO reaches the console" console_says ">>Invalid Operation"
check "the console's banner and prompts stay out of the journal" \
  sh -c "! journalctl --no-pager -o cat -u $unit | grep -E '^(>|Server Control Commmander|Invalid Operation)'"
systemctl stop $unit
check "systemctl stop ends it with exit code 0" ended_cleanly
check "Server Close! is the last message of its debug output" \
  sh -c "journalctl --no-pager -o cat -u $unit _PID=$(systemctl show -p ExecMainPID --value $unit) _TRANSPORT=journal | tail -n 1 | grep -qx 'Server Close!'"
check "the socket unit stops with it and removes the FIFO" sh -c "[ ! -e $fifo ]"

systemctl start $unit
check "a second start comes up" journal_has "Accept Process Start" 2
echo shutdown >"$fifo"
check "shutdown through the FIFO ends it" state_is $unit inactive
check "... with exit code 0" ended_cleanly
check "... and the socket unit with it" state_is iocp-echo.socket inactive

echo stray >"$fifo"  # makes a plain file: no FIFO while stopped
systemctl start $unit
check "a plain file at the FIFO's path does not keep it from starting" \
  journal_has "Accept Process Start" 3

# 2. A status page that cannot listen: a failure with its reason, the
# service's status, and the echo serves on.
systemctl stop $unit
socat TCP4-LISTEN:15001,bind=127.0.0.1,reuseaddr,fork /dev/null &
squatter=$!
sleep 0.5
page_failure="Status Page Failed: cannot serve http://127.0.0.1:15001/: Address already in use"
systemctl start $unit
check "with port 15001 taken the page's failure is logged at priority err" \
  sh -c "journalctl --no-pager -o cat -u $unit -p err _TRANSPORT=journal | grep -qxF '$page_failure'"
check "... systemctl status says it" status_text_is "$page_failure"
check "... and port 15000 echoes all the same" echoes
kill "$squatter"
wait "$squatter" 2>/dev/null

# 3. Port 15000 taken: the start never becomes ready and the unit fails at
# once, saying why.
systemctl stop $unit
socat TCP4-LISTEN:15000,reuseaddr,fork /dev/null &
squatter=$!
sleep 0.5
started=$(date +%s%N)
systemctl start $unit 2>/dev/null
failed_in_ms=$(( ($(date +%s%N) - started) / 1000000 ))
echo "note: with the port taken, systemctl start failed after $failed_in_ms ms"
check "with the port taken the bind error is logged" journal_has "Bind Failed: 10048"
check "... at priority err, a line of its own (no console prompt before it)" \
  sh -c "journalctl --no-pager -o cat -u $unit -p err _TRANSPORT=journal | grep -qx 'Bind Failed: 10048'"
check "... and the unit ends failed, by its start time-out" state_is $unit failed
check "... with result timeout" property_is $unit Result timeout
check "... within 3 s" test "$failed_in_ms" -lt "$(awk -v s="${IOCP_ECHO_TEST_TIMEOUT_SCALE:-1}" 'BEGIN { print int(3000 * s) }')"
systemctl status --no-pager $unit >"$out/status-failed.txt" 2>&1
check "... and systemctl status says why" grep -qF 'Status: "Bind Failed: 10048"' "$out/status-failed.txt"
kill "$squatter"
wait "$squatter" 2>/dev/null
# Also forgets the starts counted against the units' start limits (five in
# ten seconds), which this quick series of starts comes near.
systemctl reset-failed $unit iocp-echo.socket

# A system-call filter that refuses io_uring_enter, as a container's profile
# may: unset, the port falls back to epoll and the unit is ready; with
# io_uring asked for, the start fails after the listener is up and the unit
# never becomes ready (its start times out), saying why.
dropin=/run/systemd/system/$unit.d
mkdir -p $dropin
printf '[Service]\nSystemCallFilter=~io_uring_enter\n' >$dropin/filter.conf
systemctl daemon-reload
systemctl start $unit
check "io_uring_enter refused: active on epoll" state_is $unit active
check "... named in the journal" \
  journal_has "Completion port backend: epoll (io_uring refused: io_uring_enter: Operation not permitted)"
check "... and port 15000 echoes" echoes
systemctl stop $unit
printf '[Service]\nEnvironment=IOCP_ECHO_PORT_BACKEND=io_uring\n' >$dropin/backend.conf
systemctl daemon-reload
systemctl start $unit 2>/dev/null
check "io_uring asked for and refused: the unit ends failed, by its start time-out" state_is $unit failed
check "... never ready: result timeout" property_is $unit Result timeout
systemctl status --no-pager $unit >"$out/status-refused.txt" 2>&1
check "... and systemctl status says why" \
  grep -qF 'Status: "Create IO Completion Port Error: 50"' "$out/status-refused.txt"
rm -r $dropin
systemctl daemon-reload
systemctl reset-failed $unit iocp-echo.socket

# A drop-in's setting, as systemctl edit writes one: a debug output file the
# sandbox does not let the service write, a failure of the layer at err.
dropin=/run/systemd/system/$unit.d
mkdir -p $dropin
printf '[Service]\nEnvironment=IOCP_ECHO_DEBUG_OUTPUT=/var/log/iocp-echo.log\n' >$dropin/output.conf
systemctl daemon-reload
systemctl start $unit
check "a drop-in's setting is read: a file it cannot write is a failure at priority err" \
  sh -c "journalctl --no-pager -o cat -u $unit -p err | grep -qxF 'OutputDebugStringA: cannot open /var/log/iocp-echo.log: Read-only file system; writing to standard error'"
systemctl stop $unit
rm -r $dropin
systemctl daemon-reload

# 4. A setting changed in /etc/default/iocp-echo: the page on IPv6, as
# --help offers it.
sed -i 's/^#IOCP_ECHO_STATUS_ADDR=\[::1\]:15001$/IOCP_ECHO_STATUS_ADDR=[::1]:15001/' /etc/default/iocp-echo
check "the settings file offers the page on [::1]:15001" \
  grep -qx 'IOCP_ECHO_STATUS_ADDR=\[::1\]:15001' /etc/default/iocp-echo
cp /etc/default/iocp-echo "$out/default.edited"
systemctl start $unit
check "the service reads it: /readyz 200 on [::1]:15001" readyz_says 200 ::1
check "... and no message at priority err" \
  sh -c "[ -z \"\$(journalctl --no-pager -o cat -u $unit -p err _TRANSPORT=journal _PID=\$(systemctl show -p MainPID --value $unit))\" ]"

# 5. Upgrade: restarted on the new package, the edited settings kept.
old_pid=$(systemctl show -p MainPID --value $unit)
dpkg -i "$debs/new.deb" >>"$out/dpkg.log" 2>&1
check "dpkg upgrades the package" installed_version_is "$(dpkg-deb -f "$debs/new.deb" Version)"
check "the upgrade restarts the service" sh -c "[ \"\$(systemctl show -p MainPID --value $unit)\" != $old_pid ]"
check "... which is active" systemctl -q is-active $unit
check "... and echoes" echoes
check "... and still enabled" systemctl -q is-enabled $unit
check "... with the edited settings file kept" cmp -s /etc/default/iocp-echo "$out/default.edited"
check "... and read: /readyz 200 on [::1]:15001" readyz_says 200 ::1
journal >"$out/journal.txt"
systemd-analyze security --no-pager $unit | tail -n 1

# 6. Removal stops it and keeps the settings; purge forgets its enablement
# and removes them.
dpkg -r iocp-echo >>"$out/dpkg.log" 2>&1
check "removal stops the service: no process" no_process
check "... no FIFO" sh -c "[ ! -e $fifo ]"
check "... no unit active" sh -c "! systemctl -q is-active $unit iocp-echo.socket"
check "... the settings file kept" cmp -s /etc/default/iocp-echo "$out/default.edited"
dpkg -P iocp-echo >>"$out/dpkg.log" 2>&1
check "purge leaves no enablement link" sh -c "[ ! -L $wants_link ] && [ -z \"\$(find /etc/systemd -name 'iocp-echo*')\" ]"
check "... no unit file, no process, no FIFO" \
  sh -c "[ ! -e /lib/systemd/system/$unit ] && ! pgrep -x iocp-echo >/dev/null && [ ! -e $fifo ]"
check "... no settings file, no console file" \
  sh -c "[ ! -e /etc/default/iocp-echo ] && [ ! -e /run/iocp-echo.console.out ]"
check "... and systemd no longer knows the unit" \
  sh -c "[ \"\$(systemctl show -p LoadState --value $unit)\" = not-found ]"

touch "$out/done"
