#!/usr/bin/env bash
# Reliability proof: builds the server with AddressSanitizer + UBSan and with
# ThreadSanitizer, runs the server's unit tests and the platform contract
# tests in both, soaks the sanitized server under mixed traffic (verified
# echo, resets, half-closes, non-readers, the 3000-client limit, "shutdown"
# under load), and fuzzes the console's word reader. Every stage runs; the
# script prints a summary of figures and exits non-zero if any stage failed.
#
#   scripts/reliability.sh [--soak-seconds S] [--tsan-seconds S]
#                          [--fuzz-seconds S] [--jobs N] [--only asan|tsan|fuzz]
#
# --only runs one part (it may be given more than once), so that CI can run
# the parts side by side.
# Reports and logs are kept in build-soak/reliability-<parts>/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

SOAK_SECONDS=60   # mixed-traffic phase against the ASan server
TSAN_SECONDS=15   # the same against the TSan server, which runs far slower
FUZZ_SECONDS=30
JOBS=$(nproc)
PARTS=""
while [ $# -gt 0 ]; do
  case "$1" in
    --soak-seconds) SOAK_SECONDS=$2; shift 2 ;;
    --tsan-seconds) TSAN_SECONDS=$2; shift 2 ;;
    --fuzz-seconds) FUZZ_SECONDS=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    --only) PARTS="$PARTS $2"; shift 2 ;;
    *) echo "usage: $0 [--soak-seconds S] [--tsan-seconds S] [--fuzz-seconds S] [--jobs N]" \
            "[--only asan|tsan|fuzz]" >&2
       exit 2 ;;
  esac
done

PARTS=${PARTS:-asan tsan fuzz}
wanted() { case " $PARTS " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

OUT=$ROOT/build-soak/reliability-$(echo $PARTS | tr " " "-")
rm -rf "$OUT"
mkdir -p "$OUT"
SUMMARY=$OUT/summary.txt
: >"$SUMMARY"
FAILED=0

# Everything runs in the foreground under timeout; this only catches a stray
# child if the script itself is interrupted.
cleanup() {
  local pids
  pids=$(jobs -p)
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
}
trap cleanup EXIT INT TERM

note() { echo "$*" | tee -a "$SUMMARY"; }
stage() { echo; echo "==== $*"; }
fail() { note "FAIL: $*"; FAILED=1; }

UNIT_TESTS=(
  tests/server/server_pool_tests
  tests/server/server_echo_tests
  tests/server/server_statistics_tests
  tests/server/server_controller_tests
  tests/kernel/kernel_contract_tests
  tests/net/net_contract_tests
  tests/user32/user32_contract_tests
)
SAN_TARGETS=(iocp-echo)
for t in "${UNIT_TESTS[@]}"; do SAN_TARGETS+=("$(basename "$t")"); done

# Sanitizer settings: stop at the first report, exit with a code of our own,
# and write every report to a file in $1 that the stage then looks for. The
# pools are never freed by design, so their objects are no leak.
sanitizer_env() {
  local dir=$1
  mkdir -p "$dir"
  export ASAN_OPTIONS="halt_on_error=1:exitcode=66:detect_leaks=1:log_path=$dir/asan"
  export LSAN_OPTIONS="suppressions=$ROOT/tests/soak/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=67:log_path=$dir/ubsan"
  export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$dir/tsan"
}

# Fails the stage if any sanitizer wrote a report.
check_reports() {
  local dir=$1 what=$2 f
  for f in "$dir"/*; do
    [ -e "$f" ] || continue
    fail "$what: sanitizer report $(basename "$f")"
    head -60 "$f"
  done
}

build() {
  local preset=$1
  stage "build ($preset)"
  cmake --preset "$preset" >"$OUT/configure-$preset.log" 2>&1 ||
    { tail -20 "$OUT/configure-$preset.log"; return 1; }
  cmake --build "build-$preset" -j"$JOBS" --target "${SAN_TARGETS[@]}" >"$OUT/build-$preset.log" 2>&1 ||
    { grep -E 'error|Error' "$OUT/build-$preset.log" | head -30; return 1; }
}

run_unit_tests() {
  local preset=$1 t name log reports backend
  local -a forced
  # The port's default backend (io_uring where the kernel allows it), then
  # epoll, for the tests that make ports.
  for backend in default epoll; do
    forced=()
    [ "$backend" = default ] || forced=(IOCP_ECHO_PORT_BACKEND="$backend")
    for t in "${UNIT_TESTS[@]}"; do
      name=$(basename "$t")
      case "$backend:$name" in default:* | *:server_controller_tests | *:net_contract_tests) ;; *) continue ;; esac
      [ "$backend" = default ] || name=$name-$backend
      log=$OUT/$preset-$name.log
      reports=$OUT/reports-$preset-$name
      sanitizer_env "$reports"
      if env IOCP_ECHO_STATUS_ADDR=off IOCP_ECHO_DEBUG_OUTPUT="$OUT/$preset-$name.debug.log" \
          "${forced[@]}" timeout --kill-after=10 300 tests/netns-run.sh "build-$preset/$t" \
          >"$log" 2>&1; then
        note "$preset $name: $(grep -E '^\[  PASSED  \]' "$log" | tail -1)"
      else
        fail "$preset $name: exit $?, see $log"
        tail -30 "$log"
      fi
      check_reports "$reports" "$preset $name"
    done
  done
}

# The soak against one sanitized server binary; its figures go to the summary.
run_soak() {
  local preset=$1 log=$OUT/soak-$1.log reports=$OUT/reports-soak-$1
  shift
  stage "soak ($preset server)"
  sanitizer_env "$reports"
  IOCP_ECHO_BINARY="$ROOT/build-$preset/iocp-echo" IOCP_ECHO_KEEP_LOGS=1 TMPDIR="$OUT" \
    timeout --kill-after=10 900 tests/netns-run.sh build-soak/tests/soak/iocp-echo-soak "$@" \
    >"$log" 2>&1 || true
  # The driver prints the server's log tail on failure; show the rest here.
  grep -v -E '^(Client|dwBytes|Server Close|\[[0-9]+\] )' "$log" | head -60
  if grep -q '^soak: passed' "$log"; then
    grep -E '^(clients held|connections|bytes verified|peak RSS|RSS after|clients mid)' "$log" |
      sed "s/^/$preset soak: /" >>"$SUMMARY"
  else
    fail "$preset soak, see $log"
  fi
  check_reports "$reports" "$preset soak"
}

run_fuzz() {
  stage "fuzz (console word reader)"
  local corpus=$OUT/fuzz-corpus log=$OUT/fuzz.log before
  cp -r tests/fuzz/corpus "$corpus"
  before=$(ls "$corpus" | wc -l)
  if env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u LSAN_OPTIONS -u TSAN_OPTIONS \
      timeout --kill-after=10 $((FUZZ_SECONDS + 120)) build-fuzz/tests/fuzz/console_fuzz \
      -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 -artifact_prefix="$OUT/fuzz-" \
      "$corpus" >"$log" 2>&1; then
    note "fuzz: $(grep -E 'stat::number_of_executed_units' "$log" | awk '{print $2}') executions" \
      "in $FUZZ_SECONDS s, corpus $before -> $(ls "$corpus" | wc -l) inputs"
  else
    fail "fuzz: the target failed, see $log"
    tail -40 "$log"
  fi
}

# ---- builds ------------------------------------------------------------------
SANITIZERS=()
for preset in asan tsan; do
  wanted "$preset" && SANITIZERS+=("$preset")
done
for preset in "${SANITIZERS[@]}"; do
  build "$preset" || fail "build $preset"
done
stage "build (soak driver, fuzz target)"
[ ${#SANITIZERS[@]} -eq 0 ] ||
{ cmake -S . -B build-soak -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$OUT/configure-soak.log" 2>&1 &&
  cmake --build build-soak -j"$JOBS" --target iocp-echo-soak >"$OUT/build-soak.log" 2>&1; } ||
  fail "build soak driver, see $OUT/build-soak.log"
! wanted fuzz ||
{ cmake -S . -B build-fuzz -DIOCP_ECHO_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$OUT/configure-fuzz.log" 2>&1 &&
  cmake --build build-fuzz -j"$JOBS" --target console_fuzz >"$OUT/build-fuzz.log" 2>&1; } ||
  fail "build fuzz target, see $OUT/build-fuzz.log"

# ---- runs --------------------------------------------------------------------
for preset in "${SANITIZERS[@]}"; do
  stage "unit and contract tests ($preset)"
  run_unit_tests "$preset"
done
# ASan keeps freed memory in quarantine and TSan shadows all of it, so their
# resident memory is bounded more loosely than the plain server's.
! wanted asan ||
  run_soak asan --seconds "$SOAK_SECONDS" --rss-limit-mib 1024 --rss-growth-mib 128
! wanted tsan ||
  run_soak tsan --seconds "$TSAN_SECONDS" --verified 100 --chaos 2 --shutdown-clients 200 \
    --rss-limit-mib 4096 --rss-growth-mib 512
! wanted fuzz || run_fuzz

stage "summary"
cat "$SUMMARY"
if [ "$FAILED" -ne 0 ]; then
  echo "reliability: FAILED"
  exit 1
fi
echo "reliability: passed"
