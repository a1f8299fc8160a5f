#!/usr/bin/env bash
# Runs bench/e2e/run.sh three times and prints each figure's min / median / max beside
# the target. Needs root. Usage: bench/e2e/three_runs.sh [MB]  (BIN= as for run.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d /tmp/tarvelin-three-XXXXXX)
trap 'rm -rf "$out"' EXIT
for i in 1 2 3; do
  FIGURES=$out/$i "$here/run.sh" "$@" >"$out/table$i" 2>"$out/err$i" ||
    { cat "$out/err$i" >&2; exit 1; }
done
# name, what, target
rows='one_share|one lanctl print, share of bare ping-pong|>= 0.9 (spool on)
one_mbs|one lanctl print, MB/s|runs within +-15%
bare_mbs|bare ping-pong, MB/s of frame data|-
three_ratio|three clients / one client|>= 2.9
ack_busy_p99|ACK p99 all printers busy, us|< 200
ack_render_p99|ACK p99 two ports rendering, us|< 200
ack_idle_p99|ACK p99 server idle, us|-
ack_floor_p99|the same frames, bare echo, p99 us|- (no responder does better)
cpu_srv_drv|CPU per 100 MB, server + its driver, s|< 1
cpu_client_drv|CPU per 100 MB, client driver, s|near 0
cpu_bare|CPU per 100 MB, bare responder alone, s|-
cpu_ratio|server + its driver / bare responder, CPU|<= 1.25
idle_cpu_pct|CPU idle, server + driver, % of a core|-
idle_wake_srv|wake-ups idle, server, per s|with the driver, under 1
idle_wake_drv|wake-ups idle, server driver, per s|0'
printf '%-42s %8s %8s %8s   %s\n' figure min median max target
while IFS='|' read -r key what target; do
  vals=$(for i in 1 2 3; do sed -n "s/^$key=//p" "$out/$i"; done | sort -g | tr '\n' ' ')
  read -r a b c <<<"$vals"
  printf '%-42s %8s %8s %8s   %s\n' "$what" "$a" "$b" "$c" "$target"
done <<<"$rows"
spread=$(for i in 1 2 3; do sed -n 's/^one_mbs=//p' "$out/$i"; done |
  awk '{v[NR]=$1; s+=$1} END{m=s/NR; d=0; for(i in v){x=(v[i]-m)/m; if(x<0)x=-x; if(x>d)d=x}; printf "%.0f", 100*d}')
echo "one-client runs within +-$spread% of their mean"
