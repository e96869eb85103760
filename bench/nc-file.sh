#!/usr/bin/env bash
# A real client we did not write: a file through Debian's netcat-openbsd
# (`nc -N`, which half-closes after its input), echoed by each server in turn
# in a network namespace of its own. Prints seconds, bytes back and whether
# the SHA-256 of the echo is the file's.
#
#   bench/nc-file.sh [BUILD_DIR] [MEGABYTES] [SERVERS]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[ -n "${NCFILE_IN_NETNS:-}" ] || NCFILE_IN_NETNS=1 exec "$ROOT/tests/netns-run.sh" "$0" "$@"
BUILD=$(realpath -m "${1:-$ROOT/build-bench}")
MEGABYTES=${2:-50}
SERVERS=${3:-iocp-echo epoll-echo}
PORT=15000
SERVER_CPUS=$(taskset -pc $$ | sed 's/.*: //')
SERVER_THREADS=4
# shellcheck source=bench/servers.sh
source "$ROOT/bench/servers.sh"
make_work_dir iocp-ncfile

head -c $((MEGABYTES * 1024 * 1024)) /dev/urandom >"$WORK/in"
want=$(sha256sum <"$WORK/in" | cut -c1-16)
echo "file: $((MEGABYTES * 1024 * 1024)) bytes, sha256 $want..."
FAILED=0
for server in $SERVERS; do
  start_server "$server" || { FAILED=1; continue; }
  start=$(date +%s.%N)
  rc=0
  timeout 300 nc -N 127.0.0.1 "$PORT" <"$WORK/in" >"$WORK/out" 2>"$WORK/nc.err" || rc=$?
  end=$(date +%s.%N)
  got=$(sha256sum <"$WORK/out" | cut -c1-16)
  [ "$got" = "$want" ] && same=yes || { same=no; FAILED=1; }
  ((rc == 0)) || FAILED=1
  awk -v s="$server" -v a="$start" -v b="$end" -v n="$(stat -c %s "$WORK/out")" -v rc="$rc" \
    -v same="$same" -v h="$got" 'BEGIN {
      printf "%-10s %.2f s  %d bytes back  nc exit %d  sha256 %s... %s\n", s, b - a, n, rc, h,
        same == "yes" ? "(the file)" : "(DIFFERS)" }'
  stop_server || FAILED=1
done
exit "$FAILED"
