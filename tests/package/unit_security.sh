#!/usr/bin/env bash
# The gateway's systemd unit as systemd-analyze rates its exposure, from the file alone
# (--offline): 2.5 ("OK") or less, else it fails, the table of what stays exposed shown.
# A machine without systemd-analyze skips it (77), except under CI=true, where that fails.
# usage: unit_security.sh UNIT-FILE
set -u
[ $# -eq 1 ] || { sed -n '5p' "$0" | sed 's/^# //' >&2; exit 2; }
unit=$1
highest=25  # tenths: systemd-analyze's --threshold counts from 0 to 100

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is missing (Debian package systemd)"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
table=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1)
echo "$table" | grep -v '^✓'
if systemd-analyze security --offline=true --threshold="$highest" "$unit" >/dev/null 2>&1; then
  echo "$(basename "$unit"): at most 2.5"
else
  echo "FAIL: $(basename "$unit") is rated above 2.5"
  exit 1
fi
