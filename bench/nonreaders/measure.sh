#!/usr/bin/env bash
# Memory under clients that send and never read: starts SERVER (iocp-echo or
# a reference) in a network namespace of its own, connects N such clients,
# and once they can send no more prints the server's resident memory, the
# kernel memory of its sockets (ss: send queue and receive buffers of the
# connections on port 15000) and the TCP line of /proc/net/sockstat.
#
#   bench/nonreaders/measure.sh [BUILD_DIR] [SERVER] [CLIENTS] [SECONDS]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
[ -n "${NONREADERS_IN_NETNS:-}" ] || NONREADERS_IN_NETNS=1 exec "$ROOT/tests/netns-run.sh" "$0" "$@"
BUILD=$(realpath -m "${1:-$ROOT/build-bench}")
SERVER=${2:-iocp-echo}
CLIENTS=${3:-3000}
SECONDS_LIMIT=${4:-60}
PORT=15000
SERVER_CPUS=$(taskset -pc $$ | sed 's/.*: //')
SERVER_THREADS=4
# shellcheck source=bench/servers.sh
source "$ROOT/bench/servers.sh"
make_work_dir iocp-nonreaders
ulimit -n "$(ulimit -Hn)"

sockstat_tcp() { awk '$1 == "TCP:" { $1 = ""; print }' /proc/net/sockstat; }
echo "sockstat before: $(sockstat_tcp)"
start_server "$SERVER"
echo "server RSS with no clients: $(server_rss_kib) KiB"
mkfifo "$WORK/hold"
python3 "$ROOT/bench/nonreaders/non_readers.py" "$CLIENTS" "$PORT" "$SECONDS_LIMIT" \
  <"$WORK/hold" >"$WORK/clients.out" 2>&1 &
CLIENT_PID=$!
EXTRA_PIDS=$CLIENT_PID
exec {HOLD}>"$WORK/hold"
for ((i = 0; i < SECONDS_LIMIT * 10 + 600; i++)); do
  grep -q '^sent:' "$WORK/clients.out" && break
  kill -0 "$CLIENT_PID" 2>/dev/null || { cat "$WORK/clients.out" >&2; exit 1; }
  sleep 0.1
done
cat "$WORK/clients.out"
echo "server RSS with $CLIENTS non-readers: $(server_rss_kib) KiB"
# skmem: r = receive memory, t = send memory, w = queued to send (bytes).
ss -tmnH state established "( sport = :$PORT )" | awk '
  /skmem:/ { match($0, /skmem:\([^)]*\)/); m = substr($0, RSTART + 7, RLENGTH - 8)
             n = split(m, f, ","); for (i = 1; i <= n; i++) {
               k = f[i]; gsub(/[0-9]+/, "", k); v = f[i]; gsub(/[^0-9]/, "", v)
               if (k == "r") r += v; if (k == "t") t += v; if (k == "w") w += v }
             c++ }
  END { printf "server sockets: %d, receive memory %.1f MiB, send memory %.1f MiB, queued to send %.1f MiB\n",
        c, r / 1048576, t / 1048576, w / 1048576 }'
echo "sockstat with the non-readers (mem in pages, all namespaces): $(sockstat_tcp)"
exec {HOLD}>&-
wait "$CLIENT_PID" || true
EXTRA_PIDS=""
stop_server
