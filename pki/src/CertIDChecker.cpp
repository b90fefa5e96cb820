#include "pki/ocsp/CertIDChecker.h"

#include <vector>

#include <atl/atlexcept.h>

#include "default_providers.h"
#include "errors.h"
#include "zovivira/capi.h"

namespace Korvel {
namespace {

// The provider reference and the hash object not handed over, released on every way out.
struct HashResources {
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    ~HashResources() {
        if (hash != 0) CryptDestroyHash(hash);
        if (provider != 0) CryptReleaseContext(provider, 0);
    }
};

}  // namespace

CBlob MakeHash(unsigned long long provider, unsigned int algId, const CBlob &data, unsigned long long *hashOut) {
    HashResources held;
    HCRYPTPROV used = provider;
    if (provider != 0) {
        // Only a reference this call added is given back: the caller's own stays with the caller.
        if (CryptContextAddRef(provider, nullptr, 0)) held.provider = provider;
    } else {
        used = held.provider = KvGetDefaultCSPThrow(algId, 0);
        if (used == 0) ThrowLastError();
    }
    if (!CryptCreateHash(used, algId, 0, 0, &held.hash)) ThrowLastError();
    if (!CryptHashData(held.hash, data.pbData(), data.cbData(), 0)) ThrowLastError();
    DWORD size = 0, sizeLength = sizeof size;
    if (!CryptGetHashParam(held.hash, HP_HASHSIZE, reinterpret_cast<BYTE *>(&size), &sizeLength, 0)) ThrowLastError();
    std::vector<BYTE> value(size);
    if (!CryptGetHashParam(held.hash, HP_HASHVAL, value.data(), &size, 0)) ThrowLastError();
    if (hashOut != nullptr) {
        *hashOut = held.hash;
        held.hash = 0;
    }
    return CBlob(value.data(), size);
}

namespace ASN1 {

CBigInteger GetSerialFromCertContext(const CERT_CONTEXT *certificate) {
    const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    const CRYPT_INTEGER_BLOB *serial = &certificate->pCertInfo->SerialNumber;
    DWORD size = 0;
    if (!CryptEncodeObject(encoding, X509_MULTI_BYTE_INTEGER, serial, nullptr, &size)) ThrowLastError();
    std::vector<BYTE> der(size);
    if (!CryptEncodeObject(encoding, X509_MULTI_BYTE_INTEGER, serial, der.data(), &size)) ThrowLastError();
    CBigInteger value;
    value.decode(CBlob(der.data(), size));
    return value;
}

}  // namespace ASN1

namespace PKI::OCSP {

CCertIDChecker::CCertIDChecker(bool keyRequired, const CBlob &name, const CBlob &key)
    : name_(name), key_(key), keyRequired_(keyRequired) {
    if (keyRequired_ && (key_.cbData() == 0 || key_.pbData() == nullptr))
        ATL::AtlThrow(static_cast<HRESULT>(0x80070057));
}

CCertIDChecker::~CCertIDChecker() = default;

const std::pair<const std::string, CCertIDChecker::Entry> &CCertIDChecker::findEntry(
    const ASN1::CAlgorithmIdentifierEx &algorithm) const {
    auto found = cache_.find(algorithm.get_algorithm());
    if (found != cache_.end()) return *found;
    createEntry(algorithm);
    found = cache_.find(algorithm.get_algorithm());
    if (found == cache_.end()) ATL::AtlThrow(static_cast<HRESULT>(0x8000FFFF));
    return *found;
}

void CCertIDChecker::createEntry(const ASN1::CAlgorithmIdentifierEx &algorithm) const {
    if (algorithm.get_algId() == 0) {
        const CRYPT_OID_INFO *info =
            CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char *>(algorithm.get_algorithm()), 0);
        if (info != nullptr) algorithm.put_algId(info->Algid);
    }
    Entry entry;
    entry.nameHash = MakeHash(0, algorithm.get_algId(), name_);
    if (key_.cbData() != 0) entry.keyHash = MakeHash(0, algorithm.get_algId(), key_);
    cache_[algorithm.get_algorithm()] = entry;
}

}  // namespace PKI::OCSP
}  // namespace Korvel
