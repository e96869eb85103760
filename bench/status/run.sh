#!/usr/bin/env bash
# The status page under held connections, with and without full echo load:
# starts iocp-echo in a network namespace of its own (its own port 15000 and
# 15001), types `start`, and prints status-load's figures for each case.
#   bench/status/run.sh [BUILD_DIR]        (default build; needs root for unshare)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
if [ -z "${STATUS_BENCH_NETNS:-}" ]; then
  STATUS_BENCH_NETNS=1 exec unshare -n -- "$0" "$BUILD"
fi
# shellcheck source=bench/status/server.sh
source "$(dirname "$0")/server.sh"

held="--idle 100 --unfinished 50 --requests 2000"
echo "== page alone, nothing held"
"$BUILD/bench/status/status-load" --idle 0 --unfinished 0 --requests 2000
echo "== 100 idle and 50 unfinished connections held"
"$BUILD/bench/status/status-load" $held
echo "== the same, under echo load (100 connections, 4 KiB, 4 in flight)"
"$BUILD/bench/echo-load" --connections 100 --size 4096 --depth 4 --seconds 20 \
  >"$log/load.txt" &
load=$!
sleep 2
"$BUILD/bench/status/status-load" $held
wait "$load" || echo "echo-load failed"
grep -E '^(throughput|connections):' "$log/load.txt"
echo shutdown >&3
wait "$server"
