#!/usr/bin/env bash
# The man pages: clean under mandoc's lint at warning level (any message fails), rendered
# without a macro name in their text, and each program's --help and its page name the
# same options.
#   man_test.sh MAN_DIR BIN_DIR
set -u
man_dir=$1
bin_dir=$2
if ! command -v mandoc >/dev/null; then
  echo "FAIL: mandoc is missing (scripts/packages.sh installs it)"
  exit 1
fi
fail=0
for page in "$man_dir"/*.[0-9]; do
  said=$(mandoc -T lint -W warning "$page" 2>&1)
  status=$?
  if [ "$status" -ne 0 ] || [ -n "$said" ]; then
    printf '%s\n' "$said"
    echo "FAIL: mandoc -T lint -W warning $(basename "$page") (status $status)"
    fail=1
  else
    echo "lint clean: $(basename "$page")"
  fi
done

# Lint passes a macro that stands where text is expected (on a text line, or after
# another macro that takes no arguments): it prints as a word. The rendered pages may
# hold no mdoc macro name as a word of its own; the macros that are English words (It,
# No, In, At, Do, So, An) are left out of the search.
macros='Dd|Dt|Os|Sh|Ss|Sx|Pp|Lp|D1|Dl|Bd|Ed|Ql|Bl|El|Ta|Pf|Ns|Ap|Sm|Bk|Ek|Nm|Nd|Fl|Cm|Ar'
macros+='|Op|Oo|Oc|Ic|Ev|Pa|Va|Vt|Dv|Er|Lk|Mt|Cd|Ad|Ms|Xr|Lb|Fd|Ft|Fo|Fc|Fn|Fa|Rv|Ex|St|Bx'
macros+='|Ux|Em|Sy|Li|Bf|Ef|Tn|Dq|Dc|Sq|Sc|Pq|Po|Pc|Bq|Bo|Bc|Brq|Bro|Brc|Aq|Ao|Ac|Qq|Qo'
macros+='|Qc|Eq|Eo|Ec|Xo|Xc|Rs|Re|Hf|Ot|Ud|Br|Sp'
for page in "$man_dir"/*.[0-9]; do
  shown=$(mandoc -T ascii "$page" | sed "s/.\x08//g" | grep -nwE "$macros")
  if [ -n "$shown" ]; then
    printf '%s\n' "$shown"
    echo "FAIL: $(basename "$page") shows macro names as text (lines above)"
    fail=1
  else
    echo "rendered without macro names: $(basename "$page")"
  fi
done

options() { grep -o -- '--[a-z][a-z0-9-]*' | sort -u; }

for pair in server:tarvelin-server.8 pktdrv:tarvelin-pktdrv.8 lanhalt:tarvelin-lanhalt.8 \
  lanctl:tarvelin-lanctl.1; do
  program=${pair%%:*}
  page=$man_dir/${pair#*:}
  if ! help=$("$bin_dir/$program" --help); then
    echo "FAIL: $program --help"
    fail=1
    continue
  fi
  text=$(mandoc -T ascii "$page" | sed "s/.\x08//g")  # no overstrike
  synopsis=$(sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' <<<"$text")
  for option in $(options <<<"$help"); do
    if ! grep -qF -- "$option" <<<"$text"; then
      echo "FAIL: $program --help names $option, $(basename "$page") does not"
      fail=1
    fi
  done
  for option in $(options <<<"$synopsis"); do
    if ! grep -qF -- "$option" <<<"$help"; then
      echo "FAIL: the synopsis of $(basename "$page") names $option, $program --help does not"
      fail=1
    fi
  done
  echo "$program --help and $(basename "$page"): $(options <<<"$help" | tr '\n' ' ')"
done
exit $fail
