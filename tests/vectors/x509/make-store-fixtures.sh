#!/bin/sh
# Makes the certificate and CRL fixtures of the certificate store tests. For each key kind (RSA 2048,
# P-256, GOST R 34.10-2012 256-bit through OpenSSL's GOST engine): a CA with a subject key identifier,
# three end-entity certificates it issues (one with extendedKeyUsage serverAuth and clientAuth and a
# subject key identifier, one with codeSigning alone and no key identifier, one with neither extension)
# and two CRLs of the CA at two update times (authority key identifier, CRL number). For RSA besides: two
# CRLs at the same two times without an authority key identifier, and a delta CRL.
# Run once; the files are committed.
set -eu
out=$(cd "${1:-.}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

ca() {  # name digest engine keyopts...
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
[crl_aki]
authorityKeyIdentifier = keyid:always
[crl_none]
[crl_delta]
authorityKeyIdentifier = keyid:always
2.5.29.27 = critical, ASN1:INTEGER:1000
[v3_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[v3_tls]
extendedKeyUsage = serverAuth, clientAuth
subjectKeyIdentifier = hash
[v3_code]
extendedKeyUsage = codeSigning
subjectKeyIdentifier = none
[v3_plain]
subjectKeyIdentifier = none
CNF
  openssl genpkey $eng "$@" -out ca.key 2>/dev/null
  openssl req $eng -x509 -new -key ca.key -"$md" -days 3650 -set_serial 0x5701 \
    -subj "/C=RU/O=Store Test/CN=$name store CA" -config ca.cnf -extensions v3_ca -out ca.pem
  openssl x509 -in ca.pem -outform DER -out "$out/store-$name-ca-cert.der"
  serial=16
  for ee in tls code plain; do
    openssl genpkey $eng "$@" -out $ee.key 2>/dev/null
    openssl req $eng -new -key $ee.key -"$md" -subj "/C=RU/O=Store Test/CN=$name $ee" -config ca.cnf -out $ee.csr
    openssl x509 $eng -req -in $ee.csr -CA ca.pem -CAkey ca.key -"$md" -set_serial $serial -days 365 \
      -extfile ca.cnf -extensions v3_$ee -out $ee.pem 2>/dev/null
    openssl x509 -in $ee.pem -outform DER -out "$out/store-$name-$ee-cert.der"
    serial=$((serial + 1))
  done
  crl() {  # section last-update file
    openssl ca $eng -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -crlexts "$1" \
      -crl_lastupdate "$2" -crl_nextupdate 20350101000000Z -out crl.pem 2>/dev/null
    openssl crl -in crl.pem -outform DER -out "$out/$3"
  }
  crl crl_aki 20250101000000Z "store-$name-crl-1.der"
  crl crl_aki 20250201000000Z "store-$name-crl-2.der"
  if [ "$name" = rsa ]; then
    crl crl_none 20250101000000Z store-rsa-noaki-crl-1.der
    crl crl_none 20250201000000Z store-rsa-noaki-crl-2.der
    crl crl_delta 20250215000000Z store-rsa-delta-crl.der
  fi
  cd ..
}

ca rsa sha256 "" -algorithm RSA -pkeyopt rsa_keygen_bits:2048
ca ec sha256 "" -algorithm EC -pkeyopt ec_paramgen_curve:P-256
ca gost256 md_gost12_256 "-engine gost" -algorithm gost2012_256 -pkeyopt paramset:A
