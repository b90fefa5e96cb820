#!/bin/sh
# Makes san-cert.der: a self-signed P-256 certificate whose subjectAltName holds every name form
# that openssl writes (email, DNS, URI, IPv4, IPv6, registered ID, a directory name with two RDNs
# and an otherName carrying a UTF8String). Run from this folder; the key is thrown away.
set -e
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/req.cnf" <<'CNF'
[req]
distinguished_name = dn
x509_extensions = ext
prompt = no
[dn]
CN = general names fixture
[ext]
subjectAltName = @alt
[alt]
email.1 = holder@example.org
DNS.1 = www.example.org
URI.1 = https://example.org/path
IP.1 = 192.0.2.7
IP.2 = 2001:db8::7
RID.1 = 1.2.643.100.3
dirName.1 = dir
otherName.1 = 1.3.6.1.4.1.311.20.2.3;UTF8:holder@example.org
[dir]
C = RU
O = Example Org
CN = Directory Holder
CNF
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/key.pem" \
  -config "$tmp/req.cnf" -days 3650 -outform DER -out san-cert.der 2>/dev/null
