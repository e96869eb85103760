# Sourced by the cluster tests and scripts/cluster-drain.sh: what they need of
# the machine, their failure report and wait, an instance's metric, and a
# cluster of two instances started with its addresses.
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

# metric ADDR NAME: a sample of an instance's /metrics, over bash's /dev/tcp.
metric() {
  local reply
  exec 5<>"/dev/tcp/$1/15001" || return 1
  printf 'GET /metrics HTTP/1.0\r\nHost: %s\r\n\r\n' "$1" >&5
  reply=$(cat <&5)
  exec 5<&-
  awk -v name="$2" '$1 == name { print $2 }' <<<"$reply" | tr -d '\r'
}

# Clients both instances have refused (accepted and closed for want of records).
refused() { echo $(($(metric "${addrs[0]}" iocp_echo_connections_refused_total) +
                    $(metric "${addrs[1]}" iocp_echo_connections_refused_total))); }

# HAProxy's per-instance maxconn, as the run's haproxy.cfg gives it.
haproxy_maxconn() {
  awk '$1 == "server" && $2 == "echo1" { for (i = 3; i < NF; i++) if ($i == "maxconn") print $(i + 1) }' \
    "$DIR/run/haproxy.cfg"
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
