#!/usr/bin/env bash
# The owners' receives as the trials choose (hold_trials) beside each way
# fixed: always held back a batch, never held (bench/port/variants.sh).
#   bench/port/hold-ways.sh
# CELLS (default: the yardstick's request/response cells), ROUNDS,
# SERVER_CPUS and CLIENT_CPUS pass through.
set -euo pipefail
export CELLS=${CELLS:-"1:64:1 50:64:1 50:4096:1 1000:64:1 1000:4096:1 50:512:8 50:4096:16"}
exec "$(dirname "$0")/variants.sh" always-hold never-hold
