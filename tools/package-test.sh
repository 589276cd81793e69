#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine, checks what it installed and that
# the installed service answers, then removes it again. Needs root. Run it on its own (not
# beside the test suite: while installed, /usr/bin holds the real crash uploader).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
[ "$(id -u)" -eq 0 ] || { echo "package-test: needs root (dpkg)" >&2; exit 1; }

make --no-print-directory package
deb=$(ls -1 build-pkg/vx-vault-accessor_0.6.0~3_amd64.deb)
work=$(mktemp -d /tmp/vx-pkg.XXXXXX)
cfg_before=$(stat -c '%Y %s' /etc/vx-agent.cfg 2>/dev/null || echo absent)
cleanup() {
  dpkg --purge vx-vault-accessor >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "package-test: FAIL: $*" >&2; exit 1; }
pass() { echo "package-test: ok: $*"; }

# Debian's own checks: any error or warning fails the test.
lintian --fail-on error,warning --display-level '>=warning' "$deb" || fail "lintian reports errors or warnings"
pass "lintian: no errors or warnings"

echo "package-test: installing $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$deb" >/dev/null
dpkg-deb -f "$deb" Version | grep -qx '0.6.0~3' && pass "version 0.6.0~3"
dpkg-deb -f "$deb" Depends | grep -q liblog4cxx15 && pass "runtime dependencies declared: $(dpkg-deb -f "$deb" Depends)"
for f in /usr/bin/vx-vault-accessor /usr/bin/vx-minidump-uploader \
         /usr/lib/systemd/system/vx-vault-accessor.service /usr/share/man/man8/vx-vault-accessor.8.gz \
         /usr/share/man/man1/vx-minidump-uploader.1.gz /usr/share/doc/vx-vault-accessor/copyright \
         /usr/share/doc/vx-vault-accessor/changelog.gz /usr/share/doc/vx-vault-accessor/operating.md.gz; do
  dpkg -L vx-vault-accessor | grep -qx "$f" || fail "$f not in the package"
  [ -e "$f" ] || fail "$f not installed"
done
pass "binaries, unit, man pages, copyright, changelog and operating guide installed"
[ "$(stat -c '%Y %s' /etc/vx-agent.cfg 2>/dev/null || echo absent)" = "$cfg_before" ] \
  || fail "/etc/vx-agent.cfg was touched"
pass "/etc/vx-agent.cfg untouched"
man -w vx-vault-accessor >/dev/null && pass "man 8 vx-vault-accessor found"
systemd-analyze verify /usr/lib/systemd/system/vx-vault-accessor.service && pass "systemd-analyze verify"
[ "$(systemctl is-enabled vx-vault-accessor.service 2>/dev/null)" = enabled ] && pass "unit enabled" \
  || fail "unit not enabled"

# The unit's hardening, measured offline: exposure at most 2.0.
exposure=$(systemd-analyze security --offline=yes /usr/lib/systemd/system/vx-vault-accessor.service 2>&1 \
  | sed -n 's/.*Overall exposure level for vx-vault-accessor.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure is above 2.0"
pass "systemd-analyze security --offline=yes: exposure $exposure"

# The installed unit, run by systemd: systemd boots as PID 1 of a container over this machine's
# /usr (a fresh /etc and /var in memory) with a network of its own and nothing else started
# (the container has no network to wait for). The unit must answer over an HTTPS vault
# exchange, then go through its crash path on a SIGSEGV: Breakpad's dump (which needs ptrace
# past the system-call filter), the forked uploader, the upload.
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
machine=vx-pkg-$$
systemd-nspawn --quiet --keep-unit --register=no --directory=/ --volatile=yes --private-network \
  --machine="$machine" --bind-ro="$here/tools/dev-vault" --bind="$work" \
  --bind-ro="$work/ca/bundle.pem:/etc/ssl/certs/ca-certificates.crt" \
  --boot -- systemd.firstboot=off systemd.unit=basic.target \
  systemd.mask=systemd-networkd-wait-online.service > "$work/container.log" 2>&1 &
container=$!
stop_container() {
  kill "$container" 2>/dev/null && wait "$container" 2>/dev/null || true
}
trap 'stop_container; cleanup' EXIT
leader=""
for _ in $(seq 100); do
  leader=$(pgrep -P "$container" -x systemd || true)
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || fail "systemd did not start in a container: $(tail -5 "$work/container.log")"
inside() { nsenter --target "$leader" --mount --uts --ipc --net --pid -- "$@"; }
state=""
for _ in $(seq 600); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case "$state" in running|degraded) break ;; esac
  sleep 0.1
done
case "$state" in running|degraded) ;; *) fail "container's systemd is '$state': $(tail -5 "$work/container.log")" ;; esac
pass "systemd runs as PID 1 in a container ($state)"

# A start-up that fails (port 730 taken) leaves the unit failed without retries, and the
# operator's start after the fix is not refused by the start limit.
inside systemd-run --quiet --unit=vx-port-holder python3 -c \
  'import socket,time; s=socket.socket(); s.bind(("127.0.0.1",730)); s.listen(); time.sleep(600)'
for _ in $(seq 100); do
  inside bash -c '(exec 3<>/dev/tcp/127.0.0.1/730) 2>/dev/null' && break
  sleep 0.1
done
inside systemctl start vx-vault-accessor.service 2>/dev/null && fail "the unit started although port 730 was taken"
sleep 7  # past RestartSec
[ "$(inside systemctl show -p NRestarts --value vx-vault-accessor.service)" = 0 ] \
  && [ "$(inside systemctl show -p ActiveState --value vx-vault-accessor.service)" = failed ] \
  || fail "a failed start-up was retried: $(inside systemctl status vx-vault-accessor.service)"
inside systemctl stop vx-port-holder.service
inside systemctl start vx-vault-accessor.service \
  || fail "start refused after the port was freed: $(inside systemctl status vx-vault-accessor.service)"
inside systemctl stop vx-vault-accessor.service
inside rm -f /run/vx-crash-upload
pass "port 730 taken: the unit failed once, was not retried, and started once the port was free"

inside systemd-run --quiet --unit=vx-dev-vault python3 "$here/tools/dev-vault/dev_vault.py" --https-port 8443 \
  --tls-dir "$work/ca" --account pkg --host 'app=pkg-key' --variable 'answer=42'
inside systemd-run --quiet --unit=vx-crash-collector python3 "$work/collector.py"
inside systemctl start vx-vault-accessor.service || fail "unit did not start: $(inside systemctl status vx-vault-accessor.service)"
for _ in $(seq 100); do
  inside bash -c '(exec 3<>/dev/tcp/127.0.0.1/730) 2>/dev/null' && inside bash -c '(exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null' && break
  sleep 0.1
done
answer=$(inside curl -sS -X POST --data '{"vaultType":"conjur","vaultUrl":"https://127.0.0.1:8443","vaultAuthentication":{"account":"pkg","hostId":"app","apiKey":"pkg-key"},"vaultCredentials":["answer"]}' \
  http://127.0.0.1:730/getCredentials)
[ "$answer" = '{"data":{"answer":"42"}}' ] \
  || fail "unit answered: $answer; $(inside journalctl -u vx-vault-accessor --no-pager | tail -20)"
pass "the unit, run by systemd, answers over an HTTPS vault exchange: $answer"
main_pid=$(inside systemctl show -p MainPID --value vx-vault-accessor.service)
inside cat "/proc/$main_pid/environ" | tr '\0' '\n' | grep -qx 'LD_BIND_NOW=1' \
  && pass "LD_BIND_NOW=1 in the service's environment" || fail "LD_BIND_NOW not set"

inside systemctl kill --signal=SIGSEGV vx-vault-accessor.service
for _ in $(seq 300); do
  inside test -s /run/vx-crash-upload && break
  sleep 0.1
done
inside grep -q MDMP /run/vx-crash-upload \
  || fail "no minidump uploaded after SIGSEGV; $(inside journalctl -u vx-vault-accessor --no-pager | tail -20)"
result=$(inside systemctl show -p Result --value vx-vault-accessor.service)
inside journalctl -u vx-vault-accessor --no-pager | grep -q 'status=11/SEGV' \
  || fail "the service did not end by SIGSEGV (result $result)"
pass "SIGSEGV: dump written, uploader forked and uploaded, service ended by the signal ($result)"

# What the service tells systemd. A drop-in shortens the watchdog, as an operator would, so
# that a stall is noticed within seconds.
inside rm -f /run/vx-crash-upload
inside mkdir -p /run/systemd/system/vx-vault-accessor.service.d
printf '[Service]\nWatchdogSec=4s\n' | inside tee /run/systemd/system/vx-vault-accessor.service.d/watchdog.conf >/dev/null
inside systemctl daemon-reload
inside systemctl restart vx-vault-accessor.service || fail "unit did not restart with the watchdog drop-in"
[ "$(inside systemctl show -p WatchdogUSec --value vx-vault-accessor.service)" = 4s ] \
  || fail "the drop-in's WatchdogSec=4s is not in force"
call() {  # body [path]: prints the HTTP status, 000 when the connection closed without one
  inside curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X POST --data "$1" "http://127.0.0.1:730${2:-/getCredentials}" || true
}
ok='{"vaultType":"conjur","vaultUrl":"https://127.0.0.1:8443","vaultAuthentication":{"account":"pkg","hostId":"app","apiKey":"pkg-key"},"vaultCredentials":["answer"]}'
missing='{"vaultType":"conjur","vaultUrl":"https://127.0.0.1:8443","vaultAuthentication":{"account":"pkg","hostId":"app","apiKey":"pkg-key"},"vaultCredentials":["nope"]}'
# Nothing listens on port 9: the vault is inaccessible. Its URL carries a user, a password and a path.
down='{"vaultType":"conjur","vaultUrl":"https://svc:hunter2@127.0.0.1:9/conjur/api","vaultAuthentication":{"account":"pkg","hostId":"app","apiKey":"pkg-key"},"vaultCredentials":["answer"]}'
got="$(call "$ok") $(call "$ok") $(call 'abc') $(call "$missing") $(call "$ok" /elsewhere) $(call "$down")"
[ "$got" = "200 200 400 404 000 502" ] || fail "answers were $got"
status=""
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

# A stalled event loop: the I/O threads are held under ptrace while the rest of the process
# runs on, so only the pings from the event loop can stop. The watchdog must send SIGABRT, the
# crash handler dump the process (the collector gets it) and systemd start it again.
restarts=$(inside systemctl show -p NRestarts --value vx-vault-accessor.service)
old_pid=$(inside systemctl show -p MainPID --value vx-vault-accessor.service)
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
  new_pid=$(inside systemctl show -p MainPID --value vx-vault-accessor.service)
  [ "$new_pid" != 0 ] && [ "$new_pid" != "$old_pid" ] && [ "$(call "$ok")" = 200 ] && break
  sleep 0.1
done
[ "$(call "$ok")" = 200 ] || fail "not answering again after the watchdog restart"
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
stop_container
trap cleanup EXIT

dpkg --purge vx-vault-accessor >/dev/null
[ ! -e /usr/bin/vx-vault-accessor ] && [ ! -e /usr/lib/systemd/system/vx-vault-accessor.service ] \
  || fail "files left after purge"
pass "purged cleanly"
