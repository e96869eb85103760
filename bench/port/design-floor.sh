#!/usr/bin/env bash
# What the echo's copy and the receive buffer's clear cost: iocp-echo as it
# is beside two builds for measurement only (bench/port/variants.sh):
#   no-clear  the receive buffer is not cleared before the next receive;
#   no-copy   the block is sent from the receive buffer, neither copied nor
#             cleared (right only while one echo is in flight: depth 1).
#   bench/port/design-floor.sh [RUN_MATRIX]
# CELLS (depth 1 only), ROUNDS, SERVER_CPUS and CLIENT_CPUS pass through.
set -euo pipefail
[ -z "${1:-}" ] || export RUN_MATRIX=$1
export CELLS=${CELLS:-"50:4096:1 1000:4096:1 50:64:1 1000:64:1"}
exec "$(dirname "$0")/variants.sh" no-clear no-copy
