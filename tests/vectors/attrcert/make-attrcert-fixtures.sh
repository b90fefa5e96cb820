#!/bin/sh
# Makes the attribute-certificate fixtures from two independent encoders (no OpenSSL command makes
# version-1 attribute certificates): `openssl asn1parse -genconf` over attrcert.cnf, and
# python3-asn1crypto's AttributeCertificateV1 (Debian python3-asn1crypto, needed by this script
# only). Every body is signed with `openssl dgst -sign` under a key made here and thrown away; only
# its public half is kept (aa-public-key.pem) for the tests to verify the signatures with. Then
# certificate pairs, cross-certificate sets and (attribute) certification paths assembled from the
# certificates of ../x509 and these attribute certificates, each checked with `openssl asn1parse -i`.
# Run once; the files are committed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "${1:-$here}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/aa.key" 2>/dev/null
openssl pkey -in "$work/aa.key" -pubout -out "$out/aa-public-key.pem"

genconf() {  # top output
  { echo "asn1 = SEQUENCE:$1"; cat "$here/attrcert.cnf"; } > "$work/$1.cnf"
  openssl asn1parse -genconf "$work/$1.cnf" -noout -out "$2"
}
signature() {  # body: the signature in hex
  openssl dgst -sha256 -sign "$work/aa.key" -out "$work/sig" "$1"
  od -An -v -tx1 "$work/sig" | tr -d ' \n'
}

# The configuration names both signatures; the bodies do not use them.
export SIG_ISSUER_SERIAL=00 SIG_NAMES=00
genconf info_issuer_serial "$work/body-issuer-serial.der"
genconf info_names "$work/body-names.der"
SIG_ISSUER_SERIAL=$(signature "$work/body-issuer-serial.der")
SIG_NAMES=$(signature "$work/body-names.der")
for top in attcert_issuer_serial attcert_names path_body assertion_body; do
  genconf $top "$out/genconf-$top.der"
done

# python3-asn1crypto is a Debian package of the system interpreter.
/usr/bin/python3 - "$out" "$here/../x509" "$work/aa.key" <<'PY'
import subprocess
import sys
from asn1crypto import cms, x509, core

out, certs, key = sys.argv[1:]

def sign(body):
    return subprocess.run(['openssl', 'dgst', '-sha256', '-sign', key], input=body,
                          stdout=subprocess.PIPE, check=True).stdout

def write(name_, der):
    with open(f'{out}/{name_}', 'wb') as f:
        f.write(der)

def name(cn):
    return x509.Name.build({'country_name': 'RU', 'common_name': cn})

def general_names(cn):
    return [x509.GeneralName({'directory_name': name(cn)}),
            x509.GeneralName({'uniform_resource_identifier': 'http://aa.example.test/'})]

sha256_rsa = {'algorithm': 'sha256_rsa', 'parameters': core.Null()}

V1_ATTRIBUTES = [
    {'type': '2.5.4.72', 'values': [core.UTF8String('administrator')]},
    {'type': '1.3.6.1.5.5.7.10.4', 'values': [core.UTF8String('ops'), core.UTF8String('staff')]},
]

def common(attributes, **more):
    value = {
        'signature': sha256_rsa,
        'serial_number': 0x1122334455,
        'att_cert_validity_period': {'not_before_time': core.GeneralizedTime.load(b'\x18\x0f20260101000000Z').native,
                                     'not_after_time': core.GeneralizedTime.load(b'\x18\x0f20270101000000Z').native},
        'attributes': attributes,
    }
    value.update(more)
    return value

def certificate(kind, tbs, name_):
    tbs_der = tbs.dump(force=True)
    ac = kind({'ac_info': tbs, 'signature_algorithm': sha256_rsa, 'signature': sign(tbs_der)})
    write(name_, ac.dump(force=True))

def v1(subject, **more):
    return cms.AttributeCertificateInfoV1(common(V1_ATTRIBUTES, subject=subject, issuer=general_names('Attribute authority'), **more))

by_serial = cms.AttCertSubject({'base_certificate_id': {
    'issuer': [x509.GeneralName({'directory_name': name('CA')})], 'serial': 0x51,
    'issuer_uid': core.OctetBitString(b'\x0f')}})
certificate(cms.AttributeCertificateV1,
            v1(by_serial,
               issuer_unique_id=core.OctetBitString(b'\xa1\xb2'),
               extensions=[{'extn_id': '2.5.29.35', 'critical': False,
                            'extn_value': x509.AuthorityKeyIdentifier({'key_identifier': b'\x01\x02\x03\x04'})},
                           {'extn_id': '2.5.29.56', 'critical': True,
                            'extn_value': core.ParsableOctetString(b'\x05\x00')}]),
            'asn1crypto-by-issuer-serial.der')
by_names = cms.AttCertSubject({'subject_name': [x509.GeneralName({'rfc822_name': 'holder@example.test'}),
                                                x509.GeneralName({'directory_name': name('Holder')})]})
certificate(cms.AttributeCertificateV1, v1(by_names), 'asn1crypto-by-names.der')
# The version-2 form (RFC 5755), whose holder is a SEQUENCE: not ours to decode
certificate(cms.AttributeCertificateV2,
            cms.AttributeCertificateInfoV2(common(
                [{'type': 'charging_identity', 'values': [{'values': [cms.IetfAttrValue({'string': 'ops'})]}]}],
                version='v2',
                holder={'entity_name': [x509.GeneralName({'rfc822_name': 'holder@example.test'})]},
                issuer={'v2_form': {'issuer_name': general_names('Attribute authority')}})),
            'asn1crypto-v2.der')

def tlv(tag, *parts):
    body = b''.join(parts)
    n = len(body)
    if n < 0x80:
        head = bytes([tag, n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, 'big')
        head = bytes([tag, 0x80 | len(octets)]) + octets
    return head + body

def read(path):
    with open(path, 'rb') as f:
        return f.read()

rsa = read(f'{certs}/class-rsa-ca-cert.der')
ec = read(f'{certs}/class-ec-ca-cert.der')
gost = read(f'{certs}/class-gost256-ca-cert.der')
ee = read(f'{certs}/class-gost256-ee-cert.der')
ac_names = read(f'{out}/asn1crypto-by-names.der')
ac_serial = read(f'{out}/genconf-attcert_issuer_serial.der')

SEQUENCE, SET, C0, C1 = 0x30, 0x31, 0xA0, 0xA1
pair = tlv(SEQUENCE, tlv(C0, rsa), tlv(C1, ec))
reverse_only = tlv(SEQUENCE, tlv(C1, gost))
write('certificate-pair.der', pair)
write('certificate-pair-reverse-only.der', reverse_only)
# a SET OF in DER order: the encodings sorted as octet strings
write('cross-certificates.der', tlv(SET, *sorted([rsa, ec, gost])))
write('forward-certification-path.der', tlv(SEQUENCE, tlv(SET, *sorted([rsa, ec, gost])), tlv(SET, ee)))
write('certification-path.der', tlv(SEQUENCE, ee, tlv(SEQUENCE, pair, reverse_only)))
write('certification-path-empty-ca-list.der', tlv(SEQUENCE, ee, tlv(SEQUENCE)))
write('attribute-certification-path.der',
      tlv(SEQUENCE, ac_names, tlv(SEQUENCE, tlv(SEQUENCE, tlv(C0, ec)), tlv(SEQUENCE, tlv(C0, rsa), tlv(C1, ac_serial)))))
PY

# The assembled files as `openssl asn1parse -i` reads them: the whole file is one element, and its
# outline down to the given depth (depth and tag of each element) is the one expected.
outline() {  # file depth
  openssl asn1parse -inform DER -i -in "$1" > "$work/parsed"
  size=$(wc -c < "$1")
  head -1 "$work/parsed" | sed -E 's/.*hl= *([0-9]+) +l= *([0-9]+).*/\1 \2/' | {
    read -r hl l
    [ $((hl + l)) -eq "$size" ] || { echo "$1: $((hl + l)) of $size octets in the outer element" >&2; exit 1; }
  }
  sed -nE 's/^ *[0-9]+:d=([0-9]+) .*(cons|prim): +([^:]*[^: ]).*/\1 \3/p' "$work/parsed" |
    awk -v depth="$2" '$1 <= depth'
}
expect() {  # file depth, the outline on standard input
  outline "$out/$1" "$2" > "$work/got"
  if ! diff -u - "$work/got"; then
    echo "$1: unexpected structure" >&2
    exit 1
  fi
}
expect certificate-pair.der 2 <<'E'
0 SEQUENCE
1 cont [ 0 ]
2 SEQUENCE
1 cont [ 1 ]
2 SEQUENCE
E
expect certificate-pair-reverse-only.der 2 <<'E'
0 SEQUENCE
1 cont [ 1 ]
2 SEQUENCE
E
expect cross-certificates.der 1 <<'E'
0 SET
1 SEQUENCE
1 SEQUENCE
1 SEQUENCE
E
expect forward-certification-path.der 2 <<'E'
0 SEQUENCE
1 SET
2 SEQUENCE
2 SEQUENCE
2 SEQUENCE
1 SET
2 SEQUENCE
E
expect certification-path.der 3 <<'E'
0 SEQUENCE
1 SEQUENCE
2 SEQUENCE
3 cont [ 0 ]
3 INTEGER
3 SEQUENCE
3 SEQUENCE
3 SEQUENCE
3 SEQUENCE
3 SEQUENCE
3 cont [ 3 ]
2 SEQUENCE
3 OBJECT
3 NULL
2 BIT STRING
1 SEQUENCE
2 SEQUENCE
3 cont [ 0 ]
3 cont [ 1 ]
2 SEQUENCE
3 cont [ 1 ]
E
expect certification-path-empty-ca-list.der 1 <<'E'
0 SEQUENCE
1 SEQUENCE
1 SEQUENCE
E
expect attribute-certification-path.der 4 <<'E'
0 SEQUENCE
1 SEQUENCE
2 SEQUENCE
3 cont [ 1 ]
4 SEQUENCE
3 SEQUENCE
4 cont [ 4 ]
4 cont [ 6 ]
3 SEQUENCE
4 OBJECT
4 NULL
3 INTEGER
3 SEQUENCE
4 GENERALIZEDTIME
4 GENERALIZEDTIME
3 SEQUENCE
4 SEQUENCE
4 SEQUENCE
2 SEQUENCE
3 OBJECT
3 NULL
2 BIT STRING
1 SEQUENCE
2 SEQUENCE
3 cont [ 0 ]
4 SEQUENCE
2 SEQUENCE
3 cont [ 0 ]
4 SEQUENCE
3 cont [ 1 ]
4 SEQUENCE
E
