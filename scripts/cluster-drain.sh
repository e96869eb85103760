#!/usr/bin/env bash
# Measures a drain at capacity behind HAProxy: two instances (scripts/cluster.sh
# 2) filled to HAProxy's per-instance maxconn with idle clients, QUEUED more
# clients waiting in HAProxy's queue, then the idle ones all close at once
# (echo-load's resets) and the queued ones are handed the freed slots. Prints
# per run how many queued clients the instances refused (accepted and closed
# for want of records) and how many were not echoed.
#
# Usage: scripts/cluster-drain.sh QUEUED RUNS   (root; CLUSTER_MARGIN as for
# scripts/cluster.sh; IOCP_ECHO_BINARY, ECHO_LOAD default build/...)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
QUEUED=${1:?usage: cluster-drain.sh QUEUED RUNS}
RUNS=${2:?usage: cluster-drain.sh QUEUED RUNS}
BIN=$(realpath "${IOCP_ECHO_BINARY:-$ROOT/build/iocp-echo}")
LOAD=$(realpath "${ECHO_LOAD:-$ROOT/build/bench/echo-load}")
CLUSTER=$ROOT/scripts/cluster.sh
# shellcheck source=tests/cluster/support.sh
source "$ROOT/tests/cluster/support.sh"
require_cluster_machine

DIR=$(mktemp -d /tmp/iocp-echo-cluster-drain.XXXXXX)
cluster=""
trap '[ -z "$cluster" ] || { kill -TERM "$cluster"; wait "$cluster"; } 2>/dev/null; rm -rf "$DIR"' EXIT

full_held() {
  [ "$(metric "${addrs[0]}" iocp_echo_connections)" = "$maxconn" ] &&
    [ "$(metric "${addrs[1]}" iocp_echo_connections)" = "$maxconn" ]
}
at_haproxy() { [ "$(ss -Htn state established '( sport = :15000 )' | wc -l)" = "$1" ]; }

start_cluster
maxconn=$(haproxy_maxconn)
echo "margin $((3000 - maxconn)) (maxconn $maxconn), $QUEUED queued, $RUNS runs"
for run_no in $(seq "$RUNS"); do
  before=$(refused)
  "$LOAD" --connections $((2 * maxconn)) --size 64 --messages $((2 * maxconn)) --hold-seconds 10 \
    --seconds 180 --connect-seconds 90 >"$DIR/full" 2>&1 &
  full=$!
  wait_until 120 full_held || fail "the instances did not fill to $maxconn each"
  "$LOAD" --connections "$QUEUED" --size 64 --messages "$QUEUED" --seconds 120 --connect-seconds 60 \
    >"$DIR/queued" 2>&1 &
  queued=$!
  wait_until 60 at_haproxy $((2 * maxconn + QUEUED)) || fail "the queued clients did not all reach HAProxy"
  full_held || fail "the idle clients left before the queued ones were all waiting"
  wait "$full" || true
  wait "$queued" || true
  served=$(sed -n 's/^connections: \([0-9]*\) conn$/\1/p' "$DIR/queued")
  errors=$(sed -n 's/^errors: \([0-9]*\) count$/\1/p' "$DIR/queued")
  echo "run $run_no: refused $(($(refused) - before)), errors ${errors:-?}, connections ${served:-?} of $QUEUED"
  wait_until 60 at_haproxy 0 || fail "clients are left connected to HAProxy"
done
