#!/usr/bin/env bash
# Where the server's processor time goes during one `lanctl print` through pktdrv
# --interface drivers on a veth pair between two network namespaces: `perf record -g` of
# the server (all its threads), then the share of each system call (with what it calls)
# and of the server's own code. Needs root and perf. Usage: bench/e2e/profile.sh [MB]
# (default 20; BIN= as for run.sh; PERF_DATA=FILE keeps the recording for perf report)
set -euo pipefail
source "$(dirname "$0")/veth_pair.sh"
mb=${1:-20}
[ "$(id -u)" -eq 0 ] || { echo "$me: needs root (network namespaces)" >&2; exit 1; }
command -v perf >/dev/null || { echo "$me: needs perf" >&2; exit 1; }
need_built pktdrv server lanctl

veth_pair prof
id=$$
veth_stations tvm 1
mkdir -p "$work/a/out"
chmod 700 "$work/a"
drv_a=$(veth_driver "$nsa" "$ifa" "$work/a"); pids+=("$drv_a")
drv_b=$(veth_driver "$nsb" "tvm1-$id" "$work/b1"); pids+=("$drv_b")
head -c $((mb * 1000000)) /dev/urandom >"$work/job"
srv=$(veth_server --lpt1 out/lpt1 hp); pids+=("$srv")
sleep 2.5  # the start-up's reservation runs out
data=${PERF_DATA:-$work/perf.data}
perf record -q -F 4999 -g -o "$data" -p "$srv" 2>/dev/null &
rec=$!
sleep 0.5
s0=$(cpu_ticks "$srv")
t0=$(now)
lanctl_in 1 print --port 1 "$work/job" 2>"$work/lanctl.err"
t1=$(now)
s1=$(cpu_ticks "$srv")
kill -INT "$rec"
wait "$rec" 2>/dev/null || true
cmp -s "$work/job" "$work/a/out/lpt1" || sleep 1
cmp -s "$work/job" "$work/a/out/lpt1" || echo "warning: lpt1's file differs from the job" >&2

frames=$(((mb * 1000000 + 1492) / 1493))
# The server's processor time per data frame, from its own counters (not perf's).
us=$(awk -v d=$((s1 - s0)) -v hz="$(getconf CLK_TCK)" -v f="$frames" 'BEGIN{printf "%.1f", d / hz / f * 1e6}')
awk -v b=$((mb * 1000000)) -v t0="$t0" -v t1="$t1" -v us="$us" \
  'BEGIN{printf "one lanctl print of %d MB at %.1f MB/s; the server spent %s us per frame (sampling included)\n", b / 1e6, b / (t1 - t0) / 1e6, us}'
echo "where (share of perf's samples of the server, and us per frame; a call counts with"
echo "everything under it, so the rows marked inside are parts of the calls above):"
# name|share|note lines, largest first, printed with the microseconds they stand for.
row() {
  sort -t'|' -k2 -rn | awk -F'|' -v us="$us" '{v = $2; sub("%", "", v)
    printf "  %-28s %6.1f%%  %5.1f us%s\n", $1, v, v * us / 100, $3}'
}
perf report -i "$data" --children --sort sym --stdio 2>/dev/null |
  awk '$1 ~ /%$/ && $3 == "[k]" {
         n = $4
         if (n ~ /^__x64_sys_/) { sub("__x64_sys_", "", n); print n "|" $1 "|" }
         else if (n == "ksys_write") print "write|" $1 "|"
         else if (n == "__schedule") print "  switch, asleep|" $1 "|  inside"
         else if (n == "sock_def_readable") print "  peer woken, in sendto|" $1 "|  inside"
         else if (n == "ext4_buffered_write_iter") print "  ext4, spool and printer|" $1 "|  inside"
       }' | row | head -12
perf report -i "$data" --no-children --sort dso --stdio 2>/dev/null |
  awk '$1 ~ /%$/ && NF == 2 {print $2 "|" $1 "|  self"}' | head -4 | row
