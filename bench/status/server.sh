# Sourced by the status page benches, inside the network namespace they made:
# starts iocp-echo from $BUILD with its page on 127.0.0.1:15001, types
# `start`, and stops it when the bench ends. Sets $log, a scratch folder that
# goes with it, and $server.
ip link set lo up
log=$(mktemp -d)
trap 'kill "$server" 2>/dev/null; rm -rf "$log"' EXIT
mkfifo "$log/in"
IOCP_ECHO_STATUS_ADDR=127.0.0.1:15001 IOCP_ECHO_DEBUG_OUTPUT="$log/debug.log" \
  "$BUILD/iocp-echo" <"$log/in" >/dev/null &
server=$!
exec 3>"$log/in"
echo start >&3
sleep 1
