#!/bin/sh
# Makes the signed messages that the signed-message decoder and verifier read, beside those of
# make-cms-fixtures.sh: OpenSSL 3 with the Debian GOST engine signs with throwaway keys (kept only as their
# certificates, which the messages carry), and a message rebuilt from OpenSSL's stands for each case that no
# OpenSSL command writes: attributes out of DER order, a changed contentType, a second messageDigest, each
# signed again over its signed attributes with A0 made 31 (RFC 5652 section 5.4). Run once; the files are
# committed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "${1:-$here}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\nengine_id = gost\ndefault_algorithms = ALL\n' > gost.cnf
export OPENSSL_CONF="$work/gost.cnf"

printf 'CMS fixture content\n' > msg.txt
openssl req -x509 -new -nodes -newkey rsa:2048 -keyout rsa.key -subj "/CN=cms reader rsa" -days 3650 -out rsa.pem
openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out gost.key
openssl req -x509 -new -key gost.key -subj "/CN=cms reader gost" -addext subjectKeyIdentifier=hash -days 3650 \
  -out gost.pem
sign() { # output name, options...
  name=$1; shift
  openssl cms -sign -binary -in msg.txt -outform DER -out "$out/$name.der" "$@"
}
sign read-rsa-sha1 -nodetach -md sha1 -signer rsa.pem -inkey rsa.key
sign read-gost-keyid -nodetach -keyid -md md_gost12_256 -signer gost.pem -inkey gost.key
sign read-gost-noattr -nodetach -noattr -md md_gost12_256 -signer gost.pem -inkey gost.key
sign read-gost-detached -md md_gost12_256 -signer gost.pem -inkey gost.key
# Two signers of one content, merged from two messages since OpenSSL resigns only with the digest it has: a
# GOST signer beside an RSA signer with SHA-256, and beside one with SHA3-256, whose digest algorithm has no row
# in the engine's OID table; and one RSA signer twice (SHA-256 and SHA-1), named by one issuer and serial.
sign gost-part -nodetach -md md_gost12_256 -signer gost.pem -inkey gost.key
sign rsa-part -nodetach -md sha256 -signer rsa.pem -inkey rsa.key
sign sha3-part -nodetach -md sha3-256 -signer rsa.pem -inkey rsa.key
sign sha1-part -nodetach -md sha1 -signer rsa.pem -inkey rsa.key
python3 - "$out" <<'PY'
import sys
out = sys.argv[1]
def tlv(d, at):
    n = d[at + 1]
    if n < 0x80:
        return 2, n
    k = n & 0x7F
    return 2 + k, int.from_bytes(d[at + 2:at + 2 + k], "big")
def children(d):
    h, n = tlv(d, 0)
    i, items = h, []
    while i < h + n:
        ch, cn = tlv(d, i)
        items.append(d[i:i + ch + cn])
        i += ch + cn
    return items
def length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b
wrap = lambda tag, body: bytes([tag]) + length(len(body)) + body
def der_set(tag, items):  # a SET OF in DER order, each element once
    return wrap(tag, b"".join(sorted(set(items), key=lambda e: e + bytes(4096 - len(e)))))
def parts(name):
    ci = children(open(out + "/" + name + ".der", "rb").read())
    return ci[0], children(children(ci[1])[0])
for name, first, second in (("read-two-gost-rsa", "gost-part", "rsa-part"), ("read-sha3-gost", "gost-part", "sha3-part"),
                            ("read-same-signer", "rsa-part", "sha1-part")):
    oid, a = parts(first)
    _, b = parts(second)
    data = wrap(0x30, a[0] + der_set(0x31, children(a[1]) + children(b[1])) + a[2] +
                der_set(0xA0, children(a[3]) + children(b[3])) + der_set(0x31, children(a[4]) + children(b[4])))
    open(out + "/" + name + ".der", "wb").write(wrap(0x30, oid + wrap(0xA0, data)))
PY
rm "$out/gost-part.der" "$out/rsa-part.der" "$out/sha3-part.der" "$out/sha1-part.der"
# A signature over a streamed (BER) signed data, typed as a nested SignedData.
openssl cms -sign -binary -nodetach -stream -in msg.txt -md sha256 -signer rsa.pem -inkey rsa.key -outform DER \
  -out stream.der
python3 - stream.der bare-stream.der <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
at = 2  # into the indefinite content info
at += 2 + d[at + 1]  # past the content type
at += 2  # into the indefinite [0]
open(sys.argv[2], "wb").write(d[at:len(d) - 4])  # less the two end-of-contents pairs that close them
PY
sign read-nested-stream -nodetach -econtent_type pkcs7-signedData -in bare-stream.der -md sha256 -signer rsa.pem \
  -inkey rsa.key
sign rsa-base -nodetach -md sha256 -signer rsa.pem -inkey rsa.key
openssl x509 -in rsa.pem -outform DER -out "$out/read-rsa-cert.der"
openssl x509 -in gost.pem -outform DER -out "$out/read-gost-cert.der"

# Signed attributes rebuilt and signed again with the RSA key: read-reordered (messageDigest first, the SET
# out of DER order), read-content-type (contentType 1.2.840.113549.1.7.5), read-two-digests (a second
# messageDigest of another value), read-no-digest (no messageDigest at all).
python3 - "$out/rsa-base.der" "$out" <<'PY'
import subprocess, sys
base, out = open(sys.argv[1], "rb").read(), sys.argv[2]

def tlv(d, at):  # tag, header length, contents length
    n = d[at + 1]
    if n < 0x80:
        return d[at], 2, n
    k = n & 0x7F
    return d[at], 2 + k, int.from_bytes(d[at + 2:at + 2 + k], "big")

def children(d, at):
    _, h, n = tlv(d, at)
    i, end, out = at + h, at + h + n, []
    while i < end:
        _, ch, cn = tlv(d, i)
        out.append(d[i:i + ch + cn])
        i += ch + cn
    return out

def length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b

def wrap(tag, body):
    return bytes([tag]) + length(len(body)) + body

content_info = children(base, 0)
signed_data = children(children(base, 0)[1], 0)[0]
sd = children(signed_data, 0)
signers = children(sd[-1], 0)
si = children(signers[0], 0)  # version, sid, digestAlgorithm, [0] attrs, signatureAlgorithm, signature
attrs = children(si[3], 0)
oid = lambda a: children(a, 0)[0]
MD, CT = bytes.fromhex("06092a864886f70d010904"), bytes.fromhex("06092a864886f70d010903")
digest_attr = next(a for a in attrs if oid(a) == MD)
type_attr = next(a for a in attrs if oid(a) == CT)
rest = [a for a in attrs if a not in (digest_attr, type_attr)]

def signed_message(name, attributes):
    body = b"".join(attributes)
    open("tbs", "wb").write(wrap(0x31, body))
    subprocess.run(["openssl", "dgst", "-sha256", "-sign", "rsa.key", "-out", "sig", "tbs"], check=True)
    signature = wrap(0x04, open("sig", "rb").read())
    signer = wrap(0x30, si[0] + si[1] + si[2] + wrap(0xA0, body) + si[4] + signature)
    data = wrap(0x30, b"".join(sd[:-1]) + wrap(0x31, signer))
    message = wrap(0x30, content_info[0] + wrap(0xA0, data))
    open(out + "/" + name + ".der", "wb").write(message)

signed_message("read-reordered", [digest_attr] + rest + [type_attr])
other_type = wrap(0x30, CT + wrap(0x31, bytes.fromhex("06092a864886f70d010705")))
signed_message("read-content-type", [other_type, digest_attr] + rest)
values = children(digest_attr, 0)[1]
value = children(values, 0)[0]
second = wrap(0x30, MD + wrap(0x31, value[:-1] + bytes([value[-1] ^ 1])))
signed_message("read-two-digests", [type_attr, digest_attr, second] + rest)
signed_message("read-no-digest", [type_attr] + rest)
PY
rm "$out/rsa-base.der"
cat rsa.pem gost.pem > both.pem
for name in read-reordered read-two-gost-rsa; do
  openssl cms -verify -binary -inform DER -in "$out/$name.der" -CAfile both.pem -purpose any -out /dev/null
done
