#!/usr/bin/env bash
# Makes a throwaway CA and a loopback server certificate in DIR (kept if already there),
# plus bundle.pem = the system CA bundle + the test CA, for a private mount namespace.
# Never installs anything into the system trust store.
set -euo pipefail
dir=${1:?usage: make-test-ca.sh DIR}
mkdir -p "$dir"
cd "$dir"
if [ ! -s server.pem ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=vx dev vault test CA" -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem 2>/dev/null
fi
# Inside run-with-test-ca.sh's namespace the system bundle path shows this very bundle.pem:
# read it whole before writing, and add the test CA only where it is not in it yet.
system_bundle=/etc/ssl/certs/ca-certificates.crt
system=""
[ -r "$system_bundle" ] && system=$(cat "$system_bundle")
ca=$(cat ca.pem)
case "$system" in
  *"$ca"*) bundle=$system ;;
  "") bundle=$ca ;;
  *) bundle=$system$'\n'$ca ;;
esac
# Written in place, never renamed: a bind mount of bundle.pem shows the file, not the name.
[ "$(cat bundle.pem 2>/dev/null)" = "$bundle" ] || printf '%s\n' "$bundle" > bundle.pem
echo "$dir"
