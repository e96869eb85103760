#!/usr/bin/env bash
# scripts/cluster.sh with two instances: a run removes what a killed earlier
# run left, and only that; each child holds only its own descriptors; hostile peers on an
# instance's status page do not take it out of HAProxy; a SIGKILL of the
# script leaves nothing running and no namespace or link. Arguments:
# iocp-echo, echo-load, hostile-peers and scripts/cluster.sh. Exit 77: this
# machine cannot run it.
set -euo pipefail
BIN=$1 LOAD=$2 HOSTILE=$3 CLUSTER=$4
# shellcheck source=tests/cluster/support.sh
source "$(dirname "$0")/support.sh"
require_cluster_machine

DIR=$(mktemp -d /tmp/iocp-echo-lifetime-test.XXXXXX)
cluster="" stale=$(( ($$ + 5000) % 10000 )) live=$(( ($$ + 5001) % 10000 )) user=""
trap '[ -z "$cluster" ] || { kill -TERM "$cluster"; wait "$cluster"; } 2>/dev/null
      [ -z "$user" ] || kill "$user" 2>/dev/null || true
      for ns in "iocp-echo-$stale-1" "iocp-echo-$live-1"; do ip netns del "$ns" 2>/dev/null || true; done
      ip link del "ie${stale}h2" 2>/dev/null || true
      rm -rf "$DIR"' EXIT

# What a run killed before it could clean up leaves: a namespace that no
# process uses, and a host-side link whose namespace is gone.
ip netns add "iocp-echo-$stale-1"
ip link add "ie${stale}h2" type veth peer name "ie${stale}n2"
# A namespace of that name that a process still uses belongs to a live run.
ip netns add "iocp-echo-$live-1"
ip netns exec "iocp-echo-$live-1" sleep 300 &
user=$!

start_cluster

if [ "$run" != "$stale" ]; then
  ! ip netns list | grep -q "^iocp-echo-$stale-1\b" || fail "the stale namespace is left"
  ! ip -o link show | grep -q ": ie${stale}h2@" || fail "the stale link is left"
fi
[ "$run" = "$live" ] || ip netns list | grep -q "^iocp-echo-$live-1\b" ||
  fail "a namespace in use was removed"

# consoles_of PID: the consoles the process holds, as "fd:flags:path".
consoles_of() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    case $(readlink "$fd") in
      */console-*) echo "${fd##*/}:$(awk '/^flags:/ { print $2 }' "/proc/$1/fdinfo/${fd##*/}"):$(readlink "$fd")" ;;
    esac
  done
}
for i in 0 1; do
  held=$(consoles_of "${pids[i]}")
  [ "$held" = "0:$(awk '/^flags:/ { print $2 }' "/proc/${pids[i]}/fdinfo/0"):$DIR/run/console-$((i + 1))" ] ||
    fail "instance $((i + 1)) holds consoles other than its own input: $held"
done
[ -z "$(consoles_of "$haproxy")" ] || fail "HAProxy holds consoles: $(consoles_of "$haproxy")"

# Peers that trickle or sit silent on instance 1's status page: HAProxy's
# check (the script's own) keeps it UP, and every echo through HAProxy is
# answered, the page's ordinary requests too.
for peers in "trickle 250" "silent 210"; do
  set -- $peers
  "$HOSTILE" --host "${addrs[0]}" --mode "$1" --peers "$2" --requests 10 --seconds 8 \
    --deadline-ms 5000 >"$DIR/hostile" 2>&1 &
  hostile=$!
  sleep 2
  "$LOAD" --connections 12 --size 64 --messages 120 --connect-seconds 10 --seconds 30 >"$DIR/load" 2>&1 ||
    fail "$1 peers: echoes through HAProxy failed: $(cat "$DIR/load")"
  wait "$hostile"
  grep -q '^errors: 0 count$' "$DIR/load" || fail "$1 peers: not every echo was answered: $(cat "$DIR/load")"
  ! grep -q 'is DOWN' "$DIR/run/haproxy.log" || fail "$1 peers: HAProxy took an instance out"
  answered=$(sed -n 's/^answered_within_deadline: //p' "$DIR/hostile")
  [ "${answered:-0}" -ge 9 ] || fail "$1 peers: the page answered ${answered:-0} of 10: $(cat "$DIR/hostile")"
done

# SIGKILL: within 10 s no process of the run, no listener on 15000, no
# namespace and no link are left.
killed=$(date +%s.%N)
kill -KILL "$cluster"
wait "$cluster" 2>/dev/null || true
cluster=""
nothing_left() {
  local pid
  for pid in "$haproxy" "${pids[@]}"; do ! kill -0 "$pid" 2>/dev/null || return 1; done
  ! pgrep -f "$CLUSTER 2\$" >/dev/null &&  # the script and its watcher
    [ -z "$(ss -Hltn 'sport = :15000')" ] &&
    ! ip netns list | grep -q "iocp-echo-$run-" &&
    ! ip -o link show | grep -q ": ie${run}h"
}
wait_until 10 nothing_left ||
  fail "left after SIGKILL: processes $(pgrep -af "$CLUSTER 2\$|haproxy|$BIN" | tr '\n' ';')" \
       "listeners $(ss -Hltn 'sport = :15000' | wc -l), namespaces $(ip netns list | tr '\n' ' ')"
awk -v a="$killed" -v b="$(date +%s.%N)" 'BEGIN { printf "nothing left %.1f s after the SIGKILL\n", b - a }'
echo "lifetime test passed"
