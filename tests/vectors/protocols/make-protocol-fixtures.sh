#!/bin/sh
# Makes the fixtures of the time-stamp, OCSP and DVCS class-codec tests with OpenSSL 3: time-stamp
# queries and replies of `openssl ts` (its authority's key and certificate are kept, for the tests that
# send it requests of their own), OCSP responses of `openssl ocsp` for a good and a revoked certificate,
# and DVCS requests and responses built by `openssl asn1parse -genconf` over dvcs.cnf, with a
# certificate, an OCSP response, a CRL and a signer info brought in by ../pkcs15/der2genconf.py, each
# signed by `openssl cms -sign` as the eContent of its content type. Throwaway keys; run once, the files
# are committed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "${1:-$here}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'Protocol fixture content\n' > msg.txt

# Time stamps: queries with and without the certificate request, without a nonce, with a policy the
# authority has and with one it refuses; replies to the first (granted) and to the last (rejected).
openssl req -x509 -new -nodes -newkey rsa:2048 -keyout tsa.key -subj "/CN=protocol fixture tsa" -days 3650 \
  -addext "extendedKeyUsage=critical,timeStamping" -out tsa.pem
cp tsa.key tsa.pem "$out/"
cp "$here/tsa.cnf" tsa.cnf
echo 01 > tsaserial
query() { # name, options...
  name=$1; shift
  openssl ts -query -data msg.txt -sha256 "$@" -out "$out/$name.der"
}
query tsq-cert -cert
query tsq-plain
query tsq-nononce -no_nonce
query tsq-policy -tspolicy 1.3.6.1.4.1.55555.1.2
query tsq-badpolicy -tspolicy 1.3.6.1.4.1.55555.9.9
openssl ts -reply -config tsa.cnf -queryfile "$out/tsq-cert.der" -out "$out/tsr-granted.der"
openssl ts -reply -config tsa.cnf -queryfile "$out/tsq-nononce.der" -out "$out/tsr-nononce.der"
openssl ts -reply -config tsa.cnf -queryfile "$out/tsq-badpolicy.der" -out "$out/tsr-rejected.der"

# OCSP: a CA that answers for a good and a revoked certificate, by name and by key hash.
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
echo 1000 > caserial
openssl req -x509 -new -nodes -newkey rsa:2048 -keyout ca.key -subj "/CN=protocol fixture ca" -days 3650 -out ca.pem
for name in good revoked; do
  openssl req -new -nodes -newkey rsa:2048 -keyout "$name.key" -subj "/CN=protocol fixture $name" -out "$name.csr"
  openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in "$name.csr" -out "$name.pem"
done
openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem -crl_reason keyCompromise
openssl x509 -in good.pem -outform DER -out "$out/ocsp-good-cert.der"
for name in good revoked; do
  openssl ocsp -issuer ca.pem -cert "$name.pem" -no_nonce -reqout "$name.req"
  respond() { openssl ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -ndays 3650 -reqin "$name.req" "$@"; }
  respond -respout "$out/ocsp-$name.der"
  respond -resp_key_id -respout "$out/ocsp-$name-keyid.der"
done

# DVCS: requests and responses from dvcs.cnf, with outside DER as configuration sections, each signed
# as the eContent of id-ct-DVCSRequestData or id-ct-DVCSResponseData by a DVCS certificate.
openssl req -x509 -new -nodes -newkey rsa:2048 -keyout dvcs.key -subj "/CN=protocol fixture dvcs" -days 3650 \
  -addext "extendedKeyUsage=critical,1.3.6.1.5.5.7.3.10" -out dvcs.pem
openssl cms -sign -in msg.txt -nodetach -signer dvcs.pem -inkey dvcs.key -outform DER -out signed.der
{
  cat "$here/dvcs.cnf"
  /usr/bin/python3 "$here/../pkcs15/der2genconf.py" "$out/ocsp-good-cert.der" cert
  /usr/bin/python3 "$here/../pkcs15/der2genconf.py" "$out/ocsp-good.der" ocsp
  /usr/bin/python3 "$here/../pkcs15/der2genconf.py" "$here/../x509/class-rsa-crl.der" crl
  /usr/bin/python3 "$here/../pkcs15/der2genconf.py" signed.der signers 1.0.4
} > dvcs-all.cnf
dvcs() { # name, top section, content type
  { echo "asn1 = $2"; cat dvcs-all.cnf; } > "$1.cnf"
  openssl asn1parse -genconf "$1.cnf" -noout -out "$1.der"
  openssl cms -sign -binary -nodetach -econtent_type "$3" -in "$1.der" -signer dvcs.pem -inkey dvcs.key \
    -outform DER -out "$out/$1.der"
}
dvcs dvcs-cpd SEQUENCE:cpd_request 1.2.840.113549.1.9.16.1.7
dvcs dvcs-vsd SEQUENCE:vsd_request 1.2.840.113549.1.9.16.1.7
dvcs dvcs-cpkc SEQUENCE:cpkc_request 1.2.840.113549.1.9.16.1.7
dvcs dvcs-certinfo SEQUENCE:certinfo_response 1.2.840.113549.1.9.16.1.8
dvcs dvcs-error IMPLICIT:0C,SEQUENCE:error_notice 1.2.840.113549.1.9.16.1.8
