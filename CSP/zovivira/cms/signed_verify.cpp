// Verification of a decoded signed message's signers: the signer named by its certificate or by index, a
// provider for its key and digest, and the signature checked over the hash that it covers.
#include <algorithm>
#include <vector>

#include <support/lasterror.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>
#include <zovivira/exceptions.h>

#include "CMSSignedMessage.h"
#include "default_providers.h"
#include "signed_internal.h"

namespace zt::cms {

using asn1data::ASN1T_SignerInfo;

namespace {

// Releases a provider reference on every way out; the normal way reports a failed release.
class ProviderReference {
public:
    explicit ProviderReference(HCRYPTPROV provider) : provider_(provider) {}
    ~ProviderReference() {
        if (provider_ != 0) CryptReleaseContext(provider_, 0);
    }
    ProviderReference(const ProviderReference &) = delete;
    ProviderReference &operator=(const ProviderReference &) = delete;
    HCRYPTPROV get() const { return provider_; }
    void release() {
        const HCRYPTPROV provider = provider_;
        provider_ = 0;
        if (!CryptReleaseContext(provider, 0)) ThrowLastError();
    }

private:
    HCRYPTPROV provider_;
};

constexpr DWORD kSignatureGroup = CRYPT_SIGN_ALG_OID_GROUP_ID;

}  // namespace

bool SignedMessageDecodeContext::findSignatureBySigner(const ASN1T_SignerInfo *signer, std::vector<BYTE> &signature) {
    if (signer == nullptr) return false;
    signature.resize(signer->signature.numocts);
    std::reverse_copy(signer->signature.data, signer->signature.data + signer->signature.numocts, signature.begin());
    return true;
}

HCRYPTPROV SignedMessageDecodeContext::acquireVerifyContext(HCRYPTPROV provider, const CERT_PUBLIC_KEY_INFO *key,
                                                            const std::string &digestOid) const {
    for (HCRYPTPROV given : {provider, provider_}) {
        if (given == 0) continue;
        if (!CryptContextAddRef(given, nullptr, 0)) ThrowLastError();
        return given;
    }
    const char *keyOid = key->Algorithm.pszObjId ? key->Algorithm.pszObjId : "";
    PCCRYPT_OID_INFO signature = KvCryptGetSignatureOIDInfo(keyOid, digestOid.c_str());
    if (signature == nullptr) ZT_THROW_CRYPT(static_cast<DWORD>(NTE_BAD_ALGID));
    if (signature->dwGroupId == kSignatureGroup && signature->ExtraInfo.cbData >= 3 * sizeof(DWORD) &&
        signature->ExtraInfo.pbData != nullptr) {
        DWORD words[3];
        memcpy(words, signature->ExtraInfo.pbData, sizeof words);
        if (words[2] != 0) {
            const HCRYPTPROV found = KvCAPI_I_GetDefaultProvider(words[2]);
            if (found == 0) ThrowLastError();
            return found;
        }
    }
    PCCRYPT_OID_INFO publicKey = KvCryptGetPublicKeyOIDInfo(keyOid, AT_SIGNATURE);
    HCRYPTPROV found = 0;
    if (publicKey != nullptr) {
        try {
            found = Korvel::KvGetDefaultCSPThrow(publicKey->Algid, 0);
        } catch (...) {
            found = 0;
        }
    }
    if (found == 0) ZT_THROW_CRYPT(static_cast<DWORD>(NTE_BAD_ALGID));
    return found;
}

bool SignedMessageDecodeContext::verifySignature(const CERT_INFO *info) {
    const ASN1T_SignerInfo *signer = findSignerByCertInfo(info);
    if (signer == nullptr) ZT_THROW_CRYPT_AND_SET(CRYPT_E_SIGNER_NOT_FOUND);
    // Never a failure without a code: a message that lists no digest algorithm has no content hash.
    if (message_.value().digestAlgorithms.count == 0) ZT_THROW_CRYPT_AND_SET(CRYPT_E_UNKNOWN_ALGO);
    const std::string digestOid = OidText(signer->digestAlgorithm.algorithm);
    contentHashFor(*signer);
    ProviderReference provider(acquireVerifyContext(0, &info->SubjectPublicKeyInfo, digestOid));
    const bool verified = verifySignature(*signer, &info->SubjectPublicKeyInfo, provider.get());
    const DWORD code = GetLastError();
    provider.release();
    SetLastError(code);
    return verified;
}

bool SignedMessageDecodeContext::verifySignatureEx(const CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA *para) {
    if (para->cbSize < sizeof(CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA) || para->pvSigner == nullptr)
        ZT_THROW_CRYPT_AND_SET(static_cast<DWORD>(E_INVALIDARG));
    const CERT_PUBLIC_KEY_INFO *key = nullptr;
    switch (para->dwSignerType) {
    case CMSG_VERIFY_SIGNER_PUBKEY:
        key = static_cast<const CERT_PUBLIC_KEY_INFO *>(para->pvSigner);
        break;
    case CMSG_VERIFY_SIGNER_CERT: {
        const auto *certificate = static_cast<const CERT_CONTEXT *>(para->pvSigner);
        if (certificate->pCertInfo != nullptr) key = &certificate->pCertInfo->SubjectPublicKeyInfo;
        break;
    }
    case CMSG_VERIFY_SIGNER_CHAIN: {
        const auto *chain = static_cast<const CERT_CHAIN_CONTEXT *>(para->pvSigner);
        const CERT_SIMPLE_CHAIN *simple = chain->cChain != 0 && chain->rgpChain ? chain->rgpChain[0] : nullptr;
        const CERT_CHAIN_ELEMENT *element =
            simple && simple->cElement != 0 && simple->rgpElement ? simple->rgpElement[0] : nullptr;
        const CERT_CONTEXT *certificate = element ? element->pCertContext : nullptr;
        if (certificate != nullptr && certificate->pCertInfo != nullptr)
            key = &certificate->pCertInfo->SubjectPublicKeyInfo;
        break;
    }
    default:
        break;
    }
    if (key == nullptr) ZT_THROW_CRYPT_AND_SET(static_cast<DWORD>(E_INVALIDARG));
    const ASN1T_SignerInfo *signer = findSignerByIndex(para->dwSignerIndex);
    if (signer == nullptr) ZT_THROW_CRYPT_AND_SET(CRYPT_E_SIGNER_NOT_FOUND);
    if (message_.value().digestAlgorithms.count == 0) ZT_THROW_CRYPT_AND_SET(CRYPT_E_UNKNOWN_ALGO);
    const std::string digestOid = OidText(signer->digestAlgorithm.algorithm);
    contentHashFor(*signer);
    ProviderReference provider(acquireVerifyContext(para->hCryptProv, key, digestOid));
    const bool verified = verifySignature(*signer, key, provider.get());
    const DWORD code = GetLastError();
    provider.release();
    SetLastError(code);
    return verified;
}

bool SignedMessageDecodeContext::verifySignature(const ASN1T_SignerInfo &signer, const CERT_PUBLIC_KEY_INFO *key,
                                                 HCRYPTPROV provider) {
    if (message_.value().digestAlgorithms.count == 0) ZT_THROW_CRYPT_AND_SET(CRYPT_E_UNKNOWN_ALGO);
    const ALG_ID algorithm = rtOidToAlgId(signer.digestAlgorithm.algorithm);
    const auto [contentHash, hashProvider] = contentHashFor(signer);
    const HCRYPTHASH made = message_.makeFinalHash(signer, contentHash, hashProvider, false, true);
    if (made == 0) return false;
    CACMPT_BLOB value;
    {
        OwnedHash final(made);
        value = HashValue(final.get());
        if (!CryptDestroyHash(final.release())) ThrowLastError();
    }
    std::vector<BYTE> signature;
    findSignatureBySigner(&signer, signature);
    // Only the content hash's value passes into the verification provider: the content is hashed once.
    HCRYPTHASH created = 0;
    if (!CryptCreateHash(provider, algorithm, 0, 0, &created)) ThrowLastError();
    OwnedHash hash(created);
    if (!CryptSetHashParam(hash.get(), HP_HASHVAL, value.data, 0)) ThrowLastError();
    HCRYPTKEY publicKey = 0;
    if (!CryptImportPublicKeyInfo(provider, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                  const_cast<CERT_PUBLIC_KEY_INFO *>(key), &publicKey))
        ThrowLastError();
    const BOOL verified = CryptVerifySignatureA(hash.get(), signature.data(), static_cast<DWORD>(signature.size()),
                                                publicKey, nullptr, 0);
    const DWORD code = GetLastError();
    const BOOL keyDestroyed = CryptDestroyKey(publicKey);
    const BOOL hashDestroyed = CryptDestroyHash(hash.release());
    if (!keyDestroyed || !hashDestroyed) ThrowLastError();
    if (verified) return true;
    SetLastError(code);
    if (code == static_cast<DWORD>(NTE_BAD_SIGNATURE)) return false;
    ZT_THROW_CRYPT(code);
}

}  // namespace zt::cms
