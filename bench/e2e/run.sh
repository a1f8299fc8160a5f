#!/usr/bin/env bash
# End-to-end figures of the print server on a veth pair between two network namespaces,
# measured side by side in one run and printed as a table: the bare raw-socket
# ping-pong limit, one and three `lanctl print` clients through pktdrv --interface,
# ACK round trips while all three printers are busy, CPU idle and per 100 MB, and the
# server's peak resident memory. Needs root. The virtual segment is measured by
# bench/e2e/segment.sh. Usage: bench/e2e/run.sh [MB]  (default 50)
# With FIGURES=FILE the figures also go to FILE as NAME=VALUE lines (three_runs.sh).
set -euo pipefail
source "$(dirname "$0")/veth_pair.sh"
mb=${1:-50}
[ "$(id -u)" -eq 0 ] || { echo "$me: needs root (network namespaces)" >&2; exit 1; }
need_built pktdrv server lanctl frame_probe pktdrv_bench

veth_pair bench
id=$$
veth_stations tvm 4
hz=$(getconf CLK_TCK)
per100() {  # ticks over mb -> seconds per 100 MB
  awk -v d="$1" -v mb="$mb" -v hz="$hz" 'BEGIN{printf "%.2f", d * 100 / mb / hz}'
}

echo "measuring (a minute or two) ..." >&2
# 1. The limit: bare raw sockets, one 1514-byte frame answered by a 60-byte one at a time.
bare_limit() {  # prints: round trips/s, the bare responder's CPU per 100 MB (s)
  "$bin/pktdrv_bench" --bare 20000 2>&1 | awk '
    /bare raw sockets/ {rate = $4}
    /responder CPU/ && !cpu {cpu = $3 * 1e8 / 1493 / 1e6}
    END {printf "%s %.2f\n", rate, cpu}'
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
read -r bare_rate_was bare_cpu_was < <(bare_limit)
# The floor under every ACK figure: the probe's frames at the probe's pace, answered by a
# bare echo on the server's interface.
ip netns exec "$nsa" "$bin/frame_probe" echo "$ifa" & echo_pid=$!
sleep 0.2
floor=$(ip netns exec "$nsb" "$bin/frame_probe" floor "tvm4-$id" "$server_mac" 5000 1000)
kill "$echo_pid"; wait "$echo_pid" 2>/dev/null || true
probe_figures floor "$floor"

mkdir -p "$work/a/out"
chmod 700 "$work/a"
veth_drivers
head -c $((mb * 1000000)) /dev/urandom >"$work/job"

# 2. One client, files as printers. The machine's load moves the bare figures by a fifth
# from one minute to the next, so each of three prints is set against the mean of the
# bare measurements right before and right after it, and the figures are the medians.
srv=$(veth_server --lpt1 out/lpt1 --lpt2 out/lpt2 --lpt3 out/lpt3 hp nec star); pids+=("$srv")
probe=$(ip netns exec "$nsb" "$bin/frame_probe" ack "tvm4-$id" "$server_mac" 3 2000 1000)
probe_figures idle "$probe"
sleep 2.5  # the probe's reservation of lpt3 runs out
prints=3
: >"$work/one"
for i in $(seq $prints); do
  s0=$(cpu_ticks "$srv"); a0=$(cpu_ticks "$drv_a"); b0=$(cpu_ticks "$drv_b1")
  t0=$(now)
  lanctl_in 1 print --port 1 "$work/job" 2>"$work/lanctl1.err"
  t1=$(now)
  s1=$(cpu_ticks "$srv"); a1=$(cpu_ticks "$drv_a"); b1=$(cpu_ticks "$drv_b1")
  read -r bare_rate_now bare_cpu_now < <(bare_limit)
  # One line per print: MB/s, bare MB/s, server, its driver and client driver s per
  # 100 MB, the bare responder's s per 100 MB.
  awk -v b=$((mb * 1000000)) -v t0="$t0" -v t1="$t1" -v r0="$bare_rate_was" -v r1="$bare_rate_now" \
      -v c0="$bare_cpu_was" -v c1="$bare_cpu_now" -v s="$(per100 $((s1 - s0)))" \
      -v a="$(per100 $((a1 - a0)))" -v d="$(per100 $((b1 - b0)))" \
      'BEGIN {printf "%.1f %.1f %s %s %s %.2f\n", b / (t1 - t0) / 1e6, (r0 + r1) / 2 * 1493 / 1e6, s, a, d, (c0 + c1) / 2}' \
      >>"$work/one"
  bare_rate_was=$bare_rate_now; bare_cpu_was=$bare_cpu_now
done
for _ in $(seq 50); do
  [ "$(stat -c %s "$work/a/out/lpt1")" -ge $((prints * mb * 1000000)) ] && break
  sleep 0.02
done
cmp -s <(for _ in $(seq $prints); do cat "$work/job"; done) "$work/a/out/lpt1" ||
  echo "warning: lpt1's file differs from the jobs" >&2
col() { awk -v k="$1" '{print $k}' "$work/one" | median; }
one_mbs=$(col 1)
limit_mbs=$(col 2)
cpu_srv=$(col 3)
cpu_drv_a=$(col 4)
cpu_drv_b=$(col 5)
bare_cpu=$(col 6)
share_ratio=$(awk '{printf "%.2f\n", $1 / $2}' "$work/one" | median)
share=$(awk -v r="$share_ratio" 'BEGIN{printf "%.0f", 100 * r}')
cpu_srv_drv=$(awk '{printf "%.2f\n", $3 + $4}' "$work/one" | median)
cpu_ratio=$(awk '{printf "%.2f\n", ($6 > 0 ? ($3 + $4) / $6 : 0)}' "$work/one" | median)
bare_each=$(awk '{printf "%s%s", sep, $2; sep = ", "}' "$work/one")
ratio_each=$(awk '{printf "%s%.2f", sep, ($6 > 0 ? ($3 + $4) / $6 : 0); sep = ", "}' "$work/one")

# 3. Three clients on three ports at once.
t0=$(now)
clients=()
for c in 1 2 3; do
  lanctl_in "$c" print --port "$c" "$work/job" 2>"$work/lanctl$c.err" &
  clients+=($!)
done
for p in "${clients[@]}"; do wait "$p" || echo "warning: a client failed" >&2; done
t1=$(now)
three_mbs=$(awk -v b=$((3 * mb * 1000000)) -v t0="$t0" -v t1="$t1" 'BEGIN{printf "%.1f", b / (t1 - t0) / 1e6}')
ratio=$(awk -v a="$three_mbs" -v b="$one_mbs" 'BEGIN{printf "%.2f", a / b}')

# 4. Idle: ten seconds of nothing (after the reservations have run out): processor time
# and wake-ups (context switches) of the server and of its driver.
wakeups() {  # of all its threads
  cat /proc/"$1"/task/*/status | awk '/^(non)?voluntary_ctxt_switches/{n += $2} END{print n + 0}'
}
sleep 3
s0=$(cpu_ticks "$srv"); a0=$(cpu_ticks "$drv_a"); ws0=$(wakeups "$srv"); wa0=$(wakeups "$drv_a")
sleep 10
s1=$(cpu_ticks "$srv"); a1=$(cpu_ticks "$drv_a"); ws1=$(wakeups "$srv"); wa1=$(wakeups "$drv_a")
idle_pct=$(awk -v d=$((s1 - s0 + a1 - a0)) -v hz="$hz" 'BEGIN{printf "%.2f", 100 * d / hz / 10}')
wake_srv=$(awk -v d=$((ws1 - ws0)) 'BEGIN{printf "%.1f", d / 10}')
wake_drv=$(awk -v d=$((wa1 - wa0)) 'BEGIN{printf "%.1f", d / 10}')
rss_kb=$(awk '/VmHWM/{print $2}' "/proc/$srv/status")
stop_server "$srv"

# 5. ACK round trips while all three printers are busy: FIFOs read slowly, two clients
# with big jobs on lpt2 and lpt3, the probe's small frames on lpt1.
busy_printers "$work/job"
probe=$(ip netns exec "$nsb" "$bin/frame_probe" ack "tvm4-$id" "$server_mac" 1 5000 1000)
probe_figures ack "$probe"
kill "${busy[@]}" 2>/dev/null || true
stop_server "$srv"
wait "${busy[@]}" 2>/dev/null || true

# 6. The same while lpt2 and lpt3 render dense ESC/P reports into pdf: (the rendering
# runs on the printers' worker threads; the main loop only passes the bytes on).
dense_report "$work/report" "$mb"
rendering_printers "$work/report"
probe=$(ip netns exec "$nsb" "$bin/frame_probe" ack "tvm4-$id" "$server_mac" 1 5000 1000)
probe_figures render "$probe"

printf '\n%-44s %s\n' "end-to-end figure (veth pair, pktdrv --interface)" "value"
printf '%-44s %s\n' "--------------------------------------------" "------------------------------"
printf '%-44s %s MB/s of frame data (median; beside the three prints %s)\n' \
  "bare raw-socket ping-pong, 1514 B" "$limit_mbs" "$bare_each"
printf '%-44s %s MB/s = %s%% of the limit beside it (medians of three; target >= 90%%)\n' "one lanctl print of $mb MB to a file" "$one_mbs" "$share"
printf '%-44s %s MB/s together (%sx one client; target >= 2.9x)\n' "three clients, $mb MB each to three ports" "$three_mbs" "$ratio"
printf '%-44s p50 %s us, p99 %s us\n' "round trip of the probe's frames, bare echo" "$floor_p50" "$floor_p99"
printf '%-44s p50 %s us, p99 %s us\n' "ACK round trip, server idle" "$idle_p50" "$idle_p99"
printf '%-44s p50 %s us, p99 %s us, max %s us (target p99 < 200 us; %s held)\n' \
  "ACK round trip, all three printers busy" "$ack_p50" "$ack_p99" "$ack_max" "$ack_held"
printf '%-44s p50 %s us, p99 %s us, max %s us (target p99 < 200 us; %s held)\n' \
  "ACK round trip, two ports rendering to pdf:" "$render_p50" "$render_p99" "$render_max" "$render_held"
printf '%-44s %s%% of a core (target < 1%%)\n' "CPU idle, server + its driver, 10 s" "$idle_pct"
printf '%-44s server %s/s (all its threads), driver %s/s (target: together < 1/s)\n' \
  "wake-ups idle, 10 s" "$wake_srv" "$wake_drv"
printf '%-44s server %s s, server driver %s s, client driver %s s (target server + driver < 1 s)\n' "CPU per 100 MB printed" \
  "$cpu_srv" "$cpu_drv_a" "$cpu_drv_b"
printf '%-44s %s s (the floor of any responder on this machine), server + driver %sx it\n' \
  "CPU per 100 MB, bare raw-socket responder" "$bare_cpu" "$cpu_ratio"
printf '%-44s %s (one per print, each against the bare beside it; target <= 1.25)\n' \
  "server + its driver / bare responder, CPU" "$ratio_each"
printf '%-44s %s KB (--buffers 300)\n' "server peak resident memory" "$rss_kb"

if [ -n "${FIGURES:-}" ]; then
  {
    echo "bare_mbs=$limit_mbs"
    echo "one_mbs=$one_mbs"
    echo "one_share=$share_ratio"
    echo "three_ratio=$ratio"
    echo "ack_floor_p99=$floor_p99"
    echo "ack_idle_p99=$idle_p99"
    echo "ack_busy_p99=$ack_p99"
    echo "ack_render_p99=$render_p99"
    echo "idle_cpu_pct=$idle_pct"
    echo "idle_wake_srv=$wake_srv"
    echo "idle_wake_drv=$wake_drv"
    echo "cpu_srv_drv=$cpu_srv_drv"
    echo "cpu_client_drv=$cpu_drv_b"
    echo "cpu_bare=$bare_cpu"
    echo "cpu_ratio=$cpu_ratio"
  } >"$FIGURES"
fi
