#!/usr/bin/python3
"""Prints what python3-pyasn1-modules reads in a DER file, one fact a line, for the class-codec tests to
compare with what they encoded. Usage: pyasn1-dump.py (p10|crmf|status|error|cmp|ocspreq|smimecaps|keypref|tsq|tsr|
dvcsreq|dvcsresp|dvcstoken <file.der>)...: the facts
of each file, each file's followed by a line "--" (one interpreter for many files: pyasn1 is slow to load).
  p10:    subject <hex>, key <hex>, then attribute <oid> for each attribute in order
  crmf:   for each message: certReqId <n>, subject <hex>, key <hex>, popo <alternative or none>
  status: status <n>, text <utf-8> for each text, failInfo <bits as 0 and 1>
  error:  the status lines, then code <n> and detail <utf-8> for each detail
  cmp:    a whole message: body <alternative>, pvno <n>, then tid, snonce and rnonce <hex or none>
  ocspreq: an OCSP request: version <n or none>, for each request: certID <hash oid> <name hash> <key hash>
          <serial>; nonce <hex of the extension value or none>, then signature <oid> <hex> and certs <n> when
          signed
  smimecaps: capability <oid> <parameters hex or none> for each capability in order
  keypref: an SMIMEEncryptionKeyPreference: <alternative> <hex of its DER>
  tsq:    a time-stamp request: imprint <hash oid> <hex>, policy <oid or none>, nonce <0x hex or none>, certReq <0|1>
  tsr:    a time-stamp response: status <n>, then for a token the TSTInfo's policy, imprint, serial <0x hex>,
          time <text>, accuracy <seconds> <millis> <micros> (0 for each left out, or none) and nonce
  dvcsreq, dvcsresp, dvcstoken: a DVCS request, response or certificate token read by the RFC 3029 schema
          beside this script: der same|differs (the schema's DER of what it read against the file), then
          for a request or certificate information version <n>, service <n>, nonce <0x hex or none>,
          data <alternative> (requests), tokens <alternative>... (every target and chain token in order),
          for an error notice error <status>, for a token token <alternative>"""
import os
import sys

from pyasn1.codec.der import decoder, encoder
from pyasn1_modules import rfc2986, rfc3161, rfc4210, rfc4211, rfc5652, rfc5751, rfc6960

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rfc3029_schema  # noqa: E402  (beside this script)


def hexof(value):
    return encoder.encode(value).hex()


def status_lines(info):
    out = ["status %d" % int(info["status"])]
    if info["statusString"].isValue:
        out += ["text " + str(t) for t in info["statusString"]]
    if info["failInfo"].isValue:
        out.append("failInfo " + "".join(str(b) for b in info["failInfo"]))
    return out


def imprint_lines(value, policy):
    imprint = value["messageImprint"]
    return ["imprint %s %s" % (imprint["hashAlgorithm"]["algorithm"], imprint["hashedMessage"].asOctets().hex()),
            "policy " + (str(value[policy]) if value[policy].isValue else "none")]


def optional_int(value):
    return "0x%x" % int(value) if value.isValue else "none"


def dvcs_info_lines(info):
    return ["version %d" % int(info["version"]), "service %d" % int(info["service"]),
            "nonce " + optional_int(info["nonce"])]


def dvcs_token_lines(chains):
    kinds = []
    for chain in chains:
        kinds.append(chain["target"].getName())
        if chain["chain"].isValue:
            kinds += [t.getName() for t in chain["chain"]]
    return ["tokens " + " ".join(kinds)]


def main(kind, path):
    der = open(path, "rb").read()
    lines = []
    if kind == "p10":
        req, rest = decoder.decode(der, asn1Spec=rfc2986.CertificationRequest())
        info = req["certificationRequestInfo"]
        lines += ["subject " + hexof(info["subject"]), "key " + hexof(info["subjectPKInfo"])]
        lines += ["attribute " + str(a["type"]) for a in info["attributes"]]
    elif kind == "crmf":
        msgs, rest = decoder.decode(der, asn1Spec=rfc4211.CertReqMessages())
        for msg in msgs:
            req = msg["certReq"]
            tmpl = req["certTemplate"]
            lines.append("certReqId %d" % int(req["certReqId"]))
            # the name without the template's [5] around it
            lines.append("subject " + (hexof(tmpl["subject"].getComponent()) if tmpl["subject"].isValue else "none"))
            lines.append("key " + (tmpl["publicKey"]["subjectPublicKey"].asOctets().hex()
                                   if tmpl["publicKey"].isValue else "none"))
            lines.append("popo " + (msg["popo"].getName() if msg["popo"].isValue else "none"))
    elif kind == "status":
        info, rest = decoder.decode(der, asn1Spec=rfc4210.PKIStatusInfo())
        lines += status_lines(info)
    elif kind == "error":
        err, rest = decoder.decode(der, asn1Spec=rfc4210.ErrorMsgContent())
        lines += status_lines(err["pKIStatusInfo"])
        if err["errorCode"].isValue:
            lines.append("code %d" % int(err["errorCode"]))
        if err["errorDetails"].isValue:
            lines += ["detail " + str(t) for t in err["errorDetails"]]
    elif kind == "cmp":
        msg, rest = decoder.decode(der, asn1Spec=rfc4210.PKIMessage())
        header = msg["header"]
        lines += ["body " + msg["body"].getName(), "pvno %d" % int(header["pvno"])]
        for fact, name in (("tid", "transactionID"), ("snonce", "senderNonce"), ("rnonce", "recipNonce")):
            lines.append(fact + " " + (header[name].asOctets().hex() if header[name].isValue else "none"))
    elif kind == "ocspreq":
        req, rest = decoder.decode(der, asn1Spec=rfc6960.OCSPRequest())
        tbs = req["tbsRequest"]
        lines.append("version " + (str(int(tbs["version"])) if tbs["version"].isValue else "none"))
        for one in tbs["requestList"]:
            cid = one["reqCert"]
            lines.append("certID %s %s %s %d" % (cid["hashAlgorithm"]["algorithm"], cid["issuerNameHash"].asOctets().hex(),
                                                 cid["issuerKeyHash"].asOctets().hex(), int(cid["serialNumber"])))
        nonce = "none"
        if tbs["requestExtensions"].isValue:
            for ext in tbs["requestExtensions"]:
                if ext["extnID"] == rfc6960.id_pkix_ocsp_nonce:
                    nonce = ext["extnValue"].asOctets().hex()
        lines.append("nonce " + nonce)
        if req["optionalSignature"].isValue:
            sig = req["optionalSignature"]
            lines.append("signature %s %s" % (sig["signatureAlgorithm"]["algorithm"], sig["signature"].asOctets().hex()))
            lines.append("certs %d" % (len(sig["certs"]) if sig["certs"].isValue else 0))
    elif kind == "smimecaps":
        caps, rest = decoder.decode(der, asn1Spec=rfc5751.SMIMECapabilities())
        for cap in caps:
            params = cap["parameters"]
            lines.append("capability %s %s" % (cap["capabilityID"], params.asOctets().hex() if params.isValue else "none"))
    elif kind == "keypref":
        pref, rest = decoder.decode(der, asn1Spec=rfc5751.SMIMEEncryptionKeyPreference())
        lines.append("%s %s" % (pref.getName(), hexof(pref.getComponent())))
    elif kind == "tsq":
        req, rest = decoder.decode(der, asn1Spec=rfc3161.TimeStampReq())
        lines += imprint_lines(req, "reqPolicy")
        lines += ["nonce " + optional_int(req["nonce"]), "certReq %d" % int(bool(req["certReq"]))]
    elif kind == "tsr":
        resp, rest = decoder.decode(der, asn1Spec=rfc3161.TimeStampResp())
        lines.append("status %d" % int(resp["status"]["status"]))
        if resp["timeStampToken"].isValue:
            signed, _ = decoder.decode(resp["timeStampToken"]["content"], asn1Spec=rfc5652.SignedData())
            tst, _ = decoder.decode(signed["encapContentInfo"]["eContent"].asOctets(), asn1Spec=rfc3161.TSTInfo())
            lines += imprint_lines(tst, "policy")
            lines += ["serial 0x%x" % int(tst["serialNumber"]), "time " + str(tst["genTime"])]
            acc = tst["accuracy"]
            lines.append("accuracy " + (" ".join(str(int(acc[f])) if acc[f].isValue else "0"
                                                 for f in ("seconds", "millis", "micros")) if acc.isValue else "none"))
            lines.append("nonce " + optional_int(tst["nonce"]))
    elif kind in ("dvcsreq", "dvcsresp", "dvcstoken"):
        spec = {"dvcsreq": rfc3029_schema.DVCSRequest, "dvcsresp": rfc3029_schema.DVCSResponse,
                "dvcstoken": rfc3029_schema.CertEtcToken}[kind]
        value, rest = decoder.decode(der, asn1Spec=spec())
        lines.append("der " + ("same" if encoder.encode(value) == der else "differs"))
        if kind == "dvcsreq":
            lines += dvcs_info_lines(value["requestInformation"])
            lines.append("data " + value["data"].getName())
            if value["data"].getName() == "certs":
                lines += dvcs_token_lines(value["data"]["certs"])
        elif kind == "dvcsresp" and value.getName() == "dvCertInfo":
            info = value["dvCertInfo"]
            lines += dvcs_info_lines(info["dvReqInfo"])
            if info["certs"].isValue:
                lines += dvcs_token_lines(info["certs"])
        elif kind == "dvcsresp":
            lines.append("error %d" % int(value["dvErrorNote"]["transactionStatus"]["status"]))
        else:
            lines.append("token " + value.getName())
    else:
        raise SystemExit("unknown kind " + kind)
    if rest:
        raise SystemExit("octets after the value")
    print("\n".join(lines + ["--"]))


if __name__ == "__main__":
    for i in range(1, len(sys.argv) - 1, 2):
        main(sys.argv[i], sys.argv[i + 1])
