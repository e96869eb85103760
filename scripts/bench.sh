#!/usr/bin/env bash
# Runs one load matrix against iocp-echo and the reference servers
# (epoll-echo, its io_uring twin uring-echo, asio-echo) on loopback port 15000
# and prints one table, with each server's messages/s as a ratio to
# epoll-echo, the machine's limit, and its CPU seconds per 10 000 echoes.
# iocp-echo runs the port backend the kernel allows (io_uring, else epoll);
# IOCP_ECHO_PORT_BACKEND=epoll in the environment forces the other.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/bench.sh [--build-dir DIR] [--quick] [--rounds N] [--seconds S]
                        [--servers "iocp-echo epoll-echo uring-echo asio-echo"]
                        [--server-cpus LIST --load-cpus LIST] [--cells LIST]
                        [--instructions]
  --build-dir DIR   CMake build directory (default build-bench); configured and
                    built here when needed
  --quick           one round of 2 s cells
  --rounds N        rounds over all servers, the order rotated each round (3)
  --seconds S       measured seconds per cell (5), after 1 s of warm-up
  --servers LIST    servers to run, in this order in round 1
  --server-cpus, --load-cpus
                    taskset CPU lists (default: the first 4 CPUs for the server,
                    the rest for the load; below 8 CPUs half each; below 4 shared)
  --cells LIST      the cells to run, as "CONNECTIONS:BYTES:DEPTH ..." (default
                    the whole matrix); DEPTH "stream" runs echo-load's stream
                    mode (BYTES a write, no bound on what is in flight)
  --instructions    instead of the matrix, count user-space instructions per
                    echo of each server under callgrind (stable on a busy machine;
                    iocp-echo on its epoll backend)
  --scaling [...]   instead of the matrix, iocp-echo against epoll-echo at 2, 4
                    and 8 server CPUs (bench/scaling.sh; its options follow)
EOF
}

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# The servers and the load run in a network namespace of their own, so port
# 15000 is theirs alone.
[ -n "${BENCH_IN_NETNS:-}" ] || BENCH_IN_NETNS=1 exec "$ROOT/tests/netns-run.sh" "$0" "$@"
BUILD=$ROOT/build-bench
ROUNDS=3
CELL_SECONDS=5
WARMUP=1
SERVERS="iocp-echo epoll-echo uring-echo asio-echo"
SERVER_CPUS=""
LOAD_CPUS=""
INSTRUCTIONS=0
PORT=15000
REFERENCE=epoll-echo
CELLS="1:64:1 1:4096:1 50:64:1 50:4096:1 1000:64:1 1000:4096:1 50:512:8 3000:64:1"
# Streams: many blocks in flight on one connection or a few, and the stream mode.
CELLS="$CELLS 1:4096:64 1:65536:8 50:4096:16 1:65536:stream 50:4096:stream"

while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) BUILD=$(realpath -m "$2"); shift ;;
    --quick) ROUNDS=1; CELL_SECONDS=2; WARMUP=0.5 ;;
    --rounds) ROUNDS=$2; shift ;;
    --seconds) CELL_SECONDS=$2; shift ;;
    --servers) SERVERS=$2; shift ;;
    --server-cpus) SERVER_CPUS=$2; shift ;;
    --load-cpus) LOAD_CPUS=$2; shift ;;
    --cells) CELLS=$2; shift ;;
    --instructions) INSTRUCTIONS=1 ;;
    --scaling) shift; exec "$ROOT/bench/scaling.sh" "$@" ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done

# shellcheck source=bench/servers.sh
source "$ROOT/bench/servers.sh"
make_work_dir iocp-bench

# --- build ------------------------------------------------------------------
build() {
  local targets="echo-load" s
  for s in $SERVERS; do targets="$targets $s"; done
  [ -f "$BUILD/CMakeCache.txt" ] ||
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
  for s in $targets; do
    cmake --build "$BUILD" -j"$(nproc)" --target "$s" >"$WORK/build-$s.log" 2>&1 || {
      tail -20 "$WORK/build-$s.log" >&2
      echo "bench: $s did not build; --servers picks the servers to run" >&2
      exit 1
    }
  done
}
build
LOAD=$BUILD/bench/echo-load

# --- CPU sets ---------------------------------------------------------------
expand_cpus() {  # "0-3,6" -> "0 1 2 3 6"
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done | tr '\n' ' '
}
join_cpus() { echo "$*" | tr ' ' ','; }

if [ -z "$SERVER_CPUS" ] || [ -z "$LOAD_CPUS" ]; then
  read -r -a allowed <<<"$(expand_cpus "$(taskset -pc $$ | sed 's/.*: //')")"
  n=${#allowed[@]}
  if ((n >= 8)); then take=4; elif ((n >= 4)); then take=$((n / 2)); else take=0; fi
  if ((take == 0)); then
    SERVER_CPUS=$(join_cpus "${allowed[@]}")
    LOAD_CPUS=$SERVER_CPUS
  else
    SERVER_CPUS=$(join_cpus "${allowed[@]:0:take}")
    LOAD_CPUS=$(join_cpus "${allowed[@]:take}")
  fi
fi
read -r -a server_cpu_list <<<"$(expand_cpus "$SERVER_CPUS")"
SERVER_THREADS=${#server_cpu_list[@]}

echo "machine: $(nproc) CPUs, $(uname -sr), $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
echo "server CPUs: $SERVER_CPUS (reference servers with $SERVER_THREADS threads," \
  "iocp-echo with 2 x $SERVER_THREADS + 2 workers)"
echo "load CPUs:   $LOAD_CPUS"

# --- one cell ---------------------------------------------------------------
FAILED=0
RESULTS=$WORK/results

# figure FILE NAME: the value of echo-load's line "NAME: value unit", or 0.
figure() {
  local v
  v=$(awk -v n="$2:" '$1 == n { print $2 }' "$1")
  echo "${v:-0}"
}

# run_cell SERVER ROUND CELL: one echo-load run; appends a result row. The
# server's CPU time (user + system) is read when the measured seconds begin
# (the warm-up after echo-load's connect_time line) and once it has ended.
run_cell() {
  local server=$1 round=$2 cell=$3 c s d out rc=0 mode load_pid cpu0="" cpu1 i
  IFS=: read -r c s d <<<"$cell"
  out=$WORK/load-$server-$round-$c-$s-$d
  if [ "$d" = stream ]; then mode=(--mode stream); else mode=(--depth "$d"); fi
  taskset -c "$LOAD_CPUS" "$LOAD" --port "$PORT" --connections "$c" --size "$s" "${mode[@]}" \
    --seconds "$CELL_SECONDS" --warmup "$WARMUP" >"$out" 2>"$out.err" &
  load_pid=$!
  for ((i = 0; i < 600; i++)); do
    grep -q '^connect_time:' "$out" 2>/dev/null && break
    kill -0 "$load_pid" 2>/dev/null || break
    sleep 0.05
  done
  sleep "$WARMUP"
  cpu0=$(server_cpu_seconds)
  wait "$load_pid" || rc=$?
  cpu1=$(server_cpu_seconds)
  if ((rc != 0)); then
    FAILED=1
    echo "bench: $server, round $round, cell $cell: echo-load exited with $rc" >&2
    head -5 "$out.err" >&2
  fi
  local rate cpu
  rate=$(figure "$out" throughput)
  cpu=$(awk -v a="$cpu0" -v b="$cpu1" -v r="$rate" -v t="$CELL_SECONDS" \
    'BEGIN { printf "%.4f", (r > 0 ? (b - a) / (r * t) * 10000 : 0) }')
  echo "$server $round $cell $rate $(figure "$out" latency_p50)" \
    "$(figure "$out" latency_p99) $(figure "$out" errors) $cpu" >>"$RESULTS"
}

# --- idle figures, measured on each server's first start --------------------
IDLE=$WORK/idle
declare -A IDLE_MEASURED=()
measure_idle() {
  local server=$1 cpu0 cpu1 rss0 rss1 load_out=$WORK/idle-load-$1 i
  sleep 0.5
  cpu0=$(server_cpu_seconds)
  sleep 3
  cpu1=$(server_cpu_seconds)
  rss0=$(server_rss_kib)
  taskset -c "$LOAD_CPUS" "$LOAD" --port "$PORT" --connections 3000 --depth 0 --warmup 0 \
    --seconds 3 >"$load_out" 2>&1 &
  local load_pid=$!
  for ((i = 0; i < 300; i++)); do
    grep -q '^connect_time:' "$load_out" && break
    sleep 0.1
  done
  sleep 1
  rss1=$(server_rss_kib)
  # The kernel's TCP memory (pages, /proc/net/sockstat) with the clients held.
  local tcp_pages
  tcp_pages=$(awk '$1 == "TCP:" { for (i = 2; i < NF; i++) if ($i == "mem") print $(i + 1) }' \
    /proc/net/sockstat)
  wait "$load_pid" || { FAILED=1; echo "bench: $server: 3000 idle clients failed" >&2; cat "$load_out" >&2; }
  awk -v s="$server" -v a="$cpu0" -v b="$cpu1" -v r0="$rss0" -v r1="$rss1" -v m="$tcp_pages" 'BEGIN {
    printf "%-10s idle_cpu: %.1f ms/3 s  rss_no_clients: %.1f MiB  rss_3000_idle_clients: %.1f MiB" \
      "  tcp_mem_3000_idle_clients: %s pages\n", s, (b - a) * 1000, r0 / 1024, r1 / 1024, m }' >>"$IDLE"
}

# --- the matrix ---------------------------------------------------------------
run_matrix() {
  local round i server cell order
  echo "cells: $CELLS (connections:bytes:depth), $ROUNDS round(s) of ${CELL_SECONDS} s" \
    "after ${WARMUP} s warm-up"
  echo
  for ((round = 1; round <= ROUNDS; round++)); do
    order=()
    for ((i = 0; i < ${#server_list[@]}; i++)); do
      order+=("${server_list[(i + round - 1) % ${#server_list[@]}]}")
    done
    echo "round $round: ${order[*]}"
    for server in "${order[@]}"; do
      if ! start_server "$server"; then
        FAILED=1
        stop_server || true
        continue
      fi
      if [ -z "${IDLE_MEASURED[$server]:-}" ]; then
        measure_idle "$server"
        IDLE_MEASURED[$server]=1
      fi
      for cell in $CELLS; do
        if ! kill -0 "$SERVER_PID" 2>/dev/null; then
          FAILED=1
          echo "bench: $server died; cell $cell of round $round skipped" >&2
          continue
        fi
        if ! port_is_ours; then
          FAILED=1
          echo "bench: another program listens on port $PORT; cell $cell of round $round skipped" >&2
          continue
        fi
        run_cell "$server" "$round" "$cell"
      done
      stop_server || FAILED=1
    done
  done

  echo
  awk -v servers="$SERVERS" -v cells="$CELLS" -v reference="$REFERENCE" \
    -f "$ROOT/bench/table.awk" "$RESULTS"
  echo
  cat "$IDLE"
}

# --- instructions per echo ---------------------------------------------------
# Two runs of N1 and N2 echoes on the same connections, each between a
# zeroing and a dump of callgrind's counters; the difference divided by
# N2 - N1 leaves out connecting and closing. Sets IPE.
IPE=0
instructions_per_echo() {
  local server=$1 size=$2 n1=$3 n2=$4 dumps=$5 i0 i1 n
  for n in "$n1" "$n2"; do
    callgrind_control -z "$SERVER_PID" >/dev/null 2>&1
    taskset -c "$LOAD_CPUS" "$LOAD" --port "$PORT" --connections 50 --size "$size" \
      --messages "$n" --seconds 300 >"$WORK/cg-load" 2>&1 || {
      FAILED=1; echo "bench: $server under callgrind: echo-load failed" >&2; cat "$WORK/cg-load" >&2; }
    sleep 1
    callgrind_control -d "$SERVER_PID" >/dev/null 2>&1
  done
  i0=$(awk '/^totals:/ { print $2 }' "$WORK/cg.$server.$((dumps + 1))")
  i1=$(awk '/^totals:/ { print $2 }' "$WORK/cg.$server.$((dumps + 2))")
  IPE=$(awk -v a="$i0" -v b="$i1" -v n="$((n2 - n1))" 'BEGIN { printf "%.0f", (b - a) / n }')
}

run_instructions() {
  local n1 n2 server small
  if ((ROUNDS == 1)); then n1=2000; n2=12000; else n1=5000; n2=45000; fi
  echo "user-space instructions per echo (callgrind, 50 connections, depth 1, from" \
    "$n1 and $n2 echoes)"
  printf '%-10s %12s %12s\n' server "64 B" "4096 B"
  for server in "${server_list[@]}"; do
    if [ "$server" = uring-echo ]; then
      # A thread waiting in io_uring_enter keeps valgrind's thread lock, so
      # the other threads never run.
      printf '%-10s %12s %12s\n' "$server" "-" "-"
      continue
    fi
    # valgrind does not run io_uring: iocp-echo's count is its epoll backend's.
    if ! IOCP_ECHO_PORT_BACKEND=epoll START_SECONDS=120 start_server "$server" valgrind --tool=callgrind \
      --callgrind-out-file="$WORK/cg.$server" -q; then
      FAILED=1
      stop_server 120 || true
      continue
    fi
    instructions_per_echo "$server" 64 "$n1" "$n2" 0
    small=$IPE
    instructions_per_echo "$server" 4096 "$n1" "$n2" 2
    printf '%-10s %12s %12s\n' "$server" "$small" "$IPE"
    stop_server 120 || FAILED=1
  done
}

read -r -a server_list <<<"$SERVERS"
if ((INSTRUCTIONS)); then run_instructions; else run_matrix; fi
exit "$FAILED"
