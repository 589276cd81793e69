#!/usr/bin/env bash
# Runs make targets in a clean clone of this commit inside a root file system of a Debian
# release made from Debian's archive, so one machine builds and tests for both releases:
#   tools/test-on.sh DIST [TARGET...]        (make test-on DIST=trixie TARGETS="test package")
# The root is made once with mmdebstrap and kept in $VX_ROOTS/DIST (default
# /var/cache/vx-vault-accessor/roots) for VX_ROOT_MAX_AGE_DAYS (7); what set-up installs in it
# stays too. Each run gets a fresh clone of HEAD at /src/vx-vault-accessor (uncommitted changes
# are not in it), Breakpad's tarball fetched and checked here, `/` a mount point, private /proc,
# /tmp and /run, and this machine's network. Packages built there are copied to build-on/DIST/.
# Needs root (mount namespaces, chroot).
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  # In a private mount and PID namespace: the root becomes a mount point of its own, then home.
  shift
  root=$1 && shift
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
  mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mount -t tmpfs -o mode=0755 tmpfs "$root/run"
  if [ -n "${VX_CCACHE_HOST_DIR:-}" ]; then
    mkdir -p "$root/var/cache/ccache" && mount --bind "$VX_CCACHE_HOST_DIR" "$root/var/cache/ccache"
  fi
  # bash stays PID 1 and reaps what the tests leave; the namespace ends with it.
  exec chroot "$root" /usr/bin/env -i "$@"
fi

here=$(cd "$(dirname "$0")/.." && pwd)
dist=${1:?usage: test-on.sh DIST [TARGET...]  (e.g. trixie test package)}
shift
# The name becomes part of paths that are removed: a plain code name only.
[[ $dist =~ ^[a-z]+$ ]] || { echo "test-on: '$dist' is not a Debian code name" >&2; exit 64; }
targets=("$@")
((${#targets[@]})) || targets=(test)
[ "$(id -u)" -eq 0 ] || { echo "test-on: needs root (mount namespaces, chroot)" >&2; exit 1; }
command -v mmdebstrap >/dev/null || { echo "test-on: mmdebstrap is missing (tools/setup.sh test-on)" >&2; exit 1; }

roots=${VX_ROOTS:-/var/cache/vx-vault-accessor/roots}
root=$roots/$dist
mirror=${VX_MIRROR:-http://deb.debian.org/debian}
security_mirror=${VX_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
max_age_days=${VX_ROOT_MAX_AGE_DAYS:-7}
mkdir -p "$roots"
# One run per root at a time: a second waits here.
exec 9>"$roots/$dist.lock"
flock -w 7200 9 || { echo "test-on: another run holds $roots/$dist.lock" >&2; exit 1; }

make_root() {
  local suites=("deb $mirror $dist main")
  case $dist in
    sid|unstable|experimental) ;;
    *) suites+=("deb $mirror $dist-updates main" "deb $security_mirror $dist-security main") ;;
  esac
  echo "test-on: making a $dist root in $root (mmdebstrap from $mirror)"
  rm -rf --one-file-system "$root.new"
  local started=$SECONDS
  # As root, mmdebstrap mounts /dev, /proc and /sys into the new root and unmounts them only
  # when it ends normally: in a mount namespace of its own, they end with it however it ends,
  # and no later removal can reach into the machine's own /dev.
  unshare --mount --propagation private -- \
    mmdebstrap --quiet --variant=apt --include=ca-certificates,git,make,ccache "$dist" "$root.new" "${suites[@]}"
  date +%s > "$root.new/.vx-made"
  rm -rf --one-file-system "$root"
  mv "$root.new" "$root"
  echo "test-on: $dist root made in $((SECONDS - started)) s, $(du -sh "$root" | cut -f1)"
}
made=$(cat "$root/.vx-made" 2>/dev/null || echo 0)
[[ $made =~ ^[0-9]+$ ]] || made=0
# A run that did not end well (an interrupted apt, say) may have left the root half set up.
if [ -e "$root/.vx-dirty" ] || (( ($(date +%s) - made) / 86400 >= max_age_days )); then
  make_root
fi

# Breakpad comes from the npm registry, which the root has no client for: fetched and checked
# here, handed in, checked again there.
tarball=$("$here/tools/build-breakpad.sh" --fetch "$roots/breakpad")
mkdir -p "$root/var/cache/vx-breakpad"
cp "$tarball" "$root/var/cache/vx-breakpad/"

commit=$(git -C "$here" rev-parse HEAD)
[ -z "$(git -C "$here" status --porcelain --untracked-files=no)" ] \
  || echo "test-on: uncommitted changes here are not in the clone; it builds $commit" >&2
rm -rf --one-file-system "$root/src"
mkdir -p "$root/src"
git -c init.defaultBranch=main clone --quiet "$here" "$root/src/vx-vault-accessor"
git -C "$root/src/vx-vault-accessor" checkout --quiet --detach "$commit"
cp /etc/resolv.conf "$root/etc/resolv.conf"

VX_INSIDE_ENV=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
  "BREAKPAD_TARBALL=/var/cache/vx-breakpad/$(basename "$tarball")")
for name in CI JOBS CTEST_FLAGS FUZZ_SECONDS; do
  [ -n "${!name:-}" ] && VX_INSIDE_ENV+=("$name=${!name}")
done
# A compiler cache of the caller's carries over, one per release.
export VX_CCACHE_HOST_DIR=""
if [ "${CMAKE_CXX_COMPILER_LAUNCHER:-}" = ccache ]; then
  VX_CCACHE_HOST_DIR=$roots/ccache-$dist
  mkdir -p "$VX_CCACHE_HOST_DIR"
  VX_INSIDE_ENV+=(CCACHE_DIR=/var/cache/ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
    "CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}")
fi

echo "test-on: $dist ($(cat "$root/etc/debian_version")), commit ${commit:0:12}: make ${targets[*]}"
started=$SECONDS
status=0
touch "$root/.vx-dirty"
unshare --mount --pid --fork --propagation private -- \
  "$0" --inside "$root" "${VX_INSIDE_ENV[@]}" /bin/bash -c \
  'cd /src/vx-vault-accessor && make --no-print-directory "$@"; status=$?; exit $status' make "${targets[@]}" \
  || status=$?
echo "test-on: $dist: make ${targets[*]} ended with status $status after $((SECONDS - started)) s"
[ "$status" -ne 0 ] || rm -f "$root/.vx-dirty"

if compgen -G "$root/src/vx-vault-accessor/build-pkg/*.deb" >/dev/null; then
  mkdir -p "$here/build-on/$dist"
  rm -f "$here/build-on/$dist/"*.deb
  cp "$root"/src/vx-vault-accessor/build-pkg/*.deb "$here/build-on/$dist/"
  ls -1 "$here/build-on/$dist/"*.deb
fi
exit "$status"
