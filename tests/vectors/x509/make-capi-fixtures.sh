#!/bin/sh
# Makes the fixtures of the CryptoAPI layer's decoder tests: an RSA CA, a certificate it issues whose
# extensions cover what the decoder reads (authority key identifier with issuer and serial, an
# alternative name of every supported choice, authority information access, extended key usage, basic
# and policy constraints), certificate requests with attributes (RSA, and GOST R 34.10-2012 256-bit
# through OpenSSL's GOST engine), and a version 1 CRL with entries.
# Run once; the files are committed.
set -eu
out=$(cd "${1:-.}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat > ca.cnf <<'CNF'
[ca]
default_ca = ca_test
[ca_test]
database = index.txt
default_md = sha256
default_crl_days = 30
[v3_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[v3_ee]
authorityKeyIdentifier = keyid, issuer:always
subjectAltName = email:user@example.ru, DNS:host.example.ru, URI:https://example.ru/a, IP:192.0.2.1, RID:1.2.643.100.1, dirName:alt_dir, otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@example.ru
authorityInfoAccess = caIssuers;URI:http://example.ru/ca.cer, OCSP;URI:http://example.ru/ocsp
extendedKeyUsage = serverAuth, clientAuth, emailProtection
basicConstraints = CA:false
policyConstraints = requireExplicitPolicy:1, inhibitPolicyMapping:2
keyUsage = digitalSignature, keyEncipherment
[alt_dir]
CN = Alternative
O = Example
[req]
prompt = no
distinguished_name = req_dn
attributes = req_attributes
[req_gost]
prompt = no
distinguished_name = gost_dn
attributes = req_attributes
[req_dn]
CN = User
O = Example
C = RU
[gost_dn]
CN = GOST User
O = Example
C = RU
[req_attributes]
challengePassword = A challenge
unstructuredName = An unstructured name
CNF
: > index.txt
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj "/CN=CAPI Test CA/O=Example" -days 3650 \
  -set_serial 0x01 -config ca.cnf -extensions v3_ca -out ca.pem
# The requests take their names from the configuration: with -subj openssl req writes no attributes.
openssl req -new -newkey rsa:2048 -nodes -keyout ee.key -config ca.cnf \
  -addext "subjectAltName = DNS:req.example.ru" -out ee.csr
openssl x509 -req -in ee.csr -CA ca.pem -CAkey ca.key -set_serial 0x00A1B2C3D4E5F60708 -days 365 \
  -extfile ca.cnf -extensions v3_ee -out ee.pem
openssl req -in ee.csr -outform DER -out "$out/capi-request.der"
# The GOST request: parameter set A (1.2.643.7.1.2.1.1.1), Streebog-256, the same attributes.
openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out gost.key 2>/dev/null
openssl req -engine gost -new -key gost.key -md_gost12_256 -config ca.cnf -section req_gost \
  -addext "subjectAltName = DNS:gost.example.ru" -outform DER -out "$out/capi-gost2012-256-request.der" 2>/dev/null
openssl x509 -in ee.pem -outform DER -out "$out/capi-ee-cert.der"
# A version 1 CRL: no extensions anywhere (openssl ca writes v1 when no CRL extension is configured).
openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -revoke ee.pem -md sha256 -batch
openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -md sha256 -batch -out v1.crl
openssl crl -in v1.crl -outform DER -out "$out/capi-v1-crl.der"
