#!/bin/sh
# Makes the certificate and CRL fixtures of the class-codec tests: for each key kind a CA
# certificate with the usual extensions, an end-entity certificate it issues, and a CRL that revokes
# that certificate (reason code entry extension, CRL number). Run once; the files are committed.
set -eu
out=${1:-.}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

ca() {  # name keyopts digest engine
  name=$1; shift; md=$1; shift; eng=$1; shift
  mkdir -p "$name" && cd "$name"
  : > index.txt; echo 1000 > crlnumber
  cat > ca.cnf <<CNF
[ca]
default_ca = ca_$name
[ca_$name]
database = index.txt
crlnumber = crlnumber
default_md = $md
default_crl_days = 30
crl_extensions = crl_ext
[crl_ext]
authorityKeyIdentifier = keyid:always
[v3_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[v3_ee]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = email:user@example.test
CNF
  openssl genpkey $eng "$@" -out ca.key 2>/dev/null
  openssl req $eng -x509 -new -key ca.key -"$md" -days 3650 -set_serial 0x7e01 \
    -subj "/C=RU/O=Example CA/CN=$name CA" -config ca.cnf -extensions v3_ca -out ca.pem
  openssl genpkey $eng "$@" -out ee.key 2>/dev/null
  openssl req $eng -new -key ee.key -"$md" -subj "/C=RU/L=Moscow/O=Example/CN=$name user" -config ca.cnf -out ee.csr
  openssl x509 $eng -req -in ee.csr -CA ca.pem -CAkey ca.key -"$md" -set_serial 0x0a0b0c0d \
    -days 365 -extfile ca.cnf -extensions v3_ee -out ee.pem
  openssl ca $eng -config ca.cnf -cert ca.pem -keyfile ca.key -revoke ee.pem -crl_reason keyCompromise 2>/dev/null
  openssl ca $eng -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out crl.pem 2>/dev/null
  openssl x509 -in ca.pem -outform DER -out "$out/class-$name-ca-cert.der"
  openssl x509 -in ee.pem -outform DER -out "$out/class-$name-ee-cert.der"
  openssl crl -in crl.pem -outform DER -out "$out/class-$name-crl.der"
  cd ..
}

ca rsa sha256 "" -algorithm RSA -pkeyopt rsa_keygen_bits:2048
ca ec sha256 "" -algorithm EC -pkeyopt ec_paramgen_curve:P-256
ca gost256 md_gost12_256 "-engine gost" -algorithm gost2012_256 -pkeyopt paramset:B
ca gost512 md_gost12_512 "-engine gost" -algorithm gost2012_512 -pkeyopt paramset:C
