#!/usr/bin/env bash
# Builds iocp-echo and runs it in this terminal (type start, then shutdown).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target iocp-echo
exec ./build/iocp-echo
