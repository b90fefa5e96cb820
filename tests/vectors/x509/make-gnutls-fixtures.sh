#!/bin/sh
# Makes self-signed certificates with GnuTLS certtool from one template, for every key kind this
# certtool generates: RSA, ECDSA P-256, GOST R 34.10-2001 and GOST R 34.10-2012 256- and 512-bit. They
# give the CryptoAPI codec's round trip DER written by an encoder other than OpenSSL's.
# Run once; the files are committed.
set -eu
out=$(cd "${1:-.}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat > template <<'TEMPLATE'
cn = "GnuTLS Test"
organization = "Example"
unit = "Codec"
country = RU
serial = 0x1a2b3c
expiration_days = 365
dns_name = "gnutls.example.ru"
email = "gnutls@example.ru"
ip_address = "192.0.2.7"
ca
path_len = 2
signing_key
cert_signing_key
crl_signing_key
policy1 = 1.2.643.100.113.1
TEMPLATE
for pair in rsa:rsa ecdsa:ec gost01:gost2001 gost12-256:gost2012-256 gost12-512:gost2012-512; do
  kind=${pair%%:*}; name=${pair#*:}
  certtool --generate-privkey --key-type="$kind" --outfile "$kind.key" 2>/dev/null
  certtool --generate-self-signed --load-privkey "$kind.key" --template template --outder \
    --outfile "$out/gnutls-$name-cert.der" 2>/dev/null
done
