#!/usr/bin/env bash
# Builds iocp-echo and runs it in this terminal (type start, then shutdown):
# only what the program needs is installed, and the tests are not built (their
# own build directory is scripts/test.sh's). Root only to install what is
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --run
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build-run -j"$(nproc)" --target iocp-echo
exec ./build-run/iocp-echo
