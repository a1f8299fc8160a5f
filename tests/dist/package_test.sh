#!/usr/bin/env bash
# The Debian package on this machine, as a site would use it: builds it with CPack, checks
# it with lintian (no error, no warning), installs it with dpkg -i, asks every installed
# program for --version and --help, checks the installed units with systemd-analyze
# verify (any line it prints fails), runs the
# units' ExecStart= lines by hand as their users (their Environment=, the environment
# file's example values with lpt1 a file, their capabilities) on a veth pair in a network
# namespace of its own, prints a job through them, then removes the package with dpkg -r
# (nothing may stay but configuration) and purges it. Needs root; one run at a time on a
# machine. Exit 77: skipped.
#   package_test.sh BUILD_DIR NOTIFY_WAIT VERSION
set -euo pipefail
build=$1
notify_wait=$2
version=$3

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root to install the package and run the units' programs as their users"
  exit 77
fi
for tool in dpkg dpkg-deb cpack systemd-analyze setpriv ip flock lintian file; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/packages.sh)"; exit 1; }
done

# Another build tree's run installs the same package: one at a time.
mkdir -p /run/lock
exec 9>/run/lock/tarvelin-package-test.lock
flock 9

if dpkg-query -W -f='${Status}' tarvelin 2>/dev/null | grep -q 'install ok installed'; then
  echo "SKIP: the package tarvelin is installed on this machine already; the test would replace it"
  exit 77
fi

work=$(mktemp -d "/tmp/tarvelin-package-$$-XXXXXX")
chmod 755 "$work"
ns=tarvelin-pkg-$$
if_a=tva$$
if_b=tvb$$
pids=()
installed=no

cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  rm -rf "/run/tarvelin/$if_a" "/var/lib/tarvelin/$if_a"
  rmdir /var/lib/tarvelin 2>/dev/null || true
  rmdir /run/tarvelin 2>/dev/null
  rm -f /etc/tarvelin/client.dat
  if [ "$installed" = yes ]; then dpkg_retry --purge tarvelin >/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

# dpkg refuses at once while apt runs elsewhere on the machine: wait for its lock.
dpkg_retry() {
  local out
  for _ in $(seq 120); do
    if out=$(dpkg "$@" 2>&1); then
      printf '%s\n' "$out"
      return 0
    fi
    grep -q 'lock' <<<"$out" || { printf '%s\n' "$out"; return 1; }
    sleep 1
  done
  printf '%s\n' "$out"
  return 1
}

fail() {
  echo "FAIL: $*"
  exit 1
}

echo "== the package"
cpack -G DEB -B "$work/pkg" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/pkg/*.deb)
echo "$(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"

echo "== lintian"
# Debian's own checker: no error and no warning (stripped programs, the copyright file,
# the changelog, the maintainer, the maintainer scripts among them).
said=$(lintian --fail-on error,warning "$deb" 2>&1) ||
  { printf '%s\n' "$said"; fail "lintian found the errors or warnings above"; }
printf '%s\n' "$said" | grep -v '^running with root privileges' || echo "clean"
maintainer=$(sed -n 's/^TARVELIN_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] ||
  fail "Maintainer: $(dpkg-deb -f "$deb" Maintainer), the build's TARVELIN_MAINTAINER: $maintainer"
echo "Maintainer: $maintainer"
# The package's programs are stripped; the build tree's keep their debug information.
for p in server pktdrv lanhalt lanctl; do
  file -b "$build/bin/$p" | grep -q 'with debug_info' || fail "build/bin/$p has no debug information"
done
installed=yes
dpkg_retry -i "$deb" || fail "dpkg -i"
dpkg-query -L tarvelin | sort >"$work/files"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' tarvelin | awk 'NF {print $1}')
echo "conffiles: $conffiles"

echo "== the installed programs"
programs=(/usr/sbin/tarvelin-server /usr/sbin/tarvelin-pktdrv /usr/sbin/tarvelin-lanhalt
  /usr/bin/tarvelin-lanctl)
for p in "${programs[@]}"; do
  name=$(basename "$p")
  grep -qx "$p" "$work/files" || fail "$p is not in the package"
  said=$("$p" --version) || fail "$p --version"
  [ "$said" = "$name (tarvelin) $version" ] || fail "$p --version said: $said"
  help=$("$p" --help) || fail "$p --help"
  head -1 <<<"$help" | grep -qi "^usage: $name " || fail "$p --help begins: $(head -1 <<<"$help")"
  man=$(grep -E "/man[0-9]/$name\.[0-9]\.gz$" "$work/files") || fail "no man page for $name"
  echo "$said; --help: $(wc -l <<<"$help") lines; $man"
done
grep -q '/man5/tarvelin-client.dat.5.gz$' "$work/files" || fail "no man page for client.dat"

echo "== the maintainer scripts under systemd"
# No systemd runs here: each script runs in a mount namespace of its own where
# /run/systemd/system exists, with a systemctl that records its arguments behind the real
# deb-systemd-invoke, and (where the machine has one) a policy-rc.d that allows actions.
dpkg-deb -e "$deb" "$work/control"
mkdir -p "$work/shim"
cat >"$work/shim/systemctl" <<SHIM
#!/bin/sh
echo "systemctl \$*" >>"$work/systemctl.log"
SHIM
printf '#!/bin/sh\nexit 0\n' >"$work/shim/policy-rc.d"
chmod 755 "$work/shim/systemctl" "$work/shim/policy-rc.d"
under_systemd() {
  : >"$work/systemctl.log"
  # $0: the shims' directory, $1: the script, then its arguments.
  unshare --mount --propagation private sh -c '
    set -e
    mount -t tmpfs tarvelin-test /run
    mkdir -p /run/systemd/system
    if [ -e /usr/sbin/policy-rc.d ]; then mount --bind "$0/policy-rc.d" /usr/sbin/policy-rc.d; fi
    script=$1
    shift
    PATH=$0:$PATH sh "$script" "$@"' "$work/shim" "$@" || fail "$* under systemd"
  tr '\n' ';' <"$work/systemctl.log"
}
# What dpkg calls, and what systemd must be asked: a first installation only reloads,
# an upgrade restarts what runs, an upgrade's prerm leaves it running, a removal stops it.
while IFS='|' read -r script args expected; do
  got=$(under_systemd "$work/control/$script" $args)
  [ "$got" = "$expected" ] || fail "$script $args asked systemd: '$got', expected '$expected'"
  echo "$script $args: ${got:-nothing}"
done <<'CASES'
postinst|configure|systemctl --system daemon-reload;
postinst|configure 0.9.0|systemctl --system daemon-reload;systemctl try-restart tarvelin-pktdrv@*.service tarvelin-server@*.service;
prerm|upgrade 1.0.1|
prerm|remove|systemctl stop tarvelin-server@*.service tarvelin-pktdrv@*.service;
postrm|remove|systemctl --system daemon-reload;
CASES

echo "== the units' users"
for u in tarvelin tarvelin-pktdrv; do
  getent passwd "$u" >/dev/null || fail "no user $u"
  echo "$u: $(id "$u")"
done
id -nG tarvelin | grep -qw lp || fail "tarvelin is not in the group lp"

echo "== systemd-analyze verify"
said=$(systemd-analyze verify "tarvelin-pktdrv@$if_a.service" "tarvelin-server@$if_a.service" 2>&1) ||
  { printf '%s\n' "$said"; fail "systemd-analyze verify"; }
[ -z "$said" ] || { printf '%s\n' "$said"; fail "systemd-analyze verify printed the lines above"; }
echo "clean"
for unit in tarvelin-pktdrv@.service tarvelin-server@.service; do
  systemd-analyze security --offline=yes "/usr/lib/systemd/system/$unit" 2>&1 | grep 'Overall exposure'
done

echo "== the units' ExecStart= by hand on $if_a"
ip netns add "$ns"
ip -n "$ns" link add "$if_a" type veth peer name "$if_b"
ip -n "$ns" link set "$if_a" up
ip -n "$ns" link set "$if_b" up
ip -n "$ns" link set lo up  # for the web interface

declare -A env_file=()
while IFS= read -r line; do
  [[ "$line" =~ ^([A-Z_][A-Z0-9_]*)=(.*)$ ]] || continue
  value=${BASH_REMATCH[2]}
  value=${value#\"}
  value=${value%\"}
  env_file[${BASH_REMATCH[1]}]=$value
done </etc/default/tarvelin
mkdir -p "$work/out"
env_file[LPT1]=$work/out/lpt1.txt  # the example's USB printer stands in as a file
env_file[HTTP_PORT]=18633  # the web interface as a site turns it on, on loopback
echo "environment file: $(for k in "${!env_file[@]}"; do printf '%s=%q ' "$k" "${env_file[$k]}"; done)"

# The settings of unit file $1 for key $2, one per line; %i and %I are the interface.
setting() {
  sed -n "s/^$2=//p" "$1" | sed "s/%[iI]/$if_a/g"
}

# Runs the unit's ExecStart= in the background as systemd would set it up, and waits for
# its READY=1.
start_unit() {
  local unit=/usr/lib/systemd/system/$1 log=$2
  local user group groups caps bounding umask dir
  user=$(setting "$unit" User)
  group=$(setting "$unit" Group)
  groups=$(id -G "$user" | tr ' ' ',')
  for g in $(setting "$unit" SupplementaryGroups); do groups+=",$(getent group "$g" | cut -d: -f3)"; done
  groups=$(tr ',' '\n' <<<"$groups" | awk '!seen[$0]++' | paste -sd,)
  caps=$(setting "$unit" AmbientCapabilities | tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')
  bounding="-all$(setting "$unit" CapabilityBoundingSet | tr 'A-Z' 'a-z' | sed 's/cap_/,+/g; s/ //g')"
  umask=$(setting "$unit" UMask)
  dir=$(setting "$unit" WorkingDirectory)
  # Environment=, then the file over it.
  declare -A env=()
  for assignment in $(setting "$unit" Environment); do env[${assignment%%=*}]=${assignment#*=}; done
  for k in "${!env_file[@]}"; do env[$k]=${env_file[$k]}; done
  env[NOTIFY_SOCKET]=$work/notify-$1
  local runtime
  runtime=$(setting "$unit" RuntimeDirectory)
  if [ -n "$runtime" ]; then
    mkdir -p "/run/$runtime"
    chown "$user:$group" "/run/$runtime"
    chmod "$(setting "$unit" RuntimeDirectoryMode)" "/run/$runtime"
  fi
  local state
  state=$(setting "$unit" StateDirectory)
  if [ -n "$state" ]; then
    mkdir -p "/var/lib/$state"
    chown "$user:$group" "/var/lib/$state"
    chmod "$(setting "$unit" StateDirectoryMode)" "/var/lib/$state"
    env[STATE_DIRECTORY]=/var/lib/$state
  fi
  local argv=() word name
  for word in $(setting "$unit" ExecStart); do
    if [[ "$word" =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
      argv+=("${env[${BASH_REMATCH[1]}]-}")
    elif [[ "$word" =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      # shellcheck disable=SC2206
      argv+=(${env[${BASH_REMATCH[1]}]-})
    else
      argv+=("$word")
    fi
  done
  local priv=(setpriv --reuid="$user" --regid="$group" --groups="$groups" --bounding-set="$bounding")
  [ -n "$caps" ] && priv+=(--inh-caps="$caps" --ambient-caps="$caps")
  [ "$(setting "$unit" NoNewPrivileges)" = yes ] && priv+=(--no-new-privs)
  # stderr as the journal's stream would be: JOURNAL_STREAM names its device and inode.
  : >"$work/$log.err"
  env[JOURNAL_STREAM]=$(stat -c '%d:%i' "$work/$log.err")
  local envs=()
  for name in "${!env[@]}"; do envs+=("$name=${env[$name]}"); done
  echo "$1 as $user ($groups), caps ${caps:-none}: ${argv[*]}"
  "$notify_wait" "${env[NOTIFY_SOCKET]}" 10 >"$work/$1.notify" &
  local waiter=$!
  while [ ! -S "${env[NOTIFY_SOCKET]}" ]; do sleep 0.05; done
  (
    umask "${umask:-0022}"
    cd "${dir:-/}"
    exec ip netns exec "$ns" "${priv[@]}" -- env -i "${envs[@]}" "${argv[@]}"
  ) >"$work/$log.out" 2>>"$work/$log.err" &
  pids+=($!)
  if ! wait "$waiter"; then
    cat "$work/$1.notify" "$work/$log.out" "$work/$log.err"
    fail "$1 did not say READY=1"
  fi
  echo "  notified: $(cat "$work/$1.notify")"
}

install -m 644 /usr/share/doc/tarvelin/examples/client.dat /etc/tarvelin/client.dat
chown tarvelin "$work/out"
start_unit "tarvelin-pktdrv@.service" pktdrv
driver_pid=${pids[-1]}
start_unit "tarvelin-server@.service" server
server_pid=${pids[-1]}

printf 'a job through the installed units\f' >"$work/job.txt"
name=${env_file[NAMES]%% *}
ip netns exec "$ns" /usr/bin/tarvelin-lanctl --interface "$if_b" --address 02:00:00:00:00:a1 \
  print --printer "$name" "$work/job.txt" || { cat "$work/server.err"; fail "tarvelin-lanctl print"; }
for _ in $(seq 200); do
  cmp -s "$work/job.txt" "$work/out/lpt1.txt" && break
  sleep 0.05
done
cmp "$work/job.txt" "$work/out/lpt1.txt" || fail "the printer got something else"
echo "printed $(wc -c <"$work/out/lpt1.txt") bytes to lpt1 (printer $name)"
web=$(ip netns exec "$ns" curl -sS --max-time 5 http://127.0.0.1:18633/api/status) ||
  fail "the web interface of HTTP_PORT did not answer"
grep -qF "\"name\":\"${name^^}\"" <<<"$web" || fail "the web's status does not name $name: $web"
echo "the web interface on HTTP_PORT 18633 names printer ${name^^}"

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
[ "$status" -eq 0 ] || fail "the server ended with $status after SIGTERM"
kill -TERM "$driver_pid"
status=0
wait "$driver_pid" || status=$?
[ "$status" -eq 0 ] || fail "the driver ended with $status after SIGTERM"
pids=()
echo "server log:"
sed 's/^/  /' "$work/server.err"
grep -q '^<6>.*(alpha)' "$work/server.err" || fail "no event with priority <6> and the station's name"
if grep -v '^<[346]>' "$work/server.err"; then fail "server lines without a priority"; fi
rm -rf "/run/tarvelin/$if_a"

echo "== dpkg -r"
dpkg_retry -r tarvelin >/dev/null || fail "dpkg -r"
state=$(dpkg-query -W -f='${db:Status-Abbrev}' tarvelin)
[ "${state:0:2}" = rc ] || fail "after dpkg -r the package is: $state"
left=()
while IFS= read -r path; do
  if grep -qxF "$path" <<<"$conffiles"; then
    [ -e "$path" ] || fail "the conffile $path went with dpkg -r"
  elif [ -e "$path" ] && [ ! -d "$path" ]; then
    left+=("$path")
  fi
done <"$work/files"
[ -d /usr/share/doc/tarvelin ] && left+=(/usr/share/doc/tarvelin)
[ ${#left[@]} -eq 0 ] || fail "left after dpkg -r: ${left[*]}"
[ "$(ls -A /etc/tarvelin)" = client.dat ] || fail "/etc/tarvelin holds: $(ls -A /etc/tarvelin)"
echo "left: $conffiles and the station names put in /etc/tarvelin/client.dat"

echo "== dpkg --purge"
rm /etc/tarvelin/client.dat
dpkg_retry --purge tarvelin >/dev/null || fail "dpkg --purge"
installed=no
for path in $conffiles /etc/tarvelin; do
  [ ! -e "$path" ] || fail "$path stayed after the purge"
done
state=$(dpkg-query -W -f='${db:Status-Abbrev}' tarvelin 2>/dev/null || true)
[ -z "$state" ] || [ "${state:0:2}" = un ] || fail "dpkg still has tarvelin: $state"
echo "nothing left"
