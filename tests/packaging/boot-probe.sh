#!/usr/bin/env bash
# Inside the container of boot-test.sh, under systemd as PID 1: drives the
# installed service and writes "ok: ..." or "FAIL: ..." lines, then "done".
# Usage: boot-probe.sh OUT_DIR
set -u
out=$1
fifo=/run/iocp-echo.console

check() {  # check WHAT COMMAND...: one line for the result
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fi
}
journal() { journalctl --no-pager -o cat -u iocp-echo.service; }
journal_has() {  # journal_has TEXT [TIMES]: waits up to 20 s
  for _ in $(seq 200); do
    [ "$(journal | grep -cF -- "$1")" -ge "${2:-1}" ] && return 0
    sleep 0.1
  done
  return 1
}
state_is() {  # state_is UNIT STATE: waits up to 20 s
  for _ in $(seq 200); do
    [ "$(systemctl show -p ActiveState --value "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
ended_cleanly() {
  [ "$(systemctl show -p Result --value iocp-echo)" = success ] &&
    [ "$(systemctl show -p ExecMainStatus --value iocp-echo)" = 0 ]
}
echoes() {
  local reply
  exec 5<>/dev/tcp/127.0.0.1/15000 || return 1
  printf 'through systemd\n' >&5
  IFS= read -r -t 10 reply <&5
  exec 5<&-
  [ "$reply" = "through systemd" ]
}
runs_as_dynamic_user() {
  local uid
  uid=$(stat -c %u "/proc/$(systemctl show -p MainPID --value iocp-echo)")
  [ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ]
}

systemctl enable --now iocp-echo >/dev/null 2>&1
check "enable --now brings the server up with no typed start" journal_has "Accept Process Start"
check "it runs as a dynamic user" runs_as_dynamic_user
check "port 15000 echoes" echoes
check "the client's leaving is in the journal" journal_has "dwBytestransferred==0"
echo hello >"$fifo"
check "a word through the FIFO reaches the console" journal_has "Invalid Operation"
systemctl stop iocp-echo
check "systemctl stop ends it with exit code 0" ended_cleanly
check "Server Close! is its last message" \
  sh -c "journalctl --no-pager -o cat -u iocp-echo _PID=$(systemctl show -p ExecMainPID --value iocp-echo) | tail -n 1 | grep -q 'Server Close!\$'"
check "the socket unit stops with it and removes the FIFO" sh -c "[ ! -e $fifo ]"
journal >"$out/journal.txt"

systemctl start iocp-echo
check "a second start comes up" journal_has "Accept Process Start" 2
echo shutdown >"$fifo"
check "shutdown through the FIFO ends it" state_is iocp-echo.service inactive
check "... with exit code 0" ended_cleanly
check "... and the socket unit with it" state_is iocp-echo.socket inactive

echo stray >"$fifo"  # makes a plain file: no FIFO while stopped
systemctl start iocp-echo
check "a plain file at the FIFO's path does not keep it from starting" \
  journal_has "Accept Process Start" 3
systemctl stop iocp-echo

systemd-analyze security --no-pager iocp-echo.service | tail -n 1
touch "$out/done"
