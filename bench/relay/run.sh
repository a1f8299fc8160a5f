#!/usr/bin/env bash
# Round trips per second of `lanctl print` through the relay media, side by side in one
# run: the server behind pktdrv --segment, --stream and --vde (a vde_switch of its own),
# lanctl a station of its own on the same medium. Each data frame of a print is one
# round trip (the frame and its ACK). No root needed. Usage: bench/relay/run.sh [MB]
set -euo pipefail
source "$(dirname "$0")/../e2e/common.sh"
mb=${1:-20}
need_built pktdrv server lanctl
command -v vde_switch >/dev/null || { echo "$me: needs vde_switch (Debian vde2)" >&2; exit 1; }

work_dir relay
head -c $((mb * 1000000)) /dev/urandom >"$work/job"
vde_switch --daemon --pidfile "$work/switch.pid" --sock "$work/switch"
for _ in $(seq 100); do [ -S "$work/switch/ctl" ] && break; sleep 0.02; done
pids+=("$(cat "$work/switch.pid")")  # not a child of this shell: killed, not waited for

# measure NAME DRIVER-ARGS -- LANCTL-ARGS: prints "NAME seconds"
measure() {
  local name=$1 d=$work/$1; shift
  local drv=() cli=()
  while [ "$1" != "--" ]; do drv+=("$1"); shift; done; shift
  cli=("$@")
  mkdir -p "$d/out" && chmod 700 "$d"
  PKTDRV_DIR=$d "$bin/pktdrv" --foreground "${drv[@]}" >"$d/pktdrv.out" 2>"$d/pktdrv.err" &
  pids+=($!)
  for _ in $(seq 200); do [ -S "$d/0x60" ] && grep -q station "$d/pktdrv.out" && break; sleep 0.02; done
  # Addressed to the one server, so that no wait for further answers is timed.
  cli+=(--server "$(sed -n 's/.*station \([0-9a-f:]*\).*/\1/p' "$d/pktdrv.out")")
  (cd "$d" && PKTDRV_DIR=$d exec "$bin/server" --headless --spool "$d/spool" --lpt1 out/lpt1 hp >/dev/null 2>server.err) &
  pids+=($!)
  for _ in $(seq 100); do
    PKTDRV_DIR=$d "$bin/lanctl" "${cli[@]}" --timeout 0.3 screen >/dev/null 2>&1 && break
  done
  local t0 t1
  t0=$(now)
  PKTDRV_DIR=$d "$bin/lanctl" "${cli[@]}" print --port 1 "$work/job" 2>"$d/lanctl.err"
  t1=$(now)
  cmp -s "$work/job" "$d/out/lpt1" || sleep 1
  cmp -s "$work/job" "$d/out/lpt1" || echo "warning: $name: the printer file differs" >&2
  awk -v n="$name" -v b=$((mb * 1000000)) -v t0="$t0" -v t1="$t1" \
    'BEGIN{t = t1 - t0; printf "%-34s %9.0f round trips/s  %6.2f MB/s\n", n, b / 1493 / t, b / t / 1e6}'
}

echo "measuring $mb MB through each medium ..." >&2
printf '%-34s %s\n' "lanctl print through" "figure"
measure "pktdrv --segment" --segment "bench-$$" -- --segment "bench-$$"
measure "pktdrv --stream" --stream "$work/hub.sock" -- --stream "$work/hub.sock"
measure "pktdrv --vde (vde_switch)" --vde "$work/switch" -- --vde "$work/switch"
