#!/bin/sh
# Makes, at test time, certificates whose authority information access and distribution points hold URLs
# the engine must not follow: "make-bad-url-fixtures.sh <folder> <port of a loopback server>". In the folder, DER:
#   root.der (self-signed), ca.der (by root); for each URL number N of urls.txt: aia-N.der (by ca, caIssuers the
#   URL, no distribution point) and cdp-N.der (by ca, the URL as distribution point); loop-a.der and loop-b.der,
#   two CAs issued by each other whose caIssuers name <server>/loop-b.der and <server>/loop-a.der, and
#   loop-ee.der, issued by loop-a with caIssuers <server>/loop-a.der.
# urls.txt: the URLs, one per line, C-escaped. Certificates are valid 2025-2045.
set -eu
out=$(mkdir -p "$1" && cd "$1" && pwd)
python3 - "$out" "$2" <<'PY'
import datetime, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID, ObjectIdentifier

out, port = sys.argv[1], sys.argv[2]
server = "http://127.0.0.1:%s" % port
urls = [
    b"ldap://127.0.0.1:%s/cn=ca?cACertificate" % port.encode(),
    b"file:///etc/passwd",
    b"ftp://127.0.0.1:%s/ca.der" % port.encode(),
    b"http://",
    b"",
    b"http://127.0.0.1:%s/a b.der" % port.encode(),
    b"http://127.0.0.1:%s/a\r\nX-Injected: 1" % port.encode(),
    b"http://127.0.0.1:%s/" % port.encode() + b"a" * 5000,
    "http://127.0.0.1:{}/\u4e2d.der".format(port).encode("utf-8"),
]

def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + length + body

def aia(url):  # AuthorityInfoAccessSyntax with one caIssuers URI
    ca_issuers = bytes.fromhex("06082b06010505073002")
    return tlv(0x30, tlv(0x30, ca_issuers + tlv(0x86, url)))

def cdp(url):  # CRLDistributionPoints with one full-name URI
    return tlv(0x30, tlv(0x30, tlv(0xA0, tlv(0xA0, tlv(0x86, url)))))

def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])

start, end = datetime.datetime(2025, 1, 1), datetime.datetime(2045, 1, 1)

def issue(subject, key, issuer, signer, ca, raw=()):
    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(start).not_valid_after(end)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    for oid, value in raw:
        b = b.add_extension(x509.UnrecognizedExtension(ObjectIdentifier(oid), value), critical=False)
    return b.sign(signer, hashes.SHA256())

def save(file, cert):
    from cryptography.hazmat.primitives.serialization import Encoding
    open("%s/%s" % (out, file), "wb").write(cert.public_bytes(Encoding.DER))

key = lambda: ec.generate_private_key(ec.SECP256R1())
root_key, ca_key, ee_key = key(), key(), key()
save("root.der", issue("Bad URL Root", root_key, "Bad URL Root", root_key, True))
save("ca.der", issue("Bad URL CA", ca_key, "Bad URL Root", root_key, True))
for i, url in enumerate(urls):
    save("aia-%d.der" % i, issue("aia %d" % i, ee_key, "Bad URL CA", ca_key, False, [("1.3.6.1.5.5.7.1.1", aia(url))]))
    save("cdp-%d.der" % i, issue("cdp %d" % i, ee_key, "Bad URL CA", ca_key, False, [("2.5.29.31", cdp(url))]))
a_key, b_key = key(), key()
aia_of = lambda path: [("1.3.6.1.5.5.7.1.1", aia((server + path).encode()))]
save("loop-a.der", issue("Loop A", a_key, "Loop B", b_key, True, aia_of("/loop-b.der")))
save("loop-b.der", issue("Loop B", b_key, "Loop A", a_key, True, aia_of("/loop-a.der")))
save("loop-ee.der", issue("Loop EE", ee_key, "Loop A", a_key, False, aia_of("/loop-a.der")))
with open("%s/urls.txt" % out, "w") as f:
    for url in urls:
        f.write(url.decode("utf-8").encode("unicode_escape").decode("ascii")[:80] + "\n")
PY
