#!/usr/bin/env bash
# The print server full-screen in this terminal, on a virtual segment of its own: builds
# the four programs (saying so), starts a packet driver for ./demo/, writes a sample
# client.dat there and runs the server with three printers that write to files in
# ./demo/out/.
# From a second terminal (see the README):
#   PKTDRV_DIR=$PWD/demo build/bin/lanctl --segment demo --address 02:00:00:00:00:a1 \
#       print --printer HP README.md
# F10 stops the server (y confirms while jobs are queued); the driver goes with it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
need_packages

# The build's own output goes to a log; this terminal gets a line that says what is
# being built and, on a terminal, how far it got (a minute or so the first time).
programs=(pktdrv server lanctl lanhalt)
mkdir -p build
log=build/demo-build.log
echo "demo: building pktdrv, server, lanctl and lanhalt (log: $log)"
build_failed() {
  [ -t 1 ] && echo
  tail -n 30 "$log" >&2
  echo "demo: the build failed; the whole log is in $log" >&2
  exit 1
}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 || build_failed
cmake --build build -j "$(nproc)" --target "${programs[@]}" >>"$log" 2>&1 &
builder=$!
while [ -t 1 ] && kill -0 "$builder" 2>/dev/null; do
  pct=$(grep -o '^\[ *[0-9]*%\]' "$log" | tail -n 1 | tr -dc '0-9' || true)
  printf '\rdemo: building ... %3s%%' "${pct:-0}"
  sleep 0.5
done
wait "$builder" || build_failed
[ -t 1 ] && printf '\rdemo: building ... done\n'

root=$PWD
demo=$root/demo
mkdir -p "$demo/out"
chmod 700 "$demo"  # the driver directory must be private
export PKTDRV_DIR=$demo
segment=demo

cat >"$demo/client.dat" <<'NAMES'
02:00:00:00:00:a1 alpha
02:00:00:00:00:b2 bravo
02:00:00:00:00:c3 charlie
NAMES

build/bin/pktdrv --foreground --segment "$segment" 2>"$demo/pktdrv.log" &
driver=$!
trap 'kill "$driver" 2>/dev/null; wait "$driver" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -S "$demo/0x60" ] && break
  kill -0 "$driver" 2>/dev/null || { cat "$demo/pktdrv.log" >&2; exit 1; }
  sleep 0.05
done
[ -S "$demo/0x60" ] || { echo "demo: the packet driver did not come up" >&2; exit 1; }

status=0
(cd "$demo" && "$root/build/bin/server" --spool "$demo/spool" --lpt1 out/hp.txt --lpt2 out/nec.txt \
    --lpt3 out/star.txt hp nec star) || status=$?
echo "server ended with exit status $status; printed files are in $demo/out/"
