#!/usr/bin/env bash
# How iocp-echo scales with server CPUs, beside the per-thread epoll server:
# for each count of server CPUs (the first N CPUs), the load runs on all the
# other CPUs, one echo-load thread per CPU. Prints per count and cell each
# server's messages/s, iocp-echo's ratio to epoll-echo (geometric mean over
# the rounds, range in brackets), and how busy the load's CPUs were while
# epoll-echo ran: at 90 % or more the load, not the server, sets the figure
# ("load-bound").
#   bench/scaling.sh [--build-dir DIR] [--cpus "2 4 8"] [--rounds N] [--seconds S]
#                    [--cells "50:64:1 1000:64:1 1000:4096:1"]
# Also reached as scripts/bench.sh --scaling [the same options]. SCALING_RESULTS
# names a file that keeps the raw rows (server CPUs, cell, server, round,
# msg/s, load CPUs busy). Runs inside a network namespace of its own when the
# system allows one, so port 15000 is free.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${SCALING_IN_NETNS:-}" ]; then
  SCALING_IN_NETNS=1 exec "$ROOT/tests/netns-run.sh" "$0" "$@"
fi
BUILD=$ROOT/build-bench
CPU_COUNTS="2 4 8"
ROUNDS=3
CELL_SECONDS=4
WARMUP=1
CELLS="50:64:1 1000:64:1 1000:4096:1"
PORT=15000
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) BUILD=$(realpath -m "$2"); shift ;;
    --cpus) CPU_COUNTS=$2; shift ;;
    --rounds) ROUNDS=$2; shift ;;
    --seconds) CELL_SECONDS=$2; shift ;;
    --cells) CELLS=$2; shift ;;
    *) sed -n '2,14p' "$0" >&2; exit 2 ;;
  esac
  shift
done

WORK=$(mktemp -d /tmp/iocp-scaling.XXXXXX)
# shellcheck source=bench/servers.sh
source "$ROOT/bench/servers.sh"
trap '[ -z "$SERVER_PID" ] || kill -KILL "$SERVER_PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT

[ -f "$BUILD/CMakeCache.txt" ] ||
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target iocp-echo epoll-echo echo-load >"$WORK/build.log" 2>&1 ||
  { tail -20 "$WORK/build.log" >&2; exit 1; }
LOAD=$BUILD/bench/echo-load

read -r -a allowed <<<"$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) printf "%d ", i; else printf "%d ", $1 }')"
HZ=$(getconf CLK_TCK)

# ticks PID: user + system ticks of a running process.
ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

# run_cell CELL LOAD_CPUS: one echo-load run; prints "msg/s load-busy-fraction".
run_cell() {
  local c s d n pid t0 t1 rate
  IFS=: read -r c s d <<<"$1"
  n=$(echo "$2" | tr ',' '\n' | wc -l)
  taskset -c "$2" "$LOAD" --port "$PORT" --connections "$c" --size "$s" --depth "$d" \
    --threads "$n" --seconds "$CELL_SECONDS" --warmup "$WARMUP" >"$WORK/load" 2>&1 &
  pid=$!
  sleep "$(awk -v w="$WARMUP" 'BEGIN { print w + 0.5 }')"
  t0=$(ticks "$pid")
  sleep "$((CELL_SECONDS - 1))"
  t1=$(ticks "$pid")
  wait "$pid" || { echo "scaling: echo-load failed on $1" >&2; cat "$WORK/load" >&2; exit 1; }
  rate=$(awk '$1 == "throughput:" { print $2 }' "$WORK/load")
  awk -v r="$rate" -v a="$t0" -v b="$t1" -v hz="$HZ" -v n="$n" -v sec="$((CELL_SECONDS - 1))" \
    'BEGIN { printf "%s %.2f\n", r, (b - a) / hz / sec / n }'
}

RESULTS=$WORK/results
for nServer in $CPU_COUNTS; do
  if ((nServer + 1 > ${#allowed[@]})); then
    echo "scaling: $nServer server CPUs leave none for the load here (${#allowed[@]} CPUs); skipped" >&2
    continue
  fi
  SERVER_CPUS=$(echo "${allowed[@]:0:nServer}" | tr ' ' ',')
  load_cpus=$(echo "${allowed[@]:nServer}" | tr ' ' ',')
  SERVER_THREADS=$nServer
  for ((round = 1; round <= ROUNDS; round++)); do
    if ((round % 2)); then order="iocp-echo epoll-echo"; else order="epoll-echo iocp-echo"; fi
    for server in $order; do
      start_server "$server" || exit 1
      for cell in $CELLS; do
        figures=$(run_cell "$cell" "$load_cpus") || exit 1
        echo "$nServer $cell $server $round $figures" >>"$RESULTS"
      done
      stop_server || exit 1
    done
  done
done

echo "machine: ${#allowed[@]} CPUs, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
echo "$ROUNDS round(s) of ${CELL_SECONDS} s per cell; load on every CPU the server does not use"
cp "$RESULTS" "${SCALING_RESULTS:-/dev/null}"
awk '
  { key = $1 " " $2; rate[key, $3, $4] = $5; if ($3 == "epoll-echo" && $6 > busy[key]) busy[key] = $6
    if (!(key in seen)) { seen[key] = 1; keys[++n] = key } if ($4 > rounds) rounds = $4 }
  END {
    printf "%-11s %-12s %10s %10s  %-22s %s\n", "server CPUs", "cell", "iocp msg/s", "epoll msg/s",
      "ratio (range)", "load CPUs busy"
    for (k = 1; k <= n; k++) {
      key = keys[k]; split(key, f, " "); sl = 0; m = 0; lo = 1e9; hi = 0; si = 0; se = 0
      for (r = 1; r <= rounds; r++) {
        a = rate[key, "iocp-echo", r]; b = rate[key, "epoll-echo", r]
        if (a > 0 && b > 0) { q = a / b; sl += log(q); m++; if (q < lo) lo = q; if (q > hi) hi = q }
        si += log(a > 0 ? a : 1); se += log(b > 0 ? b : 1)
      }
      printf "%-11s %-12s %10d %10d  %-22s %3.0f %%%s\n", f[1], f[2], exp(si / rounds),
        exp(se / rounds), m ? sprintf("%.2f (%.2f-%.2f)", exp(sl / m), lo, hi) : "-",
        busy[key] * 100, (busy[key] >= 0.9 ? " load-bound" : "")
    }
  }' "$RESULTS"
