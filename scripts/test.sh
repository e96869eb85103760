#!/usr/bin/env bash
# Builds everything and runs every test: the Linux build under CTest, the Debian
# package (installed, run and removed again), then the Windows build (MinGW)
# run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
tests/packaging/package-test.sh build
scripts/windows-test.sh
