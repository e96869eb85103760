#!/usr/bin/env bash
# The monitoring files a user loads: the alert rules pass promtool check rules
# and their unit tests (alerts-test.yml), which fail rules made wrong; the Grafana dashboard is valid JSON
# whose every query parses as PromQL (checked by promtool as recording
# rules, Grafana itself not being in Debian 12); and every series that the
# rules and the dashboard name is one that a running iocp-echo's /metrics
# serves (up aside: Prometheus makes it).
#
# Usage: monitoring-test.sh IOCP_ECHO_BINARY   (in a network namespace of its
# own: the server takes port 15000)
set -euo pipefail
here=$(dirname "$(realpath "$0")")
monitoring=$here/../../packaging/monitoring
rules=$monitoring/iocp-echo-alerts.yml
dashboard=$monitoring/iocp-echo-dashboard.json
bin=$(realpath "${1:?usage: monitoring-test.sh IOCP_ECHO_BINARY}")

fail() { echo "monitoring-test: $*" >&2; exit 1; }
for tool in promtool jq curl; do command -v $tool >/dev/null || fail "$tool is missing"; done
work=$(mktemp -d)
server=
trap '[ -z "$server" ] || kill -KILL "$server" 2>/dev/null; rm -rf "$work"' EXIT

promtool check rules "$rules" >/dev/null || fail "promtool check rules rejects $rules"
(cd "$here" && promtool test rules alerts-test.yml) || fail "the alert rules' unit tests fail"
# The unit tests bite: each rule made wrong in a way an edit easily makes it
# fails them (the bound taken as exclusive; "up" of every job, not this one).
mutants=(
  's/iocp_echo_connections >= 2700/iocp_echo_connections > 2700/'
  's/up{job="iocp-echo"} == 0/up == 0/'
)
for mutant in "${mutants[@]}"; do
  sed "$mutant" "$rules" >"$work/alerts.yml"
  ! cmp -s "$rules" "$work/alerts.yml" || fail "the rule to make wrong is gone: $mutant"
  sed "s|^  - .*iocp-echo-alerts.yml\$|  - alerts.yml|" "$here/alerts-test.yml" >"$work/alerts-test.yml"
  ! (cd "$work" && promtool test rules alerts-test.yml >/dev/null 2>&1) ||
    fail "the alert rules' unit tests pass a wrong rule: $mutant"
done

jq empty "$dashboard" || fail "the dashboard is not JSON"
mapfile -t queries < <(jq -r '.. | .expr? // empty' "$dashboard")
[ ${#queries[@]} -gt 0 ] || fail "the dashboard has no queries"
{
  echo "groups:"
  echo "  - name: dashboard"
  echo "    rules:"
  for i in "${!queries[@]}"; do
    # Grafana's variable stands for a regular expression of instances.
    printf '      - record: dashboard:query_%d\n        expr: %s\n' "$i" \
      "$(jq -Rn --arg q "${queries[i]//\$instance/.*}" '$q')"
  done
} >"$work/dashboard-rules.yml"
promtool check rules "$work/dashboard-rules.yml" >/dev/null ||
  fail "a dashboard query is not PromQL: $(promtool check rules "$work/dashboard-rules.yml" 2>&1)"

# The series named, against what the program serves once started.
mapfile -t named < <({ printf '%s\n' "${queries[@]}"; sed -n 's/^ *expr: //p' "$rules"; } |
  grep -oE '\b(iocp_echo|process)_[a-z_]+' | sort -u)
mkfifo "$work/console"
IOCP_ECHO_STATUS_ADDR=127.0.0.1:15001 IOCP_ECHO_DEBUG_OUTPUT="$work/debug.log" \
  "$bin" <"$work/console" >/dev/null 2>&1 &
server=$!
exec 3>"$work/console"
echo start >&3
for _ in $(seq 100); do
  curl -sf http://127.0.0.1:15001/readyz >/dev/null && break
  sleep 0.1
done
curl -sf http://127.0.0.1:15001/metrics >"$work/metrics" || fail "no /metrics from the program"
served=$(grep -v '^#' "$work/metrics" | sed 's/[{ ].*//' | sort -u)
for name in "${named[@]}"; do
  grep -qx "$name" <<<"$served" || fail "$name is named but not served by /metrics"
done
echo shutdown >&3
exec 3>&-
wait "$server" || fail "the program did not exit 0"
server=
echo "monitoring-test: rules tested, ${#queries[@]} dashboard queries parsed, ${#named[@]} series all served"
