#!/usr/bin/env bash
# The status page under hostile peers: starts iocp-echo in a network namespace
# of its own, types `start`, and prints hostile-peers' figures for 250 peers
# trickling a request a byte a second and for 210 silent peers re-opened as
# fast as the page closes them; 34 requests of /api/dialog in 10 s each.
#   bench/status/hostile.sh [BUILD_DIR]        (default build; needs root for unshare)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
if [ -z "${STATUS_BENCH_NETNS:-}" ]; then
  STATUS_BENCH_NETNS=1 exec unshare -n -- "$0" "$BUILD"
fi
# shellcheck source=bench/status/server.sh
source "$(dirname "$0")/server.sh"

for run in "trickle 250" "silent 210"; do
  set -- $run
  echo "== $2 $1 peers"
  "$BUILD/bench/status/hostile-peers" --mode "$1" --peers "$2" --requests 34 --seconds 10
done
echo shutdown >&3
wait "$server"
