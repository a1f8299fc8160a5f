#!/usr/bin/env bash
# The ACK round trip while two ports render (run.sh's sixth figure) beside the same with
# files as the busy printers (its fifth), RUNS times each on a veth pair: lpt2 and lpt3
# render dense ESC/P reports of MB megabytes into pdf: (or take random bytes into FIFOs
# read slowly), the probe's small frames go to lpt1. Prints each run's line and min /
# median / max of the p50, p99 and max. Needs root.
# Usage: bench/e2e/render_ack.sh [MB] [RUNS]  (20, 5)
# With HOOK=COMMAND, COMMAND runs (in the background, the server's pid in $SRV, the
# figure's name in $WHAT) while each probe measures, e.g.
# HOOK='perf sched record -p $SRV -o /tmp/$WHAT.data -- sleep 4'.
set -euo pipefail
source "$(dirname "$0")/veth_pair.sh"
mb=${1:-20}
runs=${2:-5}
[ "$(id -u)" -eq 0 ] || { echo "$me: needs root (network namespaces)" >&2; exit 1; }
need_built pktdrv server lanctl frame_probe

veth_pair rack
veth_stations tvm 4
mkdir -p "$work/a/out"
chmod 700 "$work/a"
veth_drivers
dense_report "$work/report" "$mb"
head -c $((mb * 1000000)) /dev/urandom >"$work/job"
probe() {  # WHAT: one measurement, its line added to $work/WHAT
  local hook= line
  if [ -n "${HOOK:-}" ]; then SRV=$srv WHAT=$1 bash -c "$HOOK" & hook=$!; fi
  line=$(ip netns exec "$nsb" "$bin/frame_probe" ack "tvm4-$$" "$server_mac" 1 5000 1000)
  [ -z "$hook" ] || wait "$hook" || true
  echo "run $run, $1: $line"
  echo "$line" >>"$work/$1"
  kill "${busy[@]}" 2>/dev/null || true
  stop_server "$srv"
  wait "${busy[@]}" 2>/dev/null || true
  rm -rf "$work/a/out/pdf2" "$work/a/out/pdf3" "$work/a/spool"
}
for run in $(seq "$runs"); do
  busy_printers "$work/job"
  probe files
  rendering_printers "$work/report"
  probe rendering
done
printf '\n%-40s %9s %9s %9s\n' "ACK round trip (us), $runs runs" min median max
for what in files rendering; do
  for k in p50_us p99_us max_us; do
    awk -v k="$k" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}' "$work/$what" |
      sort -g | awk -v t="$what, ${k%_us}" \
        '{v[NR] = $1} END{printf "%-40s %9s %9s %9s\n", t, v[1], v[int((NR + 1) / 2)], v[NR]}'
  done
done
echo "(target p99 < 200 us with the printers busy, files or rendering)"
