# Sourced by the end-to-end benchmarks: two network namespaces joined by a veth pair,
# both up, and a work directory; at exit the processes in `pids`, the namespaces and the
# directory go. Usage: veth_pair TAG (a short word; names end in this shell's pid). The
# server's side is a ($nsa, $ifa, $server_mac, driver directory $work/a), the
# clients' b ($nsb, $ifb, client C's driver directory $work/bC).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

veth_pair() {
  local tag=$1 id=$$
  nsa=tv$tag-a-$id nsb=tv$tag-b-$id ifa=tv${tag:0:1}a$id ifb=tv${tag:0:1}b$id
  work_dir "$tag"
  trap veth_pair_cleanup EXIT
  ip netns add "$nsa"
  ip netns add "$nsb"
  ip link add "$ifa" netns "$nsa" type veth peer name "$ifb" netns "$nsb"
  ip -n "$nsa" link set "$ifa" up
  ip -n "$nsb" link set "$ifb" up
  server_mac=$(mac_of "$nsa" "$ifa")
}

veth_pair_cleanup() {
  stop_pids
  ip netns del "$nsa" 2>/dev/null || true
  ip netns del "$nsb" 2>/dev/null || true
  rm -rf "$work"
}

mac_of() { ip -n "$1" -o link show "$2" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'; }

# One station address per client on the clients' side: macvlans PREFIX1-PID ... PREFIXN-PID
# on that end of the pair.
veth_stations() {  # PREFIX N
  local i
  for i in $(seq "$2"); do
    ip -n "$nsb" link add "$1$i-$$" link "$ifb" type macvlan mode bridge
    ip -n "$nsb" link set "$1$i-$$" up
  done
}

# pktdrv on interface IF in namespace NS with driver directory DIR; prints its pid.
veth_driver() {  # NS IF DIR
  mkdir -p "$3" && chmod 700 "$3"
  PKTDRV_DIR=$3 ip netns exec "$1" "$bin/pktdrv" --foreground --interface "$2" \
    >/dev/null 2>"$3/pktdrv.err" &
  local pid=$!
  for _ in $(seq 200); do [ -S "$3/0x60" ] && break; sleep 0.02; done
  [ -S "$3/0x60" ] || { cat "$3/pktdrv.err" >&2; exit 1; }
  echo "$pid"
}

# pktdrv for the server ($drv_a) and for clients 1 to 3 ($drv_b1 ...) on the stations
# that veth_stations tvm made; all added to `pids`.
veth_drivers() {
  local c d
  drv_a=$(veth_driver "$nsa" "$ifa" "$work/a"); pids+=("$drv_a")
  for c in 1 2 3; do
    d=$(veth_driver "$nsb" "tvm$c-$$" "$work/b$c"); pids+=("$d"); eval "drv_b$c=$d"
  done
}

# The server in namespace a with these arguments; prints its pid once it answers client 1.
veth_server() {  # SERVER-ARGS...
  (cd "$work/a" && PKTDRV_DIR=$work/a exec ip netns exec "$nsa" "$bin/server" --headless \
     --spool "$work/a/spool" "$@" >/dev/null 2>"$work/a/server.err") &
  local pid=$!
  for _ in $(seq 100); do
    if lanctl_in 1 --timeout 0.3 screen >/dev/null 2>&1; then
      echo "$pid"; return
    fi
  done
  echo "$me: the server did not answer" >&2
  cat "$work/a/server.err" >&2
  exit 1
}

# Ends a server started by veth_server and waits until it is gone: it is not a child of
# this shell (started in a command substitution), and the next server would find its
# service type still registered.
stop_server() {  # PID
  kill "$1"
  for _ in $(seq 250); do kill -0 "$1" 2>/dev/null || break; sleep 0.02; done
}

lanctl_in() {  # CLIENT ARGS...: lanctl behind client CLIENT's driver
  local c=$1; shift
  PKTDRV_DIR=$work/b$c ip netns exec "$nsb" "$bin/lanctl" --vector 0x60 --server "$server_mac" "$@"
}

# All three printers busy: FIFOs read slowly, clients 2 and 3 printing JOB on lpt2 and
# lpt3, lpt1 left to the probe's small frames. Sets srv and busy (the two clients).
busy_printers() {  # JOB [SERVER-ARGS...]
  local job=$1 p c
  shift
  for p in 1 2 3; do [ -p "$work/a/out/f$p" ] || mkfifo "$work/a/out/f$p"; done
  "$bin/frame_probe" drain "$work/a/out/f1" 300000 & pids+=($!)
  "$bin/frame_probe" drain "$work/a/out/f2" 200000 & pids+=($!)
  "$bin/frame_probe" drain "$work/a/out/f3" 200000 & pids+=($!)
  srv=$(veth_server "$@" --lpt1 out/f1 --lpt2 out/f2 --lpt3 out/f3 hp nec star); pids+=("$srv")
  busy=()
  for c in 2 3; do lanctl_in "$c" --wait 600 print --port "$c" "$job" 2>/dev/null & pids+=($!); busy+=($!); done
  sleep 2
}

# FILE: a dense ESC/P report of about MB megabytes, pages of 65 lines with bold headings
# and underlined and condensed fields.
dense_report() {  # FILE MB
  python3 - "$1" "$2" <<'PY'
import sys
out, mb = sys.argv[1], int(sys.argv[2])
e = "\x1b"
page = e + "EACCOUNTS RECEIVABLE" + e + "F\r\n" + "".join(
    "%s-1%06d%s-0 %s4CUSTOMER NAME %-20d%s5 %10d.%02d %10d.%02d\r\n" % (e, l, e, e, l * 7919, e, l * 31, l % 100, l * 17, l % 97)
    for l in range(1, 66)) + "\f"
data = page.encode("latin-1")
with open(out, "wb") as f:
    for _ in range(max(1, mb * 1000000 // len(data))):
        f.write(data)
PY
}

# Two ports rendering: clients 2 and 3 printing REPORT on lpt2 and lpt3 into pdf:
# (out/pdf2, out/pdf3), lpt1 a FIFO read slowly, left to the probe's small frames.
# Sets srv and busy (the two clients).
rendering_printers() {  # REPORT [SERVER-ARGS...]
  local job=$1 c
  shift
  mkdir -p "$work/a/out/pdf2" "$work/a/out/pdf3"
  [ -p "$work/a/out/f1" ] || mkfifo "$work/a/out/f1"
  "$bin/frame_probe" drain "$work/a/out/f1" 300000 & pids+=($!)
  srv=$(veth_server "$@" --lpt1 out/f1 --lpt2 pdf:out/pdf2 --lpt3 pdf:out/pdf3 hp nec star)
  pids+=("$srv")
  busy=()
  for c in 2 3; do lanctl_in "$c" --wait 600 print --port "$c" "$job" 2>/dev/null & pids+=($!); busy+=($!); done
  sleep 2
}

# The value after KEY in frame_probe's line: field "$probe" p99_us.
field() { echo "$1" | awk -v k="$2" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}'; }

# PREFIX_p50, PREFIX_p99, PREFIX_max and PREFIX_held from frame_probe's LINE (empty
# where the line has none).
probe_figures() {  # PREFIX LINE
  local k
  for k in p50 p99 max; do printf -v "$1_$k" '%s' "$(field "$2" "${k}_us")"; done
  printf -v "$1_held" '%s' "$(field "$2" held)"
}
