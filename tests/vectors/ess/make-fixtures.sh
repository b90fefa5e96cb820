#!/bin/sh
# Regenerates the signing-certificate, qualified-certificate and foreign-key certificate fixtures of
# the class-codec tests with OpenSSL 3 (and its GOST engine for the qualified certificate).
set -e
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The signed attributes of a SignerInfo, cut from a CMS or time-stamp token in DER: the [0] IMPLICIT
# SET OF Attribute written back with its SET tag.
cut_signed_attrs() {
  python3 - "$1" "$2" <<'PY'
import sys
der = open(sys.argv[1], 'rb').read()
def element(pos):
    n = der[pos + 1]; head = 2; length = n
    if n & 0x80:
        length = int.from_bytes(der[pos + 2:pos + 2 + (n & 0x7F)], 'big'); head += n & 0x7F
    return head, length
def children(pos):
    head, length = element(pos); p = pos + head; end = p + length
    while p < end:
        yield p
        h, l = element(p); p += h + l
def signed_data(pos):  # ContentInfo -> [0] -> SignedData
    content = list(children(pos))[1]
    return next(children(content))
root = 0
if der[0] == 0x30 and der[element(0)[0]] == 0x30 and der[element(0)[0] + 2] == 0x02:
    root = list(children(0))[1]  # a TimeStampResp: status, then the token
sd = list(children(signed_data(root)))
signer = next(children(sd[-1]))
attrs = [p for p in children(signer) if der[p] == 0xA0][0]
h, l = element(attrs)
open(sys.argv[2], 'wb').write(b'\x31' + der[attrs + 1:attrs + h + l])
PY
}

# CAdES signatures of both signing-certificate versions, with an RSA signer.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/signer.key" -subj "/CN=ESS signer" -days 3650 \
  -outform DER -out signer-cert.der
openssl x509 -inform DER -in signer-cert.der -out "$tmp/signer.pem"
printf 'content' > "$tmp/content.txt"
for md in sha256 sha1; do
  openssl cms -sign -cades -md $md -binary -nodetach -in "$tmp/content.txt" -signer "$tmp/signer.pem" \
    -inkey "$tmp/signer.key" -outform DER -out "$tmp/cms-$md.der"
  cut_signed_attrs "$tmp/cms-$md.der" cms-$md-signed-attrs.der
done

# Time-stamp tokens naming the TSA certificate by SHA-1 and by SHA-256.
cat > "$tmp/tsa.cnf" <<CNF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = $tmp/tsaserial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
CNF
echo 01 > "$tmp/tsaserial"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/tsa.key" -subj "/CN=ESS TSA" -days 3650 \
  -addext "extendedKeyUsage=critical,timeStamping" -outform DER -out tsa-cert.der
openssl x509 -inform DER -in tsa-cert.der -out "$tmp/tsa.pem"
openssl ts -query -data "$tmp/content.txt" -sha256 -cert -out "$tmp/query.tsq"
for alg in sha1 sha256; do
  sed "s/^digests = .*/&\ness_cert_id_alg = $alg/" "$tmp/tsa.cnf" > "$tmp/tsa-$alg.cnf"
  openssl ts -reply -config "$tmp/tsa-$alg.cnf" -queryfile "$tmp/query.tsq" -signer "$tmp/tsa.pem" \
    -inkey "$tmp/tsa.key" -out "$tmp/reply-$alg.tsr"
  cut_signed_attrs "$tmp/reply-$alg.tsr" ts-$alg-signed-attrs.der
done

# A qualified GOST R 34.10-2012 certificate: registration numbers in the subject, signing tools in
# the extensions.
cat > "$tmp/qualified.cnf" <<CNF
[ req ]
distinguished_name = dn
x509_extensions = qualified
prompt = no
string_mask = utf8only
[ dn ]
CN = Qualified subject
OGRN = 1027700132195
OGRNIP = 304500116000157
SNILS = 12345678901
INN = 007712345678
[ qualified ]
subjectSignTool = ASN1:UTF8String:Signing tool 2.0
issuerSignTool = signTool:CA tool 1,cATool:CA tool 2,signToolCert:Cert 1,cAToolCert:Cert 2
CNF
openssl req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout "$tmp/gost.key" \
  -config "$tmp/qualified.cnf" -days 3650 -outform DER -out qualified-gost-cert.der 2>/dev/null

# DSA and X9.42 Diffie-Hellman subject keys, certified by an RSA CA.
openssl genpkey -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 \
  -out "$tmp/dsa.key" 2>/dev/null || {
  openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 \
    -out "$tmp/dsa.params"
  openssl genpkey -paramfile "$tmp/dsa.params" -out "$tmp/dsa.key"
}
openssl req -x509 -key "$tmp/dsa.key" -subj "/CN=DSA subject" -days 3650 -outform DER -out dsa-cert.der
openssl genpkey -genparam -algorithm DHX -pkeyopt dh_paramgen_prime_len:1024 -pkeyopt dh_paramgen_subprime_len:160 \
  -out "$tmp/dhx.params"
openssl genpkey -paramfile "$tmp/dhx.params" -out "$tmp/dhx.key"
openssl pkey -in "$tmp/dhx.key" -pubout -out "$tmp/dhx.pub"
openssl x509 -new -subj "/CN=DHX subject" -force_pubkey "$tmp/dhx.pub" -key "$tmp/signer.key" -days 3650 \
  -outform DER -out dhx-cert.der 2>/dev/null || \
openssl x509 -new -subj "/CN=DHX subject" -force_pubkey "$tmp/dhx.pub" -signkey "$tmp/signer.key" -days 3650 \
  -outform DER -out dhx-cert.der

# A request whose extensionRequest attribute carries two extensions.
openssl req -new -key "$tmp/signer.key" -subj "/CN=Request" -addext "subjectAltName=DNS:example.test" \
  -addext "keyUsage=critical,digitalSignature" -outform DER -out request-extensions.der
python3 - <<'PY'
der = open('request-extensions.der', 'rb').read()
def element(pos):
    n = der[pos + 1]; head = 2; length = n
    if n & 0x80:
        length = int.from_bytes(der[pos + 2:pos + 2 + (n & 0x7F)], 'big'); head += n & 0x7F
    return head, length
info = element(0)[0]
p = info + element(info)[0]
for _ in range(3):  # version, subject, subjectPKInfo
    h, l = element(p); p += h + l
attrs = p + element(p)[0]  # inside [0]: the first Attribute
h, l = element(attrs)
open('request-extension-attr.der', 'wb').write(der[attrs:attrs + h + l])
PY

# The certificate hashes the signing-certificate attributes must carry.
for md in sha1 sha256; do
  openssl dgst -$md -binary -out signer-cert.$md signer-cert.der
  openssl dgst -$md -binary -out tsa-cert.$md tsa-cert.der
done
