// OCSP response messages, responder identifiers, single responses and signed basic responses.
#include "pki/ocsp/Response.h"

#include <asn1data/ocsp.h>

#include "../traits_codec.h"
#include "pki/PrimitiveTraits.h"
#include "pki/ocsp/CertIDChecker.h"
#include "pki/ocsp/OcspExtensions.h"
#include "signing.h"

namespace Korvel::PKI::OCSP {

using ASN1::CCodeClassT;
using ASN1::CopyInContext;
using ASN1::HeapNew;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

}  // namespace

// Response message.

struct CResponseMessage::Impl {
    Impl() = default;
    Impl(const Impl &other) : responseStatus(other.responseStatus) {
        ASN1::copy_to_auto_ptr(responseType, other.responseType.get());
        ASN1::copy_to_auto_ptr(response, other.response.get());
    }

    ResponseStatus responseStatus = internalError;
    std::unique_ptr<std::string> responseType;
    std::unique_ptr<CBlob> response;
};

CResponseMessage::CResponseMessage() : impl_(new Impl()) {}
CResponseMessage::CResponseMessage(const CResponseMessage &other) : impl_(new Impl(other.impl())) {}
CResponseMessage &CResponseMessage::operator=(const CResponseMessage &other) {
    if (this != &other) impl_.reset(new Impl(other.impl()));
    return *this;
}
CResponseMessage::~CResponseMessage() = default;
void CResponseMessage::clear() { impl_.reset(); }

CResponseMessage::Impl &CResponseMessage::impl() const {
    if (!impl_) impl_.reset(new Impl());
    return *impl_;
}

ResponseStatus CResponseMessage::get_responseStatus() const { return impl().responseStatus; }
void CResponseMessage::put_responseStatus(ResponseStatus status) { impl().responseStatus = status; }
const char *CResponseMessage::get_responseType() const {
    return impl().responseType ? impl().responseType->c_str() : nullptr;
}
const CBlob *CResponseMessage::get_response() const { return impl().response.get(); }

void CResponseMessage::put_response(const char *type, const CBlob *response) {
    if ((type == nullptr) != (response == nullptr)) ATL::AtlThrow(E_INVALIDARG);
    impl().responseType.reset(type != nullptr ? new std::string(type) : nullptr);
    ASN1::copy_to_auto_ptr(impl().response, response);
}

CBlob CResponseMessage::encode() const { return ASN1::asn1Encode<ASN1T_OCSPResponse_traits>(*this); }

void CResponseMessage::decode(const CBlob &der) {
    if (der.cbData() == 0 || der.pbData() == nullptr) ATL::AtlThrow(E_INVALIDARG);
    ASN1::asn1Decode<ASN1T_OCSPResponse_traits>(der, *this);
}

void ASN1T_OCSPResponse_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_OCSPResponse &out, const CResponseMessage &in) {
    out.responseStatus = in.get_responseStatus();
    if (in.get_responseType() == nullptr) return;
    out.m.responseBytesPresent = 1;
    ASN1::ASN1TObjId_traits::set(ctxt, out.responseBytes.responseType, in.get_responseType());
    // The octets as they are: nothing decoded stands in for them.
    ASN1::ASN1TDynOctStr_traits::set(ctxt, out.responseBytes.response, *in.get_response());
}

void ASN1T_OCSPResponse_traits::get(const asn1data::ASN1T_OCSPResponse &in, CResponseMessage &out) {
    out.put_responseStatus(static_cast<ResponseStatus>(in.responseStatus));
    if (!in.m.responseBytesPresent) {
        out.put_response(nullptr, nullptr);
        return;
    }
    CStringProxy type(nullptr);
    ASN1::ASN1TObjId_traits::get(in.responseBytes.responseType, type);
    CBlob octets;
    ASN1::ASN1TDynOctStr_traits::get(in.responseBytes.response, octets);
    out.put_response(type.c_str(), &octets);
}

// Responder identifier.

CResponderID::CResponderID() : type_(byName) {}
CResponderID::CResponderID(Type type, const CBlob &value) : type_(type), value_(value) {}
CResponderID::CResponderID(const CResponderID &other) = default;
CResponderID &CResponderID::operator=(const CResponderID &other) = default;
CResponderID::~CResponderID() = default;

CResponderID &CResponderID::fromCert(Type type, const CBlob &certificate) {
    const zt::capi::OwnedCertificate context = detail::ParseCertificate(certificate);
    const CERT_INFO &info = *context.get()->pCertInfo;
    if (type == byName) {
        put_value(type, CBlob(info.Subject.pbData, info.Subject.cbData));
    } else if (type == byKey) {
        constexpr DWORD kVerificationProviderType = 75;
        zt::capi::OwnedProvider provider;
        if (!CryptAcquireContextA(provider.out(), nullptr, nullptr, kVerificationProviderType, CRYPT_VERIFYCONTEXT))
            ThrowLastError();
        const CRYPT_BIT_BLOB &key = info.SubjectPublicKeyInfo.PublicKey;
        put_value(type, MakeHash(provider.get(), CALG_SHA1, CBlob(key.pbData, key.cbData)));
    } else {
        ATL::AtlThrow(E_INVALIDARG);
    }
    return *this;
}

void CResponderID::put_value(Type type, const CBlob &value) {
    type_ = type;
    value_ = value;
}

CBlob CResponderID::encode() const { return ASN1::asn1Encode<ASN1T_ResponderID_traits>(*this); }
void CResponderID::decode(const CBlob &der) { ASN1::asn1Decode<ASN1T_ResponderID_traits>(der, *this); }

bool operator==(const CResponderID &a, const CResponderID &b) {
    if (a.get_type() != b.get_type()) return false;
    if (a.get_type() == CResponderID::byKey) return a.get_value() == b.get_value();
    CERT_NAME_BLOB first{static_cast<DWORD>(a.get_value().cbData()), a.get_value().pbData()};
    CERT_NAME_BLOB second{static_cast<DWORD>(b.get_value().cbData()), b.get_value().pbData()};
    return CertCompareCertificateName(kEncoding, &first, &second) != FALSE;
}
bool operator!=(const CResponderID &a, const CResponderID &b) { return !(a == b); }

void ASN1T_ResponderID_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_ResponderID &out, const CResponderID &in) {
    if (in.get_type() == CResponderID::byKey) {
        auto *value = HeapNew<ASN1TDynOctStr>(ctxt);
        ASN1::ASN1TDynOctStr_traits::set(ctxt, *value, in.get_value());
        out.t = T_ResponderID_byKey;
        out.u.byKey = value;
    } else if (in.get_type() == CResponderID::byName) {
        auto *value = HeapNew<asn1data::ASN1T_Name>(ctxt);
        ASN1::ASN1T_Name_traits::set(ctxt, *value, in.get_value());
        out.t = T_ResponderID_byName;
        out.u.byName = value;
    } else {
        ATL::AtlThrow(E_INVALIDARG);
    }
}

void ASN1T_ResponderID_traits::get(const asn1data::ASN1T_ResponderID &in, CResponderID &out) {
    CBlob value;
    if (in.t == T_ResponderID_byKey) {
        ASN1::ASN1TDynOctStr_traits::get(*in.u.byKey, value);
        out.put_value(CResponderID::byKey, value);
    } else if (in.t == T_ResponderID_byName) {
        ASN1::ASN1T_Name_traits::get(*in.u.byName, value);
        out.put_value(CResponderID::byName, value);
    } else {
        ATL::AtlThrow(E_INVALIDARG);
    }
}

// Single response.

struct CSingleResponse::Impl {
    Impl() : reqCert(CReqCert::certificate, CBlob()), thisUpdate(0L, 0u) {}
    Impl(const Impl &other) : reqCert(other.reqCert), certStatus(other.certStatus), thisUpdate(other.thisUpdate) {
        ASN1::copy_to_auto_ptr(nextUpdate, other.nextUpdate.get());
        ASN1::copy_to_auto_ptr(singleExtensions, other.singleExtensions.get());
    }
    void clear() {
        nextUpdate.reset();
        singleExtensions.reset();
    }

    CReqCert reqCert;
    CCertStatus certStatus;
    CDateTime thisUpdate;
    std::unique_ptr<CDateTime> nextUpdate;
    std::unique_ptr<ASN1::CExtensions> singleExtensions;
};

CSingleResponse::CSingleResponse() : impl_(new Impl()) {}
CSingleResponse::CSingleResponse(const CReqCert &reqCert, const CCertStatus &certStatus, const CDateTime &thisUpdate)
    : CSingleResponse() {
    impl_->reqCert = reqCert;
    impl_->certStatus = certStatus;
    impl_->thisUpdate = thisUpdate;
}
CSingleResponse::CSingleResponse(const CSingleResponse &other) : impl_(new Impl(other.impl())) {}
CSingleResponse &CSingleResponse::operator=(const CSingleResponse &other) {
    if (impl_ != other.impl_) impl_.reset(new Impl(other.impl()));
    return *this;
}
CSingleResponse::~CSingleResponse() = default;
void CSingleResponse::clear() { impl_.reset(); }

CSingleResponse::Impl &CSingleResponse::impl() const {
    if (!impl_) impl_.reset(new Impl());
    return *impl_;
}

const CReqCert &CSingleResponse::get_reqCert() const { return impl().reqCert; }
const CCertStatus &CSingleResponse::get_certStatus() const { return impl().certStatus; }
const CDateTime &CSingleResponse::get_thisUpdate() const { return impl().thisUpdate; }
const CDateTime *CSingleResponse::get_nextUpdate() const { return impl().nextUpdate.get(); }
const ASN1::CExtensions *CSingleResponse::get_singleExtensions() const { return impl().singleExtensions.get(); }
void CSingleResponse::put_nextUpdate(const CDateTime *nextUpdate) {
    ASN1::copy_to_auto_ptr(impl().nextUpdate, nextUpdate);
}
void CSingleResponse::put_singleExtensions(const ASN1::CExtensions *extensions) {
    ASN1::copy_to_auto_ptr(impl().singleExtensions, extensions);
}

// Basic response.

struct CBasicResponse::Impl {
    Impl() : producedAt(0L, 0u) {}
    Impl(const Impl &other)
        : version(other.version),
          producedAt(other.producedAt),
          responderID(other.responderID),
          responses(other.responses),
          clockPrecision(other.clockPrecision) {
        ASN1::copy_to_auto_ptr(signatureAlgorithm, other.signatureAlgorithm.get());
        ASN1::copy_to_auto_ptr(signature, other.signature.get());
        ASN1::copy_to_auto_ptr(certs, other.certs.get());
        ASN1::copy_to_auto_ptr(responseExtensions, other.responseExtensions.get());
    }

    static unsigned int determineVersion(const CSingleResponseList *responses);
    const char *writtenTime(ASN1CTXT *ctxt, const CDateTime &time) const;
    void fillASN1T_SingleResponse(ASN1CTXT *ctxt, asn1data::ASN1T_SingleResponse &out,
                                  const CSingleResponse &in) const;
    void fillASN1T_ResponseData(ASN1CTXT *ctxt, asn1data::ASN1T_ResponseData &out) const;
    void fillASN1T_BasicOCSPResponse(ASN1CTXT *ctxt, asn1data::ASN1T_BasicOCSPResponse &out) const;
    static CSingleResponse readASN1T_SignleResponse(const asn1data::ASN1T_SingleResponse &in);
    void readASN1T_ResponseData(const asn1data::ASN1T_ResponseData &in);
    void readASN1T_BasicOCSPResponse(const asn1data::ASN1T_BasicOCSPResponse &in);
    CBlob tbsResponseDataEncode() const;

    unsigned int version = 0;
    CDateTime producedAt;
    CResponderID responderID;
    std::unique_ptr<ASN1::CAlgorithmIdentifierEx> signatureAlgorithm;
    std::unique_ptr<CBlob> signature;
    CSingleResponseList responses;
    std::unique_ptr<CBlobList> certs;
    std::unique_ptr<ASN1::CExtensions> responseExtensions;
    CBlob tbsBytes;
    CClockPrecision clockPrecision;
};

namespace {

struct BasicOCSPResponse_fill {
    using ASN1_T = asn1data::ASN1T_BasicOCSPResponse;
    static void set(ASN1CTXT *ctxt, ASN1_T &out, const CBasicResponse::Impl &in) {
        in.fillASN1T_BasicOCSPResponse(ctxt, out);
    }
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value) {
        return CCodeClassT<ASN1_T, asn1data::ASN1C_BasicOCSPResponse>::encode(buffer, value);
    }
};

struct ResponseData_fill {
    using ASN1_T = asn1data::ASN1T_ResponseData;
    static void set(ASN1CTXT *ctxt, ASN1_T &out, const CBasicResponse::Impl &in) {
        in.fillASN1T_ResponseData(ctxt, out);
    }
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value) {
        return CCodeClassT<ASN1_T, asn1data::ASN1C_ResponseData>::encode(buffer, value);
    }
};

int DecodeResponseData(ASN1CTXT *ctxt) {
    asn1data::ASN1T_ResponseData value;
    return asn1data::asn1D_ResponseData(ctxt, &value, ASN1EXPL, 0);
}

}  // namespace

unsigned int CBasicResponse::Impl::determineVersion(const CSingleResponseList *responses) {
    if (responses == nullptr) return 0;
    for (const CSingleResponse &response : *responses)
        if (response.get_reqCert().get_certID() == nullptr) return 1;
    return 0;
}

const char *CBasicResponse::Impl::writtenTime(ASN1CTXT *ctxt, const CDateTime &time) const {
    return ASN1::DateToASN1GeneralizedTime(ctxt, clockPrecision.truncateDigits(time), clockPrecision.isSecondPrecision());
}

void CBasicResponse::Impl::fillASN1T_SingleResponse(ASN1CTXT *ctxt, asn1data::ASN1T_SingleResponse &out,
                                                    const CSingleResponse &in) const {
    ASN1T_ReqCert_set(ctxt, out.reqCert, in.get_reqCert());
    ASN1T_CertStatus_traits::set(ctxt, out.certStatus, in.get_certStatus());
    out.thisUpdate = writtenTime(ctxt, in.get_thisUpdate());
    if (const CDateTime *nextUpdate = in.get_nextUpdate()) {
        out.m.nextUpdatePresent = 1;
        out.nextUpdate = writtenTime(ctxt, *nextUpdate);
    }
    const ASN1::CExtensions *extensions = in.get_singleExtensions();
    if (extensions != nullptr && !extensions->empty()) {
        out.m.singleExtensionsPresent = 1;
        ASN1::ASN1T_Extensions_traits::set(ctxt, out.singleExtensions, *extensions);
    }
}

void CBasicResponse::Impl::fillASN1T_ResponseData(ASN1CTXT *ctxt, asn1data::ASN1T_ResponseData &out) const {
    if (version != 0) {
        out.m.versionPresent = 1;
        out.version = version;
    }
    ASN1T_ResponderID_traits::set(ctxt, out.responderID, responderID);
    out.producedAt = writtenTime(ctxt, producedAt);
    for (const CSingleResponse &response : responses) {
        auto *item = HeapNew<asn1data::ASN1T_SingleResponse>(ctxt);
        fillASN1T_SingleResponse(ctxt, *item, response);
        if (rtDListAppend(ctxt, &out.responses, item) == nullptr) ATL::AtlThrow(kCodecMemory);
    }
    if (responseExtensions && !responseExtensions->empty()) {
        out.m.responseExtensionsPresent = 1;
        ASN1::ASN1T_Extensions_traits::set(ctxt, out.responseExtensions, *responseExtensions);
    }
}

void CBasicResponse::Impl::fillASN1T_BasicOCSPResponse(ASN1CTXT *ctxt, asn1data::ASN1T_BasicOCSPResponse &out) const {
    fillASN1T_ResponseData(ctxt, out.tbsResponseData);
    ASN1::ASN1T_AlgorithmIdentifier_traits::set(ctxt, out.signatureAlgorithm, *signatureAlgorithm);
    ASN1::ASN1TDynBitStr_traits::set(ctxt, out.signature, *signature);
    if (certs && !certs->empty()) {
        out.m.certsPresent = 1;
        ASN1::CBlobList_Certificate_traits::set(ctxt, out.certs, *certs);
    }
}

CSingleResponse CBasicResponse::Impl::readASN1T_SignleResponse(const asn1data::ASN1T_SingleResponse &in) {
    CReqCert reqCert(CReqCert::certificate, CBlob());
    ASN1T_ReqCert_get(in.reqCert, reqCert);
    CCertStatus certStatus;
    ASN1T_CertStatus_traits::get(in.certStatus, certStatus);
    CSingleResponse response(reqCert, certStatus, CDateTime(in.thisUpdate));
    if (in.m.nextUpdatePresent && in.nextUpdate != nullptr && in.nextUpdate[0] != '\0') {
        const CDateTime nextUpdate(in.nextUpdate);
        response.put_nextUpdate(&nextUpdate);
    }
    if (in.m.singleExtensionsPresent) {
        ASN1::CExtensions extensions;
        ASN1::ASN1T_Extensions_traits::get(in.singleExtensions, extensions);
        response.put_singleExtensions(&extensions);
    }
    return response;
}

void CBasicResponse::Impl::readASN1T_ResponseData(const asn1data::ASN1T_ResponseData &in) {
    version = in.m.versionPresent ? in.version : 0;
    ASN1T_ResponderID_traits::get(in.responderID, responderID);
    producedAt = CDateTime(in.producedAt);
    for (const Asn1RTDListNode *node = in.responses.head; node != nullptr; node = node->next)
        responses.push_back(readASN1T_SignleResponse(*static_cast<const asn1data::ASN1T_SingleResponse *>(node->data)));
    if (in.m.responseExtensionsPresent) {
        responseExtensions.reset(new ASN1::CExtensions());
        ASN1::ASN1T_Extensions_traits::get(in.responseExtensions, *responseExtensions);
    }
}

void CBasicResponse::Impl::readASN1T_BasicOCSPResponse(const asn1data::ASN1T_BasicOCSPResponse &in) {
    readASN1T_ResponseData(in.tbsResponseData);
    signatureAlgorithm.reset(new ASN1::CAlgorithmIdentifierEx());
    ASN1::ASN1T_AlgorithmIdentifier_get(*signatureAlgorithm, in.signatureAlgorithm);
    signature.reset(new CBlob());
    ASN1::ASN1TDynBitStr_traits::get(in.signature, *signature);
    if (in.m.certsPresent) {
        certs.reset(new CBlobList());
        ASN1::CBlobList_Certificate_traits::get(in.certs, *certs);
    }
}

CBlob CBasicResponse::Impl::tbsResponseDataEncode() const { return ASN1::asn1Encode<ResponseData_fill>(*this); }

CBasicResponse::CBasicResponse() : impl_(new Impl()) {}
CBasicResponse::CBasicResponse(const CDateTime &producedAt, const CResponderID &responderID) : CBasicResponse() {
    impl_->producedAt = producedAt;
    impl_->responderID = responderID;
}
CBasicResponse::CBasicResponse(const CBasicResponse &other) : impl_(new Impl(other.impl())) {}
CBasicResponse &CBasicResponse::operator=(const CBasicResponse &other) {
    if (this != &other) impl_.reset(new Impl(other.impl()));
    return *this;
}
CBasicResponse::~CBasicResponse() = default;
void CBasicResponse::clear() { impl_.reset(); }

CBasicResponse::Impl &CBasicResponse::impl() const {
    if (!impl_) impl_.reset(new Impl());
    return *impl_;
}

unsigned int CBasicResponse::get_version() const { return impl().version; }
const CDateTime &CBasicResponse::get_producedAt() const { return impl().producedAt; }
const CResponderID &CBasicResponse::get_responderID() const { return impl().responderID; }
const ASN1::CAlgorithmIdentifierEx *CBasicResponse::get_signatureAlgorithm() const {
    return impl().signatureAlgorithm.get();
}
const CBlob *CBasicResponse::get_signature() const { return impl().signature.get(); }
const CSingleResponseList &CBasicResponse::get_responses() const { return impl().responses; }
const CBlobList *CBasicResponse::get_certs() const { return impl().certs.get(); }
const ASN1::CExtensions *CBasicResponse::get_responseExtensions() const { return impl().responseExtensions.get(); }

void CBasicResponse::put_responses(const CSingleResponseList &responses) {
    impl().version = Impl::determineVersion(&responses);
    if (&responses != &impl().responses) impl().responses = responses;
}
void CBasicResponse::put_certs(const CBlobList *certs) { ASN1::copy_to_auto_ptr(impl().certs, certs); }
void CBasicResponse::put_responseExtensions(const ASN1::CExtensions *extensions) {
    ASN1::copy_to_auto_ptr(impl().responseExtensions, extensions);
}
void CBasicResponse::put_clockPrecisionDigits(int digits) { impl().clockPrecision.put_clockPrecisionDigits(digits); }

CBlob CBasicResponse::encode() const {
    if (!impl().signature || !impl().signatureAlgorithm) ATL::AtlThrow(E_FAIL);
    return ASN1::asn1Encode<BasicOCSPResponse_fill>(impl());
}

void CBasicResponse::decode(const CBlob &der) {
    if (der.cbData() == 0 || der.pbData() == nullptr) ATL::AtlThrow(E_INVALIDARG);
    ASN1BERDecodeBuffer decoder(der.pbData(), der.cbData());
    asn1data::ASN1T_BasicOCSPResponse decoded;
    const int status = CCodeClassT<asn1data::ASN1T_BasicOCSPResponse, asn1data::ASN1C_BasicOCSPResponse>::decode(decoder, decoded);
    if (status < 0) ThrowCodecStatus(status);
    // Read whole before it replaces anything; the clock precision is the holder's, not the message's.
    std::unique_ptr<Impl> read(new Impl());
    read->clockPrecision = impl().clockPrecision;
    read->readASN1T_BasicOCSPResponse(decoded);
    read->tbsBytes = detail::DecodedTbs(der, DecodeResponseData);
    impl_.swap(read);
}

void CBasicResponse::sign(unsigned long long provider, unsigned int keySpec,
                          const ASN1::CAlgorithmIdentifierEx &algorithm) {
    Impl &record = impl();
    CBlob signature = detail::SignBytes(provider, keySpec, algorithm, record.tbsResponseDataEncode());
    record.signatureAlgorithm.reset(new ASN1::CAlgorithmIdentifierEx(algorithm));
    record.signature.reset(new CBlob(signature));
}

bool CBasicResponse::verify(const CBlob &certificate) const {
    const Impl &record = impl();
    if (!record.signature || !record.signatureAlgorithm) ATL::AtlThrow(E_FAIL);
    const CBlob bytes = record.tbsBytes.cbData() != 0 ? record.tbsBytes : record.tbsResponseDataEncode();
    return detail::VerifyBytes(bytes, *record.signature, *record.signatureAlgorithm, certificate);
}

void ASN1T_BasicOCSPResponse_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_BasicOCSPResponse &out, const CBlob &in) {
    ASN1::asn1DecodeT<ASN1T_BasicOCSPResponse_traits>(in, ctxt, out);
}
void ASN1T_BasicOCSPResponse_traits::get(const asn1data::ASN1T_BasicOCSPResponse &in, CBlob &out) {
    out = ASN1::asn1EncodeT<ASN1T_BasicOCSPResponse_traits>(in);
}

ZT_PKI_TRAITS_CODEC(ASN1T_OCSPResponse_traits, OCSPResponse)
ZT_PKI_TRAITS_CODEC(ASN1T_ResponderID_traits, ResponderID)
ZT_PKI_TRAITS_CODEC(ASN1T_BasicOCSPResponse_traits, BasicOCSPResponse)

}  // namespace Korvel::PKI::OCSP
