#!/usr/bin/env bash
# User and kernel time per 10 000 echoes of the twin (uring-echo), the port
# alone (port-echo) and iocp-echo on io_uring, taken as the yardstick's
# cpu.sh takes them: /proc/PID/stat around a 5 s load after 1 s of warm-up.
# Where port-echo's user time is below iocp-echo's, the difference is the
# server's own handlers.
#   bench/port/cpu-alone.sh BUILD_DIR [CONNS:BYTES:DEPTH] [SERVER_CPUS]
# BUILD_DIR is a Release build; the load gets the 8 CPUs after SERVER_CPUS.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: cpu-alone.sh BUILD_DIR [CONNS:BYTES:DEPTH] [SERVER_CPUS]}" && pwd)
cell=${2:-1000:64:1}
cpus=${3:-0-3}
if [ -z "${CPU_ALONE_IN_NETNS:-}" ]; then
  # shellcheck disable=SC2016  # the inner shell expands them
  CPU_ALONE_IN_NETNS=1 exec unshare -n bash -c 'ip link set lo up; exec "$0" "$@"' "$0" "$@"
fi
YARDSTICK=$ROOT/../shared/yardstick
: "${ECHOLOAD:=${TMPDIR:-/tmp}/yardstick-build/echoload}"
[ -x "$ECHOLOAD" ] || make -s -C "$YARDSTICK" OUT="$(dirname "$ECHOLOAD")" >/dev/null
IFS=: read -r conns size depth <<<"$cell"
threads=$((${cpus##*-} - ${cpus%%-*} + 1))
load_cpus=$((${cpus##*-} + 1))-$((${cpus##*-} + 8))
export IOCP_ECHO_DEBUG_OUTPUT=/dev/null IOCP_ECHO_STATUS_ADDR=off IOCP_ECHO_PORT_BACKEND=io_uring

ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12, $13 }'; }

# measure NAME PORT COMMAND: one line of echoes/s and CPU per 10 000 echoes.
measure() {
  local name=$1 port=$2 session pid u0 s0 u1 s1 msgs
  setsid taskset -c "$cpus" bash -c "exec $3" >/dev/null 2>&1 </dev/null &
  session=$!
  for _ in $(seq 100); do ss -Hltn "sport = :$port" | grep -q . && break; sleep 0.05; done
  pid=$(ss -Hltnp "sport = :$port" | grep -o 'pid=[0-9]*' | head -n 1 | cut -d= -f2)
  taskset -c "$load_cpus" "$ECHOLOAD" -p "$port" -c "$conns" -s "$size" -d "$depth" -t 1 -T 8 >/dev/null 2>&1
  read -r u0 s0 < <(ticks "$pid")
  msgs=$(taskset -c "$load_cpus" "$ECHOLOAD" -p "$port" -c "$conns" -s "$size" -d "$depth" -t 5 -T 8 2>/dev/null |
    tail -n 1 | grep -o '"msgs":[0-9]*' | cut -d: -f2)
  read -r u1 s1 < <(ticks "$pid")
  awk -v n="$name" -v m="$msgs" -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v hz="$(getconf CLK_TCK)" 'BEGIN {
    printf "%-10s %9.0f msgs/s   user %5.1f ms   kernel %5.1f ms   per 10k echoes\n", n, m / 5,
      u * 1000 / hz * 10000 / m, s * 1000 / hz * 10000 / m }'
  kill "$pid" 2>/dev/null || true
  for p in $(ps -o pid= --sid "$session" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  wait "$session" 2>/dev/null || true
  sleep 0.5
}

echo "# $cell, server CPUs $cpus, load CPUs $load_cpus x 8 threads"
measure twin 16301 "$build/bench/uring-echo --port 16301 --threads $threads"
measure port-echo 16302 "$build/bench/port-echo --port 16302 --threads $threads"
measure iocp-echo 15000 "bash -c \"{ echo start; sleep 100; } | exec $build/iocp-echo\""
