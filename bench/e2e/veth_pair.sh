# Sourced by the end-to-end benchmarks: two network namespaces joined by a veth pair,
# both up, and a work directory; at exit the processes in `pids`, the namespaces and the
# directory go. Usage: veth_pair TAG (a short word; names end in this shell's pid).
veth_pair() {
  local tag=$1 id=$$
  nsa=tv$tag-a-$id nsb=tv$tag-b-$id ifa=tv${tag:0:1}a$id ifb=tv${tag:0:1}b$id
  work=$(mktemp -d "/tmp/tarvelin-$tag-XXXXXX")
  pids=()
  trap veth_pair_cleanup EXIT
  ip netns add "$nsa"
  ip netns add "$nsb"
  ip link add "$ifa" netns "$nsa" type veth peer name "$ifb" netns "$nsb"
  ip -n "$nsa" link set "$ifa" up
  ip -n "$nsb" link set "$ifb" up
}

veth_pair_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$nsa" 2>/dev/null || true
  ip netns del "$nsb" 2>/dev/null || true
  rm -rf "$work"
}
