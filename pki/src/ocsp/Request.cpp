// The OCSP request message and its single requests.
#include "pki/ocsp/Request.h"

#include <asn1data/ocsp.h>

#include "../traits_codec.h"
#include "pki/GeneralNames.h"
#include "pki/PrimitiveTraits.h"
#include "signing.h"

namespace Korvel::PKI::OCSP {

using ASN1::HeapNew;

struct CSingleRequest::Impl {
    Impl() = default;
    Impl(const Impl &other) : reqCert(other.reqCert) {
        ASN1::copy_to_auto_ptr(singleRequestExtensions, other.singleRequestExtensions.get());
    }
    void clear() { singleRequestExtensions.reset(); }

    CReqCert reqCert;
    std::unique_ptr<ASN1::CExtensions> singleRequestExtensions;
};

CSingleRequest::CSingleRequest() : impl_(new Impl()) {}
CSingleRequest::CSingleRequest(const CReqCert &reqCert) : CSingleRequest() { impl_->reqCert = reqCert; }
CSingleRequest::CSingleRequest(const CSingleRequest &other) : impl_(new Impl(other.impl())) {}
CSingleRequest &CSingleRequest::operator=(const CSingleRequest &other) {
    if (impl_ != other.impl_) impl_.reset(new Impl(other.impl()));
    return *this;
}
CSingleRequest::~CSingleRequest() = default;

CSingleRequest::Impl &CSingleRequest::impl() const {
    if (!impl_) impl_.reset(new Impl());
    return *impl_;
}

const CReqCert &CSingleRequest::get_reqCert() const { return impl().reqCert; }
const ASN1::CExtensions *CSingleRequest::get_singleRequestExtensions() const {
    return impl().singleRequestExtensions.get();
}
void CSingleRequest::put_singleRequestExtensions(const ASN1::CExtensions *extensions) {
    ASN1::copy_to_auto_ptr(impl().singleRequestExtensions, extensions);
}

struct CRequestMessage::Impl {
    Impl() = default;
    Impl(const Impl &other) : version(other.version), requestList(other.requestList) {
        ASN1::copy_to_auto_ptr(requestorName, other.requestorName.get());
        ASN1::copy_to_auto_ptr(requestExtensions, other.requestExtensions.get());
        ASN1::copy_to_auto_ptr(signatureAlgorithm, other.signatureAlgorithm.get());
        ASN1::copy_to_auto_ptr(signature, other.signature.get());
        ASN1::copy_to_auto_ptr(signatureCerts, other.signatureCerts.get());
    }

    static unsigned int determineVersion(const CSingleRequestList *requests);
    void fillASN1T_TBSRequest(ASN1CTXT *ctxt, asn1data::ASN1T_TBSRequest &out) const;
    void fillASN1T_OCSPRequest(ASN1CTXT *ctxt, asn1data::ASN1T_OCSPRequest &out) const;
    void fillASN1T_Request(ASN1CTXT *ctxt, asn1data::ASN1T_Request &out, const CSingleRequest &in) const;
    void readASN1T_OCSPRequest(const asn1data::ASN1T_OCSPRequest &in);
    static CSingleRequest readASN1T_Request(const asn1data::ASN1T_Request &in);
    CBlob tbsRequestEncode() const;

    unsigned int version = 0;
    CSingleRequestList requestList;
    std::unique_ptr<CBlob> requestorName;
    std::unique_ptr<ASN1::CExtensions> requestExtensions;
    std::unique_ptr<ASN1::CAlgorithmIdentifierEx> signatureAlgorithm;
    std::unique_ptr<CBlob> signature;
    std::unique_ptr<CBlobList> signatureCerts;
    CBlob tbsBytes;
};

namespace {

struct OCSPRequest_traits {
    using ASN1_T = asn1data::ASN1T_OCSPRequest;
    static void set(ASN1CTXT *ctxt, ASN1_T &out, const CRequestMessage::Impl &in) { in.fillASN1T_OCSPRequest(ctxt, out); }
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value) {
        return ASN1::CCodeClassT<ASN1_T, asn1data::ASN1C_OCSPRequest>::encode(buffer, value);
    }
};

struct TBSRequest_traits {
    using ASN1_T = asn1data::ASN1T_TBSRequest;
    static void set(ASN1CTXT *ctxt, ASN1_T &out, const CRequestMessage::Impl &in) { in.fillASN1T_TBSRequest(ctxt, out); }
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value) {
        return ASN1::CCodeClassT<ASN1_T, asn1data::ASN1C_TBSRequest>::encode(buffer, value);
    }
};

int DecodeTbsRequest(ASN1CTXT *ctxt) {
    asn1data::ASN1T_TBSRequest value;
    return asn1data::asn1D_TBSRequest(ctxt, &value, ASN1EXPL, 0);
}

bool NamesCertID(const CReqCert &reqCert) { return reqCert.get_certID() != nullptr; }

}  // namespace

unsigned int CRequestMessage::Impl::determineVersion(const CSingleRequestList *requests) {
    if (requests == nullptr) return 0;
    for (const CSingleRequest &request : *requests)
        if (!NamesCertID(request.get_reqCert())) return 1;
    return 0;
}

void CRequestMessage::Impl::fillASN1T_Request(ASN1CTXT *ctxt, asn1data::ASN1T_Request &out,
                                              const CSingleRequest &in) const {
    ASN1T_ReqCert_set(ctxt, out.reqCert, in.get_reqCert());
    const ASN1::CExtensions *extensions = in.get_singleRequestExtensions();
    if (extensions != nullptr && !extensions->empty()) {
        out.m.singleRequestExtensionsPresent = 1;
        ASN1::ASN1T_Extensions_traits::set(ctxt, out.singleRequestExtensions, *extensions);
    }
}

void CRequestMessage::Impl::fillASN1T_TBSRequest(ASN1CTXT *ctxt, asn1data::ASN1T_TBSRequest &out) const {
    if (version != 0) {
        out.m.versionPresent = 1;
        out.version = version;
    }
    for (const CSingleRequest &request : requestList) {
        auto *item = HeapNew<asn1data::ASN1T_Request>(ctxt);
        fillASN1T_Request(ctxt, *item, request);
        if (rtDListAppend(ctxt, &out.requestList, item) == nullptr) ATL::AtlThrow(kCodecMemory);
    }
    if (requestorName) {
        ASN1::CGeneralName name;
        name.put_directoryName(*requestorName);
        ASN1::ASN1T_GeneralName_traits::set(ctxt, out.requestorName, name);
        out.m.requestorNamePresent = 1;
    }
    if (requestExtensions && !requestExtensions->empty()) {
        out.m.requestExtensionsPresent = 1;
        ASN1::ASN1T_Extensions_traits::set(ctxt, out.requestExtensions, *requestExtensions);
    }
}

void CRequestMessage::Impl::fillASN1T_OCSPRequest(ASN1CTXT *ctxt, asn1data::ASN1T_OCSPRequest &out) const {
    fillASN1T_TBSRequest(ctxt, out.tbsRequest);
    if (!signature || signature->cbData() == 0) return;
    if (!signatureAlgorithm) ATL::AtlThrow(static_cast<HRESULT>(CRYPT_E_BAD_MSG));
    asn1data::ASN1T_OCSPSignature &written = out.optionalSignature;
    ASN1::ASN1TDynBitStr_traits::set(ctxt, written.signature, *signature);
    ASN1::ASN1T_AlgorithmIdentifier_traits::set(ctxt, written.signatureAlgorithm, *signatureAlgorithm);
    if (signatureCerts && !signatureCerts->empty()) {
        ASN1::CBlobList_Certificate_traits::set(ctxt, written.certs, *signatureCerts);
        written.m.certsPresent = 1;
    }
    out.m.optionalSignaturePresent = 1;
}

CSingleRequest CRequestMessage::Impl::readASN1T_Request(const asn1data::ASN1T_Request &in) {
    CReqCert reqCert(CReqCert::certificate, CBlob());
    ASN1T_ReqCert_get(in.reqCert, reqCert);
    CSingleRequest request(reqCert);
    if (in.m.singleRequestExtensionsPresent) {
        ASN1::CExtensions extensions;
        ASN1::ASN1T_Extensions_traits::get(in.singleRequestExtensions, extensions);
        request.put_singleRequestExtensions(&extensions);
    }
    return request;
}

void CRequestMessage::Impl::readASN1T_OCSPRequest(const asn1data::ASN1T_OCSPRequest &in) {
    const asn1data::ASN1T_TBSRequest &tbs = in.tbsRequest;
    version = tbs.m.versionPresent ? tbs.version : 0;
    for (const Asn1RTDListNode *node = tbs.requestList.head; node != nullptr; node = node->next)
        requestList.push_back(readASN1T_Request(*static_cast<const asn1data::ASN1T_Request *>(node->data)));
    // Only a directory name can be held: another kind of requestor is dropped.
    if (tbs.m.requestorNamePresent && tbs.requestorName.t == T_GeneralName_directoryName) {
        requestorName.reset(new CBlob());
        ASN1::ASN1T_Name_traits::get(*tbs.requestorName.u.directoryName, *requestorName);
    }
    if (tbs.m.requestExtensionsPresent) {
        requestExtensions.reset(new ASN1::CExtensions());
        ASN1::ASN1T_Extensions_traits::get(tbs.requestExtensions, *requestExtensions);
    }
    if (in.m.optionalSignaturePresent) {
        const asn1data::ASN1T_OCSPSignature &read = in.optionalSignature;
        signature.reset(new CBlob());
        ASN1::ASN1TDynBitStr_traits::get(read.signature, *signature);
        signatureAlgorithm.reset(new ASN1::CAlgorithmIdentifierEx());
        ASN1::ASN1T_AlgorithmIdentifier_get(*signatureAlgorithm, read.signatureAlgorithm);
        if (read.m.certsPresent) {
            signatureCerts.reset(new CBlobList());
            ASN1::CBlobList_Certificate_traits::get(read.certs, *signatureCerts);
        }
    }
}

CBlob CRequestMessage::Impl::tbsRequestEncode() const { return ASN1::asn1Encode<TBSRequest_traits>(*this); }

CRequestMessage::CRequestMessage() : impl_(new Impl()) {}
CRequestMessage::CRequestMessage(const CRequestMessage &other) : impl_(new Impl(other.impl())) {}
CRequestMessage &CRequestMessage::operator=(const CRequestMessage &other) {
    if (this != &other) impl_.reset(new Impl(other.impl()));
    return *this;
}
CRequestMessage::~CRequestMessage() = default;

CRequestMessage::Impl &CRequestMessage::impl() const {
    if (!impl_) impl_.reset(new Impl());
    return *impl_;
}

unsigned int CRequestMessage::get_version() const { return impl().version; }
const CBlob *CRequestMessage::get_requestorName() const { return impl().requestorName.get(); }
const CSingleRequestList &CRequestMessage::get_requestList() const { return impl().requestList; }
const ASN1::CExtensions *CRequestMessage::get_requestExtensions() const { return impl().requestExtensions.get(); }
const ASN1::CAlgorithmIdentifierEx *CRequestMessage::get_signatureAlgorithm() const {
    return impl().signatureAlgorithm.get();
}
const CBlob *CRequestMessage::get_signature() const { return impl().signature.get(); }
const CBlobList *CRequestMessage::get_signatureCerts() const { return impl().signatureCerts.get(); }

void CRequestMessage::put_requestorName(const CBlob *name) { ASN1::copy_to_auto_ptr(impl().requestorName, name); }
void CRequestMessage::put_requestList(const CSingleRequestList &requests) {
    impl().version = Impl::determineVersion(&requests);
    if (&requests != &impl().requestList) impl().requestList = requests;
}
void CRequestMessage::put_requestExtensions(const ASN1::CExtensions *extensions) {
    ASN1::copy_to_auto_ptr(impl().requestExtensions, extensions);
}

CBlob CRequestMessage::encode() const { return ASN1::asn1Encode<OCSPRequest_traits>(impl()); }

void CRequestMessage::decode(const CBlob &der) {
    if (der.cbData() == 0 || der.pbData() == nullptr) ATL::AtlThrow(static_cast<HRESULT>(CRYPT_E_ASN1_EOD));
    ASN1BERDecodeBuffer decoder(der.pbData(), der.cbData());
    asn1data::ASN1T_OCSPRequest decoded;
    const int status = ASN1::CCodeClassT<asn1data::ASN1T_OCSPRequest, asn1data::ASN1C_OCSPRequest>::decode(decoder, decoded);
    if (status < 0) ThrowCodecStatus(status);
    // Read whole before it replaces anything, so that a failure leaves the message as it was.
    std::unique_ptr<Impl> read(new Impl());
    read->readASN1T_OCSPRequest(decoded);
    read->tbsBytes = detail::DecodedTbs(der, DecodeTbsRequest);
    impl_.swap(read);
}

void CRequestMessage::sign(unsigned long long provider, unsigned int keySpec,
                           const ASN1::CAlgorithmIdentifierEx &algorithm, const CBlobList *certs) {
    Impl &record = impl();
    CBlob signature = detail::SignBytes(provider, keySpec, algorithm, record.tbsRequestEncode());
    record.signatureAlgorithm.reset(new ASN1::CAlgorithmIdentifierEx(algorithm));
    record.signature.reset(new CBlob(signature));
    if (certs != nullptr) ASN1::copy_to_auto_ptr(record.signatureCerts, certs);
}

bool CRequestMessage::verify(const CBlob &certificate) const {
    const Impl &record = impl();
    if (!record.signature || !record.signatureAlgorithm) ATL::AtlThrow(E_INVALIDARG);
    const CBlob bytes = record.tbsBytes.cbData() != 0 ? record.tbsBytes : record.tbsRequestEncode();
    return detail::VerifyBytes(bytes, *record.signature, *record.signatureAlgorithm, certificate);
}

}  // namespace Korvel::PKI::OCSP
