#!/usr/bin/env bash
# The environment file a site edits: it documents every printer form and option that
# `server --help` names, and the state directory it names is the one the server's unit
# really has (StateDirectory=, under /var/lib).
#   default_file_test.sh SERVER DEFAULT_FILE SERVER_UNIT
set -u
server=$1
file=$2
unit=$3
fail=0
help=$("$server" --help) || { echo "FAIL: server --help"; exit 1; }
# The forms and options as the help's --lptN entry lists them.
entry=$(sed -n '/--lptN DEV/,/--spool/p' <<<"$help")
forms=$(grep -oE '/dev/parport|/dev/usb/lp|[a-z]+://|cups:|pdf:|\bnone\b' <<<"$entry" | sort -u)
options=$(grep -oE '\b[a-z]+=' <<<"$entry" | sort -u)
[ -n "$forms" ] && [ -n "$options" ] || { echo "FAIL: no forms or options in: $entry"; exit 1; }
comments=$(grep '^#' "$file")
for word in $forms $options; do
  if grep -qF -- "$word" <<<"$comments"; then
    echo "documented: $word"
  else
    echo "FAIL: $(basename "$file") does not document $word"
    fail=1
  fi
done
state=$(sed -n 's/^StateDirectory=//p' "$unit" | sed 's/%i/IF/')
[ -n "$state" ] || { echo "FAIL: no StateDirectory= in $unit"; exit 1; }
if grep -qF "/var/lib/$state" <<<"$comments"; then
  echo "names the unit's state directory /var/lib/$state"
else
  echo "FAIL: $(basename "$file") does not name the unit's state directory /var/lib/$state"
  fail=1
fi
for path in $(grep -oE '/var/[a-z]+/tarvelin[^ ,;)]*' <<<"$comments" | sort -u); do
  case $path in
    "/var/lib/$state"*) ;;
    *) echo "FAIL: $(basename "$file") names $path, which the unit does not use"; fail=1 ;;
  esac
done
exit $fail
