# shellcheck shell=bash
# Starting, probing and stopping the servers under test; sourced by
# scripts/bench.sh and the scripts in bench/. Expects: BUILD, SERVER_CPUS,
# SERVER_THREADS, PORT, and WORK (a temp dir: make_work_dir). Sets SERVER_PID
# while a server runs.

SERVER_PID=""
SERVER_NAME=""
CONSOLE_FD=""

# Makes WORK, a temp dir named after $1, and a trap that on exit kills a
# server still running, any pid in EXTRA_PIDS, and removes WORK.
make_work_dir() {
  WORK=$(mktemp -d "/tmp/$1.XXXXXX")
  EXTRA_PIDS=""
  trap 'cleanup_work_dir' EXIT
}
cleanup_work_dir() {
  local pid
  for pid in $EXTRA_PIDS; do kill "$pid" 2>/dev/null || true; done
  [ -z "$SERVER_PID" ] || kill -KILL "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}

server_binary() {
  case "$1" in
    iocp-echo) echo "$BUILD/iocp-echo" ;;
    *) echo "$BUILD/bench/$1" ;;
  esac
}

# Inodes of the sockets listening on $PORT (IPv4 or IPv6), from /proc so no
# connection is made.
listen_inodes() {
  local hex
  hex=$(printf '%04X' "$PORT")
  awk -v p=":$hex" '$2 ~ p"$" && $4 == "0A" { print $10 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

port_listening() { [ -n "$(listen_inodes)" ]; }

# True when the port has listeners and every one is the server's: another
# program on this port (or one sharing it through SO_REUSEPORT) would take
# part of the load.
port_is_ours() {
  local inodes mine i
  inodes=$(listen_inodes)
  [ -n "$inodes" ] || return 1
  mine=$(readlink /proc/"$SERVER_PID"/fd/* 2>/dev/null || true)
  for i in $inodes; do
    grep -qxF "socket:[$i]" <<<"$mine" || return 1
  done
}

# Other programs (tests of this project) use the same port; wait for them.
wait_port_free() {
  local i
  for ((i = 0; i < 1800; i++)); do
    port_listening || return 0
    sleep 0.1
  done
  echo "bench: port $PORT still in use after 180 s" >&2
  return 1
}

# Waits until a connection to the port succeeds, bounded by $1 seconds.
wait_port_accepts() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    kill -0 "$SERVER_PID" 2>/dev/null || { echo "bench: $SERVER_NAME exited at start" >&2; return 1; }
    if port_is_ours && (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "bench: $SERVER_NAME did not accept on port $PORT within $1 s" \
    "(listeners: $(listen_inodes | wc -l), all its own: $(port_is_ours && echo yes || echo no))" >&2
  return 1
}

# start_server NAME [WRAPPER...]: runs NAME pinned to SERVER_CPUS, under the
# optional wrapper (valgrind), and waits until it accepts. iocp-echo is driven
# through its console: standard input is a FIFO that only this shell holds
# open for writing, so the server reads an end of input if the script dies.
start_server() {
  local name=$1 bin
  shift
  bin=$(server_binary "$name")
  SERVER_NAME=$name
  wait_port_free || return 1
  if [ "$name" = iocp-echo ]; then
    rm -f "$WORK/console"
    mkfifo "$WORK/console"
    exec {CONSOLE_FD}<>"$WORK/console"
    IOCP_ECHO_STATUS_ADDR=off IOCP_ECHO_DEBUG_OUTPUT="$WORK/iocp-echo.debug.log" \
      taskset -c "$SERVER_CPUS" "$@" "$bin" <"$WORK/console" >>"$WORK/$name.out" 2>&1 \
      {CONSOLE_FD}>&- &
    SERVER_PID=$!
    echo start >&"$CONSOLE_FD"
  else
    taskset -c "$SERVER_CPUS" "$@" "$bin" --threads "$SERVER_THREADS" --port "$PORT" \
      >>"$WORK/$name.out" 2>&1 &
    SERVER_PID=$!
  fi
  wait_port_accepts "${START_SECONDS:-10}"
}

# Ends the running server (console "shutdown" or SIGTERM), waits for its exit
# bounded by $1 seconds, kills it after that; fails when it had to be killed
# or exited non-zero.
stop_server() {
  local limit=${1:-20} i rc=0
  [ -n "$SERVER_PID" ] || return 0
  if [ -n "$CONSOLE_FD" ]; then
    { echo shutdown >&"$CONSOLE_FD"; } 2>/dev/null || true
  else
    kill -TERM "$SERVER_PID" 2>/dev/null || true
  fi
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$SERVER_PID" 2>/dev/null; then
    echo "bench: $SERVER_NAME did not exit within $limit s; killed" >&2
    kill -KILL "$SERVER_PID" 2>/dev/null || true
    rc=1
  fi
  wait "$SERVER_PID" 2>/dev/null || { rc=$?; echo "bench: $SERVER_NAME exited with $rc" >&2; }
  if [ -n "$CONSOLE_FD" ]; then exec {CONSOLE_FD}>&-; CONSOLE_FD=""; fi
  SERVER_PID=""
  return "$rc"
}

# CPU seconds (user + system) the server has used so far.
server_cpu_seconds() {
  local ticks
  ticks=$(sed 's/.*) //' "/proc/$SERVER_PID/stat" | awk '{ print $12 + $13 }')
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", t / hz }'
}

server_rss_kib() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$SERVER_PID/status"
}
