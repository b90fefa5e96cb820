"""The DVCS syntax of RFC 3029 (Data Validation and Certification Server Protocols), appendix "ASN.1
module", over python3-pyasn1. Debian's python3-pyasn1-modules (0.2.8) has no module for it, and the
class-codec tests want a reader of DVCS messages that is not ours: this one is written from the RFC's
module (IMPLICIT TAGS; an implicit tag on a CHOICE counts as explicit, as X.680 has it), with the types the
RFC imports taken from the package's rfc5280, rfc5652, rfc2634, rfc6960, rfc4210 and rfc5751, and
DigestInfo from PKCS #7 (RFC 2315) written out. One departure: the RFC's Data offers messageImprint and
certs, both untagged SEQUENCEs, which no decoder can tell apart; certs carries [0] here, the tag by which
the engine tells them apart."""
from pyasn1.type import constraint, namedtype, namedval, tag, univ, useful
from pyasn1_modules import rfc2634, rfc4210, rfc5280, rfc5652, rfc5751, rfc6960

MAX = float("inf")


def _implicit(n, cls, *args, **kwargs):
    return cls(*args, **kwargs).subtype(implicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatConstructed, n))


def _explicit(n, cls, *args, **kwargs):
    return cls(*args, **kwargs).subtype(explicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatConstructed, n))


class DigestInfo(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("digestAlgorithm", rfc5280.AlgorithmIdentifier()),
        namedtype.NamedType("digest", univ.OctetString()))


class Nonce(univ.Integer):
    pass


class ServiceType(univ.Enumerated):
    namedValues = namedval.NamedValues(("cpd", 1), ("vsd", 2), ("cpkc", 3), ("ccpd", 4))


class DVCSTime(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("genTime", useful.GeneralizedTime()),
        namedtype.NamedType("timeStampToken", rfc5652.ContentInfo()))


class PathProcInput(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("acceptablePolicySet", univ.SequenceOf(componentType=rfc5280.PolicyInformation()).subtype(
            sizeSpec=constraint.ValueSizeConstraint(1, MAX))),
        namedtype.DefaultedNamedType("inhibitPolicyMapping", univ.Boolean(False)),
        namedtype.DefaultedNamedType("explicitPolicyReqd", univ.Boolean(False).subtype(
            implicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatSimple, 0))),
        namedtype.DefaultedNamedType("inhibitAnyPolicy", univ.Boolean(False).subtype(
            implicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatSimple, 1))))


class CertEtcToken(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("certificate", _implicit(0, rfc5280.Certificate)),
        namedtype.NamedType("esscertid", _implicit(1, rfc2634.ESSCertID)),
        namedtype.NamedType("pkistatus", _implicit(2, rfc4210.PKIStatusInfo)),
        namedtype.NamedType("assertion", _implicit(3, rfc5652.ContentInfo)),
        namedtype.NamedType("crl", _implicit(4, rfc5280.CertificateList)),
        namedtype.NamedType("ocspcertstatus", _explicit(5, rfc6960.CertStatus)),
        namedtype.NamedType("oscpcertid", _implicit(6, rfc6960.CertID)),
        namedtype.NamedType("oscpresponse", _implicit(7, rfc6960.OCSPResponse)),
        namedtype.NamedType("capabilities", _implicit(8, rfc5751.SMIMECapabilities)),
        namedtype.NamedType("extension", rfc5280.Extension()))


class TargetEtcChain(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("target", CertEtcToken()),
        namedtype.OptionalNamedType("chain", univ.SequenceOf(componentType=CertEtcToken()).subtype(
            sizeSpec=constraint.ValueSizeConstraint(1, MAX))),
        namedtype.OptionalNamedType("pathProcInput", _implicit(0, PathProcInput)))


class Data(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("message", univ.OctetString()),
        namedtype.NamedType("messageImprint", DigestInfo()),
        namedtype.NamedType("certs", univ.SequenceOf(componentType=TargetEtcChain()).subtype(
            sizeSpec=constraint.ValueSizeConstraint(1, MAX),
            implicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatConstructed, 0))))


class DVCSRequestInformation(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.DefaultedNamedType("version", univ.Integer(1)),
        namedtype.NamedType("service", ServiceType()),
        namedtype.OptionalNamedType("nonce", Nonce()),
        namedtype.OptionalNamedType("requestTime", DVCSTime()),
        namedtype.OptionalNamedType("requester", _implicit(0, rfc5280.GeneralNames)),
        namedtype.OptionalNamedType("requestPolicy", _implicit(1, rfc5280.PolicyInformation)),
        namedtype.OptionalNamedType("dvcs", _implicit(2, rfc5280.GeneralNames)),
        namedtype.OptionalNamedType("dataLocations", _implicit(3, rfc5280.GeneralNames)),
        namedtype.OptionalNamedType("extensions", _implicit(4, rfc5280.Extensions)))


class DVCSRequest(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("requestInformation", DVCSRequestInformation()),
        namedtype.NamedType("data", Data()),
        namedtype.OptionalNamedType("transactionIdentifier", rfc5280.GeneralName()))


class DVCSErrorNotice(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("transactionStatus", rfc4210.PKIStatusInfo()),
        namedtype.OptionalNamedType("transactionIdentifier", rfc5280.GeneralName()))


class DVCSCertInfo(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.DefaultedNamedType("version", univ.Integer(1)),
        namedtype.NamedType("dvReqInfo", DVCSRequestInformation()),
        namedtype.NamedType("messageImprint", DigestInfo()),
        namedtype.NamedType("serialNumber", univ.Integer()),
        namedtype.NamedType("responseTime", DVCSTime()),
        namedtype.OptionalNamedType("dvStatus", _implicit(0, rfc4210.PKIStatusInfo)),
        namedtype.OptionalNamedType("policy", _implicit(1, rfc5280.PolicyInformation)),
        namedtype.OptionalNamedType("reqSignature", _implicit(2, rfc5652.SignerInfos)),
        namedtype.OptionalNamedType("certs", univ.SequenceOf(componentType=TargetEtcChain()).subtype(
            sizeSpec=constraint.ValueSizeConstraint(1, MAX),
            implicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatConstructed, 3))),
        namedtype.OptionalNamedType("extensions", rfc5280.Extensions()))


class DVCSResponse(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("dvCertInfo", DVCSCertInfo()),
        namedtype.NamedType("dvErrorNote", _implicit(0, DVCSErrorNotice)))
