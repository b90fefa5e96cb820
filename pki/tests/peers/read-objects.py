# What python3-cryptography reads from the objects of make-objects.sh, one "key hex" line each: the DER of
# the subject, each subject attribute's text (UTF-8), the DER of extension values, and the CRL entries'
# extension values with what they mean.
import sys

from cryptography import x509
from cryptography.x509.oid import ObjectIdentifier

REASONS = {"unspecified": 0, "key_compromise": 1, "ca_compromise": 2, "affiliation_changed": 3, "superseded": 4,
           "cessation_of_operation": 5, "certificate_hold": 6, "remove_from_crl": 8, "privilege_withdrawn": 9,
           "aa_compromise": 10}
out = []
certificate = x509.load_pem_x509_certificate(open("ca.pem", "rb").read())
out.append(("subject", certificate.subject.public_bytes()))
for rdn in certificate.subject.rdns:
    for attribute in rdn:
        out.append(("text." + attribute.oid.dotted_string, attribute.value.encode("utf-8")))
for oid in ("2.5.29.17", "2.5.29.31", "1.3.6.1.5.5.7.1.1"):
    out.append(("ext." + oid, certificate.extensions.get_extension_for_oid(ObjectIdentifier(oid)).value.public_bytes()))
request = x509.load_pem_x509_csr(open("other.csr", "rb").read())
out.append(("othername", request.extensions.get_extension_for_oid(ObjectIdentifier("2.5.29.17")).value.public_bytes()))
crl = x509.load_pem_x509_crl(open("crl.pem", "rb").read())
for entry in crl:
    for extension in entry.extensions:
        key = "entry.%d.%s" % (entry.serial_number, extension.oid.dotted_string)
        value = extension.value
        out.append((key, value.public_bytes()))
        if extension.oid.dotted_string == "2.5.29.21":
            out.append((key + ".reason", b"%d" % REASONS[value.reason.name]))
        if extension.oid.dotted_string == "2.5.29.24":
            out.append((key + ".date", value.invalidity_date_utc.strftime("%Y%m%d%H%M%SZ").encode()))
with open(sys.argv[1], "w") as facts:
    for key, data in out:
        facts.write("%s %s\n" % (key, data.hex().upper()))
