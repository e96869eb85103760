#!/usr/bin/env bash
# Two instances behind HAProxy: they hold 3500 clients at once, all echoing;
# at capacity, clients queued in HAProxy are all served once others leave;
# new clients go to the other instance once one is shut down; SIGTERM to the
# script stops everything it started. Arguments: iocp-echo, echo-load and
# scripts/cluster.sh. Exit 77: this machine cannot run it.
set -euo pipefail
BIN=$1 LOAD=$2 CLUSTER=$3
# shellcheck source=tests/cluster/support.sh
source "$(dirname "$0")/support.sh"
require_cluster_machine

DIR=$(mktemp -d /tmp/iocp-echo-cluster-test.XXXXXX)
cluster=""
trap '[ -z "$cluster" ] || { kill -TERM "$cluster"; wait "$cluster"; } 2>/dev/null; rm -rf "$DIR"' EXIT

start_cluster
grep -q "${addrs[0]}:15001" "$DIR/run/prometheus.yml" && grep -q "${addrs[1]}:15001" "$DIR/run/prometheus.yml" ||
  fail "the scrape config does not name both instances"
if command -v promtool >/dev/null; then
  promtool check config "$DIR/run/prometheus.yml" >/dev/null || fail "promtool rejects the scrape config"
fi

# 3500 clients at once: more than one instance holds, every one echoing ten
# times. A client that is done stays open until every one is, and 10 s
# longer, for the instances to be seen holding all: on a fast machine the
# first are done before the last connect, and on two CPUs shared with HAProxy
# and other tests the last connect many seconds after the first.
"$LOAD" --connections 3500 --size 64 --messages 35000 --hold-seconds 10 --seconds 120 \
  --connect-seconds 60 >"$DIR/load" 2>&1 &
load=$!
held() {
  local a b
  a=$(metric "${addrs[0]}" iocp_echo_connections) && b=$(metric "${addrs[1]}" iocp_echo_connections) ||
    { echo "a status page did not answer" >"$DIR/held"; return 1; }
  echo "$a and $b" >"$DIR/held"
  [ $((a + b)) = 3500 ] && [ "$a" -gt 0 ] && [ "$b" -gt 0 ] && [ "$a" -le 3000 ] && [ "$b" -le 3000 ]
}
# echo_sockets STATE [NETNS]: TCP sockets on port 15000 in that state.
echo_sockets() { ss -Htn ${2:+-N "$2"} state "$1" '( sport = :15000 )' | wc -l; }
# What the kernels hold: established and half-open echo connections at each
# instance, and the clients' connections to HAProxy.
sockets() {
  local i ns
  for i in 1 2; do
    ns=iocp-echo-$run-$i
    echo "instance $i: $(echo_sockets established "$ns") established, $(echo_sockets syn-recv "$ns") syn-recv"
  done
  echo "haproxy: $(echo_sockets established) clients established"
}
# Stops waiting early when the load has ended: it cannot be held any more.
all_held=0
held_or_load_ended() { if held; then all_held=1; else ! kill -0 "$load" 2>/dev/null; fi; }
wait_until 90 held_or_load_ended
[ "$all_held" = 1 ] ||
  fail "3500 clients were not held across both instances: last seen $(cat "$DIR/held"); $(sockets)
echo-load $(kill -0 "$load" 2>/dev/null && echo "still running" || echo ended): $(cat "$DIR/load")"
wait "$load" || fail "echo-load: $(cat "$DIR/load")"
grep -q '^connections: 3500 conn$' "$DIR/load" && grep -q '^errors: 0 count$' "$DIR/load" ||
  fail "not every client echoed: $(cat "$DIR/load")"
[ "$(metric "${addrs[0]}" iocp_echo_connections_refused_total)" = 0 ] || fail "instance 1 refused clients"

# At capacity: both instances full (HAProxy's per-instance maxconn each), as
# many more clients queued in HAProxy as the margin of maxconn below the
# instance's 3000 records, then the full ones leave at once. HAProxy hands
# each freed slot to a queued client while the instance may still be closing
# the client that left; the margin covers that many, so every queued client
# is served, none refused.
maxconn=$(haproxy_maxconn)
[ -n "$maxconn" ] && [ "$maxconn" -lt 3000 ] || fail "no per-instance maxconn below 3000 in haproxy.cfg"
waiting=$((3000 - maxconn))
refused_before=$(refused)
# The full ones hold 15 s after their echoes, then all close at once (as
# echo-load closes: a reset each), while the queued ones wait.
"$LOAD" --connections $((2 * maxconn)) --size 64 --messages $((2 * maxconn)) --hold-seconds 15 \
  --seconds 120 --connect-seconds 60 >"$DIR/full" 2>&1 &
full=$!
full_held() {
  local a b
  a=$(metric "${addrs[0]}" iocp_echo_connections) && b=$(metric "${addrs[1]}" iocp_echo_connections) &&
    echo "$a and $b" >"$DIR/held" && [ "$a" = "$maxconn" ] && [ "$b" = "$maxconn" ]
}
wait_until 90 full_held || fail "the instances did not fill to $maxconn each: last seen $(cat "$DIR/held"); $(sockets)"
"$LOAD" --connections $waiting --size 64 --messages $waiting --seconds 120 --connect-seconds 60 \
  >"$DIR/queued" 2>&1 &
queued=$!
# All connected to HAProxy, none to an instance: they wait in its queue.
clients_at_haproxy() { [ "$(echo_sockets established)" = "$1" ]; }
wait_until 60 clients_at_haproxy $((2 * maxconn + waiting)) ||
  fail "the $waiting queued clients did not all reach HAProxy; $(sockets)"
full_held || fail "a queued client reached a full instance, or the full ones left too soon: $(cat "$DIR/held")"
wait "$full" || fail "the clients that filled the instances: $(cat "$DIR/full")"
code=0
wait "$queued" || code=$?
grep -q "^connections: $waiting conn\$" "$DIR/queued" && grep -q '^errors: 0 count$' "$DIR/queued" &&
  [ "$code" = 0 ] ||
  fail "not every queued client was echoed (refused by the instances: $(($(refused) - refused_before))): $(cat "$DIR/queued")"
[ "$(refused)" = "$refused_before" ] || fail "the instances refused $(($(refused) - refused_before)) clients"
wait_until 30 clients_at_haproxy 0 || fail "clients are left connected to HAProxy; $(sockets)"

# Instance 1 shuts down; HAProxy's check takes it out and new clients reach instance 2.
echo shutdown >"$DIR/run/console-1"
wait_until 30 sh -c "! kill -0 ${pids[0]} 2>/dev/null" || fail "instance 1 did not stop"
wait_until 30 grep -q 'echo1 is DOWN' "$DIR/run/haproxy.log" || fail "HAProxy did not take instance 1 out"
before=$(metric "${addrs[1]}" iocp_echo_connections_accepted_total)
"$LOAD" --connections 50 --size 64 --messages 500 --connect-seconds 30 >"$DIR/load" 2>&1 ||
  fail "new clients were not served: $(cat "$DIR/load")"
after=$(metric "${addrs[1]}" iocp_echo_connections_accepted_total)
[ $((after - before)) -ge 50 ] || fail "instance 2 accepted $((after - before)) of 50 new clients"

# SIGTERM: HAProxy and the instance left stop, each instance exits 0, nothing is left.
kill -TERM "$cluster"
code=0
wait "$cluster" || code=$?
cluster=""
[ "$code" = 0 ] || fail "cluster.sh exited $code"
grep -q '^instance 1 exited 0$' "$DIR/out" && grep -q '^instance 2 exited 0$' "$DIR/out" ||
  fail "an instance did not exit 0"
for pid in "$haproxy" "${pids[@]}"; do
  ! kill -0 "$pid" 2>/dev/null || fail "process $pid is still running"
done
! ip netns list | grep -q "iocp-echo-$run-" || fail "a namespace is left: $(ip netns list)"
! ip -o link | grep -q "ie${run}h" || fail "a link is left"
echo "cluster test passed"
