#!/usr/bin/env bash
# Where a server's CPU goes under one load cell: perf samples the server
# (cpu-clock, which needs no hardware counters) for 3 s in the middle of a
# 6 s load and prints the share of kernel and user space, the time per echo,
# then the hottest user-space symbols. Runs inside a network namespace of
# its own when the system allows one, so port 15000 is free.
#   bench/port/profile.sh [SERVER] [CONNECTIONS:BYTES:DEPTH]
# SERVER is iocp-echo (default) or a reference server of bench/ref; BUILD is
# the build directory (default build-bench), built by scripts/bench.sh.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${PROFILE_IN_NETNS:-}" ]; then
  PROFILE_IN_NETNS=1 exec "$ROOT/tests/netns-run.sh" "$0" "$@"
fi
command -v perf >/dev/null || { echo "profile: needs perf (Debian's linux-perf)" >&2; exit 2; }
NAME=${1:-iocp-echo}
IFS=: read -r CONNS SIZE DEPTH <<<"${2:-1000:64:1}"
BUILD=${BUILD:-$ROOT/build-bench}
SERVER_CPUS=${SERVER_CPUS:-0-3}
SERVER_THREADS=4
LOAD_CPUS=${LOAD_CPUS:-4-$(($(nproc) - 1))}
PORT=15000
WORK=$(mktemp -d)
# shellcheck source=bench/servers.sh
source "$ROOT/bench/servers.sh"
trap '[ -z "$SERVER_PID" ] || kill -KILL "$SERVER_PID" 2>/dev/null; rm -rf "$WORK"' EXIT

start_server "$NAME"
taskset -c "$LOAD_CPUS" "$BUILD/bench/echo-load" --connections "$CONNS" --size "$SIZE" \
  --depth "$DEPTH" --seconds 6 --warmup 0.5 >"$WORK/load" &
load=$!
sleep 1.5
perf record -q -g -F 4000 -e cpu-clock -p "$SERVER_PID" -o "$WORK/perf.data" -- sleep 3 >/dev/null 2>&1
wait "$load" || { echo "profile: echo-load failed" >&2; cat "$WORK/load" >&2; exit 1; }
stop_server

echo "$NAME, $CONNS x $SIZE x $DEPTH: $(awk '$1 == "throughput:" { print $2, $3 }' "$WORK/load")"
# The share of each object, and the samples' time per echo: each sample
# stands for 1/4000 s of one CPU.
perf report -i "$WORK/perf.data" --no-children -g none --sort dso -n 2>/dev/null |
  awk -v t="$(awk '$1 == "throughput:" { print $2 }' "$WORK/load")" '
    /^ +[0-9.]+%/ {
      n += $2; if ($3 != "[kernel.kallsyms]") u += $2
      if (++nObjects <= 5) shares = shares sprintf("  %-8s %s\n", $1, $3)
    }
    END {
      k = 1e9 / 4000 / (t * 3)
      printf "  per echo: %.0f ns of CPU, %.0f ns of it in user space\n%s", n * k, u * k, shares
    }'
echo "hottest user-space symbols (share of all samples):"
perf report -i "$WORK/perf.data" --no-children -g none --sort dso,sym 2>/dev/null |
  sed -nE 's/^ +([0-9.]+%) +(\S+) +\[\.\] (.*\S) *$/  \1  \3 (\2)/p' | head -15
echo "kernel paths (inclusive share of all samples):"
perf report -i "$WORK/perf.data" --children -g none --sort sym 2>/dev/null |
  awk '$4 ~ /^(io_recv|io_send|io_arm_apoll|task_work_run|__io_run_local_work|tcp_recvmsg|tcp_sendmsg|_copy_to_iter|ep_poll|_raw_spin_unlock_irqrestore)$/ { printf "  %-8s %s\n", $1, $4 }'
