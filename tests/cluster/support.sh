# Sourced by the cluster tests: what both need of the machine, their failure
# report and wait, and a cluster of two instances started with its addresses.
# The test sets BIN, CLUSTER and DIR first.

# Exit 77 (skipped) where the machine cannot run a cluster.
require_cluster_machine() {
  [ "$(id -u)" = 0 ] && command -v haproxy >/dev/null || { echo "needs root and haproxy"; exit 77; }
  ip netns add "iocp-echo-probe-$$" 2>/dev/null || { echo "ip netns does not work here"; exit 77; }
  ip netns del "iocp-echo-probe-$$"
}

fail() { echo "FAIL: $*"; echo "--- cluster output"; cat "$DIR/out"; echo "--- haproxy";
         cat "$DIR/run/haproxy.log" 2>/dev/null; exit 1; }

# wait_until SECONDS COMMAND...: polls every 0.1 s.
wait_until() {
  local tries=$(($1 * 10)); shift
  for ((t = 0; t < tries; t++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

# Starts scripts/cluster.sh with two instances and waits for "ready"; sets
# cluster (the script's pid), addrs and pids (the instances'), haproxy (its
# pid) and run (the run's number in the namespace names).
start_cluster() {
  CLUSTER_DIR=$DIR/run IOCP_ECHO_BINARY=$BIN "$CLUSTER" 2 >"$DIR/out" 2>&1 &
  cluster=$!
  wait_until 60 grep -qs '^ready$' "$DIR/out" || fail "the cluster did not come up"
  mapfile -t addrs < <(sed -n 's/^instance [0-9]*: echo \([0-9.]*\):15000.*/\1/p' "$DIR/out")
  mapfile -t pids < <(sed -n 's/^instance .* pid \([0-9]*\)$/\1/p' "$DIR/out")
  haproxy=$(sed -n 's/^haproxy: .*(pid \([0-9]*\))$/\1/p' "$DIR/out")
  run=$(sed -n 's/.*netns iocp-echo-\([0-9]*\)-1,.*/\1/p' "$DIR/out")
  [ ${#addrs[@]} = 2 ] && [ ${#pids[@]} = 2 ] && [ -n "$haproxy" ] && [ -n "$run" ] ||
    fail "the cluster did not say where its instances are"
}
