#!/bin/sh
# Makes the OCSP request and S/MIME fixtures of the class-codec tests with OpenSSL 3: requests of
# `openssl ocsp -reqout` for one and for three certificates, with and without a nonce, with CertIDs
# under SHA-1, SHA-256 and GOST R 34.11-2012 256 (the GOST engine), and one signed by a requestor with
# another certificate beside its own; and messages signed by `openssl cms -sign` and `openssl smime -sign`,
# whose signed attributes carry the SMIMECapabilities that OpenSSL adds. Throwaway keys; run once, the
# files are committed (the CA, its key and its index are kept for the tests that let `openssl ocsp`
# answer requests of their own).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "${1:-$here}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > ca.cnf <<'CNF'
[ ca ]
default_ca = fixture_ca
[ fixture_ca ]
dir = .
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/caserial
default_md = sha256
policy = any
default_days = 3650
[ any ]
commonName = supplied
CNF
: > index.txt
echo 2000 > caserial
openssl req -x509 -new -nodes -newkey rsa:2048 -keyout ca.key -subj "/CN=ocsp request fixture ca" -days 3650 \
  -out ca.pem
for name in one two three requestor; do
  openssl req -new -nodes -newkey rsa:2048 -keyout "$name.key" -subj "/CN=ocsp request fixture $name" \
    -out "$name.csr"
  openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in "$name.csr" -out "$name.pem"
done
openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -revoke two.pem -crl_reason superseded
cp ca.pem ca.key index.txt "$out/"
for name in one two three; do openssl x509 -in "$name.pem" -outform DER -out "$out/cert-$name.der"; done

request() { # name, options...
  name=$1; shift
  openssl ocsp -issuer ca.pem "$@" -reqout "$out/$name.der"
}
three="-cert one.pem -cert two.pem -cert three.pem"
request ocspreq-one-sha1 -cert one.pem -no_nonce
request ocspreq-one-sha1-nonce -cert one.pem
# shellcheck disable=SC2086
request ocspreq-three-sha1 $three -no_nonce
# shellcheck disable=SC2086
request ocspreq-three-sha256-nonce -sha256 $three
request ocspreq-one-sha256 -sha256 -cert one.pem -no_nonce
# `openssl ocsp` takes no -engine: the engine's digest comes in through a configuration that loads it.
printf 'openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\nengine_id = gost\ndefault_algorithms = ALL\n' > gost.cnf
OPENSSL_CONF=$work/gost.cnf request ocspreq-one-gost256-nonce -md_gost12_256 -cert one.pem
request ocspreq-signed -cert one.pem -cert three.pem -signer requestor.pem -signkey requestor.key \
  -sign_other ca.pem

# S/MIME: signed messages with OpenSSL's capabilities attribute, by RSA and by a GOST R 34.10-2012 key
# (parameter set 1.2.643.7.1.2.1.1.1) under the engine.
printf 'S/MIME fixture content\n' > msg.txt
openssl cms -sign -in msg.txt -signer requestor.pem -inkey requestor.key -outform DER -out "$out/cms-signed.der"
openssl smime -sign -in msg.txt -signer requestor.pem -inkey requestor.key -outform DER \
  -out "$out/smime-signed.der"
openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:1.2.643.7.1.2.1.1.1 -out gost.key
openssl req -engine gost -x509 -new -key gost.key -md_gost12_256 -subj "/CN=smime fixture gost" -days 3650 \
  -out gost.pem
openssl cms -engine gost -sign -in msg.txt -signer gost.pem -inkey gost.key -md md_gost12_256 -outform DER \
  -out "$out/cms-signed-gost.der"
