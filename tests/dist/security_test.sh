#!/usr/bin/env bash
# The units' exposure as systemd-analyze rates it offline, printed for each unit; more than
# THRESHOLD (0 to 100, tenths of the score) fails.
#   security_test.sh THRESHOLD UNIT_FILE...
set -u
threshold=$1
shift
if ! command -v systemd-analyze >/dev/null; then
  echo "FAIL: systemd-analyze is missing (scripts/packages.sh installs systemd)"
  exit 1
fi
fail=0
for unit in "$@"; do
  report=$(systemd-analyze security --offline=yes --threshold="$threshold" "$unit" 2>&1)
  status=$?
  grep -F '✗' <<<"$report"
  grep -F 'Overall exposure level' <<<"$report" || { printf '%s\n' "$report"; fail=1; }
  if [ "$status" -ne 0 ]; then
    echo "FAIL: $(basename "$unit") is above $threshold (status $status)"
    fail=1
  fi
done
exit $fail
