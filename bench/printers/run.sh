#!/usr/bin/env bash
# One job of MB megabytes (default 50) through the protocol to three printers, one after
# the other in one run: the file backend, socket:// to a raw printer on loopback, and
# ipp:// to a private cupsd whose raw queue sends to a raw printer on loopback. All in a
# network namespace of the benchmark's own, with pktdrv on a virtual segment. Prints MB/s
# end to end (from the start of lanctl until the printer has the last byte; for ipp://
# that includes the job's end, as cupsd sends on only a whole job, and so the 36 ticks
# after the station's last frame) and the server's processor seconds per 100 MB, and
# socket:// against its target of 80% of the file backend's rate.
# Needs root. Usage: bench/printers/run.sh [MB]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${BIN:-$root/build/bin}
mb=${1:-50}
[ "$(id -u)" -eq 0 ] || { echo "bench/printers/run.sh: needs root (a network namespace)" >&2; exit 1; }
for p in pktdrv server lanctl tcp_sink; do
  [ -x "$bin/$p" ] || { echo "bench/printers/run.sh: build first ($bin/$p missing)" >&2; exit 1; }
done
command -v cupsd >/dev/null || [ -x /usr/sbin/cupsd ] || { echo "bench/printers/run.sh: no cupsd (cups-daemon)" >&2; exit 1; }

id=$$
ns=tvpbench-$id
seg=tvpbench-$id
work=$(mktemp -d /tmp/tarvelin-pbench-XXXXXX)
cups=$(mktemp -d /tmp/tarvelin-pbench-cups-XXXXXX)
chmod 755 "$cups"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work" "$cups"
}
trap cleanup EXIT
in_ns() { ip netns exec "$ns" "$@"; }
# In the background, remembered for the clean-up (not through a subshell, whose death
# would leave the program running).
bg_ns() { ip netns exec "$ns" "$@" & pids+=($!); }

ip netns add "$ns"
ip -n "$ns" link set lo up

mkdir -p "$cups"/{spool,tmp,state,cache,log}
cat > "$cups/cupsd.conf" <<CONF
Listen 127.0.0.1:631
Browsing No
BrowseLocalProtocols none
WebInterface No
LogLevel warn
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cat > "$cups/cups-files.conf" <<CONF
ServerRoot $cups
RequestRoot $cups/spool
TempDir $cups/tmp
StateDir $cups/state
CacheDir $cups/cache
ErrorLog $cups/log/error_log
AccessLog $cups/log/access_log
PageLog $cups/log/page_log
Printcap $cups/printcap
FileDevice No
CONF

bg_ns "$bin/tcp_sink" 9100 "$work/socket.count"
bg_ns "$bin/tcp_sink" 9101 "$work/cups.count"
bg_ns /usr/sbin/cupsd -f -c "$cups/cupsd.conf" -s "$cups/cups-files.conf"
for _ in $(seq 100); do in_ns lpstat -h 127.0.0.1:631 -r >/dev/null 2>&1 && break; sleep 0.05; done
in_ns lpadmin -h 127.0.0.1:631 -p raw -E -v socket://127.0.0.1:9101

drv=$work/drv
mkdir -p "$drv" && chmod 700 "$drv"
PKTDRV_DIR=$drv bg_ns "$bin/pktdrv" --foreground --segment "$seg" >/dev/null 2>"$work/pktdrv.err"
for _ in $(seq 200); do [ -S "$drv/0x60" ] && break; sleep 0.02; done
[ -S "$drv/0x60" ] || { cat "$work/pktdrv.err" >&2; exit 1; }

head -c $((mb * 1000000)) /dev/urandom > "$work/job.bin"
size=$(stat -c %s "$work/job.bin")
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
now() { date +%s.%N; }
lanctl() { PKTDRV_DIR=$drv in_ns "$bin/lanctl" --segment "$seg" --address 02:00:00:00:00:a1 "$@"; }

# printed NAME: the bytes the printer NAME has.
printed() {
  local n=
  case $1 in
    file) n=$(stat -c %s "$work/out.bin" 2>/dev/null) || true ;;
    socket) n=$(tr -d ' \n' < "$work/socket.count" 2>/dev/null) || true ;;
    ipp) n=$(tr -d ' \n' < "$work/cups.count" 2>/dev/null) || true ;;
  esac
  echo "${n:-0}"
}

declare -A rate cpu
for name in file socket ipp; do
  case $name in
    file) dev=$work/out.bin ;;
    socket) dev=socket://127.0.0.1:9100 ;;
    ipp) dev=ipp://127.0.0.1:631/printers/raw ;;
  esac
  rm -rf "$work/spool"
  (cd "$work" && PKTDRV_DIR=$drv exec ip netns exec "$ns" "$bin/server" --headless --spool "$work/spool" \
     --lpt1 "$dev" --lpt2 none --lpt3 none hp >/dev/null 2>"$work/server-$name.err") &
  spid=$!
  pids+=($spid)
  for _ in $(seq 100); do lanctl --timeout 0.3 screen >/dev/null 2>&1 && break; done
  pid=$(pgrep -P "$spid" -x server || echo "$spid")
  c0=$(cpu_ticks "$pid")
  t0=$(now)
  lanctl print --port 1 "$work/job.bin" >/dev/null
  while [ "$(printed $name)" -lt "$size" ]; do sleep 0.005; done
  t1=$(now)
  c1=$(cpu_ticks "$pid")
  kill "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  rate[$name]=$(awk -v s="$size" -v a="$t0" -v b="$t1" 'BEGIN{printf "%.1f", s / (b - a) / 1e6}')
  cpu[$name]=$(awk -v c=$((c1 - c0)) -v hz="$hz" -v s="$size" 'BEGIN{printf "%.2f", c / hz * 100e6 / s}')
  sleep 2.5  # the station's reservation ends before the next server's run
done

printf '%-12s %10s %24s\n' printer "MB/s" "server CPU s per 100 MB"
for name in file socket ipp; do printf '%-12s %10s %24s\n' "$name" "${rate[$name]}" "${cpu[$name]}"; done
awk -v s="${rate[socket]}" -v f="${rate[file]}" \
  'BEGIN{printf "socket:// / file: %.2f (target at least 0.80)\n", s / f}'
