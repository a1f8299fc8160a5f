#!/usr/bin/env bash
# What serving the web costs the print path, measured side by side in one run on a veth
# pair between two network namespaces: a print's rate and the ACK round trips with all
# three printers busy, each once quiet and once while 20 /events streams are open and a
# client asks /api/status 50 times a second (bench/web/web_load). Needs root.
# Quiet and loaded alternate ROUNDS times (default 3), so that what else the machine
# does falls on both alike; the medians are printed.
# Usage: bench/web/run.sh [MB]  (default 40)
set -euo pipefail
source "$(dirname "$0")/../e2e/veth_pair.sh"
mb=${1:-40}
rounds=${ROUNDS:-3}
port=18632
[ "$(id -u)" -eq 0 ] || { echo "$me: needs root (network namespaces)" >&2; exit 1; }
need_built pktdrv server lanctl frame_probe web_load

veth_pair web
id=$$
ip -n "$nsa" link set lo up
veth_stations twm 4
start_server() { veth_server --http "$port" "$@"; }  # ARGS: prints its pid once it answers
web_load() {  # SECONDS [PORT]: in the background, its figures into $work/load.out
  ip netns exec "$nsa" "$bin/web_load" "${2:-$port}" 20 50 "$1" >"$work/load.out" 2>"$work/load.err" &
  load_pid=$!
  sleep 0.5
}

echo "measuring (a minute or so) ..." >&2
mkdir -p "$work/a/out"
chmod 700 "$work/a"
pids+=("$(veth_driver "$nsa" "$ifa" "$work/a")")
for c in 1 2 3; do pids+=("$(veth_driver "$nsb" "twm$c-$id" "$work/b$c")"); done
head -c $((mb * 1000000)) /dev/urandom >"$work/job"

# The control: a second server on a virtual segment of its own, which the prints do not
# use, takes the same web load, so that what the load costs the machine (the client, the
# loopback) shows apart from what it costs the server that prints.
other_port=$((port + 1))
mkdir -p "$work/c" && chmod 700 "$work/c"
PKTDRV_DIR=$work/c "$bin/pktdrv" --foreground --segment "webc$id" >/dev/null 2>"$work/c/pktdrv.err" &
pids+=($!)
for _ in $(seq 200); do [ -S "$work/c/0x60" ] && break; sleep 0.02; done
(cd "$work/c" && PKTDRV_DIR=$work/c exec ip netns exec "$nsa" "$bin/server" --headless \
   --spool "$work/c/spool" --lpt1 none --lpt2 none --lpt3 none --http "$other_port" \
   >/dev/null 2>"$work/c/server.err") &
pids+=($!)

# 1. A print's rate to a file, quiet and under the web load.
srv=$(start_server --lpt1 out/lpt1 --lpt2 none --lpt3 none hp); pids+=("$srv")
hz=$(getconf CLK_TCK)
rate() {  # one lanctl print of the job to lpt1: MB/s, and the server's CPU s per 100 MB
  rm -f "$work/a/out/lpt1"
  local t0 t1 c0 c1
  c0=$(cpu_ticks "$srv")
  t0=$(now)
  lanctl_in 1 print --port 1 "$work/job" 2>"$work/lanctl.err"
  t1=$(now)
  c1=$(cpu_ticks "$srv")
  awk -v b=$((mb * 1000000)) -v t0="$t0" -v t1="$t1" -v c=$((c1 - c0)) -v hz="$hz" -v mb="$mb" \
    'BEGIN{printf "%.1f %.2f\n", b / (t1 - t0) / 1e6, c / hz * 100 / mb}'
}
median() { sort -g | awk '{v[NR] = $1} END{print v[int((NR + 1) / 2)]}'; }
quiet_rates=() loaded_rates=() quiet_cpu=() loaded_cpu=() other_rates=()
for _ in $(seq "$rounds"); do
  read -r r c < <(rate)
  quiet_rates+=("$r") quiet_cpu+=("$c")
  sleep 2.5  # the reservation of lpt1 runs out
  web_load 600
  read -r r c < <(rate)
  loaded_rates+=("$r") loaded_cpu+=("$c")
  kill "$load_pid"; wait "$load_pid" 2>/dev/null || true
  sleep 2.5
  web_load 600 "$other_port"
  read -r r c < <(rate)
  other_rates+=("$r")
  kill "$load_pid"; wait "$load_pid" 2>/dev/null || true
  sleep 2.5
done
quiet_rate=$(printf '%s\n' "${quiet_rates[@]}" | median)
loaded_rate=$(printf '%s\n' "${loaded_rates[@]}" | median)
rate_ratio=$(awk -v a="$loaded_rate" -v b="$quiet_rate" 'BEGIN{printf "%.3f", a / b}')
other_rate=$(printf '%s\n' "${other_rates[@]}" | median)
other_ratio=$(awk -v a="$loaded_rate" -v b="$other_rate" 'BEGIN{printf "%.3f", a / b}')
stop_server "$srv"

# 2. ACK round trips while all three printers are busy: FIFOs read slowly, two clients
# with big jobs on lpt2 and lpt3, the probe's small frames on lpt1.
busy_printers "$work/job" --http "$port"
probe() { ip netns exec "$nsb" "$bin/frame_probe" ack "twm4-$id" "$server_mac" 1 5000 1000; }
q50=() q99=() l50=() l99=() o50=() o99=()
for _ in $(seq "$rounds"); do
  quiet=$(probe)
  q50+=("$(field "$quiet" p50_us)") q99+=("$(field "$quiet" p99_us)")
  web_load 12
  loaded=$(probe)
  wait "$load_pid" || echo "warning: the web load saw failures: $(cat "$work/load.err")" >&2
  l50+=("$(field "$loaded" p50_us)") l99+=("$(field "$loaded" p99_us)")
  load=$(cat "$work/load.out")
  web_load 12 "$other_port"
  other=$(probe)
  wait "$load_pid" || true
  o50+=("$(field "$other" p50_us)") o99+=("$(field "$other" p99_us)")
done

printf '\n%-40s %-22s %-34s %s\n' "median of $rounds rounds (veth pair)" "quiet" "20 streams + 50 /api/status/s" "target"
printf '%-40s %-22s %-34s %s\n' "----------------------------------------" "----------------------" "----------------------------------" "------"
med() { printf '%s\n' "$@" | median; }
printf '%-40s %-22s %-34s %s\n' "one lanctl print of $mb MB to a file" "$quiet_rate MB/s" "$loaded_rate MB/s (x$rate_ratio)" ">= x0.95"
printf '%-40s %-22s %-34s %s\n' "  the same load on another server" "" \
  "$other_rate MB/s (loaded is x$other_ratio of it)" "the machine's share"
printf '%-40s %-22s %-34s %s\n' "ACK round trip, all printers busy" \
  "p50 $(med "${q50[@]}") p99 $(med "${q99[@]}") us" \
  "p50 $(med "${l50[@]}") p99 $(med "${l99[@]}") us" "p99 < 200 us"
printf '%-40s %-22s %-34s %s\n' "  the same load on another server" "" \
  "p50 $(med "${o50[@]}") p99 $(med "${o99[@]}") us" "the machine's share"
printf '%-40s %-22s %-34s %s\n' "server CPU per 100 MB of that print" "$(med "${quiet_cpu[@]}") s" \
  "$(med "${loaded_cpu[@]}") s" "the web's own cost"
printf '%-40s quiet %s, loaded %s, load elsewhere %s MB/s; ACK p99 quiet %s, loaded %s us\n' \
  "each round" "${quiet_rates[*]}" "${loaded_rates[*]}" "${other_rates[*]}" "${q99[*]}" "${l99[*]}"
printf '%-40s ACK p99 with the load on another server %s us\n' "" "${o99[*]}"
printf '%-40s %s\n' "the web load meanwhile" \
  "$(field "$load" status_per_s) /api/status/s (p50 $(field "$load" status_p50_ms) ms, p99 $(field "$load" status_p99_ms) ms, $(field "$load" status_bad) failed), $(field "$load" events_per_s) events/s over $(field "$load" streams) streams"
