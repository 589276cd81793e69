#!/usr/bin/env bash
# Builds the Debian package and takes it through an operator's life of it: lintian; then, in a
# container where systemd runs as PID 1 over a throwaway overlay of this machine's tree (so
# this machine's own package database and files are never changed), an install of an older
# version, the service answering and crashing, the upgrade to this build with the service
# restarted, answering and its logs and dumps kept, the installed files, the crash path of this
# build, and the purge. Needs root.
#   VX_OLDER_DEB=path.deb   upgrade from that package (default: this build labelled 0.6.0~3,
#                           the version every build carried before versions grew)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
[ "$(id -u)" -eq 0 ] || { echo "package-test: needs root (dpkg, systemd-nspawn)" >&2; exit 1; }

fail() { echo "package-test: FAIL: $*" >&2; exit 1; }
pass() { echo "package-test: ok: $*"; }

work=$(mktemp -d /tmp/vx-pkg.XXXXXX)
container=""
stop_container() {
  [ -n "$container" ] || return 0
  kill "$container" 2>/dev/null && wait "$container" 2>/dev/null || true
  container=""
}
cleanup() {
  stop_container
  rm -rf "$work"
}
trap cleanup EXIT
# A stop by signal still goes through the clean-up, container included.
trap 'exit 143' TERM
trap 'exit 130' INT

build_package() {
  make --no-print-directory package
  local debs=(build-pkg/vx-vault-accessor_*.deb)
  ((${#debs[@]} == 1)) && [ -f "${debs[0]}" ] || fail "expected one package in build-pkg/, found: ${debs[*]}"
  deb="$work/$(basename "${debs[0]}")"
  cp "${debs[0]}" "$deb"
  version=$(dpkg-deb -f "$deb" Version)
  pass "built $(basename "$deb")"
}

check_package_fields() {
  # Debian's own checks: any error or warning fails the test.
  lintian --fail-on error,warning --display-level '>=warning' "$deb" || fail "lintian reports errors or warnings"
  pass "lintian: no errors or warnings"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] \
    || fail "architecture $(dpkg-deb -f "$deb" Architecture), this machine is $(dpkg --print-architecture)"
  pass "architecture $(dpkg-deb -f "$deb" Architecture)"
  local release
  release=$(. /etc/os-release && echo "${VERSION_ID:-}")
  [[ $version =~ ^0\.6\.0~3\+[0-9]+(\.g[0-9a-f]+)?~ ]] || fail "version $version is not 0.6.0~3+<commits>.g<hash>~<release>"
  [ -z "$release" ] || [[ $version == *"~deb${release}u1" ]] || fail "version $version is not for Debian $release"
  pass "version $version"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == *liblog4cxx* && $depends == *libboost-program-options* && $depends == *init-system-helpers* ]] \
    || fail "runtime dependencies incomplete: $depends"
  pass "dependencies computed from the binaries: $depends"
}

# The package as it was before versions grew: same content, version 0.6.0~3.
make_older_package() {
  if [ -n "${VX_OLDER_DEB:-}" ]; then
    older="$VX_OLDER_DEB"
  else
    local tree="$work/older-tree"
    dpkg-deb -R "$deb" "$tree"
    sed -i 's/^Version: .*/Version: 0.6.0~3/' "$tree/DEBIAN/control"
    older="$work/vx-vault-accessor_0.6.0~3_older.deb"
    dpkg-deb --root-owner-group -b "$tree" "$older" >/dev/null
  fi
  older_version=$(dpkg-deb -f "$older" Version)
  dpkg --compare-versions "$older_version" lt "$version" || fail "$older_version does not sort below $version"
  pass "$older_version sorts below $version"
}

# systemd boots as PID 1 of a container over this machine's tree, made writable by an overlay
# in memory, with a network of its own and nothing else started (the container has no network
# to wait for). The test CA bundle stands in for the system's.
boot_container() {
  command -v systemd-nspawn >/dev/null || fail "systemd-nspawn is missing (tools/setup.sh installs systemd-container)"
  tools/dev-vault/make-test-ca.sh "$work/ca" >/dev/null
  cat > "$work/collector.py" <<'COLLECTOR'
import http.server
class Collector(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open("/run/vx-crash-upload", "wb") as out:
            out.write(body)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
http.server.HTTPServer(("127.0.0.1", 8778), Collector).serve_forever()
COLLECTOR
  cfg_before=$(stat -c '%Y %s' /etc/vx-agent.cfg 2>/dev/null || echo absent)
  # systemd-nspawn takes no overlay over the root directory itself: one of our own, made in a
  # mount namespace that ends with the container.
  mkdir -p "$work/overlay" "$work/root"
  unshare --mount --propagation private -- sh -c '
    mount -t tmpfs -o mode=0755 tmpfs "$1/overlay" && mkdir "$1/overlay/upper" "$1/overlay/work" &&
    mount -t overlay overlay -o lowerdir=/,upperdir="$1/overlay/upper",workdir="$1/overlay/work" "$1/root" &&
    shift && exec "$@"' sh "$work" \
    systemd-nspawn --quiet --keep-unit --register=no --directory="$work/root" --private-network \
    --machine="vx-pkg-$$" --bind-ro="$here/tools/dev-vault" --bind="$work" \
    --bind-ro="$work/ca/bundle.pem:/etc/ssl/certs/ca-certificates.crt" \
    --boot -- systemd.firstboot=off systemd.unit=basic.target \
    systemd.mask=systemd-networkd-wait-online.service > "$work/container.log" 2>&1 &
  container=$!
  leader=""
  for _ in $(seq 100); do
    leader=$(pgrep -P "$container" -x systemd || true)
    [ -n "$leader" ] && break
    sleep 0.1
  done
  [ -n "$leader" ] || fail "systemd did not start in a container: $(tail -5 "$work/container.log")"
  local state=""
  for _ in $(seq 600); do
    state=$(inside systemctl is-system-running 2>/dev/null || true)
    case "$state" in running|degraded) break ;; esac
    sleep 0.1
  done
  case "$state" in running|degraded) ;; *) fail "container's systemd is '$state': $(tail -5 "$work/container.log")" ;; esac
  pass "systemd runs as PID 1 in a container ($state)"
  # A container image's policy-rc.d (exit 101) forbids maintainer scripts to start services;
  # the container stands for a machine where they do (removed from the overlay only).
  inside rm -f /usr/sbin/policy-rc.d
  inside systemd-run --quiet --unit=vx-dev-vault python3 "$here/tools/dev-vault/dev_vault.py" --https-port 8443 \
    --tls-dir "$work/ca" --account pkg --host 'app=pkg-key' --variable 'answer=42'
  inside systemd-run --quiet --unit=vx-crash-collector python3 "$work/collector.py"
}
# The container's root too: entering its mount namespace alone leaves a chroot's caller (make
# test-on) looking at the namespace's first root rather than the container's.
inside() { nsenter --target "$leader" --mount --uts --ipc --net --pid --root --wd -- "$@"; }
journal() { inside journalctl -u vx-vault-accessor --no-pager | tail -20; }

# dpkg in the container, where deb-systemd-invoke finds systemd running.
install_in_container() {
  inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --allow-downgrades "$1" >/dev/null \
    || fail "apt-get install $1 failed"
  [ "$(inside dpkg-query -W -f='${Version}' vx-vault-accessor)" = "$2" ] || fail "version $2 not installed"
}

main_pid() { inside systemctl show -p MainPID --value vx-vault-accessor.service; }

# The service, started by the package's own scripts, answers over an HTTPS vault exchange.
check_answers() {
  local state=""
  for _ in $(seq 100); do
    state=$(inside systemctl is-active vx-vault-accessor.service || true)
    [ "$state" = active ] && break
    sleep 0.1
  done
  [ "$state" = active ] || fail "unit is $state after $1: $(journal)"
  for _ in $(seq 100); do
    inside bash -c '(exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null' && break
    sleep 0.1
  done
  local answer
  answer=$(inside curl -sS -X POST --data '{"vaultType":"conjur","vaultUrl":"https://127.0.0.1:8443","vaultAuthentication":{"account":"pkg","hostId":"app","apiKey":"pkg-key"},"vaultCredentials":["answer"]}' \
    http://127.0.0.1:730/getCredentials)
  [ "$answer" = '{"data":{"answer":"42"}}' ] || fail "unit answered after $1: $answer; $(journal)"
  pass "after $1 the unit, run by systemd, answers over an HTTPS vault exchange: $answer"
}

# A SIGSEGV goes through the crash path: Breakpad's dump (which needs ptrace past the
# system-call filter), the forked uploader, the upload; systemd starts the unit again.
check_crash_path() {
  local before
  before=$(main_pid)
  inside rm -f /run/vx-crash-upload
  inside systemctl kill --signal=SIGSEGV vx-vault-accessor.service
  for _ in $(seq 300); do
    inside test -s /run/vx-crash-upload && break
    sleep 0.1
  done
  inside grep -q MDMP /run/vx-crash-upload || fail "no minidump uploaded after SIGSEGV; $(journal)"
  inside journalctl -u vx-vault-accessor --no-pager | grep -q 'status=11/SEGV' \
    || fail "the service did not end by SIGSEGV"
  pass "SIGSEGV ($1): dump written, uploader forked and uploaded, service ended by the signal"
  for _ in $(seq 150); do
    [ "$(main_pid)" != "$before" ] && [ "$(main_pid)" != 0 ] && break
    sleep 0.1
  done
  [ "$(main_pid)" != "$before" ] || fail "systemd did not restart the unit after the crash"
}

logs_dir=/var/log/private/vx-vault-accessor
dumps_dir=/var/lib/private/vx-vault-accessor
start_lines() { inside cat "$logs_dir/vx-vault-accessor.log" | grep -c 'Starting vault accessor version 0.6.0~3' || true; }
dumps() { inside find "$dumps_dir" -maxdepth 1 -name '*.dmp' -printf '%f\n' | sort; }

# The older version, running, with a crash dump and log lines of its own.
check_older_installed() {
  install_in_container "$older" "$older_version"
  check_answers "installing $older_version"
  check_crash_path "$older_version"
  check_answers "the restart after the crash"
  dumps_before=$(dumps)
  starts_before=$(start_lines)
  [ -n "$dumps_before" ] || fail "no dump kept in $dumps_dir"
  pass "$older_version left $(echo "$dumps_before" | wc -l) dump(s) and $starts_before start line(s)"
}

check_upgrade() {
  local pid_before
  pid_before=$(main_pid)
  install_in_container "$deb" "$version"
  check_answers "the upgrade to $version"
  [ "$(main_pid)" != "$pid_before" ] || fail "the upgrade did not restart the service"
  pass "the upgrade restarted the service (pid $pid_before, now $(main_pid))"
  local starts
  starts=$(start_lines)
  ((starts > starts_before)) || fail "log has $starts start lines, had $starts_before: not kept or not appended"
  pass "log kept across the upgrade ($starts_before start lines before, $starts after)"
  local kept
  kept=$(comm -23 <(echo "$dumps_before") <(dumps))
  [ -z "$kept" ] || fail "dumps lost in the upgrade: $kept"
  pass "crash dumps kept across the upgrade"
}

check_installed_files() {
  local f
  for f in /usr/bin/vx-vault-accessor /usr/bin/vx-minidump-uploader \
           /usr/lib/systemd/system/vx-vault-accessor.service /usr/share/man/man8/vx-vault-accessor.8.gz \
           /usr/share/man/man1/vx-minidump-uploader.1.gz /usr/share/doc/vx-vault-accessor/copyright \
           /usr/share/doc/vx-vault-accessor/changelog.gz /usr/share/doc/vx-vault-accessor/operating.md.gz; do
    inside dpkg -L vx-vault-accessor | grep -qx "$f" || fail "$f not in the package"
    inside test -e "$f" || fail "$f not installed"
  done
  pass "binaries, unit, man pages, copyright, changelog and operating guide installed"
  inside zcat /usr/share/doc/vx-vault-accessor/changelog.gz | head -1 | grep -qF "($version)" \
    || fail "the changelog's newest entry is not $version"
  pass "changelog's newest entry is $version"
  [ "$(inside stat -c '%Y %s' /etc/vx-agent.cfg 2>/dev/null || echo absent)" = "$cfg_before" ] \
    || fail "/etc/vx-agent.cfg was touched"
  pass "/etc/vx-agent.cfg untouched"
  inside man -w vx-vault-accessor >/dev/null && pass "man 8 vx-vault-accessor found"
  inside systemd-analyze verify /usr/lib/systemd/system/vx-vault-accessor.service && pass "systemd-analyze verify"
  [ "$(inside systemctl is-enabled vx-vault-accessor.service 2>/dev/null)" = enabled ] && pass "unit enabled" \
    || fail "unit not enabled"
  # The unit's hardening, measured offline: exposure at most 2.0.
  local exposure
  exposure=$(inside systemd-analyze security --offline=yes /usr/lib/systemd/system/vx-vault-accessor.service 2>&1 \
    | sed -n 's/.*Overall exposure level for vx-vault-accessor.service: \([0-9.]*\).*/\1/p')
  [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure is above 2.0"
  pass "systemd-analyze security --offline=yes: exposure $exposure"
  inside cat "/proc/$(main_pid)/environ" | tr '\0' '\n' | grep -qx 'LD_BIND_NOW=1' \
    && pass "LD_BIND_NOW=1 in the service's environment" || fail "LD_BIND_NOW not set"
}

call() {  # body [path]: prints the HTTP status, 000 when the connection closed without one
  inside curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X POST --data "$1" "http://127.0.0.1:730${2:-/getCredentials}" || true
}
ok='{"vaultType":"conjur","vaultUrl":"https://127.0.0.1:8443","vaultAuthentication":{"account":"pkg","hostId":"app","apiKey":"pkg-key"},"vaultCredentials":["answer"]}'

# What the service tells systemd. A drop-in shortens the watchdog, as an operator would, so
# that a stall is noticed within seconds.
check_status_line() {
  inside mkdir -p /run/systemd/system/vx-vault-accessor.service.d
  printf '[Service]\nWatchdogSec=4s\n' | inside tee /run/systemd/system/vx-vault-accessor.service.d/watchdog.conf >/dev/null
  inside systemctl daemon-reload
  # The starts so far (installs, upgrade, crashes) would leave the watchdog's restart past the
  # start limit; an operator's reset-failed clears the count, as after any deliberate test.
  inside systemctl reset-failed vx-vault-accessor.service
  inside systemctl restart vx-vault-accessor.service || fail "unit did not restart with the watchdog drop-in"
  [ "$(inside systemctl show -p WatchdogUSec --value vx-vault-accessor.service)" = 4s ] \
    || fail "the drop-in's WatchdogSec=4s is not in force"
  local missing down got status=""
  missing='{"vaultType":"conjur","vaultUrl":"https://127.0.0.1:8443","vaultAuthentication":{"account":"pkg","hostId":"app","apiKey":"pkg-key"},"vaultCredentials":["nope"]}'
  # Nothing listens on port 9: the vault is inaccessible. Its URL carries a user, a password and a path.
  down='{"vaultType":"conjur","vaultUrl":"https://svc:hunter2@127.0.0.1:9/conjur/api","vaultAuthentication":{"account":"pkg","hostId":"app","apiKey":"pkg-key"},"vaultCredentials":["answer"]}'
  got="$(call "$ok") $(call "$ok") $(call 'abc') $(call "$missing") $(call "$ok" /elsewhere) $(call "$down")"
  [ "$got" = "200 200 400 404 000 502" ] || fail "answers were $got"
  for _ in $(seq 50); do
    status=$(inside systemctl show -p StatusText --value vx-vault-accessor.service)
    case "$status" in *"502=1"*) break ;; esac
    sleep 0.1
  done
  case "$status" in
    "200: 2 | 4xx: 400=1 404=1 | 5xx: 502=1 | no answer: 1 | in flight: 0 | last failure: 502 at "*" UTC from 127.0.0.1") ;;
    *) fail "status line after 200 200 400 404 (wrong path) 502: '$status'" ;;
  esac
  case "$status" in *hunter2*|*svc*|*conjur*|*":9"*) fail "the status line names more than the vault's host: $status" ;; esac
  inside systemctl status --no-pager vx-vault-accessor.service | grep -F "Status: \"$status\"" >/dev/null \
    || fail "systemctl status does not show the status line"
  pass "systemctl status shows the status line: $status"
}

# A stalled event loop: the I/O threads are held under ptrace while the rest of the process
# runs on, so only the pings from the event loop can stop. The watchdog must send SIGABRT, the
# crash handler dump the process (the collector gets it) and systemd start it again.
check_watchdog() {
  local restarts old_pid new_pid holder journal ended started back
  inside rm -f /run/vx-crash-upload
  restarts=$(inside systemctl show -p NRestarts --value vx-vault-accessor.service)
  old_pid=$(main_pid)
  cp "$here/tools/hold-io-threads.py" "$work/"
  inside python3 "$work/hold-io-threads.py" "$old_pid" 30 > "$work/hold.out" 2>&1 &
  holder=$!
  for _ in $(seq 50); do grep -q '^held' "$work/hold.out" && break; sleep 0.1; done
  grep -q '^held' "$work/hold.out" || fail "could not hold the I/O threads: $(cat "$work/hold.out")"
  [ "$(call "$ok")" = 000 ] && pass "I/O threads held: a caller gets no answer" || fail "answered with the event loop held"
  wait "$holder" || fail "no SIGABRT reached the held process: $(cat "$work/hold.out")"
  for _ in $(seq 300); do
    inside test -s /run/vx-crash-upload && break
    sleep 0.1
  done
  inside grep -q MDMP /run/vx-crash-upload || fail "no minidump uploaded after the watchdog fired"
  for _ in $(seq 300); do
    new_pid=$(main_pid)
    [ "$new_pid" != 0 ] && [ "$new_pid" != "$old_pid" ] && [ "$(call "$ok")" = 200 ] && break
    sleep 0.1
  done
  [ "$(call "$ok")" = 200 ] || fail "not answering again after the watchdog restart: $(journal)"
  journal=$(inside journalctl -u vx-vault-accessor --no-pager -o short-monotonic)
  echo "$journal" | grep -q 'Watchdog timeout' || fail "no watchdog timeout in the journal"
  echo "$journal" | grep -q "Killing process $old_pid .*with signal SIGABRT" || fail "the watchdog did not send SIGABRT"
  echo "$journal" | grep -q "Failed with result 'watchdog'" || fail "the unit did not fail with result 'watchdog'"
  ended=$(echo "$journal" | sed -n "s/^\[ *\([0-9.]*\)\].*Failed with result 'watchdog'.*/\1/p" | tail -1)
  started=$(echo "$journal" | sed -n 's/^\[ *\([0-9.]*\)\].*Started .*vx-vault-accessor.service.*/\1/p' | tail -1)
  back=$(awk -v a="$ended" -v b="$started" 'BEGIN { printf "%.1f", b - a }')
  awk -v d="$back" 'BEGIN { exit !(d >= 0 && d <= 5 + 2) }' || fail "back after $back s, RestartSec is 5 s"
  [ "$(inside systemctl show -p NRestarts --value vx-vault-accessor.service)" = $((restarts + 1)) ] \
    || fail "NRestarts did not grow by one"
  pass "watchdog: held event loop killed by SIGABRT, dump uploaded, ready again $back s later, NRestarts $((restarts + 1))"
  echo "$journal" | grep -E "Watchdog timeout|SIGABRT|status=6/ABRT|result 'watchdog'|Scheduled restart" | sed 's/^/package-test:   /'
}

# A start-up that fails (port 730 taken) leaves the unit failed without retries, and the
# operator's start after the fix is not refused by the start limit.
check_failed_start() {
  local restarts
  inside systemctl stop vx-vault-accessor.service
  # SO_REUSEADDR: the service's earlier connections may leave port 730 in TIME_WAIT.
  inside systemd-run --quiet --unit=vx-port-holder python3 -c \
    'import socket,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1",730)); s.listen(); time.sleep(600)'
  local held=""
  for _ in $(seq 100); do
    inside bash -c '(exec 3<>/dev/tcp/127.0.0.1/730) 2>/dev/null' && held=1 && break
    sleep 0.1
  done
  [ -n "$held" ] || fail "could not hold port 730: $(inside systemctl status vx-port-holder.service)"
  inside systemctl start vx-vault-accessor.service 2>/dev/null && fail "the unit started although port 730 was taken"
  # An operator's start sets the counter back to 0 (systemd 252 and later): read it after.
  restarts=$(inside systemctl show -p NRestarts --value vx-vault-accessor.service)
  sleep 7  # past RestartSec
  [ "$(inside systemctl show -p NRestarts --value vx-vault-accessor.service)" = "$restarts" ] \
    && [ "$(inside systemctl show -p ActiveState --value vx-vault-accessor.service)" = failed ] \
    || fail "a failed start-up was retried: $(inside systemctl status vx-vault-accessor.service)"
  inside systemctl stop vx-port-holder.service
  inside systemctl start vx-vault-accessor.service \
    || fail "start refused after the port was freed: $(inside systemctl status vx-vault-accessor.service)"
  pass "port 730 taken: the unit failed once, was not retried, and started once the port was free"
}

check_purge() {
  inside dpkg --purge vx-vault-accessor >/dev/null
  local f
  for f in /usr/bin/vx-vault-accessor /usr/lib/systemd/system/vx-vault-accessor.service "$logs_dir" "$dumps_dir"; do
    inside test ! -e "$f" || fail "$f left after purge"
  done
  [ "$(inside systemctl is-active vx-vault-accessor.service || true)" != active ] || fail "unit still active after purge"
  pass "purged cleanly: service stopped, files, logs and dumps gone"
}

build_package
check_package_fields
make_older_package
boot_container
check_older_installed
check_upgrade
check_installed_files
check_crash_path "$version"
check_status_line
check_watchdog
check_failed_start
check_purge
stop_container
pass "this machine's package database was never changed: $(dpkg-query -W -f='${db:Status-Status}' vx-vault-accessor 2>/dev/null || echo 'not-installed')"
