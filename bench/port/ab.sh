#!/usr/bin/env bash
# Compares two iocp-echo binaries on one load cell: runs them in turn, the
# order swapped every round, and prints each round's messages/s and server CPU
# per message, then the ratio B/A per round and over all rounds. Alternating
# in short rounds keeps a busy machine's drift out of the ratio.
#   bench/port/ab.sh A_BINARY B_BINARY [ROUNDS] [CONNECTIONS:BYTES:DEPTH]
# Runs inside a network namespace of its own when the system allows one, so
# port 15000 is free. LOAD is echo-load (default: build-bench/bench/echo-load).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${AB_IN_NETNS:-}" ]; then
  AB_IN_NETNS=1 exec "$ROOT/tests/netns-run.sh" "$0" "$@"
fi
A=$(realpath "${1:?A binary}")
B=$(realpath "${2:?B binary}")
ROUNDS=${3:-6}
IFS=: read -r CONNS SIZE DEPTH <<<"${4:-1000:64:1}"
LOAD=${LOAD:-$ROOT/build-bench/bench/echo-load}
SERVER_CPUS=${SERVER_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-$(($(nproc) - 1))}

work=$(mktemp -d)
server=""
trap '[ -z "$server" ] || kill -KILL "$server" 2>/dev/null; rm -rf "$work"' EXIT

# cpu_ticks: user and system ticks of the running server.
cpu_ticks() { sed 's/.*) //' "/proc/$server/stat" | awk '{ print $12, $13 }'; }

# run BINARY: one 3 s load (CPU read over its middle 2 s); prints
# "msg/s user-us/msg sys-us/msg".
run() {
  local u0 s0 u1 s1 t
  rm -f "$work/console" "$work/debug.log"
  mkfifo "$work/console"
  IOCP_ECHO_STATUS_ADDR=off IOCP_ECHO_DEBUG_OUTPUT="$work/debug.log" \
    taskset -c "$SERVER_CPUS" "$1" <"$work/console" >/dev/null 2>&1 &
  server=$!
  exec 3>"$work/console"
  echo start >&3
  for _ in $(seq 100); do (exec 4<>/dev/tcp/127.0.0.1/15000) 2>/dev/null && break; sleep 0.1; done
  taskset -c "$LOAD_CPUS" "$LOAD" --connections "$CONNS" --size "$SIZE" --depth "$DEPTH" \
    --seconds 3 --warmup 0.5 >"$work/load" &
  local load=$!
  sleep 0.8
  read -r u0 s0 < <(cpu_ticks)
  sleep 2
  read -r u1 s1 < <(cpu_ticks)
  wait "$load" || { echo "ab: echo-load failed" >&2; cat "$work/load" >&2; exit 1; }
  echo shutdown >&3
  exec 3>&-
  wait "$server" || true
  server=""
  t=$(awk '$1 == "throughput:" { print $2 }' "$work/load")
  awk -v t="$t" -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%d %.2f %.2f\n", t, u * 1e6 / hz / (t * 2), s * 1e6 / hz / (t * 2) }'
}

echo "cell ${CONNS} x ${SIZE} x ${DEPTH}, server CPUs $SERVER_CPUS, load CPUs $LOAD_CPUS"
printf '%-5s %-2s %10s %12s %12s\n' round bin msg/s user-us/msg sys-us/msg
for ((i = 1; i <= ROUNDS; i++)); do
  if ((i % 2)); then order="A B"; else order="B A"; fi
  for w in $order; do
    if [ "$w" = A ]; then bin=$A; else bin=$B; fi
    read -r t u s < <(run "$bin")
    printf '%-5s %-2s %10s %12s %12s\n' "$i" "$w" "$t" "$u" "$s"
    echo "$i $w $t" >>"$work/results"
  done
done
awk '{ v[$1, $2] = $3; if ($1 > n) n = $1 }
  END {
    printf "B/A per round:"
    for (i = 1; i <= n; i++) { printf " %.3f", v[i, "B"] / v[i, "A"]; a += v[i, "A"]; b += v[i, "B"] }
    printf "\nB/A over all rounds: %.3f (A %d msg/s, B %d msg/s)\n", b / a, a / n, b / n
  }' "$work/results"
