// The one-call message functions over the message handles, and the signing entry they give the CryptoAPI
// layer's table (PKCS#7 stores are saved as signed messages through it).
#include "cms/simple_messages.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include <cms/messages.h>
#include <support/lasterror.h>
#include <winapi/cms_recipients.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>
#include <zovivira/container_certificates.h>
#include <zovivira/exceptions.h>
#include <zovivira/upper_layer.h>

#include "es_attributes.h"
#include "fail.h"
#include "gost_compat.h"

using zt::capi::Fail;
using zt::capi::Guarded;

namespace {

constexpr DWORD kCadesBits = 0x300;
constexpr DWORD kCadesNoAttributeBit = 0x200;
constexpr size_t kSignFlagsEnd = offsetof(CRYPT_SIGN_MESSAGE_PARA, dwFlags) + sizeof(DWORD);
constexpr size_t kEncryptFlagsEnd = offsetof(CRYPT_ENCRYPT_MESSAGE_PARA, dwFlags) + sizeof(DWORD);
// The published extra member of the decryption parameters follows the store array.
constexpr size_t kDecryptFlagsOffset = sizeof(CRYPT_DECRYPT_MESSAGE_PARA);
constexpr size_t kDecryptFlagsEnd = kDecryptFlagsOffset + sizeof(DWORD);
constexpr DWORD kSignedInfoWithoutCms = offsetof(CMSG_SIGNED_ENCODE_INFO, cAttrCertEncoded);

// What one call holds: the message, the provider it acquired and whether to release it. Released on every
// exit with the thread's last error kept.
class Held {
public:
    Held() = default;
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() {
        const DWORD saved = GetLastError();
        if (message != nullptr) CryptMsgClose(message);
        if (freeProvider && provider != 0) CryptReleaseContext(provider, 0);
        if (certificate != nullptr) CertFreeCertificateContext(certificate);
        SetLastError(saved);
    }
    // The result of closing the message (TRUE when none is open).
    BOOL Close() {
        HCRYPTMSG open = message;
        message = nullptr;
        return open == nullptr ? TRUE : CryptMsgClose(open);
    }

    HCRYPTMSG message = nullptr;
    HCRYPTPROV provider = 0;
    BOOL freeProvider = FALSE;
    PCCERT_CONTEXT certificate = nullptr;
};

// A message decoded from the whole blob; null with the failure's code.
HCRYPTMSG DecodeWhole(DWORD encoding, DWORD flags, const BYTE *blob, DWORD length) {
    HCRYPTMSG message = CryptMsgOpenToDecode(encoding, flags, 0, 0, nullptr, nullptr);
    if (message == nullptr || CryptMsgUpdate(message, blob, length, TRUE)) return message;
    const DWORD code = GetLastError();
    CryptMsgClose(message);
    return Fail(code);
}

bool HasType(HCRYPTMSG message, DWORD wanted) {
    DWORD type = 0;
    DWORD size = sizeof type;
    return CryptMsgGetParam(message, CMSG_TYPE_PARAM, 0, &type, &size) && type == wanted;
}

// A parameter read by its size and then its value into `out`; false with the read's code.
bool ReadParam(HCRYPTMSG message, DWORD type, DWORD index, std::vector<BYTE> &out) {
    DWORD size = 0;
    if (!CryptMsgGetParam(message, type, index, nullptr, &size)) return false;
    out.assign(size, 0);
    return CryptMsgGetParam(message, type, index, out.data(), &size) != FALSE;
}

// The content pair of the caller: nothing asked when pcb is null.
bool ContentOut(HCRYPTMSG message, BYTE *pb, DWORD *pcb) {
    return pcb == nullptr || CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, pb, pcb);
}

PCCERT_CONTEXT DefaultSignerCertificate(void *, DWORD encoding, PCERT_INFO signer, HCERTSTORE store) {
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr)
        if (CertCompareCertificate(encoding, signer, cert->pCertInfo)) return cert;
    return nullptr;
}

// Checks the signer of an opened signed message and hands its content out; the message closes with `held`.
BOOL VerifyOpenedMessageSignature(Held &held, PCRYPT_VERIFY_MESSAGE_PARA para, DWORD index, BYTE *pbContent,
                                  DWORD *pcbContent, PCCERT_CONTEXT *ppSignerCert) {
    DWORD size = 0;
    if (!CryptMsgGetParam(held.message, CMSG_SIGNER_CERT_INFO_PARAM, index, nullptr, &size))
        return Fail(CRYPT_E_NO_SIGNER);
    std::vector<BYTE> signer(size);
    if (!CryptMsgGetParam(held.message, CMSG_SIGNER_CERT_INFO_PARAM, index, signer.data(), &size)) return FALSE;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, para->dwMsgAndCertEncodingType, 0, 0, nullptr);
    if (store == nullptr) return FALSE;
    DWORD count = 0;
    size = sizeof count;
    bool filled = CryptMsgGetParam(held.message, CMSG_CERT_COUNT_PARAM, 0, &count, &size);
    std::vector<BYTE> encoded;
    for (DWORD i = 0; filled && i < count; ++i)
        filled = ReadParam(held.message, CMSG_CERT_PARAM, i, encoded) &&
                 CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, encoded.data(),
                                                  static_cast<DWORD>(encoded.size()), CERT_STORE_ADD_ALWAYS, nullptr);
    PCCERT_CONTEXT cert = nullptr;
    if (filled) {
        SetLastError(0);
        auto *const find = para->pfnGetSignerCertificate ? para->pfnGetSignerCertificate : DefaultSignerCertificate;
        cert = find(para->pvGetArg, para->dwMsgAndCertEncodingType, reinterpret_cast<PCERT_INFO>(signer.data()),
                    store);
        if (cert == nullptr && (para->pfnGetSignerCertificate == nullptr || GetLastError() == 0))
            SetLastError(CRYPT_E_NOT_FOUND);
    }
    const DWORD code = GetLastError();
    if (!CertCloseStore(store, 0)) {
        if (cert != nullptr) CertFreeCertificateContext(cert);
        return FALSE;
    }
    if (cert == nullptr) return Fail(code);
    if (ppSignerCert != nullptr) *ppSignerCert = CertDuplicateCertificateContext(cert);
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA check{sizeof check, 0, index, CMSG_VERIFY_SIGNER_CERT,
                                             const_cast<CERT_CONTEXT *>(cert)};
    const BOOL verified = CryptMsgControl(held.message, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &check);
    const DWORD checkCode = GetLastError();
    CertFreeCertificateContext(cert);
    if (!verified) return Fail(checkCode);
    if (!ContentOut(held.message, pbContent, pcbContent)) return FALSE;
    return held.Close();
}

// The key of a recipient's certificate: a provider kept in its key-context property (not released), or the
// container that its key-provider information names.
bool RecipientKey(PCCERT_CONTEXT cert, DWORD acquireFlags, Held &held, DWORD &keySpec) {
    CERT_KEY_CONTEXT kept{};
    DWORD size = sizeof kept;
    if (CertGetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, &kept, &size) && kept.hCryptProv != 0) {
        held.provider = kept.hCryptProv;
        held.freeProvider = FALSE;
        keySpec = kept.dwKeySpec;
        return true;
    }
    HCRYPTPROV provider = 0;
    BOOL release = FALSE;
    if (!CryptAcquireCertificatePrivateKey(cert, acquireFlags, nullptr, &provider, &keySpec, &release)) return false;
    held.provider = provider;
    held.freeProvider = release;
    return true;
}

template <class Body>
BOOL Entry(const char *function, Body &&body) {
    return zt::capi::Guarded(function, FALSE, std::forward<Body>(body));
}

}  // namespace

extern "C" {

BOOL CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature, DWORD cToBeSigned,
                      const BYTE *rgpbToBeSigned[], DWORD rgcbToBeSigned[], BYTE *pbSignedBlob,
                      DWORD *pcbSignedBlob) {
    const char *const function = __func__;
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        if (pSignPara == nullptr || cToBeSigned >= 2) return Fail(ERROR_INVALID_PARAMETER);
        return Entry(function, [&]() -> BOOL {
            // A private copy that the algorithm repair and the CAdES step may change; the caller's structure is
            // never written. Without memory for it the caller's parameters are used as they are.
            zt::cms::ScopedMemoryChain chain;
            CRYPT_SIGN_MESSAGE_PARA *copied = zt::cms::CopySignMessagePara(pSignPara, chain.get());
            CRYPT_SIGN_MESSAGE_PARA unchanged{};
            memcpy(&unchanged, pSignPara, std::min<size_t>(pSignPara->cbSize, sizeof unchanged));
            CRYPT_SIGN_MESSAGE_PARA &copy = copied != nullptr ? *copied : unchanged;
            DWORD cades = 0;
            DWORD silent = 0;
            if (pSignPara->cbSize >= kSignFlagsEnd) silent = copy.dwFlags & CRYPT_MESSAGE_SILENT_KEYSET_FLAG;
            if (copied != nullptr) {
                if (pSignPara->cbSize >= kSignFlagsEnd) {
                    cades = copy.dwFlags & kCadesBits;
                    copy.dwFlags &= ~kCadesBits;
                }
                if (zt::cms::ShouldFixAlgorithms()) zt::cms::PrepareHashCompatibleSignMessage(&copy);
                if (copy.pSigningCert != nullptr &&
                    !zt::cms::TryAddESAttributes(&copy.rgAuthAttr, &copy.cAuthAttr, &copy.HashAlgorithm, nullptr,
                                                 nullptr, cades, nullptr, copy.pSigningCert, nullptr, chain.get()))
                    return FALSE;
            }

            Held held;
            CMSG_SIGNER_ENCODE_INFO signer{};
            if (pSignPara->pSigningCert != nullptr) {
                DWORD keySpec = 0;
                if (!CryptAcquireCertificatePrivateKey(pSignPara->pSigningCert,
                                                       CRYPT_ACQUIRE_USE_PROV_INFO_FLAG | silent, nullptr,
                                                       &held.provider, &keySpec, &held.freeProvider))
                    return FALSE;
                signer.cbSize = sizeof signer;
                signer.pCertInfo = pSignPara->pSigningCert->pCertInfo;
                signer.hCryptProv = held.provider;
                signer.dwKeySpec = keySpec;
                signer.HashAlgorithm = copy.HashAlgorithm;
                signer.cAuthAttr = copy.cAuthAttr;
                signer.rgAuthAttr = copy.rgAuthAttr;
                signer.cUnauthAttr = copy.cUnauthAttr;
                signer.rgUnauthAttr = copy.rgUnauthAttr;
            }
            std::vector<CERT_BLOB> certs(copy.cMsgCert);
            for (DWORD i = 0; i < copy.cMsgCert; ++i)
                certs[i] = {copy.rgpMsgCert[i]->cbCertEncoded, copy.rgpMsgCert[i]->pbCertEncoded};
            std::vector<CRL_BLOB> crls(copy.cMsgCrl);
            for (DWORD i = 0; i < copy.cMsgCrl; ++i)
                crls[i] = {copy.rgpMsgCrl[i]->cbCrlEncoded, copy.rgpMsgCrl[i]->pbCrlEncoded};
            CMSG_SIGNED_ENCODE_INFO info{};
            info.cbSize = kSignedInfoWithoutCms;
            info.cSigners = signer.cbSize != 0 ? 1 : 0;
            info.rgSigners = &signer;
            info.cCertEncoded = copy.cMsgCert;
            info.rgCertEncoded = certs.data();
            info.cCrlEncoded = copy.cMsgCrl;
            info.rgCrlEncoded = crls.data();

            const DWORD flags = (fDetachedSignature ? CMSG_DETACHED_FLAG : 0) | (cades & kCadesNoAttributeBit);
            held.message = CryptMsgOpenToEncode(copy.dwMsgEncodingType, flags, CMSG_SIGNED, &info, nullptr, nullptr);
            if (held.message == nullptr) return FALSE;
            if (cToBeSigned == 1 && !CryptMsgUpdate(held.message, rgpbToBeSigned[0], rgcbToBeSigned[0], TRUE))
                return FALSE;
            if (pcbSignedBlob == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
            if (pbSignedBlob == nullptr) {
                *pcbSignedBlob = CryptMsgCalculateEncodedLength(copy.dwMsgEncodingType, flags, CMSG_SIGNED, &info,
                                                                nullptr, cToBeSigned == 1 ? rgcbToBeSigned[0] : 0);
                if (*pcbSignedBlob == 0) return FALSE;
            } else if (!CryptMsgGetParam(held.message, CMSG_CONTENT_PARAM, 0, pbSignedBlob, pcbSignedBlob)) {
                return FALSE;
            }
            return held.Close();
        });
    });
}

BOOL CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex, const BYTE *pbSignedBlob,
                                 DWORD cbSignedBlob, BYTE *pbDecoded, DWORD *pcbDecoded, PCCERT_CONTEXT *ppSignerCert) {
    const char *const function = __func__;
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        if (ppSignerCert != nullptr) *ppSignerCert = nullptr;
        if (pVerifyPara == nullptr || pbSignedBlob == nullptr || cbSignedBlob == 0)
            return Fail(ERROR_INVALID_PARAMETER);
        return Entry(function, [&]() -> BOOL {
            Held held;
            held.message = DecodeWhole(pVerifyPara->dwMsgAndCertEncodingType, 0, pbSignedBlob, cbSignedBlob);
            if (held.message == nullptr) return FALSE;
            if (!HasType(held.message, CMSG_SIGNED)) return Fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
            return VerifyOpenedMessageSignature(held, pVerifyPara, dwSignerIndex, pbDecoded, pcbDecoded, ppSignerCert);
        });
    });
}

BOOL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                         const BYTE *pbDetachedSignBlob, DWORD cbDetachedSignBlob,
                                         DWORD cToBeSigned, const BYTE *rgpbToBeSigned[], DWORD rgcbToBeSigned[],
                                         PCCERT_CONTEXT *ppSignerCert) {
    const char *const function = __func__;
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        if (ppSignerCert != nullptr) *ppSignerCert = nullptr;
        if (pVerifyPara == nullptr || pbDetachedSignBlob == nullptr || cbDetachedSignBlob == 0 || cToBeSigned == 0)
            return Fail(ERROR_INVALID_PARAMETER);
        return Entry(function, [&]() -> BOOL {
            Held held;
            held.message = DecodeWhole(pVerifyPara->dwMsgAndCertEncodingType, CMSG_DETACHED_FLAG, pbDetachedSignBlob,
                                       cbDetachedSignBlob);
            if (held.message == nullptr) return FALSE;
            for (DWORD i = 0; i < cToBeSigned; ++i)
                if (!CryptMsgUpdate(held.message, rgpbToBeSigned[i], rgcbToBeSigned[i], i + 1 == cToBeSigned))
                    return FALSE;
            return VerifyOpenedMessageSignature(held, pVerifyPara, dwSignerIndex, nullptr, nullptr, ppSignerCert);
        });
    });
}

BOOL CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara, DWORD cRecipientCert,
                         PCCERT_CONTEXT rgpRecipientCert[], const BYTE *pbToBeEncrypted, DWORD cbToBeEncrypted,
                         BYTE *pbEncryptedBlob, DWORD *pcbEncryptedBlob) {
    const char *const function = __func__;
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        if (pEncryptPara == nullptr || cRecipientCert == 0 ||
            (pEncryptPara->cbSize >= kEncryptFlagsEnd && pEncryptPara->dwFlags != 0))
            return Fail(ERROR_INVALID_PARAMETER);
        return Entry(function, [&]() -> BOOL {
            std::vector<PCERT_INFO> recipients(cRecipientCert);
            for (DWORD i = 0; i < cRecipientCert; ++i) recipients[i] = rgpRecipientCert[i]->pCertInfo;
            CMSG_ENVELOPED_ENCODE_INFO info{};
            info.cbSize = sizeof info;
            info.hCryptProv = pEncryptPara->hCryptProv;
            info.ContentEncryptionAlgorithm = pEncryptPara->ContentEncryptionAlgorithm;
            info.cRecipients = cRecipientCert;
            info.rgpRecipients = recipients.data();
            Held held;
            held.message =
                CryptMsgOpenToEncode(pEncryptPara->dwMsgEncodingType, 0, CMSG_ENVELOPED, &info, nullptr, nullptr);
            if (held.message == nullptr) return FALSE;
            if (!CryptMsgUpdate(held.message, pbToBeEncrypted, cbToBeEncrypted, TRUE)) return FALSE;
            if (pcbEncryptedBlob == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
            if (!CryptMsgGetParam(held.message, CMSG_CONTENT_PARAM, 0, pbEncryptedBlob, pcbEncryptedBlob)) return FALSE;
            return held.Close();
        });
    });
}

BOOL CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara, const BYTE *pbEncryptedBlob,
                         DWORD cbEncryptedBlob, BYTE *pbDecrypted, DWORD *pcbDecrypted, PCCERT_CONTEXT *ppXchgCert) {
    const char *const function = __func__;
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        if (ppXchgCert != nullptr) *ppXchgCert = nullptr;
        if (pDecryptPara == nullptr || pbEncryptedBlob == nullptr || cbEncryptedBlob == 0)
            return Fail(ERROR_INVALID_PARAMETER);
        return Entry(function, [&]() -> BOOL {
            DWORD acquireFlags = CRYPT_ACQUIRE_USE_PROV_INFO_FLAG;
            if (pDecryptPara->cbSize >= kDecryptFlagsEnd) {
                DWORD flags = 0;
                memcpy(&flags, reinterpret_cast<const BYTE *>(pDecryptPara) + kDecryptFlagsOffset, sizeof flags);
                acquireFlags |= flags & CRYPT_MESSAGE_SILENT_KEYSET_FLAG;
            }
            Held held;
            held.message = DecodeWhole(pDecryptPara->dwMsgAndCertEncodingType, 0, pbEncryptedBlob, cbEncryptedBlob);
            if (held.message == nullptr) return FALSE;
            if (!HasType(held.message, CMSG_ENVELOPED)) return Fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
            DWORD count = 0;
            DWORD size = sizeof count;
            if (!CryptMsgGetParam(held.message, CMSG_RECIPIENT_COUNT_PARAM, 0, &count, &size)) return FALSE;
            DWORD keySpec = 0;
            DWORD index = 0;
            std::vector<BYTE> recipient;
            for (; index < count && held.certificate == nullptr; ++index) {
                if (!ReadParam(held.message, CMSG_RECIPIENT_INFO_PARAM, index, recipient)) return FALSE;
                for (DWORD s = 0; s < pDecryptPara->cCertStore && held.certificate == nullptr; ++s) {
                    PCCERT_CONTEXT cert = CertGetSubjectCertificateFromStore(
                        pDecryptPara->rghCertStore[s], pDecryptPara->dwMsgAndCertEncodingType,
                        reinterpret_cast<PCERT_INFO>(recipient.data()));
                    if (cert == nullptr) continue;
                    if (RecipientKey(cert, acquireFlags, held, keySpec))
                        held.certificate = cert;
                    else
                        CertFreeCertificateContext(cert);
                }
            }
            if (held.certificate == nullptr) return Fail(CRYPT_E_NO_DECRYPT_CERT);
            CMSG_CTRL_DECRYPT_PARA decrypt{sizeof decrypt, held.provider, keySpec, index - 1};
            if (!CryptMsgControl(held.message, 0, CMSG_CTRL_DECRYPT, &decrypt)) return FALSE;
            if (pcbDecrypted == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
            if (!CryptMsgGetParam(held.message, CMSG_CONTENT_PARAM, 0, pbDecrypted, pcbDecrypted)) return FALSE;
            return held.Close();
        });
    });
}

LONG CryptGetMessageSignerCount(DWORD dwMsgEncodingType, const BYTE *pbSignedBlob, DWORD cbSignedBlob) {
    if (pbSignedBlob == nullptr || cbSignedBlob == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return zt::capi::Guarded(__func__, LONG{-1}, [&]() -> LONG {
        Held held;
        held.message = DecodeWhole(dwMsgEncodingType, 0, pbSignedBlob, cbSignedBlob);
        if (held.message == nullptr) return -1;
        if (!HasType(held.message, CMSG_SIGNED)) {
            SetLastError(CRYPT_E_UNEXPECTED_MSG_TYPE);
            return -1;
        }
        DWORD count = 0;
        DWORD size = sizeof count;
        if (!CryptMsgGetParam(held.message, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size)) return -1;
        return held.Close() ? static_cast<LONG>(count) : -1;
    });
}

}  // extern "C"

namespace {

// The CryptoAPI layer saves PKCS#7 stores as signed messages through this entry.
const bool signingInstalled = [] {
    zt::capi::UpperLayerTable entries{};
    entries.CryptSignMessage = CryptSignMessage;
    zt::capi::InstallUpperLayer(entries);
    return true;
}();

}  // namespace
