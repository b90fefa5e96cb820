#!/usr/bin/python3
"""Makes cades-signature.der: an attached CMS signature of an RSA signer whose attributes carry every CAdES
attribute of the class codecs. The structure is put together with asn1crypto and signed with cryptography (both
Debian packages, used by this script only); the time-stamp tokens come from `openssl ts` with the authority of
../protocols; the other values are this folder's fixtures. Throwaway key; run once by make-cades-fixtures.sh (or
alone: make-cades-signature.py [output folder]), the file is committed.
"""
import datetime
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

from asn1crypto import algos, cms, core, tsp, x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else here)
work = tempfile.mkdtemp()


def openssl(*args, data=None):
    return subprocess.run(("openssl",) + args, cwd=work, input=data, check=True, capture_output=True).stdout


def fixture(name):
    with open(os.path.join(here, name), "rb") as f:
        return f.read()


def token_over(data):
    """A time-stamp token (ContentInfo of SignedData over a TSTInfo) over the SHA-256 of data."""
    with open(os.path.join(work, "data.bin"), "wb") as f:
        f.write(data)
    openssl("ts", "-query", "-data", "data.bin", "-sha256", "-cert", "-out", "query.tsq")
    openssl("ts", "-reply", "-config", "tsa.cnf", "-queryfile", "query.tsq", "-token_out", "-out", "token.der")
    with open(os.path.join(work, "token.der"), "rb") as f:
        return cms.ContentInfo.load(f.read())


def attribute(oid, value):
    return cms.CMSAttribute({"type": oid, "values": [value]})


def raw(der):
    return core.Any.load(der)


try:
    for name in ("tsa.cnf", "tsa.key", "tsa.pem"):
        shutil.copy(os.path.join(here, "..", "protocols", name), work)
    with open(os.path.join(work, "tsaserial"), "w") as f:
        f.write("01\n")
    openssl("req", "-x509", "-new", "-nodes", "-newkey", "rsa:2048", "-keyout", "signer.key", "-subj",
            "/CN=cades fixture signer", "-days", "3650", "-outform", "DER", "-out", "signer.der")
    with open(os.path.join(work, "signer.der"), "rb") as f:
        certificate_der = f.read()
    certificate = x509.Certificate.load(certificate_der)
    with open(os.path.join(work, "signer.key"), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)

    content = b"CAdES fixture content\n"
    sha256 = algos.DigestAlgorithm({"algorithm": "sha256"})
    signing_certificate = {
        "certs": [{"cert_hash": hashlib.sha256(certificate_der).digest(),
                   "issuer_serial": {"issuer": [x509.GeneralName({"directory_name": certificate.issuer})],
                                     "serial_number": certificate.serial_number}}]}
    signed = cms.CMSAttributes([
        attribute("content_type", "data"),
        attribute("message_digest", hashlib.sha256(content).digest()),
        attribute("signing_time", cms.Time({"utc_time": datetime.datetime(2026, 12, 15, 12, 0, 0,
                                                                          tzinfo=datetime.timezone.utc)})),
        attribute("1.2.840.113549.1.9.16.2.47", tsp.SigningCertificateV2(signing_certificate)),
        attribute("1.2.840.113549.1.9.16.2.15", raw(fixture("policy.der"))),
        attribute("1.2.840.113549.1.9.16.2.20", token_over(content)),
        attribute("1.2.840.113549.1.9.16.2.16", raw(fixture("commitment.der"))),
        attribute("1.2.840.113549.1.9.16.2.17", raw(fixture("signer-location.der"))),
    ])
    signature = key.sign(signed.dump(), padding.PKCS1v15(), hashes.SHA256())

    refs = fixture("certificate-refs.der") + fixture("revocation-refs.der")
    unsigned = cms.CMSAttributes([
        attribute("signature_time_stamp_token", token_over(signature)),
        attribute("1.2.840.113549.1.9.16.2.21", raw(fixture("certificate-refs.der"))),
        attribute("1.2.840.113549.1.9.16.2.22", raw(fixture("revocation-refs.der"))),
        attribute("1.2.840.113549.1.9.16.2.23", raw(fixture("certificate-values.der"))),
        attribute("1.2.840.113549.1.9.16.2.24", raw(fixture("revocation-values.der"))),
        attribute("1.2.840.113549.1.9.16.2.25", token_over(signature + refs)),
        attribute("1.2.840.113549.1.9.16.2.26", token_over(refs)),
        attribute("1.2.840.113549.1.9.16.2.27", token_over(content + signature)),
    ])
    signer = cms.SignerInfo({
        "version": "v1",
        "sid": cms.SignerIdentifier({"issuer_and_serial_number": {"issuer": certificate.issuer,
                                                                  "serial_number": certificate.serial_number}}),
        "digest_algorithm": sha256,
        "signed_attrs": signed,
        "signature_algorithm": algos.SignedDigestAlgorithm({"algorithm": "sha256_rsa"}),
        "signature": signature,
        "unsigned_attrs": unsigned,
    })
    message = cms.ContentInfo({
        "content_type": "signed_data",
        "content": cms.SignedData({
            "version": "v1",
            "digest_algorithms": [sha256],
            "encap_content_info": {"content_type": "data", "content": content},
            "certificates": [certificate],
            "signer_infos": [signer],
        }),
    })
    with open(os.path.join(out, "cades-signature.der"), "wb") as f:
        f.write(message.dump(force=True))
    # the signature must hold for OpenSSL, its signing-certificate attribute included, before it is worth keeping
    signature_file = os.path.join(out, "cades-signature.der")
    openssl("cms", "-verify", "-inform", "DER", "-in", signature_file, "-noverify", "-certsout", "signer.pem",
            "-out", os.devnull)
    openssl("cms", "-verify", "-cades", "-inform", "DER", "-in", signature_file, "-CAfile", "signer.pem",
            "-purpose", "any", "-out", os.devnull)
finally:
    shutil.rmtree(work)
