#!/bin/sh
# Runs a test in a network namespace of its own, with its own loopback and so
# its own port 15000, when the system allows one; otherwise runs it as it is.
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
fi
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
fi
exec "$@"
