#!/bin/sh
# Makes PKCS#10 requests carrying an extension request (subject alternative names, key usage, extended
# key usage, basic constraints and a certificate-template extension) with RSA, P-256 and GOST R
# 34.10-2012 keys (OpenSSL 3 and its GOST engine), and a hand-built msCertExtensions attribute and an
# EnrollmentNameValuePair with `openssl asn1parse -genconf`. Run once; the files are committed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "${1:-$here}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# CertificateTemplate { templateID 1.3.6.1.4.1.311.21.8.1, major 100, minor 3 }
template="DER:3012060A2B0601040182371508010201640201 03"
template=$(echo "$template" | tr -d ' ')
request() {
  name=$1
  shift
  openssl req -new -nodes "$@" -keyout "$work/$name.key" -subj "/CN=Enrollment $name" \
    -addext "subjectAltName = DNS:$name.example.test, email:holder@example.test" \
    -addext "keyUsage = critical, digitalSignature, keyEncipherment" \
    -addext "extendedKeyUsage = clientAuth, emailProtection" \
    -addext "basicConstraints = critical, CA:FALSE" \
    -addext "1.3.6.1.4.1.311.21.7 = $template" \
    -outform DER -out "$out/request-$name.der" 2>/dev/null
}
request rsa -newkey rsa:2048
request p256 -newkey ec -pkeyopt ec_paramgen_curve:P-256
request gost2012 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -md_gost12_256

cat > "$work/attrs.cnf" <<'CNF'
asn1 = SEQUENCE:attr

[attr]
type = OID:1.3.6.1.4.1.311.2.1.14
values = SET:values

[values]
extensions = SEQUENCE:extensions

[extensions]
ku = SEQUENCE:ext_ku

[ext_ku]
id = OID:keyUsage
critical = BOOLEAN:TRUE
value = OCTWRAP,FORMAT:HEX,BITSTRING:80
CNF
openssl asn1parse -genconf "$work/attrs.cnf" -noout -out "$out/ms-cert-extensions-attr.der"

cat > "$work/pair.cnf" <<'CNF'
asn1 = SEQUENCE:pair

[pair]
name = BMPSTRING:CertificateTemplate
value = BMPSTRING:User
CNF
openssl asn1parse -genconf "$work/pair.cnf" -noout -out "$out/enrollment-name-value-pair.der"
