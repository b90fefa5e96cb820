#!/bin/sh
# Makes the CRL distribution-point fixtures of the CryptoAPI layer's tests: P-256 certificates signed
# with `openssl x509 -req -extfile` whose distribution points hold every form the layer writes back as
# it read it: URIs, e-mail and DNS names, a directory name, an IP address, a registered ID and another
# name in full names and CRL issuers, reasons of one and two octets, and a point with a CRL issuer only.
# Run once; the files are committed.
set -eu
out=$(cd "${1:-.}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > ext.cnf <<'CNF'
[uris]
crlDistributionPoints = URI:http://crl.example.test/a.crl, URI:ldap://ldap.example.test/cn=CA?certificateRevocationList

[points]
crlDistributionPoints = dp_full, dp_issuer, dp_names

[dp_full]
fullname = URI:http://crl.example.test/full.crl, dirName:dp_dn
reasons = keyCompromise, CACompromise, superseded
CRLissuer = dirName:issuer_dn

[dp_issuer]
reasons = unused, privilegeWithdrawn, AACompromise
CRLissuer = email:crl@example.test, DNS:crl.example.test

[dp_names]
fullname = IP:192.0.2.7, RID:1.2.643.2.2.99, otherName:1.2.3.4;UTF8:partition, email:x@example.test

[dp_dn]
C = RU
O = Example
CN = Partition 7

[issuer_dn]
C = RU
CN = CRL issuer
CNF

openssl ecparam -name prime256v1 -genkey -noout -out key.pem
openssl req -new -key key.pem -subj "/CN=Distribution points" -out req.pem
for section in uris points; do
  openssl x509 -req -in req.pem -signkey key.pem -days 3650 -sha256 -extfile ext.cnf -extensions "$section" \
    -set_serial 7 -outform DER -out "$out/crldp-$section-cert.der"
done
