#!/bin/sh
# Makes the CAdES attribute-value fixtures of the class-codec tests with OpenSSL 3: `openssl asn1parse
# -genconf` builds each value from the fixture certificates, CRL and OCSP response of ../cms, ../x509 and
# ../protocols (their parts brought in by ../pkcs15/der2genconf.py, their hashes from `openssl dgst`), and
# ../attrcert's attribute certificate. Run once; the files are committed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "${1:-$here}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
vectors=$here/..
conv() { python3 "$vectors/pkcs15/der2genconf.py" "$@"; }
hash() { openssl dgst "-$1" -binary "$2" | od -An -tx1 -v | tr -d ' \n'; }

cert=$vectors/cms/cert-rsa.der
crl=$vectors/x509/class-rsa-crl.der
# the basic response inside OCSPResponse { status, [0] { type, OCTET STRING } }
python3 - "$vectors/protocols/ocsp-good.der" basic.der <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
def header(at):
    n = d[at + 1]
    return (2 + (n & 0x7F), int.from_bytes(d[at + 2:at + 2 + (n & 0x7F)], "big")) if n & 0x80 else (2, n)
at = header(0)[0]                     # into OCSPResponse
at += sum(header(at))                 # past the status
at += header(at)[0]                   # into [0]
at += header(at)[0]                   # into ResponseBytes
at += sum(header(at))                 # past the type
h, n = header(at)
open(sys.argv[2], "wb").write(d[at + h:at + h + n])
PY
serial=$(openssl x509 -inform DER -in "$cert" -noout -serial | cut -d= -f2)
number=$(openssl crl -inform DER -in "$crl" -noout -crlnumber | cut -d= -f2 | sed "s/^0x//")

{
  cat "$here/cades.cnf"
  cat <<CNF
[ref_sha1]
hash = FORMAT:HEX,OCTETSTRING:$(hash sha1 "$cert")
issuer_serial = SEQUENCE:issuer_serial

[ref_sha256]
hash = SEQUENCE:hash_sha256

[hash_sha256]
alg = SEQUENCE:alg_sha256
value = FORMAT:HEX,OCTETSTRING:$(hash sha256 "$cert")

[issuer_serial]
issuer = SEQUENCE:general_names
serial = INTEGER:0x$serial

[general_names]
dn = EXPLICIT:4C,SEQUENCE:cert_issuer_1

[crl_validated]
hash = FORMAT:HEX,OCTETSTRING:$(hash sha1 "$crl")
id = SEQUENCE:crl_identifier

[crl_identifier]
issuer = SEQUENCE:crl_issuer_1
issued = UTCTIME:$(openssl asn1parse -inform DER -in "$crl" | awk '/UTCTIME/ { sub(/^.*:/, ""); print; exit }')
number = INTEGER:0x$number

[ocsp_by_name]
id = SEQUENCE:ocsp_identifier
hash = FORMAT:HEX,OCTETSTRING:$(hash sha1 basic.der)

[ocsp_identifier]
responder = EXPLICIT:1C,SEQUENCE:responder_1
produced = GENTIME:$(openssl asn1parse -inform DER -in basic.der | awk '/GENERALIZEDTIME/ { sub(/^.*:/, ""); print; exit }')

[policy_hash]
alg = SEQUENCE:alg_sha256
value = FORMAT:HEX,OCTETSTRING:$(printf 'fixture policy' | openssl dgst -sha256 -binary | od -An -tx1 -v | tr -d ' \n')

[revocation_values]
crls = EXPLICIT:0C,SEQUENCE:crl_list
ocsp = EXPLICIT:1C,SEQUENCE:ocsp_list

[crl_list]
c1 = SEQUENCE:crl_1

[ocsp_list]
o1 = SEQUENCE:basic_1

[certificate_values]
c1 = SEQUENCE:rsa_1
c2 = SEQUENCE:ec_1
c3 = SEQUENCE:gost_1

[signer_attributes]
certified = EXPLICIT:1C,SEQUENCE:attrcert_1
claimed = EXPLICIT:0C,SEQUENCE:claimed

CNF
  conv "$cert" cert_issuer 0.3
  conv "$crl" crl_issuer 0.2
  conv basic.der responder 0.0.0
  conv "$crl" crl
  conv basic.der basic
  conv "$vectors/cms/cert-rsa.der" rsa
  conv "$vectors/cms/cert-ec.der" ec
  conv "$vectors/cms/cert-gost.der" gost
  conv "$vectors/attrcert/genconf-attcert_issuer_serial.der" attrcert
} > values.cnf

for value in certificate-refs:certificate_refs revocation-refs:revocation_refs certificate-values:certificate_values \
             revocation-values:revocation_values policy:policy commitment:commitment signer-location:signer_location \
             signer-attributes:signer_attributes; do
  { echo "asn1 = SEQUENCE:${value#*:}"; cat values.cnf; } > one.cnf
  openssl asn1parse -genconf one.cnf -noout -out "$out/${value%%:*}.der"
done

# The signature that carries them all (asn1crypto and cryptography, in Debian's own Python).
/usr/bin/python3 "$here/make-cades-signature.py" "$out"
