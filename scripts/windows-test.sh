#!/usr/bin/env bash
# The Windows build, proven under Wine: cross-builds iocp-echo.exe and the
# platform-contract tests with MinGW-w64, runs the tests and then the program
# in a fresh Wine prefix on a virtual X display, and prints a summary. The
# 32-bit x86 build follows, kept short: the program and the kernel contract
# tests (the interlocked word and the thread routines' calling convention
# differ by width), run in the same (WoW64) prefix.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly BUILD=$PWD/build-mingw
readonly BUILD32=$PWD/build-mingw32
readonly CONTRACT_GROUPS=(kernel net user32)
readonly CONTRACT_GROUPS32=(kernel)
readonly SCREENSHOT=$BUILD/screenshots/status-dialog.png
readonly SCREENSHOT32=$BUILD32/screenshots/status-dialog.png
SUMMARY=()
FAILURES=0
NETWORK="the machine's network, port 15000 shared"

source tests/windows/wine-session.sh
source tests/windows/program-check.sh

passed() { SUMMARY+=("PASS  $*"); }
failed() {
  SUMMARY+=("FAIL  $*")
  FAILURES=$((FAILURES + 1))
}

# Port 15000 is shared with the Linux tests and the benchmarks. Where the
# machine allows it, the run takes a network namespace of its own, holding
# only a loopback, so that neither side can take the port from the other.
isolate_network() {
  if [ -n "${WINDOWS_TEST_NETNS:-}" ]; then
    NETWORK="a network namespace of its own"
    return
  fi
  command -v unshare >/dev/null && command -v ip >/dev/null || return 0
  unshare --net true 2>/dev/null || return 0
  WINDOWS_TEST_NETNS=1 exec unshare --net -- bash -c 'ip link set lo up && exec "$0"' "$0"
}

cleanup() {
  stop_program
  end_session
  print_summary
}

# build_windows DIR TOOLCHAIN TRIPLE GROUPS...: the program must build; a
# contract group that does not compile for Windows is reported with its first
# errors and the run goes on without it.
build_windows() {
  local dir=$1 toolchain=$2 triple=$3 group log
  shift 3
  mkdir -p "$dir/logs"
  cmake -S tests/windows/cross -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$toolchain" >"$dir/logs/configure.log" 2>&1 ||
    fail "configuring the MinGW build (see $dir/logs/configure.log)"
  cmake --build "$dir" -j"$(nproc)" --target iocp-echo >"$dir/logs/iocp-echo.log" 2>&1 ||
    fail "building iocp-echo.exe for $triple: $(grep -m 5 'error' "$dir/logs/iocp-echo.log")"
  check_static "$triple" "$dir/iocp-echo/iocp-echo.exe"
  passed "iocp-echo.exe built for $triple (static, dialog resource from windres)"
  for group in "$@"; do
    [ -f "tests/$group/CMakeLists.txt" ] || continue
    log=$dir/logs/${group}_contract_tests.log
    cmake --build "$dir" -j"$(nproc)" --target "${group}_contract_tests" >"$log" 2>&1 ||
      failed "${group}_contract_tests does not build for $triple: $(grep -m 3 'error' "$log" | tr '\n' ' ')"
  done
}

# run_server_test DIR: the server's own records on the real Winsock, built
# and run under Wine like a contract group.
run_server_test() {
  local log=$1/logs/server_windows_tests.log rc
  cmake --build "$1" -j"$(nproc)" --target server_windows_tests >"$log" 2>&1 ||
    failed "server_windows_tests does not build: $(grep -m 3 'error' "$log" | tr '\n' ' ')"
  [ -f "$1/windows/server/server_windows_tests.exe" ] || return 0
  korean timeout 180 wine "$1/windows/server/server_windows_tests.exe" 2>&1 | tr -d '\r' \
    >"$SESSION_DIR/server_windows_tests.log" && rc=0 || rc=$?
  if [ "$rc" -eq 0 ]; then
    passed "server_windows_tests under Wine: $(gtest_counts "$SESSION_DIR/server_windows_tests.log")"
  else
    failed "server_windows_tests under Wine (log: $SESSION_DIR/server_windows_tests.log)"
  fi
}

# check_static TRIPLE EXE: only system DLLs; the C++ runtime and winpthread
# are linked in.
check_static() {
  local dlls
  dlls=$("$1-objdump" -p "$2" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
  if grep -qvE '^(kernel32|msvcrt|user32|ws2_32)\.dll$' <<<"$dlls"; then
    fail "$(basename "$2") needs DLLs beyond the system's: $(tr '\n' ' ' <<<"$dlls")"
  fi
}

# "N passed, N skipped, N failed" from a GoogleTest log.
gtest_counts() {
  local what count text=""
  for what in PASSED SKIPPED FAILED; do
    count=$(sed -n "s/^\[  $what  *\] \([0-9]*\) tests\?[,.].*/\1/p" "$1" | tail -n 1)
    text+="${count:-0} ${what,,}, "
  done
  echo "${text%, }"
}

# run_contract_test GROUP EXE LOG: one test program under Wine, at most 3 min.
run_contract_test() {
  local rc=0
  # The console's text mode writes "\r\n": keep plain lines for grep.
  korean timeout 180 wine "$2" 2>&1 | tr -d '\r' >"$3" || rc=$?
  if [ "$rc" -eq 0 ]; then
    passed "$1_contract_tests under Wine: $(gtest_counts "$3")"
  elif grep -q '^\[==========\] .* ran\.' "$3"; then
    failed "$1_contract_tests under Wine: $(gtest_counts "$3") (log: $3)"
  else
    failed "$1_contract_tests under Wine: ended with $rc before its summary" \
      "(124: the 3-minute limit), last test: $(grep '^\[ RUN ' "$3" | tail -n 1) (log: $3)"
  fi
  grep -E '^\[  (FAILED|SKIPPED) \] .*\)$' "$3" | sed 's/^/        /' || true
}

# run_contract_tests DIR LABEL GROUPS...
run_contract_tests() {
  local dir=$1 label=$2 group exe
  shift 2
  for group in "$@"; do
    if [ ! -f "tests/$group/CMakeLists.txt" ]; then
      SUMMARY+=("----  ${group}_contract_tests: tests/$group does not exist yet")
      continue
    fi
    exe=$dir/$group/${group}_contract_tests.exe
    [ -f "$exe" ] || continue # its build failure is already in the summary
    run_contract_test "$label$group" "$exe" "$SESSION_DIR/$label${group}_contract_tests.log"
  done
}

print_summary() {
  echo
  echo "Windows build under Wine, ${SECONDS}s, on $NETWORK:"
  [ ${#SUMMARY[@]} -eq 0 ] || printf '  %s\n' "${SUMMARY[@]}"
}

program_passed() {
  passed "$1 under Wine: banner and prompts, start-up log, echo of 3 lines and" \
    "4096 bytes on 127.0.0.1:15000, status window \"$CAPTION\", shutdown with exit code 0"
  SUMMARY+=("      screenshot: $2")
}

main() {
  isolate_network
  require_tools
  trap cleanup EXIT
  build_windows "$BUILD" mingw-w64.cmake x86_64-w64-mingw32 "${CONTRACT_GROUPS[@]}"
  build_windows "$BUILD32" mingw-w64-i686.cmake i686-w64-mingw32 "${CONTRACT_GROUPS32[@]}"
  begin_session "$BUILD"
  run_contract_tests "$BUILD" "" "${CONTRACT_GROUPS[@]}"
  run_server_test "$BUILD"
  check_program "$BUILD/iocp-echo/iocp-echo.exe" "$SCREENSHOT"
  program_passed "iocp-echo.exe" "$SCREENSHOT"
  run_contract_tests "$BUILD32" "32-bit " "${CONTRACT_GROUPS32[@]}"
  check_program "$BUILD32/iocp-echo/iocp-echo.exe" "$SCREENSHOT32"
  program_passed "32-bit iocp-echo.exe" "$SCREENSHOT32"
  [ "$FAILURES" -eq 0 ] || fail "$FAILURES of the steps above failed"
}

main "$@"
