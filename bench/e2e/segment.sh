#!/usr/bin/env bash
# One `lanctl print` through pktdrv drivers on a virtual segment: the rate and the
# processor time per 100 MB of the server, its driver and the client's driver; three
# runs, min / median / max. Needs no root.
# Usage: bench/e2e/segment.sh [MB]  (default 50; BIN=DIR for other binaries, e.g. an
# older build to compare with; DRIVER_ARGS=--relay to carry every frame through the
# drivers)
set -euo pipefail
source "$(dirname "$0")/common.sh"
mb=${1:-50}
need_built pktdrv server lanctl

seg=tvseg$$
server_mac=02:00:00:5e:a0:01
work_dir segment

hz=$(getconf CLK_TCK)
per100() {  # ticks over mb -> seconds per 100 MB
  awk -v d="$1" -v mb="$mb" -v hz="$hz" 'BEGIN{printf "%.2f", d * 100 / mb / hz}'
}

# Both drivers in one directory (the segment lives there), at two vectors.
segment_driver 0x60 "$server_mac" ${DRIVER_ARGS:-}
drv_a=${pids[-1]}
segment_driver 0x61 02:00:00:5e:b0:01 ${DRIVER_ARGS:-}
drv_b=${pids[-1]}
mkdir -p "$work/out"
(cd "$work" && PKTDRV_DIR=$work exec "$bin/server" --headless --spool "$work/spool" --lpt1 out/lpt1 hp \
   >/dev/null 2>"$work/server.err") &
srv=$!
pids+=("$srv")
lanctl() { PKTDRV_DIR=$work "$bin/lanctl" --vector 0x61 --server "$server_mac" "$@"; }
for _ in $(seq 100); do lanctl --timeout 0.3 screen >/dev/null 2>&1 && break; done
head -c $((mb * 1000000)) /dev/urandom >"$work/job"

echo "measuring three prints of $mb MB on a virtual segment ..." >&2
for i in 1 2 3; do
  : >"$work/out/lpt1"
  s0=$(cpu_ticks "$srv"); a0=$(cpu_ticks "$drv_a"); b0=$(cpu_ticks "$drv_b")
  t0=$(now)
  lanctl print --port 1 "$work/job" 2>"$work/lanctl.err" || { cat "$work/lanctl.err" >&2; exit 1; }
  t1=$(now)
  s1=$(cpu_ticks "$srv"); a1=$(cpu_ticks "$drv_a"); b1=$(cpu_ticks "$drv_b")
  cmp -s "$work/job" "$work/out/lpt1" || sleep 1
  cmp -s "$work/job" "$work/out/lpt1" || echo "warning: lpt1's file differs from the job" >&2
  awk -v b=$((mb * 1000000)) -v t0="$t0" -v t1="$t1" 'BEGIN{printf "mbs=%.1f\n", b / (t1 - t0) / 1e6}'
  echo "srv=$(per100 $((s1 - s0)))"
  echo "drv_a=$(per100 $((a1 - a0)))"
  echo "srv_drv=$(per100 $((s1 - s0 + a1 - a0)))"
  echo "drv_b=$(per100 $((b1 - b0)))"
done >"$work/figures"

printf '%-44s %8s %8s %8s\n' "virtual segment, one print of $mb MB" min median max
for row in "mbs|MB/s" "srv|CPU per 100 MB, server, s" "drv_a|CPU per 100 MB, server driver, s" \
  "srv_drv|CPU per 100 MB, server + its driver, s" "drv_b|CPU per 100 MB, client driver, s"; do
  key=${row%%|*} what=${row#*|}
  read -r a b c <<<"$(sed -n "s/^$key=//p" "$work/figures" | sort -g | tr '\n' ' ')"
  printf '%-44s %8s %8s %8s\n' "$what" "$a" "$b" "$c"
done
