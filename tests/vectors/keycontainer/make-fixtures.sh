#!/bin/sh
# Encodes every configuration here with OpenSSL's ASN.1 generator (an encoder independent of ours).
set -e
cd "$(dirname "$0")"
for cnf in *.cnf; do
  openssl asn1parse -genconf "$cnf" -noout -out "${cnf%.cnf}.der"
done
