#!/usr/bin/env bash
# Runs the server the way iocp-echo.service does, without systemd: the command
# lines, environment, descriptor limit and stop signal read from the unit file,
# an unprivileged user standing in for the dynamic one, no new privileges, the
# working directory /, and standard input on a FIFO opened read-write as the
# socket unit opens it. Checks that the server comes up with no typed "start",
# that a word written to the FIFO reaches the console, and that the stop signal
# and a "shutdown" through the FIFO each end it with exit code 0 and
# "Server Close!" last.
#
# Usage: service-test.sh UNIT_DIR   (run it in a network namespace of its own:
# the server takes port 15000)
set -euo pipefail

unit_dir=${1:?usage: service-test.sh UNIT_DIR}
service=$unit_dir/iocp-echo.service
socket_unit=$unit_dir/iocp-echo.socket
# IOCP_ECHO_TEST_TIMEOUT_SCALE stretches every wait (a positive number: 1.5
# works); seconds are rounded up.
deadline_s=$(awk -v scale="${IOCP_ECHO_TEST_TIMEOUT_SCALE:-1}" \
  'BEGIN { if (scale + 0 <= 0) exit 1; s = 20 * scale; print (s == int(s)) ? s : int(s) + 1 }') ||
  { echo "service-test: IOCP_ECHO_TEST_TIMEOUT_SCALE is not a positive number" >&2; exit 2; }
dynamic_uid=61234  # in the range systemd gives dynamic users

fail() { echo "service-test: $*" >&2; exit 1; }

# The value of KEY= in the unit file (the last one, as systemd takes it).
unit_value() { sed -n "s/^$2=//p" "$1" | tail -n 1; }
expect_setting() {
  grep -qx "$2" "$1" || fail "$(basename "$1") lacks $2 (this test relies on it)"
}

# What the test reproduces and what it assumes of the units.
expect_setting "$service" 'DynamicUser=yes'
expect_setting "$service" 'NoNewPrivileges=yes'
expect_setting "$service" 'StandardInput=socket'
# Standard output would otherwise go into the FIFO and come back as words.
grep -q '^StandardOutput=truncate:/run/' "$service" || fail "iocp-echo.service's console does not go to a file"
grep -q '^ListenFIFO=/' "$socket_unit" || fail "iocp-echo.socket has no ListenFIFO="
exec_start=$(unit_value "$service" ExecStart)
exec_start_pre=$(unit_value "$service" ExecStartPre)
kill_signal=$(unit_value "$service" KillSignal)
nofile=$(unit_value "$service" LimitNOFILE)
# One NAME=VALUE per Environment= line, unquoted, as the unit writes them.
mapfile -t unit_env < <(sed -n 's/^Environment=//p' "$service")
[ -n "$exec_start" ] && [ -n "$exec_start_pre" ] && [ -n "$kill_signal" ] && [ -n "$nofile" ] ||
  fail "iocp-echo.service lacks ExecStart=, ExecStartPre=, KillSignal= or LimitNOFILE="

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# As the service's own processes run: limit, user, a clean environment.
as_service=(prlimit --nofile="$nofile:$nofile"
  setpriv --reuid=$dynamic_uid --regid=$dynamic_uid --clear-groups --no-new-privs
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin "${unit_env[@]}")

wait_for() {  # wait_for FILE TEXT: until FILE holds TEXT
  local end=$((SECONDS + deadline_s))
  until grep -qF -- "$2" "$1"; do
    [ $SECONDS -lt $end ] || fail "no \"$2\" in $(basename "$1") within ${deadline_s}s"
    sleep 0.05
  done
}

# Runs the service's ExecStartPre= command, then its main process, standard
# input on a fresh FIFO held read-write on descriptor 7 (as the socket unit
# holds it), standard output and standard error in files (the journal).
start_service() {
  fifo=$work/console
  rm -f "$fifo" "$work"/stdout "$work"/stderr
  mkfifo -m 0600 "$fifo"
  exec 7<>"$fifo"
  (cd / && exec "${as_service[@]}" sh -c "$exec_start_pre") <&7 7<&- >"$work/stdout" 2>"$work/stderr"
  # The unit's command line, split at blanks as systemd splits this one; in /,
  # systemd's working directory for a system service.
  # shellcheck disable=SC2086
  (cd / && exec "${as_service[@]}" $exec_start) <&7 7<&- >>"$work/stdout" 2>>"$work/stderr" &
  server_pid=$!
  wait_for "$work/stderr" "Accept Process Start"
}

# Waits for the server to end; checks exit code 0 and "Server Close!" last.
expect_clean_end() {
  local code=0 end=$((SECONDS + deadline_s))
  while kill -0 "$server_pid" 2>/dev/null; do
    [ $SECONDS -lt $end ] || fail "the server did not end within ${deadline_s}s"
    sleep 0.05
  done
  wait "$server_pid" || code=$?
  server_pid=
  exec 7<&-
  [ "$code" -eq 0 ] || fail "exit code $code; debug output: $(cat "$work/stderr")"
  [ "$(tail -n 1 "$work/stderr")" = "Server Close!" ] ||
    fail "\"Server Close!\" is not the last line of: $(cat "$work/stderr")"
  if grep -E "process set-up|cannot open|Status page|Error|Failed" "$work/stderr"; then
    fail "standard error reports a failure"
  fi
}

startup_log=$'\nSocket Initiation Success\nIOCP Initiation Success\nMemory Pool Create Success\nAccept Process Start\n'
banner=$'Server Control Commmander\n-------------------------\n Command: start, shutdown\n'

# 1. Up without a typed "start": echoes; a word through the FIFO; stop signal.
start_service
[ "$(stat -c %u "/proc/$server_pid")" = $dynamic_uid ] || fail "the server does not run as uid $dynamic_uid"
# The debug output is standard error from its first byte (not a file), with
# the layer's one line on its completion port backend among the server's.
[ "$(sed '/^Completion port backend: /d' "$work/stderr" | head -c ${#startup_log}; echo .)" = \
  "$startup_log." ] ||
  fail "standard error does not begin with the start-up log: $(cat "$work/stderr")"
[ "$(grep -c '^Completion port backend: ' "$work/stderr")" = 1 ] ||
  fail "standard error does not name the port's backend once: $(cat "$work/stderr")"
soft_nofile=$(awk '/^Max open files/ {print $4}' "/proc/$server_pid/limits")
[ "$soft_nofile" -ge 3100 ] || fail "open files limited to $soft_nofile: 3000 clients do not fit"
exec 5<>/dev/tcp/127.0.0.1/15000
printf 'through the service\n' >&5
IFS= read -r -t "$deadline_s" reply <&5 || fail "no echo from port 15000"
[ "$reply" = "through the service" ] || fail "echoed \"$reply\""
exec 5<&-
wait_for "$work/stderr" "dwBytestransferred==0"  # the client's leaving is handled
echo hello >"$fifo"
wait_for "$work/stdout" "Invalid Operation"
kill -s "$kill_signal" "$server_pid"
expect_clean_end
[ "$(cat "$work/stdout")" = "$banner>>Invalid Operation"$'\n>' ] ||
  fail "console output: $(cat -A "$work/stdout")"

# 2. "shutdown" written to the FIFO ends the service as the console's command.
start_service
echo shutdown >"$fifo"
expect_clean_end

echo "service-test: the unit's command lines start, take words and stop cleanly"
