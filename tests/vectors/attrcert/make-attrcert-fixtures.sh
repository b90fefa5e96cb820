#!/bin/sh
# Makes the attribute-certificate fixtures from two independent encoders (no OpenSSL command makes
# version-1 attribute certificates): `openssl asn1parse -genconf` over attrcert.cnf, and
# python3-asn1crypto's AttributeCertificateV1 (Debian python3-asn1crypto, needed by this script
# only). Also a CertificatePair of two certificates of ../x509. Run once; the files are committed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "${1:-$here}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for top in attcert_issuer_serial attcert_names path_body assertion_body; do
  { echo "asn1 = SEQUENCE:$top"; cat "$here/attrcert.cnf"; } > "$work/$top.cnf"
  openssl asn1parse -genconf "$work/$top.cnf" -noout -out "$out/genconf-$top.der"
done

# python3-asn1crypto is a Debian package of the system interpreter.
/usr/bin/python3 - "$out" "$here/../x509" <<'PY'
import sys
from asn1crypto import cms, x509, core, algos

out, certs = sys.argv[1], sys.argv[2]

def name(cn):
    return x509.Name.build({'country_name': 'RU', 'common_name': cn})

def info(subject, **more):
    value = {
        'subject': subject,
        'issuer': [x509.GeneralName({'directory_name': name('Attribute authority')}),
                   x509.GeneralName({'uniform_resource_identifier': 'http://aa.example.test/'})],
        'signature': {'algorithm': 'sha256_rsa', 'parameters': core.Null()},
        'serial_number': 0x1122334455,
        'att_cert_validity_period': {'not_before_time': core.GeneralizedTime.load(b'\x18\x0f20260101000000Z').native,
                                     'not_after_time': core.GeneralizedTime.load(b'\x18\x0f20270101000000Z').native},
        'attributes': [
            {'type': '2.5.4.72', 'values': [core.UTF8String('administrator')]},
            {'type': '1.3.6.1.5.5.7.10.4', 'values': [core.UTF8String('ops'), core.UTF8String('staff')]},
        ],
    }
    value.update(more)
    return cms.AttributeCertificateInfoV1(value)

def certificate(tbs, name_):
    ac = cms.AttributeCertificateV1({
        'ac_info': tbs,
        'signature_algorithm': {'algorithm': 'sha256_rsa', 'parameters': core.Null()},
        'signature': b'\x01\x02\x03\x04',
    })
    with open(f'{out}/{name_}', 'wb') as f:
        f.write(ac.dump(force=True))

by_serial = cms.AttCertSubject({'base_certificate_id': {
    'issuer': [x509.GeneralName({'directory_name': name('CA')})], 'serial': 0x51,
    'issuer_uid': core.OctetBitString(b'\x0f')}})
certificate(info(by_serial,
                 issuer_unique_id=core.OctetBitString(b'\xa1\xb2'),
                 extensions=[{'extn_id': '2.5.29.35', 'critical': False,
                              'extn_value': x509.AuthorityKeyIdentifier({'key_identifier': b'\x01\x02\x03\x04'})},
                             {'extn_id': '2.5.29.56', 'critical': True,
                              'extn_value': core.ParsableOctetString(b'\x05\x00')}]),
            'asn1crypto-by-issuer-serial.der')
by_names = cms.AttCertSubject({'subject_name': [x509.GeneralName({'rfc822_name': 'holder@example.test'}),
                                                x509.GeneralName({'directory_name': name('Holder')})]})
certificate(info(by_names), 'asn1crypto-by-names.der')

def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        head = bytes([tag, n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, 'big')
        head = bytes([tag, 0x80 | len(octets)]) + octets
    return head + body

forward = open(f'{certs}/class-rsa-ca-cert.der', 'rb').read()
reverse = open(f'{certs}/class-ec-ca-cert.der', 'rb').read()
with open(f'{out}/certificate-pair.der', 'wb') as f:
    f.write(tlv(0x30, tlv(0xA0, forward) + tlv(0xA1, reverse)))
PY
