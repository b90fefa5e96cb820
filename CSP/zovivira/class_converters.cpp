// The object converters over the class codecs: the decoders of signer infos, attributes, issuing
// distribution points and certificate policies, and the encoders of algorithm identifiers and
// certificate templates.
#include <cstring>
#include <string>
#include <vector>

#include <asn1data/certext.h>
#include <asn1data/cms.h>
#include <asn1data/crl.h>
#include <asn1data/enrollment.h>
#include <asn1data/names.h>
#include <support/codepage.h>
#include <support/lasterror.h>
#include <winapi/errors.h>

#include "fail.h"
#include "object_backends.h"
#include "trace.h"
#include "zovivira/ASN1Util.h"
#include "zovivira/exceptions.h"

namespace zt::capi {
namespace {

uint64_t Round8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

std::string OidString(const ASN1OBJID &oid) {
    std::string text;
    if (!oid2str(text, &oid)) throw Asn1DecodeException("oid to str failed", __FILE__, __LINE__);
    return text;
}

// The block of a decoded structure: the fixed structure, then pieces appended at the running end. The
// total counts every piece whatever the buffer; a piece is written only when the total with it still
// fits the caller's size, so a buffer too small takes what fits and the call reports the whole size.
class DecodedBlock {
public:
    DecodedBlock(void *out, DWORD *size, size_t fixed)
        : out_(static_cast<BYTE *>(out)), capacity_(out != nullptr ? *size : 0), total_(fixed) {
        if (holdsFixed()) std::memset(out_, 0, capacity_);
    }

    bool holdsFixed() const { return out_ != nullptr && capacity_ >= fixed_; }

    // The place of the next piece of `size` bytes (padded to 8 when asked), or null when it does not fit.
    BYTE *piece(uint64_t size, bool padded) {
        const uint64_t start = total_;
        total_ += padded ? Round8(size) : size;
        return out_ != nullptr && total_ <= capacity_ ? out_ + start : nullptr;
    }
    // Aligns the end for a piece of wide characters.
    void align(uint64_t boundary) { total_ = (total_ + boundary - 1) / boundary * boundary; }

    // A copy of the bytes as the next piece: {0, null} when empty, the pointer null when it does not fit.
    CRYPT_DATA_BLOB bytes(const BYTE *data, DWORD length, bool padded) {
        if (length == 0) return {0, nullptr};
        BYTE *at = piece(length, padded);
        if (at != nullptr) std::memcpy(at, data, length);
        return {length, at};
    }
    char *text(const std::string &value, bool padded) {
        BYTE *at = piece(value.size() + 1, padded);
        if (at != nullptr) std::memcpy(at, value.c_str(), value.size() + 1);
        return reinterpret_cast<char *>(at);
    }
    template <class T>
    void fixedStructure(const T &value) {
        if (out_ != nullptr && capacity_ >= sizeof(T)) std::memcpy(out_, &value, sizeof(T));
    }

    // The total into the caller's count; ERROR_MORE_DATA when a buffer was given and it is too small.
    BOOL finish(const char *function, DWORD *size) {
        if (total_ > UINT32_MAX) {
            TraceError(function, "Wrong buffer size");
            return Fail(CRYPT_E_BAD_ENCODE);
        }
        *size = static_cast<DWORD>(total_);
        if (out_ != nullptr && total_ > capacity_) return Fail(ERROR_MORE_DATA);
        return TRUE;
    }

private:
    BYTE *out_;
    uint64_t capacity_;
    uint64_t total_;
    uint64_t fixed_ = total_;
};

// A class-codec value decoded from the caller's bytes; false when the codec refuses them.
template <class Control, class Value>
bool DecodeValue(ASN1BERDecodeBuffer &buffer, Value &value) {
    Control control(buffer, value);
    return control.Decode() == 0;
}

// --- Attributes ---

CRYPT_ATTRIBUTE LayAttribute(DecodedBlock &block, const asn1data::ASN1T_Attribute &attribute, bool pad_values) {
    CRYPT_ATTRIBUTE out{};
    out.pszObjId = block.text(OidString(attribute.type), true);
    out.cValue = attribute.values.count;
    auto *values = reinterpret_cast<CRYPT_ATTR_BLOB *>(
        block.piece(uint64_t{sizeof(CRYPT_ATTR_BLOB)} * attribute.values.count, pad_values));
    out.rgValue = values;
    std::vector<CRYPT_ATTR_BLOB> blobs;
    for (const Asn1RTDListNode *node = attribute.values.head; node != nullptr; node = node->next) {
        const auto &value = *static_cast<const Asn1TObject *>(node->data);
        blobs.push_back(block.bytes(value.data, value.numocts, pad_values));
    }
    if (values != nullptr && !blobs.empty()) std::memcpy(values, blobs.data(), blobs.size() * sizeof(CRYPT_ATTR_BLOB));
    return out;
}

CRYPT_ATTRIBUTES LayAttributes(DecodedBlock &block, const Asn1RTDList &list) {
    CRYPT_ATTRIBUTES out{list.count, nullptr};
    auto *array =
        reinterpret_cast<CRYPT_ATTRIBUTE *>(block.piece(uint64_t{sizeof(CRYPT_ATTRIBUTE)} * list.count, true));
    out.rgAttr = array;
    std::vector<CRYPT_ATTRIBUTE> attributes;
    for (const Asn1RTDListNode *node = list.head; node != nullptr; node = node->next)
        attributes.push_back(LayAttribute(block, *static_cast<const asn1data::ASN1T_Attribute *>(node->data), true));
    if (array != nullptr && !attributes.empty())
        std::memcpy(array, attributes.data(), attributes.size() * sizeof(CRYPT_ATTRIBUTE));
    return out;
}

// The DER of a class-codec value; throws Asn1Exception when it does not encode.
template <class Control, class Value>
std::vector<BYTE> EncodeValue(Value &value) {
    ASN1BEREncodeBuffer buffer;
    Control control(buffer, value);
    const int length = control.Encode();
    if (length <= 0) throw Asn1Exception("encode failed", __FILE__, __LINE__);
    const BYTE *der = buffer.getMsgPtr();
    return std::vector<BYTE>(der, der + length);
}

CRYPT_ALGORITHM_IDENTIFIER LayAlgorithm(DecodedBlock &block, const asn1data::ASN1T_AlgorithmIdentifier &algorithm) {
    CRYPT_ALGORITHM_IDENTIFIER out{};
    out.pszObjId = block.text(OidString(algorithm.algorithm), true);
    if (algorithm.m.parametersPresent)
        out.Parameters = block.bytes(algorithm.parameters.data, algorithm.parameters.numocts, true);
    return out;
}

// --- Signer info ---

template <class Info>
void LaySignerCommon(DecodedBlock &block, const asn1data::ASN1T_SignerInfo &signer, Info &info) {
    info.dwVersion = signer.version;
    info.HashAlgorithm = LayAlgorithm(block, signer.digestAlgorithm);
    info.HashEncryptionAlgorithm = LayAlgorithm(block, signer.signatureAlgorithm);
    info.EncryptedHash = block.bytes(signer.signature.data, signer.signature.numocts, true);
    if (signer.m.signedAttrsPresent) info.AuthAttrs = LayAttributes(block, signer.signedAttrs);
    if (signer.m.unsignedAttrsPresent) info.UnauthAttrs = LayAttributes(block, signer.unsignedAttrs);
}

void LayIssuerSerial(DecodedBlock &block, asn1data::ASN1T_IssuerAndSerialNumber &sid, CERT_NAME_BLOB &issuer,
                     CRYPT_INTEGER_BLOB &serial) {
    const std::vector<BYTE> name = EncodeValue<asn1data::ASN1C_Name>(sid.issuer);
    issuer = block.bytes(name.data(), static_cast<DWORD>(name.size()), true);
    // The serial keeps its DER form (tag, length, big-endian content), not the little-endian integer.
    const std::vector<BYTE> integer = EncodeValue<asn1data::ASN1C_CertificateSerialNumber>(sid.serialNumber);
    serial = block.bytes(integer.data(), static_cast<DWORD>(integer.size()), true);
}

BOOL DecodeSignerInfo(LPCSTR type, const BYTE *pbEncoded, DWORD cbEncoded, void *pvStructInfo, DWORD *pcbStructInfo) {
    constexpr char kName[] = "DIzeDllPKCSSignerInfoDecode";
    if (pcbStructInfo == nullptr || pbEncoded == nullptr)
        return Fail(kName, ERROR_INVALID_PARAMETER,
                    "Invalid arguments in CryptDecodeObject PKCS7_SIGNER_INFO||CMS_SIGNER_INFO");
    const bool cms = type == CMS_SIGNER_INFO;
    ASN1BERDecodeBuffer buffer(pbEncoded, cbEncoded);
    asn1data::ASN1T_SignerInfo signer;
    if (!DecodeValue<asn1data::ASN1C_SignerInfo>(buffer, signer))
        return Fail(kName, CRYPT_E_BAD_ENCODE, "ASN.1 decoding of SignerInfo failed");
    if (signer.sid.t != T_SignerIdentifier_issuerAndSerialNumber)
        return Fail(kName, ERROR_INVALID_PARAMETER,
                    cms ? "Unsupported choice in CMSG_CMS_SINGER_INFO struct. CryptDecodeObject CMS_SIGNER_INFO"
                        : "Invalid choice in CMS_SINGER_INFO struct. CryptDecodeObject PKCS7_SIGNER_INFO");
    if (cms) {
        DecodedBlock block(pvStructInfo, pcbStructInfo, sizeof(CMSG_CMS_SIGNER_INFO));
        CMSG_CMS_SIGNER_INFO info{};
        LaySignerCommon(block, signer, info);
        info.SignerId.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
        LayIssuerSerial(block, *signer.sid.u.issuerAndSerialNumber, info.SignerId.IssuerSerialNumber.Issuer,
                        info.SignerId.IssuerSerialNumber.SerialNumber);
        block.fixedStructure(info);
        return block.finish(kName, pcbStructInfo);
    }
    DecodedBlock block(pvStructInfo, pcbStructInfo, sizeof(CMSG_SIGNER_INFO));
    CMSG_SIGNER_INFO info{};
    LaySignerCommon(block, signer, info);
    LayIssuerSerial(block, *signer.sid.u.issuerAndSerialNumber, info.Issuer, info.SerialNumber);
    block.fixedStructure(info);
    return block.finish(kName, pcbStructInfo);
}

// --- Issuing distribution point ---

BOOL DecodeIssuingDistPoint(const BYTE *pbEncoded, DWORD cbEncoded, void *pvStructInfo, DWORD *pcbStructInfo) {
    constexpr char kName[] = "DIzeDllIssuingDistPointDecode";
    if (pcbStructInfo == nullptr || pbEncoded == nullptr)
        return Fail(kName, ERROR_INVALID_PARAMETER, "Invalid arguments in CryptDecodeObject X509_ISSUING_DIST_POINT");
    ASN1BERDecodeBuffer buffer(pbEncoded, cbEncoded);
    asn1data::ASN1T_IssuingDistPointSyntax value;
    if (!DecodeValue<asn1data::ASN1C_IssuingDistPointSyntax>(buffer, value))
        return Fail(kName, CRYPT_E_BAD_ENCODE, "ASN.1 decoding of IssuingDistributionPoint failed");
    DecodedBlock block(pvStructInfo, pcbStructInfo, sizeof(CRL_ISSUING_DIST_POINT));
    CRL_ISSUING_DIST_POINT info{};
    info.fOnlyContainsUserCerts = value.onlyContainsUserCerts ? 1 : 0;
    info.fOnlyContainsCACerts = value.onlyContainsCACerts ? 1 : 0;
    info.fIndirectCRL = value.indirectCRL ? 1 : 0;
    constexpr char kUnknownChoice[] = "unknown GeneralName choice value in X509_ISSUING_DIST_POINT";
    if (value.m.distributionPointPresent) {
        // A name relative to the CRL issuer is no list of general names.
        if (value.distributionPoint.t != T_DistributionPointName_fullName)
            return Fail(kName, CRYPT_E_ASN1_ERROR, kUnknownChoice);
        const asn1data::ASN1T_GeneralNames &names = *value.distributionPoint.u.fullName;
        info.DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_FULL_NAME;
        info.DistPointName.FullName.cAltEntry = names.count;
        auto *array = reinterpret_cast<CERT_ALT_NAME_ENTRY *>(
            block.piece(uint64_t{sizeof(CERT_ALT_NAME_ENTRY)} * names.count, false));
        info.DistPointName.FullName.rgAltEntry = array;
        std::vector<CERT_ALT_NAME_ENTRY> entries;
        for (const Asn1RTDListNode *node = names.head; node != nullptr; node = node->next) {
            const auto &name = *static_cast<const asn1data::ASN1T_GeneralName *>(node->data);
            CERT_ALT_NAME_ENTRY entry{};
            entry.dwAltNameChoice = name.t;
            switch (name.t) {
            case T_GeneralName_rfc822Name:
            case T_GeneralName_dNSName:
            case T_GeneralName_uniformResourceIdentifier: {
                const size_t chars = std::strlen(name.u.rfc822Name);
                // Wide characters need their alignment even after an address of odd length.
                block.align(sizeof(WCHAR));
                auto *wide = reinterpret_cast<WCHAR *>(block.piece((chars + 1) * sizeof(WCHAR), false));
                if (wide != nullptr) {
                    if (chars != 0 && safe_mbsrtowcs(wide, name.u.rfc822Name, static_cast<int>(chars + 1)) == 0)
                        return Fail(kName, CRYPT_E_ASN1_ERROR, kUnknownChoice);
                    wide[chars] = 0;
                }
                entry.pwszURL = wide;
                break;
            }
            case T_GeneralName_iPAddress:
                entry.IPAddress = block.bytes(name.u.iPAddress->data, name.u.iPAddress->numocts, false);
                break;
            case T_GeneralName_registeredID:
                entry.pszRegisteredID = block.text(OidString(*name.u.registeredID), true);
                break;
            default:
                return Fail(kName, CRYPT_E_ASN1_ERROR, kUnknownChoice);
            }
            entries.push_back(entry);
        }
        if (array != nullptr && !entries.empty())
            std::memcpy(array, entries.data(), entries.size() * sizeof(CERT_ALT_NAME_ENTRY));
    }
    if (value.m.onlySomeReasonsPresent) {
        const DWORD octets = (value.onlySomeReasons.numbits + 7) / 8;
        info.OnlySomeReasonFlags = {octets, nullptr, octets * 8 - value.onlySomeReasons.numbits};
        info.OnlySomeReasonFlags.pbData = block.bytes(value.onlySomeReasons.data, octets, false).pbData;
    }
    block.fixedStructure(info);
    return block.finish(kName, pcbStructInfo);
}

// --- Certificate policies ---

BOOL DecodeCertPolicies(const BYTE *pbEncoded, DWORD cbEncoded, void *pvStructInfo, DWORD *pcbStructInfo) {
    constexpr char kName[] = "DIzeDllCertPolicyDecode";
    if (pcbStructInfo == nullptr || pbEncoded == nullptr)
        return Fail(kName, ERROR_INVALID_PARAMETER, "Invalid arguments in CryptDecodeObject X509_CERT_POLICIES");
    ASN1BERDecodeBuffer buffer(pbEncoded, cbEncoded);
    asn1data::ASN1T_CertificatePoliciesSyntax value;
    if (!DecodeValue<asn1data::ASN1C_CertificatePoliciesSyntax>(buffer, value))
        return Fail(kName, CRYPT_E_BAD_ENCODE, "ASN.1 decoding of CertificatePolicies failed");
    const DWORD count = value.count;
    // The header and the array go in together, and only when there is a policy to describe.
    const uint64_t fixed = sizeof(CERT_POLICIES_INFO) + uint64_t{sizeof(CERT_POLICY_INFO)} * count;
    DecodedBlock block(pvStructInfo, pcbStructInfo, static_cast<size_t>(fixed));
    auto *out = static_cast<BYTE *>(pvStructInfo);
    const bool holds = out != nullptr && *pcbStructInfo >= fixed;
    std::vector<CERT_POLICY_INFO> policies;
    for (const Asn1RTDListNode *node = value.head; node != nullptr; node = node->next) {
        const auto &policy = *static_cast<const asn1data::ASN1T_PolicyInformation *>(node->data);
        // Each text follows a slot of 24 zero bytes; qualifiers are not returned.
        block.piece(sizeof(CERT_POLICY_INFO), false);
        policies.push_back({block.text(OidString(policy.policyIdentifier), false), 0, nullptr});
    }
    if (holds) {
        auto *array = reinterpret_cast<CERT_POLICY_INFO *>(out + sizeof(CERT_POLICIES_INFO));
        const CERT_POLICIES_INFO info{count, count != 0 ? array : nullptr};
        std::memcpy(out, &info, sizeof info);
        if (count != 0) std::memcpy(array, policies.data(), policies.size() * sizeof(CERT_POLICY_INFO));
    }
    return block.finish(kName, pcbStructInfo);
}

BOOL DecodeAttribute(const BYTE *pbEncoded, DWORD cbEncoded, void *pvStructInfo, DWORD *pcbStructInfo) {
    constexpr char kName[] = "DIzeDllPKCSAttributeDecode";
    if (pcbStructInfo == nullptr || pbEncoded == nullptr)
        return Fail(kName, ERROR_INVALID_PARAMETER, "Invalid arguments in CryptDecodeObject PKCS_ATTRIBUTE");
    ASN1BERDecodeBuffer buffer(pbEncoded, cbEncoded);
    asn1data::ASN1T_Attribute value;
    if (!DecodeValue<asn1data::ASN1C_Attribute>(buffer, value))
        return Fail(kName, CRYPT_E_BAD_ENCODE, "ASN.1 decoding of Attribute failed");
    DecodedBlock block(pvStructInfo, pcbStructInfo, sizeof(CRYPT_ATTRIBUTE));
    block.fixedStructure(LayAttribute(block, value, false));
    return block.finish(kName, pcbStructInfo);
}

// --- Encoders: the buffer protocol without the size on ERROR_MORE_DATA ---

BOOL PutEncoded(const std::vector<BYTE> &der, BYTE *pbEncoded, DWORD *pcbEncoded) {
    if (pbEncoded == nullptr) {
        *pcbEncoded = static_cast<DWORD>(der.size());
        return TRUE;
    }
    if (*pcbEncoded < der.size()) return Fail(ERROR_MORE_DATA);
    std::memcpy(pbEncoded, der.data(), der.size());
    *pcbEncoded = static_cast<DWORD>(der.size());
    return TRUE;
}

}  // namespace
}  // namespace zt::capi

using namespace zt::capi;

extern "C" {

BOOL DIzeDllPKCSSignerInfoDecode(LPCSTR type, const BYTE *pbEncoded, DWORD cbEncoded, DWORD, void *pvStructInfo,
                                 DWORD *pcbStructInfo) {
    return GuardedConverter(__func__,
                            [&] { return DecodeSignerInfo(type, pbEncoded, cbEncoded, pvStructInfo, pcbStructInfo); });
}

BOOL DIzeDllPKCSAttributeDecode(LPCSTR, const BYTE *pbEncoded, DWORD cbEncoded, DWORD, void *pvStructInfo,
                                DWORD *pcbStructInfo) {
    return GuardedConverter(__func__,
                            [&] { return DecodeAttribute(pbEncoded, cbEncoded, pvStructInfo, pcbStructInfo); });
}

BOOL DIzeDllIssuingDistPointDecode(LPCSTR, const BYTE *pbEncoded, DWORD cbEncoded, DWORD, void *pvStructInfo,
                                   DWORD *pcbStructInfo) {
    return GuardedConverter(__func__,
                            [&] { return DecodeIssuingDistPoint(pbEncoded, cbEncoded, pvStructInfo, pcbStructInfo); });
}

BOOL DIzeDllCertPolicyDecode(LPCSTR, const BYTE *pbEncoded, DWORD cbEncoded, DWORD, void *pvStructInfo,
                             DWORD *pcbStructInfo) {
    return GuardedConverter(__func__,
                            [&] { return DecodeCertPolicies(pbEncoded, cbEncoded, pvStructInfo, pcbStructInfo); });
}

BOOL DIzeDllX509AlgorithmIdentifierEncode(DWORD, LPCSTR, const void *pvStructInfo, BYTE *pbEncoded, DWORD *pcbEncoded) {
    return GuardedConverter(__func__, [&]() -> BOOL {
        const auto *given = static_cast<const CRYPT_ALGORITHM_IDENTIFIER *>(pvStructInfo);
        if (given == nullptr || pcbEncoded == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        ASN1BEREncodeBuffer buffer;
        asn1data::ASN1T_AlgorithmIdentifier value;
        if (str2oid(given->pszObjId, &value.algorithm) != 0) return Fail(CRYPT_E_OID_FORMAT);
        std::vector<BYTE> parameters;
        if (given->Parameters.cbData != 0 && given->Parameters.pbData != nullptr) {
            parameters.assign(given->Parameters.pbData, given->Parameters.pbData + given->Parameters.cbData);
        } else {
            ASN1BEREncodeBuffer null_buffer;
            asn1data::ASN1C_NULLParams null_params(null_buffer);
            const int length = null_params.Encode();
            if (length <= 0) return Fail(CRYPT_E_BAD_ENCODE);
            parameters.assign(null_buffer.getMsgPtr(), null_buffer.getMsgPtr() + length);
        }
        ASN1CTXT *ctxt = buffer.getCtxtPtr();
        auto *copy = static_cast<BYTE *>(rtMemHeapAlloc(ctxt, parameters.size()));
        if (copy == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
        std::memcpy(copy, parameters.data(), parameters.size());
        value.m.parametersPresent = 1;
        value.parameters.numocts = static_cast<ASN1UINT>(parameters.size());
        value.parameters.data = copy;
        // The parameters of an algorithm the codecs know must be of its parameter type.
        if (asn1data::asn1DTC_AlgorithmIdentifier(ctxt, &value) != 0) return Fail(CRYPT_E_BAD_ENCODE);
        asn1data::ASN1C_AlgorithmIdentifier control(buffer, value);
        const int length = control.Encode();
        if (length <= 0) return Fail(CRYPT_E_BAD_ENCODE);
        const BYTE *der = buffer.getMsgPtr();
        return PutEncoded(std::vector<BYTE>(der, der + length), pbEncoded, pcbEncoded);
    });
}

BOOL CertTemplateExtEncode(DWORD, LPCSTR, const void *pvStructInfo, BYTE *pbEncoded, DWORD *pcbEncoded) {
    return GuardedConverter(__func__, [&]() -> BOOL {
        const auto *given = static_cast<const CERT_TEMPLATE_EXT *>(pvStructInfo);
        if (given == nullptr || pcbEncoded == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        asn1data::ASN1T_CertificateTemplate value;
        if (str2oid(given->pszObjId, &value.templateID) != 0) return Fail(CRYPT_E_OID_FORMAT);
        value.templateMajorVersion = given->dwMajorVersion;
        if (given->fMinorVersion) {
            value.m.templateMinorVersionPresent = 1;
            value.templateMinorVersion = given->dwMinorVersion;
        }
        ASN1BEREncodeBuffer buffer;
        asn1data::ASN1C_CertificateTemplate control(buffer, value);
        const int length = control.Encode();
        if (length <= 0) return Fail(CRYPT_E_BAD_ENCODE);
        const BYTE *der = buffer.getMsgPtr();
        return PutEncoded(std::vector<BYTE>(der, der + length), pbEncoded, pcbEncoded);
    });
}

}  // extern "C"
