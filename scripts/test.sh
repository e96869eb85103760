#!/usr/bin/env bash
# Builds everything and runs every test: the Linux build under CTest, then the
# Windows build (MinGW) run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
scripts/windows-test.sh
