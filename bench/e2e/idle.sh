#!/usr/bin/env bash
# The server asleep: on a virtual segment, a headless server and its driver, after one
# short job and the end of its reservation. Prints, side by side for three runs (min /
# median / max): the wake-ups a second of every thread of the server and of its driver
# (voluntary and involuntary context switches over IDLE_S seconds), their processor
# time in % of a core, the load figure on the server's screen while idle and while
# printing flat out, and the time of a one-frame print (100 bytes) from lanctl's start
# to its exit, by printer name and by --server and --port; then the wake-ups while a
# browser's page is left open on it (its /events stream). Needs no root.
# Usage: bench/e2e/idle.sh  (IDLE_S=20; BIN=DIR for other binaries, e.g. an older build)
set -euo pipefail
source "$(dirname "$0")/common.sh"
idle_s=${IDLE_S:-20}
need_built pktdrv server lanctl

seg=tvidle$$
server_mac=02:00:00:5e:a1:07
work_dir idle
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{n += $1} END{print n + 0}'; }  # on a CPU, all threads
ms_now() { date +%s%3N; }

lanctl() { PKTDRV_DIR=$work "$bin/lanctl" --vector 0x61 "$@"; }
load_shown() {  # the load figure on the server's screen, now, asked by a station of its own
  PKTDRV_DIR=$work "$bin/lanctl" --vector 0x62 --server "$server_mac" screen | sed -n 's/.*Load : *\([0-9]*\) %.*/\1/p' | head -1
}
# Context switches of every thread of $1 as "NAME TID COUNT" lines (the main thread first).
switches() {
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" -v name="$(cat "$t/comm")" \
      '/^(non)?voluntary_ctxt_switches/{n += $2} END{print name, tid, n + 0}' "$t/status"
  done | sort -k2 -n
}
switch_total() {  # PID...: the context switches of all their threads together
  local p
  for p in "$@"; do switches "$p"; done | awk '{n += $3} END{print n + 0}'
}

head -c 100 /dev/urandom >"$work/small"
head -c 20000000 /dev/urandom >"$work/big"
for run in 1 2 3; do
  rm -f "$work"/0x6* "$work/out/lpt1"
  mkdir -p "$work/out"
  segment_driver 0x60 "$server_mac"
  drv=${pids[-1]}
  segment_driver 0x61 02:00:00:5e:b1:07
  segment_driver 0x62 02:00:00:5e:b2:07
  http_port=$((18700 + run))
  (cd "$work" && PKTDRV_DIR=$work exec "$bin/server" --headless --spool "$work/spool$run" \
     --http "127.0.0.1:$http_port" --lpt1 out/lpt1 idleprn >/dev/null 2>"$work/server.err") &
  srv=$!
  pids+=("$srv")
  for _ in $(seq 100); do lanctl --server "$server_mac" --timeout 0.3 screen >/dev/null 2>&1 && break; done
  sleep 1
  echo "load_before=$(load_shown)"
  t0=$(ms_now); lanctl --printer IDLEPRN print "$work/small" 2>/dev/null; t1=$(ms_now)
  echo "by_name_ms=$((t1 - t0))"
  sleep 3  # the 36 ticks after the job's last frame, and the check after them
  t0=$(ms_now); lanctl --server "$server_mac" print --port 1 "$work/small"; t1=$(ms_now)
  echo "by_port_ms=$((t1 - t0))"
  sleep 3
  echo "load_after=$(load_shown)"
  sleep 1
  s0=$(cpu_ns "$srv"); d0=$(cpu_ns "$drv")
  switches "$srv" >"$work/srv0"; switches "$drv" >"$work/drv0"
  sleep "$idle_s"
  s1=$(cpu_ns "$srv"); d1=$(cpu_ns "$drv")
  switches "$srv" >"$work/srv1"; switches "$drv" >"$work/drv1"
  echo "idle_cpu_pct=$(awk -v d=$((s1 - s0 + d1 - d0)) -v s="$idle_s" 'BEGIN{printf "%.4f", 100 * d / 1e9 / s}')"
  total=0
  for who in srv drv; do
    i=0
    while read -r name tid n1; do
      n0=$(awk -v t="$tid" '$2 == t {print $3}' "$work/${who}0")
      d=$((n1 - ${n0:-0})); total=$((total + d))
      kind=main; [ "$i" -gt 0 ] && kind="thread$i"
      echo "wake_${who}_${kind}=$(awk -v d="$d" -v s="$idle_s" 'BEGIN{printf "%.2f", d / s}') ($name)"
      i=$((i + 1))
    done <"$work/${who}1"
  done
  echo "wake_total=$(awk -v d="$total" -v s="$idle_s" 'BEGIN{printf "%.2f", d / s}')"
  # A browser's page left open: its event stream, on the server's own loopback port.
  curl -sN "http://127.0.0.1:$http_port/events" >/dev/null & page=$!
  sleep 1
  w0=$(switch_total "$srv" "$drv")
  sleep "$idle_s"
  w1=$(switch_total "$srv" "$drv")
  kill "$page" 2>/dev/null || true
  echo "wake_total_page_open=$(awk -v d=$((w1 - w0)) -v s="$idle_s" 'BEGIN{printf "%.2f", d / s}') (server and driver, /events open)"
  lanctl --server "$server_mac" print --port 1 "$work/big" 2>/dev/null &
  job=$!
  sleep 1
  echo "load_printing=$(load_shown)"
  wait "$job" || true
  stop_pids
  pids=()
done >"$work/figures"

printf '%-52s %8s %8s %8s\n' "headless server idle, virtual segment" min median max
for key in $(sed -n 's/=.*//p' "$work/figures" | awk '!seen[$0]++'); do
  what=$(sed -n "s/^$key=[^ ]* *//p" "$work/figures" | head -1)
  read -r a b c <<<"$(sed -n "s/^$key=\([^ ]*\).*/\1/p" "$work/figures" | sort -g | tr '\n' ' ')"
  printf '%-52s %8s %8s %8s\n' "$key $what" "$a" "${b:-}" "${c:-}"
done
