#!/usr/bin/env bash
# Fetches Debian's own amd64 kernel for the emulated station of the QEMU tests into
# DIR (the build tree's cache): the kernel image and the two modules of the NE2000 PCI
# card, taken from the linux-image package with apt-get download and dpkg-deb, never
# installed. Does nothing when they are there already; without them the tests skip.
# Usage: scripts/guest_kernel.sh DIR
set -uo pipefail
dir=${1:?usage: scripts/guest_kernel.sh DIR}
mkdir -p "$dir" && dir=$(cd "$dir" && pwd)
if [ -f "$dir/vmlinuz" ] && [ -f "$dir/8390.ko" ] && [ -f "$dir/ne2k-pci.ko" ]; then
  echo "guest kernel: in $dir already"
  exit 0
fi
pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/{print $2; exit}')
if [ -z "$pkg" ]; then
  echo "guest kernel: apt knows no linux-image-amd64 (run apt-get update); the QEMU tests will skip"
  exit 0
fi
work=$(mktemp -d "$dir/fetch-XXXXXX")
trap 'rm -rf "$work"' EXIT
if ! (cd "$work" && apt-get download -q "$pkg" >/dev/null 2>"$work/apt.err"); then
  echo "guest kernel: apt-get download $pkg failed; the QEMU tests will skip:"
  cat "$work/apt.err"
  exit 0
fi
mkdir "$work/x"
dpkg-deb -x "$work"/*.deb "$work/x"
ver=${pkg#linux-image-}
mods=$work/x/lib/modules/$ver/kernel/drivers/net/ethernet/8390
cp "$mods/8390.ko" "$mods/ne2k-pci.ko" "$dir/" && cp "$work/x/boot/vmlinuz-$ver" "$dir/vmlinuz" &&
  echo "$pkg" >"$dir/package" && echo "guest kernel: $pkg in $dir"
