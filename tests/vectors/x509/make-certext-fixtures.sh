#!/bin/sh
# Makes the extension fixtures of the certificate-extension codec tests: for RSA, EC and GOST R
# 34.10-2012 a self-signed certificate carrying every extension OpenSSL writes from its
# configuration (the private-key usage period through the arbitrary-extension syntax), and from the
# RSA CA three CRLs: a full one, a delta one and one for attribute certificates, between them every
# issuing-distribution-point flag, whose entries carry a reason code, an invalidity date and a hold
# instruction. Run once; the files are committed.
set -eu
out=$(cd "${1:-.}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > ext.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca]
default_ca = ca_rsa
[ca_rsa]
database = index.txt
crlnumber = crlnumber
default_md = sha256
default_crl_days = 30
[v3_all]
basicConstraints = critical, CA:true, pathlen:2
keyUsage = critical, digitalSignature, keyCertSign, cRLSign, decipherOnly
extendedKeyUsage = serverAuth, clientAuth, codeSigning, 1.2.643.2.2.34.6
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer:always
subjectAltName = @names
issuerAltName = email:ca@example.test, URI:http://ca.example.test/, DNS:ca.example.test
crlDistributionPoints = dp_full, dp_relative
authorityInfoAccess = OCSP;URI:http://ocsp.example.test/, caIssuers;URI:http://ca.example.test/ca.crt
subjectInfoAccess = caRepository;URI:http://repo.example.test/
certificatePolicies = ia5org, 1.2.643.100.113.1, @policy
policyMappings = 1.2.3.4:1.2.3.5, 1.2.3.6:1.2.3.7
policyConstraints = requireExplicitPolicy:3, inhibitPolicyMapping:1
inhibitAnyPolicy = 2
nameConstraints = permitted;DNS:.example.test, permitted;email:example.test, excluded;IP:192.168.0.0/255.255.0.0, excluded;dirName:excluded_dn
2.5.29.16 = DER:30:22:80:0F:32:30:32:36:30:31:30:31:30:30:30:30:30:30:5A:81:0F:32:30:32:37:30:31:30:31:30:30:30:30:30:30:5A
[names]
email.1 = user@example.test
DNS.1 = www.example.test
DNS.2 = example.test
URI.1 = https://example.test/path?q=1
IP.1 = 192.0.2.7
IP.2 = 2001:db8::7
RID.1 = 1.2.3.4.5
dirName.1 = alt_dn
otherName.1 = 1.3.6.1.4.1.311.20.2.3;UTF8:user@example.test
[alt_dn]
C = RU
O = Example
CN = Alternative
[excluded_dn]
O = Excluded
[dp_full]
fullname = URI:http://crl.example.test/full.crl, URI:ldap://ldap.example.test/cn=CA
reasons = keyCompromise, CACompromise, superseded
CRLissuer = dirName:crl_issuer_dn
[dp_relative]
relativename = partition_rdn
[partition_rdn]
CN = Partition 1
[crl_issuer_dn]
C = RU
CN = CRL issuer
[policy]
policyIdentifier = 1.2.643.100.113.2
CPS.1 = http://example.test/cps
userNotice.1 = @notice
[notice]
explicitText = "Explicit notice text"
organization = "Example organisation"
noticeNumbers = 1, 2, 3, 40000
[v3_ee]
basicConstraints = CA:false
[crl_full]
authorityKeyIdentifier = keyid:always, issuer:always
issuingDistributionPoint = critical, @idp_full
freshestCRL = dp_full
[idp_full]
fullname = URI:http://crl.example.test/full.crl
onlysomereasons = keyCompromise, certificateHold
onlyuser = TRUE
indirectCRL = TRUE
[crl_delta]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = critical, @idp_delta
2.5.29.27 = critical, DER:02:02:03:E8
[idp_delta]
relativename = partition_rdn
onlyCA = TRUE
[crl_attr]
issuingDistributionPoint = critical, @idp_attr
[idp_attr]
onlyAA = TRUE
CNF

cert() {  # name digest engine keyopts...
  name=$1; md=$2; eng=$3; shift 3
  openssl genpkey $eng "$@" -out "$name.key" 2>/dev/null
  openssl req $eng -x509 -new -key "$name.key" -"$md" -days 3650 -set_serial 0x51 \
    -subj "/C=RU/O=Example/CN=$name extensions" -config ext.cnf -extensions v3_all -out "$name.pem"
  openssl x509 -in "$name.pem" -outform DER -out "$out/certext-$name-cert.der"
}

cert rsa sha256 "" -algorithm RSA -pkeyopt rsa_keygen_bits:2048
cert ec sha256 "" -algorithm EC -pkeyopt ec_paramgen_curve:P-256
cert gost256 md_gost12_256 "-engine gost" -algorithm gost2012_256 -pkeyopt paramset:A

# CRLs of the RSA certificate as CA, each revoking three certificates it issued.
: > index.txt; echo 2a > crlnumber
i=0
for how in "-crl_reason keyCompromise" "-crl_compromise 20260102030405Z" "-crl_hold holdInstructionReject"; do
  i=$((i + 1))
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ee$i.key 2>/dev/null
  openssl req -new -key ee$i.key -subj "/CN=revoked $i" -config ext.cnf -out ee$i.csr
  openssl x509 -req -in ee$i.csr -CA rsa.pem -CAkey rsa.key -sha256 -set_serial $((0x100 + i)) -days 365 \
    -extfile ext.cnf -extensions v3_ee -out ee$i.pem 2>/dev/null
  openssl ca -config ext.cnf -cert rsa.pem -keyfile rsa.key -revoke ee$i.pem $how 2>/dev/null
done
for kind in full delta attr; do
  openssl ca -config ext.cnf -cert rsa.pem -keyfile rsa.key -gencrl -crlexts crl_$kind -out $kind.pem 2>/dev/null
  openssl crl -in $kind.pem -outform DER -out "$out/certext-$kind-crl.der"
done
