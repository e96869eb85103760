#!/usr/bin/env bash
# Every third-party notice built into the program is named in the package's
# copyright file: for each "(c) YEAR HOLDER" in the binary's strings, the
# holder; for each notice head " * NAME vVERSION" (the form minified
# JavaScript libraries keep), a paragraph of the file that names "NAME
# VERSION" and the licence the notice says it is released under.
#
# Usage: licence-test.sh BINARY COPYRIGHT_FILE
set -euo pipefail
bin=${1:?usage: licence-test.sh BINARY COPYRIGHT_FILE}
copyright=${2:?usage: licence-test.sh BINARY COPYRIGHT_FILE}

fail() { echo "licence-test: $*" >&2; failed=1; }
failed=0
notices=$(strings -n 6 "$bin")

# The paragraph (blank-line separated) of the copyright file that holds TEXT.
paragraph_with() { awk -v text="$1" 'BEGIN { RS = "" } index($0, text) { print; exit }' "$copyright"; }

mapfile -t holders < <(grep -oE '\(c\) [0-9]{4}(-[0-9]{4})? [A-Z][^*]*[^ *]' <<<"$notices" |
  sed -E 's/^\(c\) [0-9-]+ //' | sort -u)
for holder in "${holders[@]}"; do
  grep -qF -- "$holder" "$copyright" || fail "the binary's notice \"(c) $holder\" is not in $copyright"
done

found=0
while IFS=$'\t' read -r name version licence; do
  found=$((found + 1))
  text=$(paragraph_with "$name $version")
  if [ -z "$text" ]; then
    fail "$name $version, built into the program, is not named in $copyright"
  elif ! grep -qF -- "$licence" <<<"$text"; then
    fail "$copyright names $name $version without its licence ($licence)"
  fi
done < <(awk '
  match($0, /^ \* [^ ]+ v[0-9][0-9.]*$/) { split($0, w, " "); name = w[2]; version = substr(w[3], 2); next }
  name != "" && match($0, /Released under the [^ ]+ License/) {
    split(substr($0, RSTART), w, " "); print name "\t" version "\t" w[4]; name = "" }
' <<<"$notices")

[ ${#holders[@]} -gt 0 ] && [ "$found" -gt 0 ] ||
  fail "no third-party notice found in $bin: has the way they are built in changed?"
[ "$failed" -eq 0 ] || exit 1
echo "licence-test: ${#holders[@]} holders and $found notices in the binary, all named in $(basename "$copyright")"
