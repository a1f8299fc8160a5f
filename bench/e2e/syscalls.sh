#!/usr/bin/env bash
# System calls per data frame of one `lanctl print` through pktdrv --interface drivers on
# a veth pair between two network namespaces: the server (all its threads) and lanctl
# run under `strace -c -f`, the drivers under `strace -c` of their own. Prints, for each
# process, the calls per frame (frames = the job's size / 1493 bytes). Needs root and
# strace. Usage: bench/e2e/syscalls.sh [MB]  (default 10; BIN= as for run.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${BIN:-$root/build/bin}
mb=${1:-10}
[ "$(id -u)" -eq 0 ] || { echo "bench/e2e/syscalls.sh: needs root (network namespaces)" >&2; exit 1; }
command -v strace >/dev/null || { echo "bench/e2e/syscalls.sh: needs strace" >&2; exit 1; }

source "$root/bench/e2e/veth_pair.sh"
veth_pair sys
id=$$
server_mac=$(ip -n "$nsa" -o link show "$ifa" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
mkdir -p "$work/a/out" "$work/b" && chmod 700 "$work/a" "$work/b"

# start_traced NS DIR NAME CMD...: CMD under strace -c -f in NS with PKTDRV_DIR=DIR.
start_traced() {
  local ns=$1 dir=$2 name=$3; shift 3
  (cd "$dir" && PKTDRV_DIR=$dir exec ip netns exec "$ns" strace -f -c -o "$work/$name.strace" \
     "$@" >/dev/null 2>"$work/$name.err") &
  pids+=($!)
}
start_traced "$nsa" "$work/a" drv_a "$bin/pktdrv" --foreground --interface "$ifa"
start_traced "$nsb" "$work/b" drv_b "$bin/pktdrv" --foreground --interface "$ifb"
for _ in $(seq 250); do [ -S "$work/a/0x60" ] && [ -S "$work/b/0x60" ] && break; sleep 0.02; done
start_traced "$nsa" "$work/a" server "$bin/server" --headless --spool "$work/a/spool" --lpt1 out/lpt1 hp
for _ in $(seq 100); do
  PKTDRV_DIR=$work/b ip netns exec "$nsb" "$bin/lanctl" --vector 0x60 --server "$server_mac" \
    --timeout 0.3 screen >/dev/null 2>&1 && break
done
head -c $((mb * 1000000)) /dev/urandom >"$work/job"
PKTDRV_DIR=$work/b ip netns exec "$nsb" strace -f -c -o "$work/lanctl.strace" \
  "$bin/lanctl" --vector 0x60 --server "$server_mac" print --port 1 "$work/job"
sleep 0.5
# strace writes its table when the traced program ends: end them through strace.
for p in "${pids[@]}"; do
  for c in $(pgrep -P "$p" || true); do kill "$c" 2>/dev/null || true; done
done
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
pids=()

frames=$(((mb * 1000000 + 1492) / 1493))
echo "system calls per data frame, one lanctl print of $mb MB ($frames frames)"
for name in server lanctl drv_a drv_b; do
  echo "-- $name"
  awk -v f="$frames" '
    $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {
      calls = $4; sc = $NF; errs = (NF == 6) ? $5 : 0
      if (calls / f >= 0.01) printf "  %-16s %7.2f per frame (%d calls, %d errors)\n", sc, calls / f, calls, errs
      total += calls
    }
    END { printf "  %-16s %7.2f per frame\n", "all", total / f }' "$work/$name.strace"
done
