# Sourced by the benchmark scripts: where the built programs are, a private work
# directory, and the processes a script starts (in `pids`), which go with it at exit.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=${BIN:-$root/build/bin}
me=bench/$(basename "$(dirname "$0")")/$(basename "$0")

need_built() {  # PROGRAM...: each one built in $bin, or the script ends
  local p
  for p; do [ -x "$bin/$p" ] || { echo "$me: build first ($bin/$p missing)" >&2; exit 1; }; done
}

work_dir() {  # TAG: $work, an empty `pids`, both cleaned up at exit
  work=$(mktemp -d "/tmp/tarvelin-$1-XXXXXX")
  chmod 700 "$work"
  pids=()
  trap work_cleanup EXIT
}
stop_pids() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
work_cleanup() {
  stop_pids
  rm -rf "$work"
}

now() { date +%s.%N; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# pktdrv on the virtual segment $seg, its socket in $work, its pid added to `pids`;
# ready once the socket is there.
segment_driver() {  # VECTOR ADDRESS [PKTDRV-ARGS...]
  local vector=$1 address=$2
  shift 2
  PKTDRV_DIR=$work "$bin/pktdrv" --foreground --segment "$seg" --vector "$vector" \
    --address "$address" "$@" >/dev/null 2>>"$work/pktdrv.err" &
  pids+=($!)
  for _ in $(seq 200); do [ -S "$work/$vector" ] && return; sleep 0.02; done
  cat "$work/pktdrv.err" >&2
  exit 1
}
