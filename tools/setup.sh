#!/usr/bin/env bash
# Installs what a machine needs for the given profiles, then builds Breakpad's client library.
#   tools/setup.sh [build|test|demo|bench|fuzz|package-test|test-on]...
# Every profile includes `build` except `test-on` alone (make test-on builds in a root of its
# own and needs only mmdebstrap and the Breakpad download here); no profile given means
# `build test demo`, what `make test` and `make demo` need. Idempotent: installs only what is
# missing, reuses a built Breakpad.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$here/build}

# Compiling, linking and packaging the service; openssl checks the Breakpad download; file
# and dpkg-dev's dpkg-shlibdeps compute the package's library dependencies.
build=(
  build-essential dpkg-dev file cmake ninja-build pkg-config git openssl ca-certificates
  libboost-program-options-dev libboost-dev libjsoncpp-dev libcurl4-openssl-dev
  libssl-dev liblog4cxx-dev
)
# npm fetches Breakpad, unless a tarball fetched elsewhere is handed in (BREAKPAD_TARBALL).
# npm comes with the machine's Node.js where there is one; Debian's npm conflicts with it.
fetch=(openssl ca-certificates)
[ -n "${BREAKPAD_TARBALL:-}" ] || command -v npm >/dev/null || fetch+=(npm)
build+=("${fetch[@]}")
# The tests: GoogleTest, and the dev vault, test CA and private namespaces they start.
test=(libgtest-dev libgmock-dev googletest python3 openssl curl procps iproute2 util-linux mount
  # A second allocator, preloaded by the start-up test that the service refuses it.
  libjemalloc2)
demo=(python3 openssl curl iproute2 util-linux mount)
bench=(libbenchmark-dev wrk hyperfine nginx-light gnuplot-nox valgrind python3 curl procps iproute2 util-linux)
fuzz=(clang libclang-rt-dev)
# systemd-nspawn runs the installed unit under systemd; man-db checks the man pages.
package_test=(lintian man-db systemd-container python3 openssl curl iproute2 util-linux mount)
# make test-on: a root file system of another release, made from Debian's archive.
test_on=(mmdebstrap git util-linux "${fetch[@]}")

profiles=("$@")
((${#profiles[@]})) || profiles=(test demo)
packages=()
[ "${profiles[*]}" = test-on ] || packages=("${build[@]}")
for profile in "${profiles[@]}"; do
  case $profile in
    build) ;;
    test) packages+=("${test[@]}") ;;
    demo) packages+=("${demo[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    package-test) packages+=("${package_test[@]}") ;;
    test-on) packages+=("${test_on[@]}") ;;
    *) echo "setup: unknown profile '$profile' (build, test, demo, bench, fuzz, package-test, test-on)" >&2; exit 64 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
  $sudo_cmd apt-get update -qq
  # Waits for another apt run on this machine instead of failing on its lock.
  $sudo_cmd apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}" >/dev/null
fi

[ "${profiles[*]}" = test-on ] || "$here/tools/build-breakpad.sh" "$build_dir/third_party"
