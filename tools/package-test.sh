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
stop_container
trap cleanup EXIT

dpkg --purge vx-vault-accessor >/dev/null
[ ! -e /usr/bin/vx-vault-accessor ] && [ ! -e /usr/lib/systemd/system/vx-vault-accessor.service ] \
  || fail "files left after purge"
pass "purged cleanly"
