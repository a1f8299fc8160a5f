#!/usr/bin/env bash
# The systemd-networkd examples as a site would use them: a real systemd-networkd in
# each of two network namespaces joined only by a veth pair, each with the example files
# (the interface names, the other end's addresses and a route to it put in, as a site
# puts in its own), then the server's driver on one end's tunnel and lanctl on the
# other's: a query and the screen, the longest reply, cross. networkd runs in a mount
# namespace of its own with its configuration, runtime and bus directories private and
# /sys read-only, which is how it knows that no udev will announce the links. Needs root.
# Exit 77: skipped.
#   networkd_test.sh EXAMPLES_DIR BIN_DIR
set -euo pipefail
examples=$1
bin=$(cd "$2" && pwd)
networkd=/lib/systemd/systemd-networkd
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for network namespaces and systemd-networkd"
  exit 77
fi
[ -x "$networkd" ] || { echo "FAIL: $networkd is missing (scripts/packages.sh installs systemd)"; exit 1; }
getent passwd systemd-network >/dev/null || { echo "FAIL: no user systemd-network"; exit 1; }

id=$$
work=$(mktemp -d "/tmp/tarvelin-networkd-$id-XXXXXX")
pids=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  ip netns del "tvnd-a-$id" 2>/dev/null
  ip netns del "tvnd-b-$id" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for side in a b; do
    [ -f "$work/networkd-$side.log" ] && tail -n 20 "$work/networkd-$side.log"
    ip -n "tvnd-$side-$id" addr 2>/dev/null | grep inet
    ip -n "tvnd-$side-$id" route 2>/dev/null
  done
  exit 1
}

ns_a=tvnd-a-$id ns_b=tvnd-b-$id if_a=tvnda$id if_b=tvndb$id
ip netns add "$ns_a"
ip netns add "$ns_b"
ip link add "$if_a" netns "$ns_a" type veth peer name "$if_b" netns "$ns_b"

# The examples are written for the server's side (192.0.2.10, eth1) with the other end at
# 198.51.100.20; the other end's copy swaps them.
setup_side() {  # side interface local remote
  local conf=$work/conf-$1
  mkdir -p "$conf"
  cp "$examples"/tarvelin-underlay.network "$examples"/tarvelin-vxlan.netdev \
    "$examples"/tarvelin-vxlan.network "$conf/"
  sed -i "s/^Name=eth1$/Name=$2/; s|^Address=192.0.2.10/24$|Address=$3/24|" \
    "$conf/tarvelin-underlay.network"
  printf '\n[Route]\nDestination=%s/32\n' "$4" >>"$conf/tarvelin-underlay.network"
  sed -i "s/^Local=.*/Local=$3/; s/^Remote=.*/Remote=$4/" "$conf/tarvelin-vxlan.netdev"
  # networkd derives a tunnel's address from the machine's id and the name: the same in
  # both namespaces of one machine, where two machines would differ.
  sed -i "s/^Kind=vxlan$/Kind=vxlan\nMACAddress=$5/" "$conf/tarvelin-vxlan.netdev"
}
setup_side a "$if_a" 192.0.2.10 198.51.100.20 02:00:00:00:0a:01
setup_side b "$if_b" 198.51.100.20 192.0.2.10 02:00:00:00:0b:01

start_networkd() {  # side namespace
  ip netns exec "$2" unshare --mount --propagation private sh -c '
    set -e
    mount --bind "$0" /etc/systemd/network
    mount -t tmpfs tarvelin-test /run/systemd
    # Not the machine'"'"'s system bus, where a networkd of its own may be registered.
    if [ -d /run/dbus ]; then mount -t tmpfs tarvelin-test /run/dbus; fi
    mkdir -p /run/systemd/netif
    chown systemd-network:systemd-network /run/systemd/netif
    mount -o remount,bind,ro /sys
    exec '"$networkd" "$work/conf-$1" >"$work/networkd-$1.log" 2>&1 &
  pids+=($!)
}
start_networkd a "$ns_a"
start_networkd b "$ns_b"

# What networkd made of the files: the underlay's MTU raised, the tunnel's 1500.
for side in a b; do
  ns=tvnd-$side-$id
  for _ in $(seq 100); do
    ip -n "$ns" link show tv-vxlan 2>/dev/null | grep -q 'state UNKNOWN\|state UP' && break
    sleep 0.1
  done
  ip -n "$ns" -d link show tv-vxlan >"$work/vx-$side" 2>&1 || fail "no tv-vxlan in $ns"
  grep -q 'mtu 1500 ' "$work/vx-$side" || fail "tv-vxlan in $ns: $(head -1 "$work/vx-$side")"
  grep -q 'vxlan id 4242 ' "$work/vx-$side" || fail "tv-vxlan in $ns: $(sed -n 3p "$work/vx-$side")"
  underlay=tvnd$side$id
  ip -n "$ns" link show "$underlay" | grep -q 'mtu 1550 ' || fail "$underlay: $(ip -n "$ns" link show "$underlay")"
  echo "$ns: $underlay mtu 1550, $(grep -o 'vxlan id [0-9]* remote [0-9.]* local [0-9.]* dev [^ ]*' "$work/vx-$side"), mtu 1500"
done

echo "== the protocol through the tunnel"
mkdir -m 700 "$work/drv"
ip netns exec "$ns_a" env PKTDRV_DIR="$work/drv" "$bin/pktdrv" --foreground --interface tv-vxlan \
  >"$work/pktdrv.out" 2>"$work/pktdrv.err" &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/drv/0x60" ] && break; sleep 0.05; done
[ -S "$work/drv/0x60" ] || { cat "$work/pktdrv.err"; fail "the driver did not come up"; }
(cd "$work" && exec ip netns exec "$ns_a" env PKTDRV_DIR="$work/drv" STATE_DIRECTORY="$work/spool" \
  "$bin/server" --headless --lpt1 none --lpt2 none --lpt3 "$work/lpt3" nul nul epson) \
  >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
lanctl=(ip netns exec "$ns_b" env PKTDRV_DIR="$work/drv-b" "$bin/lanctl" --interface tv-vxlan)
mkdir -m 700 "$work/drv-b"
answered=no
for _ in $(seq 30); do
  if "${lanctl[@]}" --timeout 0.5 screen >"$work/screen" 2>"$work/screen.err"; then answered=yes; break; fi
done
[ "$answered" = yes ] || { cat "$work/screen.err" "$work/server.err"; fail "no screen through the tunnel"; }
grep -q 'TARVELIN printer server' "$work/screen" || fail "the screen: $(head -3 "$work/screen")"
"${lanctl[@]}" query EPSON >"$work/query" 2>&1 || fail "query: $(cat "$work/query")"
grep -q 'EPSON is on lpt3' "$work/query" || fail "query: $(cat "$work/query")"
echo "screen and query across: $(grep 'EPSON' "$work/query")"
[ ! -s "$work/pktdrv.err" ] || fail "the driver warned: $(cat "$work/pktdrv.err")"
