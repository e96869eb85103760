# Sourced by scripts/windows-test.sh. One run's Wine session: a fresh prefix
# in the build tree, a virtual X display, the Korean locale the status
# window's caption needs, and the clean-up that ends all of it on every exit.

XVFB_PID=""
SESSION_DIR=""
KOREAN_ENV=(LANG=ko_KR.UTF-8 LC_ALL=ko_KR.UTF-8)

fail() {
  echo "windows-test: FAIL: $*" >&2
  exit 1
}

note() { echo "windows-test: $*"; }

# wait_until SECONDS WHAT COMMAND...: polls COMMAND until it succeeds; fails
# naming WHAT when SECONDS pass first.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "gave up after ${seconds}s waiting for $what"
    sleep 0.2
  done
}

require_tools() {
  local tool missing=()
  for tool in cmake x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres \
    i686-w64-mingw32-g++-posix i686-w64-mingw32-windres \
    wine wineserver Xvfb xwininfo import localedef fc-list; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  [ ${#missing[@]} -eq 0 ] || fail "missing: ${missing[*]} (scripts/install-deps.sh installs them)"
  fc-list : family | grep -q NanumGothic || fail "no NanumGothic font (package fonts-nanum)"
  dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'install ok installed' ||
    fail "no 32-bit Wine (package wine32:i386; scripts/install-deps.sh adds the architecture)"
}

# Runs a command in the Korean locale: Wine's A functions then convert through
# code page 949, which the dialog's caption needs.
korean() { env "${KOREAN_ENV[@]}" "$@"; }

# Uses the system's ko_KR.UTF-8 when it has one, else compiles it into the
# build tree once (glibc's locale sources come with the package locales).
prepare_locale() {
  local dir=$1/locale
  if locale -a 2>/dev/null | grep -qix 'ko_KR\.utf-\?8'; then return; fi
  if [ ! -d "$dir/ko_KR.UTF-8" ]; then
    [ -f /usr/share/i18n/locales/ko_KR ] || fail "no ko_KR locale source (package locales)"
    mkdir -p "$dir"
    localedef -i ko_KR -f UTF-8 "$dir/ko_KR.UTF-8" || fail "localedef ko_KR.UTF-8"
  fi
  KOREAN_ENV+=(LOCPATH="$dir")
}

start_display() {
  local numberFile=$SESSION_DIR/display
  Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$numberFile" \
    >"$SESSION_DIR/xvfb.log" 2>&1 &
  XVFB_PID=$!
  wait_until 20 "Xvfb to choose a display" test -s "$numberFile"
  export DISPLAY=":$(head -n 1 "$numberFile")"
}

# A prefix of this run's own, without desktop integration, Mono or Gecko.
make_prefix() {
  export WINEPREFIX=$SESSION_DIR/prefix WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
  korean timeout 120 wine wineboot --init >"$SESSION_DIR/wineboot.log" 2>&1 ||
    fail "wineboot did not finish (see $SESSION_DIR/wineboot.log)"
  timeout 60 wineserver -w || fail "wineserver did not settle after wineboot"
  korean timeout 60 wine reg import "$(dirname "${BASH_SOURCE[0]}")/wine.reg" \
    >>"$SESSION_DIR/wineboot.log" 2>&1 || fail "importing tests/windows/wine.reg"
}

# begin_session BUILD_DIR: display, locale and prefix under BUILD_DIR/wine-run.
begin_session() {
  SESSION_DIR=$1/wine-run
  if [ -d "$SESSION_DIR/prefix" ]; then  # left by an earlier run that was killed
    WINEPREFIX=$SESSION_DIR/prefix timeout 20 wineserver -k 2>/dev/null || true
  fi
  rm -rf "$SESSION_DIR"
  mkdir -p "$SESSION_DIR"
  prepare_locale "$1"
  start_display
  make_prefix
}

end_session() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    timeout 20 wineserver -k 2>/dev/null || true
  fi
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
}
