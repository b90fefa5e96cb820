#!/bin/sh
# Makes the CMS, PKCS#12 and PKCS#8 fixtures of the function-codec tests with OpenSSL 3 and the Debian
# GOST engine (libengine-gost-openssl): signed, enveloped, encrypted and digested messages, PFX files
# and private keys. Throwaway keys and self-signed certificates are made on the way; the certificates
# that the tests compare with are kept. AuthenticatedData, which no OpenSSL command makes, comes
# from `openssl asn1parse -genconf` over authenticated-data.cnf. Run once; the files are committed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "${1:-$here}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

printf 'CMS fixture content\n' > msg.txt
cert() { # name, key algorithm options...
  name=$1; shift
  openssl req -x509 -new -nodes "$@" -keyout "$name.key" -subj "/CN=cms fixture $name" -days 3650 -out "$name.pem"
  openssl x509 -in "$name.pem" -outform DER -out "$out/cert-$name.der"
}
cert rsa -newkey rsa:2048
cert ec -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
gostcert() { # name, algorithm (paramset A of each: 1.2.643.7.1.2.1.1.1 and 1.2.643.7.1.2.1.2.1)
  openssl genpkey -engine gost -algorithm "$2" -pkeyopt paramset:A -out "$1.key"
  openssl req -engine gost -x509 -new -key "$1.key" -subj "/CN=cms fixture $1" -days 3650 -out "$1.pem"
  openssl x509 -engine gost -in "$1.pem" -outform DER -out "$out/cert-$1.der"
}
gostcert gost gost2012_256
# The signers of the fixtures added for the message class codecs (made in a later run than the others,
# whose keys are gone): a GOST R 34.10-2012 512-bit key and an RSA key for streamed messages.
gostcert gost512 gost2012_512
cert stream -newkey rsa:2048
openssl x509 -inform DER -in "$here/../x509/class-rsa-ca-cert.der" -out extra.pem
openssl crl -inform DER -in "$here/../x509/class-rsa-crl.der" -out crl.pem

sign() { # output name, options... (a later -in replaces the message)
  name=$1; shift
  openssl cms -sign -in msg.txt -outform DER -out "$out/$name.der" "$@"
}
sign signed-rsa-attached -nodetach -signer rsa.pem -inkey rsa.key
sign signed-ec-detached -signer ec.pem -inkey ec.key
sign signed-two-signers -nodetach -signer rsa.pem -inkey rsa.key -signer ec.pem -inkey ec.key
sign signed-extra-certs -nodetach -signer rsa.pem -inkey rsa.key -certfile extra.pem
# OpenSSL 3.0's cms has no -CRLfile: a CRL goes into signed data by crl2pkcs7 (certificates and CRLs only).
openssl crl2pkcs7 -in crl.pem -certfile extra.pem -outform DER -out "$out/signed-certs-crl.der"
sign signed-cades-sha256 -nodetach -cades -md sha256 -signer rsa.pem -inkey rsa.key
sign signed-cades-sha1 -nodetach -cades -md sha1 -signer ec.pem -inkey ec.key
sign signed-receipt-request -nodetach -receipt_request_all -receipt_request_to receipts@example.test \
  -signer rsa.pem -inkey rsa.key
sign signed-gost -engine gost -nodetach -md md_gost12_256 -signer gost.pem -inkey gost.key
sign signed-gost512 -engine gost -nodetach -md md_gost12_512 -signer gost512.pem -inkey gost512.key
sign signed-cades-gost -engine gost -nodetach -cades -md md_gost12_512 -signer gost512.pem -inkey gost512.key
# Streamed signatures are BER (indefinite lengths, the content in segments); -cmsout writes each again
# in DER, the octets our codecs must make of it.
sign signed-rsa-stream -nodetach -stream -signer stream.pem -inkey stream.key
sign signed-gost-stream -engine gost -nodetach -stream -md md_gost12_512 -signer gost512.pem -inkey gost512.key
for name in signed-rsa-stream signed-gost-stream; do
  openssl cms -cmsout -inform DER -in "$out/$name.der" -outform DER -out "$out/$name-der.der"
done
# A signature over a signature: the eContent is the bare SignedData of signed-rsa-attached (its content
# info's content) under -econtent_type pkcs7-signedData; fed the whole content info instead, OpenSSL
# writes octets that are no SignedData under that type.
python3 - "$out/signed-rsa-attached.der" bare-signed.der <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
header = lambda at: 2 + (d[at + 1] & 0x7F if d[at + 1] & 0x80 else 0)  # tag and length octets
at = header(0)  # into the content info
at += header(at) + d[at + 1]  # past the content type
at += header(at)  # into the [0]
open(sys.argv[2], "wb").write(d[at:])
PY
sign signed-nested -engine gost -binary -nodetach -econtent_type pkcs7-signedData -in bare-signed.der -md md_gost12_512 \
  -signer gost512.pem -inkey gost512.key
sign signed-econtent-contentinfo -binary -nodetach -econtent_type pkcs7-signedData -in "$out/signed-rsa-attached.der" \
  -signer stream.pem -inkey stream.key

encrypt() { # output name, options...
  name=$1; shift
  openssl cms -encrypt -in msg.txt -outform DER -out "$out/$name.der" "$@"
}
encrypt enveloped-rsa-ec -aes256 rsa.pem ec.pem
encrypt enveloped-kek -aes128 -secretkey 000102030405060708090A0B0C0D0E0F -secretkeyid 0A0B0C0D
encrypt enveloped-pwri -aes256 -pwri_password fixture
encrypt enveloped-gost -engine gost -gost89 gost.pem
openssl cms -EncryptedData_encrypt -in msg.txt -aes128 -secretkey 000102030405060708090A0B0C0D0E0F \
  -outform DER -out "$out/encrypted-data.der"
openssl cms -digest_create -in msg.txt -outform DER -out "$out/digested-data.der"

{ echo "asn1 = SEQUENCE:content_info"; cat "$here/authenticated-data.cnf"; } > auth.cnf
openssl asn1parse -genconf auth.cnf -noout -out "$out/authenticated-data.der"
{ echo "asn1 = SET:auth_attrs"; cat "$here/authenticated-data.cnf"; } > attrs.cnf
openssl asn1parse -genconf attrs.cnf -noout -out "$out/authenticated-data-attrs.der"

# Added in a later run for the class codecs of enveloped data, with the recipients' certificates above
# (no private key is needed to encrypt): key transport and key agreement by subject key identifier, the
# GOST R 34.12-2015 ciphers in CTR-ACPKM mode (KExp15 recipients), 3DES and RC2 content, a streamed
# message with its DER beside it, and authenticated-enveloped data (AES-GCM), which no object types.
for name in rsa ec gost; do
  openssl x509 -inform DER -in "$out/cert-$name.der" -out "recipient-$name.pem"
done
encrypt enveloped-rsa-keyid -aes128 -keyid recipient-rsa.pem
encrypt enveloped-ec-keyid -aes128 -keyid recipient-ec.pem
encrypt enveloped-kuznyechik -engine gost -kuznyechik-ctr-acpkm recipient-gost.pem
encrypt enveloped-magma -engine gost -magma-ctr-acpkm recipient-gost.pem
encrypt enveloped-des3 -des3 recipient-rsa.pem
encrypt enveloped-rc2 -rc2-64 -provider legacy -provider default recipient-rsa.pem
encrypt enveloped-stream -stream -aes128 recipient-rsa.pem
openssl cms -cmsout -inform DER -in "$out/enveloped-stream.der" -outform DER -out "$out/enveloped-stream-der.der"
encrypt enveloped-aes-gcm -aes-128-gcm recipient-rsa.pem
# PBES2 with PBKDF2 over HMAC-SHA1, which leaves the prf out
openssl pkcs8 -topk8 -v2 aes-256-cbc -v2prf hmacWithSHA1 -inform DER -in "$out/pkcs8-rsa.der" -passout pass:fixture \
  -outform DER -out "$out/pkcs8-encrypted-sha1.der"

export12() { # output name, options...
  name=$1; shift
  openssl pkcs12 -export -passout pass:fixture -out "$out/$name.p12" "$@"
}
export12 pfx-default -inkey rsa.key -in rsa.pem
export12 pfx-legacy -legacy -inkey rsa.key -in rsa.pem
export12 pfx-plain -certpbe NONE -keypbe NONE -inkey rsa.key -in rsa.pem
export12 pfx-nomac -nomac -inkey ec.key -in ec.pem
export12 pfx-names -inkey rsa.key -in rsa.pem -certfile extra.pem -name "fixture key" -caname "fixture ca"
export12 pfx-gost -engine gost -keypbe gost89 -certpbe gost89 -macalg md_gost12_256 -inkey gost.key -in gost.pem
# Added for the PKCS#12 class codecs (a later run, with keys of its own): MAC data without its count, and a
# GOST file under a 512-bit Streebog MAC; each key's PKCS#8 form is kept beside its file.
export12 pfx-nomaciter -nomaciter -inkey stream.key -in stream.pem
export12 pfx-gost512 -engine gost -keypbe gost89 -certpbe gost89 -macalg md_gost12_512 -inkey gost512.key \
  -in gost512.pem
openssl pkcs8 -topk8 -nocrypt -in stream.key -outform DER -out "$out/pfx-nomaciter-key.der"
openssl pkcs8 -engine gost -topk8 -nocrypt -in gost512.key -outform DER -out "$out/pfx-gost512-key.der"
# Added for the PKCS#12 key derivation (a later run, over the key and certificate of pfx-plain): the shrouded
# key bag under 128-bit RC4 with PKCS#12 PBE.
export12 pfx-rc4 -legacy -keypbe PBE-SHA1-RC4-128 -inkey rsa.key -in rsa.pem

# genpkey writes RSA and EC keys in DER in their own formats, and PKCS#8 only in PEM: pkcs8 converts.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa8.pem
openssl pkcs8 -topk8 -nocrypt -in rsa8.pem -outform DER -out "$out/pkcs8-rsa.der"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out ec8.pem
openssl pkcs8 -topk8 -nocrypt -in ec8.pem -outform DER -out "$out/pkcs8-ec.der"
openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -outform DER -out "$out/pkcs8-gost.der"
openssl pkcs8 -topk8 -v2 aes-256-cbc -in rsa.key -passout pass:fixture -outform DER -out "$out/pkcs8-encrypted.der"
# PKCS#12 password-based encryption of a PKCS#8 key (added with the PKCS#12 class codecs)
openssl pkcs8 -topk8 -v1 PBE-SHA1-3DES -inform DER -in "$out/pkcs8-rsa.der" -passout pass:fixture -outform DER \
  -out "$out/pkcs8-des3.der"
