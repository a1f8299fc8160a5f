# The Debian packages the build, the tests and the demo need; installs the missing ones.
PACKAGES=(cmake g++ make libgtest-dev libgmock-dev libncurses-dev tmux iproute2 procps
  systemd mandoc dpkg-dev file lintian
  libvdeplug-dev vde2 qemu-system-x86 busybox-static cpio
  tshark
  clang libclang-rt-14-dev util-linux mount
  pkg-config libcups2-dev libpango1.0-dev libcairo2-dev zlib1g-dev libisal-dev fonts-dejavu-core
  cups-daemon cups cups-client poppler-utils nftables
  netpbm ghostscript fonts-urw-base35
  libmicrohttpd-dev nlohmann-json3-dev chromium curl)


need_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]} (run as root, or install them)" >&2
    return 1
  fi
  # wireshark-common asks whether non-root users may capture; the tests need no such right.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}
