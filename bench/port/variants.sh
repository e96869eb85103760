#!/usr/bin/env bash
# Builds iocp-echo (Release, from HEAD in a scratch worktree) as it is and
# once with each named patch of bench/port/variants/ applied, for
# measurement only, then runs them and the io_uring twin side by side with
# the yardstick's run_matrix.sh (every echoed byte checked), ratios to the
# twin.
#   bench/port/variants.sh VARIANT...
# RUN_MATRIX defaults to ../shared/yardstick/run_matrix.sh beside the
# checkout; ECHOLOAD is its load (built by the yardstick's Makefile). CELLS,
# ROUNDS, SERVER_CPUS and CLIENT_CPUS pass through.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
RUN_MATRIX=$(realpath "${RUN_MATRIX:-$ROOT/../shared/yardstick/run_matrix.sh}")
YARDSTICK=$(dirname "$RUN_MATRIX")
: "${ECHOLOAD:=${TMPDIR:-/tmp}/yardstick-build/echoload}"
[ -x "$ECHOLOAD" ] || make -s -C "$YARDSTICK" OUT="$(dirname "$ECHOLOAD")" >/dev/null

work=$(mktemp -d /tmp/variants.XXXXXX)
trap 'git -C "$ROOT" worktree remove --force "$work/src" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
git -C "$ROOT" worktree add -q --detach "$work/src" HEAD

# build NAME [PATCH]: a Release iocp-echo (and the twin) of the worktree,
# with PATCH applied, copied to $work/NAME.
build() {
  git -C "$work/src" checkout -q -- .
  [ -z "${2:-}" ] || git -C "$work/src" apply "$2"
  cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$work/build" -j "$(nproc)" --target iocp-echo uring-echo >/dev/null
  cp "$work/build/iocp-echo" "$work/$1"
}
build as-built
for variant in "$@"; do build "$variant" "$ROOT/bench/port/variants/$variant.patch"; done

cpus=${SERVER_CPUS:-0-3}
threads=$((${cpus##*-} - ${cpus%%-*} + 1))
wrap() { echo "$1:15000=bash -c \"{ echo start; sleep 100; } | exec $work/$1\""; }
servers=("$(wrap as-built)")
for variant in "$@"; do servers+=("$(wrap "$variant")"); done
export ECHOLOAD REF=twin ROUNDS=${ROUNDS:-3} DURATION=${DURATION:-5}
[ -z "${CELLS:-}" ] || export CELLS
export IOCP_ECHO_DEBUG_OUTPUT=/dev/null IOCP_ECHO_STATUS_ADDR=off
# shellcheck disable=SC2016  # the inner shell expands them
unshare -n bash -c 'ip link set lo up; exec "$0" "$@"' "$RUN_MATRIX" \
  "twin=$work/build/bench/uring-echo --port PORT --threads $threads" "${servers[@]}"
