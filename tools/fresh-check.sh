#!/bin/sh
# Runs the README's two commands as a new user would on a fresh machine: in a
# minimal Debian 12 root (debootstrap --variant=minbase, from the registry apt
# uses here), in a clone of this checkout (its committed HEAD), as root, with
# a bare environment:
#
#     sh tools/make.sh
#     make check
#
#   tools/fresh-check.sh        (make fresh-check; run as root)
#
# The root gets only what reaches the registries as this machine does (apt's
# configuration, locally added CA certificates, name servers), Debian's
# standard /etc/hosts, and a policy-rc.d that keeps installed packages from
# starting their daemons.  The commands run in private mount and PID
# namespaces: whatever is mounted there or started there ends with them, also
# on failure or time-out.  The root is removed afterwards (FRESH_KEEP=1 keeps
# it).  FRESH_TIMEOUT bounds the commands' run in seconds (default 1080);
# FRESH_DIR names the parent directory of the root (default /var/tmp).
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
suite=bookworm
timeout_s=${FRESH_TIMEOUT:-1080}

say() { echo "fresh-check: $*"; }
die() { echo "fresh-check: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || die "needs root (debootstrap, chroot, namespaces)"
sh "$top/tools/ensure-packages.sh" debootstrap git
for tool in debootstrap unshare chroot git timeout; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool not found"
done

# The registry of Debian's packages that apt uses here.
mirror=${FRESH_MIRROR:-$(apt-get indextargets --format '$(SITE) $(RELEASE)' \
  'Identifier: Packages' 2>/dev/null | awk -v s="$suite" '$2 == s { print $1; exit }')}
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

# The root with every package of the build and the tests, and both builds,
# takes about 3 GB.
parent=${FRESH_DIR:-/var/tmp}
free_kb=$(df -Pk "$parent" | awk 'NR == 2 { print $4 }')
[ "$free_kb" -ge 5000000 ] || die "needs about 5 GB free in $parent (FRESH_DIR)"
work=$(mktemp -d "$parent/quon-fresh.XXXXXX")
root=$work/root

# Nothing is mounted on the host (the namespaces hold every mount), but the
# directory is removed only once no mount lies under it.
cleanup() {
  status=$?
  trap - EXIT INT TERM
  if awk -v d="$work/" 'index($2, d) == 1 { found = 1 } END { exit !found }' /proc/self/mounts; then
    echo "fresh-check: mounts left under $work; not removing it" >&2
    status=1
  elif [ "${FRESH_KEEP:-0}" = 1 ]; then
    say "root kept in $root"
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

elapsed() { echo "$(( $(date +%s) - $1 )) s"; }

start=$(date +%s)
say "debootstrap --variant=minbase $suite from $mirror"
# In a mount namespace of its own: what debootstrap mounts in the root
# cannot outlive it.
if ! unshare --mount --propagation private \
  debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
  tail -n 30 "$work/debootstrap.log" >&2
  die "debootstrap failed"
fi
say "minimal root made in $(elapsed "$start")"

# The same registries as this machine: apt's configuration whole, and the
# certificates added here (ca-certificates takes them in when it installs).
rm -rf "$root/etc/apt"
cp -a /etc/apt "$root/etc/apt"
if [ -d /usr/local/share/ca-certificates ]; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
fi
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
# Debian's standard hosts file, which debootstrap leaves out.
host=$(hostname)
cat >"$root/etc/hosts" <<EOF
127.0.0.1	localhost
127.0.1.1	$host
::1		localhost ip6-localhost ip6-loopback
ff02::1		ip6-allnodes
ff02::2		ip6-allrouters
EOF
echo "$host" >"$root/etc/hostname"
# Packages install, but their daemons do not start.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

git clone -q "$top" "$root/root/quon"
say "cloned $(git -C "$root/root/quon" log -1 --format='%h %s')"

# Inside the namespaces: the kernel's file systems, then the two commands in
# the root with a bare environment, each timed.
cat >"$work/inside.sh" <<'EOF'
set -u
root=$1
# The root as a mount point of its own: inside it, / is then a mount whose
# propagation the tests' own private namespaces can change.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
run() {
  echo "fresh-check: # $*"
  t0=$(date +%s)
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/sh -c "cd /root/quon && $*" </dev/null
  rc=$?
  echo "fresh-check: '$*' exited $rc after $(( $(date +%s) - t0 )) s"
  return $rc
}
run sh tools/make.sh && run make check
EOF

say "running the README's commands (at most $timeout_s s)"
set +e
# timeout stays in this process group, so that an interrupt reaches the run
# too; unshare holds off INT and TERM while it waits, so the time-out kills,
# and --kill-child then takes the whole PID namespace down.
timeout --foreground -s KILL "$timeout_s" \
  unshare --mount --propagation private --pid --kill-child \
  sh "$work/inside.sh" "$root"
rc=$?
set -e
case $rc in
  124 | 137) echo "fresh-check: timed out after $timeout_s s" >&2 ;;
esac
say "done in $(elapsed "$start"), exit status $rc"
exit "$rc"
