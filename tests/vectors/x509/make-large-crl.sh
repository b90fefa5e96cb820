#!/bin/sh
# Makes a CRL of many entries for the decoder benchmarks: a P-256 CA signs with `openssl ca -gencrl` an
# index that lists <count> revoked serials (1 to count, each with a reason code) under an authority key
# identifier. The index is written directly, so no certificate is issued; about 3.5 s and 3.5 MB for
# 100,000 entries, so the build makes it rather than the tree holding it.
# Usage: make-large-crl.sh <output DER file> [count, default 100000]
set -eu
out=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
count=${2:-100000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat > ca.cnf <<'CNF'
[ca]
default_ca = ca_large
[ca_large]
database = index.txt
unique_subject = no
default_md = sha256
default_crl_days = 30
crl_extensions = crl_ext
[crl_ext]
authorityKeyIdentifier = keyid:always
[v3_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
CNF
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -subj "/CN=Large CRL CA/O=Example" \
  -days 3650 -config ca.cnf -extensions v3_ca -out ca.pem 2>/dev/null
awk -v count="$count" 'BEGIN {
  for (i = 1; i <= count; i++) printf "R\t350101000000Z\t250101000000Z,keyCompromise\t%06X\tunknown\t/CN=user %d\n", i, i
}' > index.txt
openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -batch -out large.crl 2>/dev/null
openssl crl -in large.crl -outform DER -out "$out"
