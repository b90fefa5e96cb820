#!/bin/sh
# Makes the fixtures of what certificate users tolerate on decode although we never write it: user
# notices whose texts exceed 200 characters (explicit text in each string type OpenSSL writes, an
# IA5String organization) and serial numbers that are negative, zero or 31 octets long. Run once;
# the files are committed.
set -eu
out=$(cd "${1:-.}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# n copies of the text (OpenSSL's BMP: takes the octets as they stand: "bb" is one character, U+6262)
rep() { i=0; s=; while [ $i -lt "$2" ]; do s=$s$1; i=$((i + 1)); done; printf %s "$s"; }

cat > notices.cnf <<CNF
[req]
distinguished_name = dn
[dn]
[v3_notices]
basicConstraints = critical, CA:true
certificatePolicies = ia5org, @pol_utf8, @pol_bmp, @pol_visible, @pol_org
[pol_utf8]
policyIdentifier = 1.3.6.1.4.1.55555.1.1
userNotice.1 = @utf8_201
userNotice.2 = @utf8_1000
[utf8_201]
explicitText = "UTF8:$(rep 'я' 201)"
[utf8_1000]
explicitText = "UTF8:$(rep 'я' 1000)"
[pol_bmp]
policyIdentifier = 1.3.6.1.4.1.55555.1.2
userNotice.1 = @bmp_201
userNotice.2 = @bmp_1000
[bmp_201]
explicitText = "BMP:$(rep bb 201)"
[bmp_1000]
explicitText = "BMP:$(rep bb 1000)"
[pol_visible]
policyIdentifier = 1.3.6.1.4.1.55555.1.3
userNotice.1 = @visible_201
userNotice.2 = @visible_1000
[visible_201]
explicitText = "VISIBLE:$(rep v 201)"
[visible_1000]
explicitText = "VISIBLE:$(rep v 1000)"
[pol_org]
policyIdentifier = 1.3.6.1.4.1.55555.1.4
userNotice.1 = @org_201
[org_201]
organization = $(rep o 201)
noticeNumbers = 1, 2
explicitText = "short"
[v3_plain]
basicConstraints = critical, CA:true
CNF

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem 2>/dev/null
cert() {  # name serial extensions
  openssl req -x509 -new -key key.pem -sha256 -days 3650 -set_serial "$2" -subj "/O=Example/CN=$1" \
    -config notices.cnf -extensions "$3" -outform DER -out "$out/tolerated-$1-cert.der"
}
cert notices 0x7e10 v3_notices
cert serial-negative -0x7e11 v3_plain
cert serial-zero 0 v3_plain
cert serial-31 0x7f$(rep 0e 30) v3_plain
