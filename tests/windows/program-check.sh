# Sourced by scripts/windows-test.sh after begin_session. Runs iocp-echo.exe
# under Wine as an operator would: commands typed into its console through a
# FIFO, a Linux client echoing over 127.0.0.1:15000, the status window on the
# virtual display, then "shutdown" and the exit code.

readonly ECHO_PORT=15000
readonly CAPTION="현재 전송 상태"
PROGRAM_DIR=""
PROGRAM_PID=""

# True when no socket of any state has 15000 as its local port. A TIME_WAIT
# one counts too: Windows binds over it, but Wine's bind is Linux's without
# SO_REUSEADDR and fails with WSAEADDRINUSE. /proc/net/tcp{,6} give the local
# address as hex "ADDR:PORT"; 15000 is 3A98.
port_is_free() {
  ! awk '$2 ~ /:3A98$/ { found = 1 } END { exit !found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# The program's OutputDebugStringA texts, one a line, as Wine's +debugstr
# channel escapes them ("\n" stays a backslash and an n).
debug_lines() {
  sed -n 's/^[0-9a-f]*:warn:debugstr:OutputDebugStringA "\(.*\)"$/\1/p' "$PROGRAM_DIR/stderr"
}

has_debug_line() { debug_lines | grep -qFx -- "$1"; }

program_ended() { [ -s "$PROGRAM_DIR/exit-code" ]; }

start_program() {
  PROGRAM_DIR=$SESSION_DIR/program
  rm -rf "$PROGRAM_DIR"
  mkdir -p "$PROGRAM_DIR"
  mkfifo "$PROGRAM_DIR/console"
  (
    rc=0
    WINEDEBUG=-all,+debugstr korean timeout 150 wine "$1" <"$PROGRAM_DIR/console" \
      >"$PROGRAM_DIR/stdout" 2>"$PROGRAM_DIR/stderr" || rc=$?
    echo "$rc" >"$PROGRAM_DIR/exit-code"
  ) &
  PROGRAM_PID=$!
  exec 9>"$PROGRAM_DIR/console"
}

# Closes the console after the last command and waits for the exit code.
end_program() {
  exec 9>&-
  wait_until 60 "iocp-echo.exe to end after shutdown" program_ended
  wait "$PROGRAM_PID" || true
  PROGRAM_PID=""
}

# The program's console input stays open on descriptor 9 until "shutdown".
type_command() { printf '%s\n' "$1" >&9; }

# Ends a program still running (on a failure path): closing its console and
# killing the prefix's processes lets the background shell finish.
stop_program() {
  exec 9>&- 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  if [ -n "$PROGRAM_PID" ]; then
    timeout 20 wineserver -k 2>/dev/null || true
    wait "$PROGRAM_PID" 2>/dev/null || true
    PROGRAM_PID=""
  fi
}

# The local port of this shell's connection on descriptor 3, found through
# the socket's inode in /proc/net/tcp.
client_port() {
  local inode hex
  inode=$(readlink "/proc/$$/fd/3" | tr -dc 0-9)
  hex=$(awk -v inode="$inode" '$10 == inode { sub(/.*:/, "", $2); print $2; exit }' /proc/net/tcp)
  [ -n "$hex" ] || fail "cannot find the client socket (inode $inode) in /proc/net/tcp"
  echo $((16#$hex))
}

# Sends the file over descriptor 3 and reads back as many bytes.
echo_file() {
  local sent=$1 size
  size=$(stat -c %s "$sent")
  cat "$sent" >&3
  timeout 30 head -c "$size" <&3 >"$sent.echoed" || fail "no echo of $(basename "$sent") in 30 s"
  cmp -s "$sent" "$sent.echoed" ||
    fail "echo of $(basename "$sent") differs: $(cmp "$sent" "$sent.echoed" 2>&1 || true)"
}

start_up_ended() { debug_lines | grep -qE '^Accept Process Start\\n$|Failed|Error'; }

# Starts the program and types "start". False, once the program has ended,
# when its bind found the port taken after the check said it was free.
start_server() {
  start_program "$1"
  type_command start
  wait_until 30 "the end of start-up in the debug output" start_up_ended
  has_debug_line 'Bind Failed: 10048\n' || return 0
  type_command shutdown
  end_program
  return 1
}

check_start_up() {
  local expected=('\nSocket Initiation Success\n' 'IOCP Initiation Success\n'
    'Memory Pool Create Success\n' 'Accept Process Start\n')
  diff <(printf '%s\n' "${expected[@]}") <(debug_lines | head -n 4) >"$PROGRAM_DIR/start-up.diff" ||
    fail "start-up lines differ from the expected ones: $(cat "$PROGRAM_DIR/start-up.diff")"
}

# Connects, checks the server logged this very client, and echoes three lines
# one by one and a 4096-byte block of random bytes. The connection stays open.
check_echo() {
  local port line n=0
  exec 3<>"/dev/tcp/127.0.0.1/$ECHO_PORT" || fail "cannot connect to 127.0.0.1:$ECHO_PORT"
  port=$(client_port)
  wait_until 20 "the server to log the client on port $port" \
    has_debug_line "Client( IP: 127.0.0.1, Port: $port ) Connected\\n"
  for line in "hello" "a second line, a little longer" "3rd"; do
    n=$((n + 1))
    printf '%s\n' "$line" >"$PROGRAM_DIR/line$n"
    echo_file "$PROGRAM_DIR/line$n"
  done
  head -c 4096 /dev/urandom >"$PROGRAM_DIR/block4096"
  echo_file "$PROGRAM_DIR/block4096"
}

status_window_shown() {
  xwininfo -root -tree 2>/dev/null | grep -qF "\"$CAPTION\": (\"iocp-echo.exe\""
}

# screenshot FILE: the whole display with the status window on it.
check_status_window() {
  wait_until 30 "the status window \"$CAPTION\" on $DISPLAY" status_window_shown
  sleep 2.5 # the window refreshes once a second: let it show the echoed bytes
  mkdir -p "$(dirname "$1")"
  import -window root "$1" || fail "screenshot of $DISPLAY"
}

client_closed() { debug_lines | grep -qE '^Client\([0-9]+\) Connection Closed\.\\n$'; }

check_shutdown() {
  local rc expected
  exec 3>&-
  wait_until 20 "the server to log the client's close" client_closed
  type_command bogus
  type_command shutdown
  end_program
  rc=$(cat "$PROGRAM_DIR/exit-code")
  [ "$rc" = 0 ] || fail "iocp-echo.exe exited with $rc after shutdown (124: killed by the time-out)"
  has_debug_line 'Server Close!\n' || fail "no \"Server Close!\" in the debug output"
  if debug_lines | grep -q '^Accepting Client Error'; then
    fail "the accept loop logged an error at shutdown: $(debug_lines | grep '^Accepting Client Error')"
  fi
  expected=$'Server Control Commmander\r\n-------------------------\r\n Command: start, shutdown\r\n>>Invalid Operation\r\n>'
  cmp -s <(printf '%s' "$expected") "$PROGRAM_DIR/stdout" ||
    fail "console output differs; got: $(od -c "$PROGRAM_DIR/stdout" | head -n 12)"
}

# check_program EXE SCREENSHOT. Port 15000 is shared with the Linux tests:
# the server starts only when no socket uses it, and starts again (at most
# three times) when another process took it in between.
check_program() {
  local attempt
  for attempt in 1 2 3; do
    wait_until 120 "port $ECHO_PORT to be free of every socket, TIME_WAIT included" port_is_free
    start_server "$1" && break
    [ "$attempt" -lt 3 ] || fail "port $ECHO_PORT was taken at each of 3 starts"
    note "port $ECHO_PORT was taken before the server could bind it; starting again"
  done
  check_start_up
  check_echo
  check_status_window "$2"
  check_shutdown
}
