#!/usr/bin/env bash
# The completion port alone against the io_uring twin: port-echo (the
# plainest echo on the port, bench/ref/port_echo.cpp) beside uring-echo and
# iocp-echo, with the yardstick's run_matrix.sh (every echoed byte checked),
# ratios to the twin. port-echo against the twin is what the port adds;
# iocp-echo against port-echo is what the server's own work costs.
#   bench/port/port-alone.sh BUILD_DIR [SERVER_CPUS]
# BUILD_DIR is a Release build (iocp-echo, bench/uring-echo, bench/port-echo).
# CELLS (default: the yardstick's), ROUNDS (3) and DURATION (5 s) pass
# through; the load gets the 8 CPUs after SERVER_CPUS (default 0-3).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: port-alone.sh BUILD_DIR [SERVER_CPUS]}" && pwd)
cpus=${2:-0-3}
RUN_MATRIX=$(realpath "${RUN_MATRIX:-$ROOT/../shared/yardstick/run_matrix.sh}")
: "${ECHOLOAD:=${TMPDIR:-/tmp}/yardstick-build/echoload}"
[ -x "$ECHOLOAD" ] || make -s -C "$(dirname "$RUN_MATRIX")" OUT="$(dirname "$ECHOLOAD")" >/dev/null
for binary in iocp-echo bench/uring-echo bench/port-echo; do
  [ -x "$build/$binary" ] || { echo "port-alone: no $binary in $build" >&2; exit 2; }
done

threads=$((${cpus##*-} - ${cpus%%-*} + 1))
export ECHOLOAD REF=twin SERVER_CPUS=$cpus CLIENT_CPUS=$((${cpus##*-} + 1))-$((${cpus##*-} + 8))
export ROUNDS=${ROUNDS:-3} DURATION=${DURATION:-5}
export CELLS=${CELLS:-"1:64:1 50:64:1 50:4096:1 1000:64:1 1000:4096:1 50:512:8 1:4096:64 1:65536:8 50:4096:16"}
export IOCP_ECHO_DEBUG_OUTPUT=/dev/null IOCP_ECHO_STATUS_ADDR=off IOCP_ECHO_PORT_BACKEND=io_uring
# shellcheck disable=SC2016  # the inner shell expands them
unshare -n bash -c 'ip link set lo up; exec "$0" "$@"' "$RUN_MATRIX" \
  "twin=$build/bench/uring-echo --port PORT --threads $threads" \
  "port-echo=$build/bench/port-echo --port PORT --threads $threads" \
  "iocp-echo:15000=bash -c \"{ echo start; sleep 100; } | exec $build/iocp-echo\""
