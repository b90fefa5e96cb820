#!/bin/sh
# Makes, at test time, a GOST R 34.10-2012 (256, parameter set 1.2.643.7.1.2.1.1.1) server hierarchy for OCSP
# stapling: "make-stapling-fixtures.sh <folder> <OCSP URL>". In the folder: root.der/.pem (a CA), ee.pem and
# ee.key (by root: serverAuth, subjectAltName tls.example.test, authorityInfoAccess OCSP at <OCSP URL>), and the
# responses "openssl ocsp -index" signs with the root's key for ee: good.der (good) and revoked.der (revoked,
# keyCompromise), each valid for a day.
set -eu
out=$(mkdir -p "$1" && cd "$1" && pwd)
cd "$out"
printf 'openssl_conf = conf\n[conf]\nengines = engines\n[engines]\ngost = gost\n[gost]\ndefault_algorithms = ALL\n' \
    > stapling-gost.cnf
export OPENSSL_CONF="$out/stapling-gost.cnf"
cat > stapling.cnf <<CNF
[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign,digitalSignature
subjectKeyIdentifier = hash
[ee]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:tls.example.test
authorityInfoAccess = OCSP;URI:$2
CNF
key="-algorithm gost2012_256 -pkeyopt paramset:1.2.643.7.1.2.1.1.1"
# shellcheck disable=SC2086
openssl genpkey $key -out root.key
# shellcheck disable=SC2086
openssl genpkey $key -out ee.key
openssl req -new -key root.key -subj "/CN=stapling root" -config stapling.cnf -out root.csr
openssl x509 -req -in root.csr -signkey root.key -extfile stapling.cnf -extensions root -set_serial 1 -days 30 \
    -out root.pem 2>/dev/null
openssl req -new -key ee.key -subj "/CN=tls.example.test" -config stapling.cnf -out ee.csr
openssl x509 -req -in ee.csr -CA root.pem -CAkey root.key -extfile stapling.cnf -extensions ee -set_serial 0x51 \
    -days 30 -out ee.pem 2>/dev/null
openssl x509 -in root.pem -outform DER -out root.der
openssl ocsp -issuer root.pem -cert ee.pem -no_nonce -reqout stapling-req.der >/dev/null 2>&1
printf 'V\t450101000000Z\t\t51\tunknown\t/CN=tls.example.test\n' > good.txt
printf 'R\t450101000000Z\t250601000000Z,keyCompromise\t51\tunknown\t/CN=tls.example.test\n' > revoked.txt
for status in good revoked; do
    openssl ocsp -index "$status.txt" -CA root.pem -rsigner root.pem -rkey root.key -reqin stapling-req.der \
        -respout "$status.der" -ndays 1 >/dev/null 2>&1
done
rm -f root.csr ee.csr stapling-req.der good.txt revoked.txt
