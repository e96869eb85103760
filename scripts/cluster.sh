#!/usr/bin/env bash
# Runs N iocp-echo instances behind HAProxy on this machine:
#   scripts/cluster.sh N
# Each instance runs in a network namespace of its own, reached over a veth
# pair at an address of 198.18.0.0/15 (the benchmarking range), and listens on
# its port 15000 with its status page on port 15001 of that address. HAProxy
# (TCP mode, leastconn, at most MAXCONN connections per instance, a margin
# below its 3000, health checks on each status page's /readyz) listens on
# 127.0.0.1:15000 in the caller's namespace.
# A Prometheus scrape config for all instances is written to the run folder.
# SIGTERM or Ctrl-C stops HAProxy, then each instance with "shutdown", and
# removes the namespaces; the exit code is 0 when the cluster came up and
# every instance exited 0. Ended any other way (SIGKILL included), HAProxy
# and the instances get SIGTERM at once and a watcher removes the namespaces
# and links; a run also removes those that a killed earlier run left.
# Environment: IOCP_ECHO_BINARY (default build/iocp-echo), CLUSTER_DIR (the
# run folder: consoles, logs, configs; default a new folder under /tmp),
# CLUSTER_MARGIN (clients below 3000 per instance for HAProxy's maxconn).
# Needs root (ip netns), Debian's haproxy and setpriv (util-linux).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
N=${1:?usage: scripts/cluster.sh N}
[[ $N =~ ^[1-9][0-9]*$ && $N -le 60 ]] || { echo "cluster: N is 1 to 60" >&2; exit 2; }
BIN=$(realpath "${IOCP_ECHO_BINARY:-$ROOT/build/iocp-echo}")
[ -x "$BIN" ] || { echo "cluster: no program at $BIN (build it, or set IOCP_ECHO_BINARY)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "cluster: needs root for ip netns" >&2; exit 2; }
command -v haproxy >/dev/null || { echo "cluster: needs haproxy (scripts/install-deps.sh)" >&2; exit 2; }
DIR=${CLUSTER_DIR:-$(mktemp -d /tmp/iocp-echo-cluster.XXXXXX)}
mkdir -p "$DIR"
RUN=$(($$ % 10000))          # names this run's namespaces and links
NET=198.$((18 + RUN % 2)).$((RUN / 2 % 256))   # a /24 of its own per run
CAPACITY=3000                # clients one instance holds
# HAProxy hands a freed slot to a queued client as soon as it has closed its
# side; the instance may not have closed its own yet, and at 3000 it would
# refuse the newcomer. The margin covers those closes in flight
# (docs/scale-out.md has the measurement).
# CLUSTER_MARGIN sets another, for measuring (scripts/cluster-drain.sh).
MARGIN=${CLUSTER_MARGIN:-50}
[[ $MARGIN =~ ^[0-9]+$ && $MARGIN -lt $CAPACITY ]] || { echo "cluster: CLUSTER_MARGIN is 0 to 2999" >&2; exit 2; }
MAXCONN=$((CAPACITY - MARGIN))

# Every instance gets more descriptors than its 3000 clients need.
ulimit -n "$(ulimit -Hn)"

ns_name() { echo "iocp-echo-$RUN-$1"; }
host_addr() { echo "$NET.$(($1 * 4 - 3))"; }
inst_addr() { echo "$NET.$(($1 * 4 - 2))"; }

pids=() consoles=() haproxy="" sleeper=""
stopping=0 ready=0

# Runs "$@" in the background with standard input from $1 and output to $2,
# and no other descriptor of this script (a console's write end inherited by
# another child would keep that console from ever ending). The program gets
# SIGTERM when this script ends, however it ends.
spawn() {
  local in=$1 out=$2 fd; shift 2
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      [ "$fd" -gt 2 ] && eval "exec $fd>&-"
    done
    exec <"$in" >"$out" 2>&1
    exec setpriv --pdeathsig TERM "$@"
  ) &
}

# Deletes namespace ns, iocp-echo-<run>-<i>, and first its host-side link
# ie<run>h<i>: deleting one end of a veth pair deletes both at once, where a
# namespace's own links would go only later, when the kernel gets round to it.
delete_namespace() {
  local ns=$1 link; link=$(sed 's/^iocp-echo-\([0-9]*\)-\([0-9]*\)$/ie\1h\2/' <<<"$ns")
  ip link del "$link" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
}

# Namespaces of earlier runs that no process uses any more (a run killed
# before it could clean up), and host-side links whose namespace is gone.
remove_leftovers() {
  local ns link
  for ns in $(ip netns list | awk '$1 ~ /^iocp-echo-[0-9]+-[0-9]+$/ { print $1 }'); do
    if [ -z "$(ip netns pids "$ns" 2>/dev/null)" ]; then delete_namespace "$ns"; fi
  done
  for link in $(ip -o link show | sed -n 's/^[0-9]*: \(ie[0-9]*h[0-9]*\)@.*/\1/p'); do
    ns=$(sed 's/^ie\([0-9]*\)h\([0-9]*\)$/iocp-echo-\1-\2/' <<<"$link")
    if ! ip netns list | grep -q "^$ns\b"; then ip link del "$link" 2>/dev/null || true; fi
  done
}

# Waits in the background for this script to end (its pipe's write end,
# which only the script holds, then reads as ended) and removes this run's
# links and namespaces; after a clean stop there is nothing left to remove.
start_watcher() {
  exec {watch}> >(
    exec >/dev/null 2>&1
    trap '' INT TERM HUP
    cat
    for i in $(seq "$N"); do delete_namespace "$(ns_name "$i")"; done
  )
}

# Makes namespace i with its loopback and one veth link to the caller.
make_namespace() {
  local i=$1 ns; ns=$(ns_name "$i")
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add "ie${RUN}h$i" type veth peer name "ie${RUN}n$i"
  ip link set "ie${RUN}n$i" netns "$ns"
  ip addr add "$(host_addr "$i")/30" dev "ie${RUN}h$i"
  ip link set "ie${RUN}h$i" up
  ip -n "$ns" addr add "$(inst_addr "$i")/30" dev "ie${RUN}n$i"
  ip -n "$ns" link set "ie${RUN}n$i" up
}

# Starts instance i with its console on a fifo that this script holds open.
start_instance() {
  local i=$1 fd
  mkfifo "$DIR/console-$i"
  IOCP_ECHO_STATUS_ADDR="$(inst_addr "$i"):15001" IOCP_ECHO_DEBUG_OUTPUT="$DIR/debug-$i.log" \
    spawn "$DIR/console-$i" "$DIR/stdout-$i.log" ip netns exec "$(ns_name "$i")" "$BIN"
  pids[i]=$!
  exec {fd}>"$DIR/console-$i"
  consoles[i]=$fd
  echo start >&"$fd"
}

wait_for_accepting() {
  local i=$1
  for _ in $(seq 100); do
    grep -q "Accept Process Start" "$DIR/debug-$i.log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "cluster: instance $i did not start; see $DIR/debug-$i.log" >&2
  return 1
}

# HAProxy binds its frontend some time after it starts, longer on a busy
# machine: until then a client is refused.
wait_for_haproxy() {
  for _ in $(seq 300); do
    kill -0 "$haproxy" 2>/dev/null || break
    ss -Hltnp 'sport = :15000' | grep -q "pid=$haproxy," && return 0
    sleep 0.1
  done
  echo "cluster: haproxy is not listening on 127.0.0.1:15000; see $DIR/haproxy.log" >&2
  return 1
}

write_configs() {
  {
    echo "global"
    echo "  maxconn $((N * CAPACITY + 1000))"
    echo "defaults"
    echo "  mode tcp"
    echo "  timeout connect 5s"
    echo "  timeout client 1h"
    echo "  timeout server 1h"
    echo "  timeout queue 30s"
    echo "  retries 3"
    echo "  option redispatch"
    echo "frontend echo"
    echo "  bind 127.0.0.1:15000"
    echo "  maxconn $((N * CAPACITY + 1000))"
    echo "  default_backend instances"
    echo "backend instances"
    echo "  balance leastconn"
    echo "  option httpchk GET /readyz"
    for i in $(seq "$N"); do
      echo "  server echo$i $(inst_addr "$i"):15000 maxconn $MAXCONN check port 15001 inter 1s fall 2 rise 1"
    done
  } >"$DIR/haproxy.cfg"
  {
    echo "scrape_configs:"
    echo "  - job_name: iocp-echo"
    echo "    scrape_interval: 5s"
    echo "    static_configs:"
    echo "      - targets:"
    for i in $(seq "$N"); do echo "          - $(inst_addr "$i"):15001"; done
  } >"$DIR/prometheus.yml"
}

# Stops HAProxy, then every instance with "shutdown", then the namespaces.
stop_all() {
  local failed=$((1 - ready)) i code  # a cluster that never came up has failed
  [ "$stopping" = 1 ] && return
  stopping=1
  trap '' INT TERM PIPE
  [ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null || true
  if [ -n "$haproxy" ]; then
    kill -TERM "$haproxy" 2>/dev/null || true
    wait "$haproxy" 2>/dev/null || true
  fi
  for i in "${!pids[@]}"; do
    { echo shutdown >&"${consoles[i]}"; } 2>/dev/null || true
    eval "exec ${consoles[i]}>&-"
  done
  for i in "${!pids[@]}"; do
    code=0
    wait "${pids[i]}" || code=$?
    echo "instance $i exited $code"
    [ "$code" = 0 ] || failed=1
  done
  for i in $(seq "$N"); do delete_namespace "$(ns_name "$i")"; done
  echo "cluster stopped; logs in $DIR"
  exit "$failed"
}
trap stop_all INT TERM EXIT

write_configs
remove_leftovers
start_watcher
for i in $(seq "$N"); do make_namespace "$i"; start_instance "$i"; done
for i in $(seq "$N"); do wait_for_accepting "$i"; done
spawn /dev/null "$DIR/haproxy.log" haproxy -db -f "$DIR/haproxy.cfg"
haproxy=$!
wait_for_haproxy
for i in $(seq "$N"); do
  echo "instance $i: echo $(inst_addr "$i"):15000, status page http://$(inst_addr "$i"):15001/," \
       "console $DIR/console-$i, netns $(ns_name "$i"), pid ${pids[i]}"
done
echo "haproxy: 127.0.0.1:15000, leastconn over $N instances (pid $haproxy)"
echo "prometheus scrape config: $DIR/prometheus.yml"
echo "ready"
ready=1
while :; do
  sleep 1 &
  sleeper=$!
  wait "$sleeper" || true
done
