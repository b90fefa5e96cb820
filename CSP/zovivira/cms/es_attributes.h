// The CAdES signed attributes of GOST signers (signingCertificateV2 naming the signer's certificate, then
// signingTime), added to private copies of the caller's structures that live in a memory chain for the
// length of one exported call.
#pragma once

#include <cstddef>

#include <support/trace.h>
#include <winapi/crypt.h>

namespace zt::cms {

// The blocks of one call, newest first; each one malloc block holding its link, its data pointer and the
// data.
struct KvCmsAttrBlock;
struct KVCMSATTR_MEMORY_CHAIN {
    KvCmsAttrBlock *head = nullptr;
};

// The module's start and end (the library's load and unload); the outer module names the trace context.
void KvCmsAttrInit(const char *outerModule);
void KvCmsAttrFree();
// The module's trace context, made on first use (null before KvCmsAttrInit and after KvCmsAttrFree).
TSupportDbContext_ *KvCmsAttrTraceContext();

// A zero-filled block of the chain, null when memory runs out.
void *KvCmsAttrAlloc(KVCMSATTR_MEMORY_CHAIN *chain, size_t size);
// Frees every block and empties the chain; the thread's last error is kept.
void KvCmsAttrFreeBuffer(KVCMSATTR_MEMORY_CHAIN *chain);

// Copies of the caller's structures in the chain, null when memory runs out. A signer or sign parameter
// structure is copied by its own cbSize into a block at least as large as the full structure, so fields
// past a short cbSize read as zero. CopyEncodeInfo: type 5 by its cbSize; type 3 widened to the CMS form
// (cbSize 136 in the copy); type 2 the signed information followed by each signer laid end to end by its own
// cbSize, rgSigners pointing at them; other types null. Attribute arrays are shared with the caller, and the
// copies get new ones rather than writing them.
CMSG_SIGNER_ENCODE_INFO *CopySignerEncodeInfo(const CMSG_SIGNER_ENCODE_INFO *signer, KVCMSATTR_MEMORY_CHAIN *chain);
CRYPT_SIGN_MESSAGE_PARA *CopySignMessagePara(const CRYPT_SIGN_MESSAGE_PARA *para, KVCMSATTR_MEMORY_CHAIN *chain);
void *CopyEncodeInfo(const void *info, DWORD messageType, KVCMSATTR_MEMORY_CHAIN *chain);

// True when "\config\Parameters\AddEsAttribute" reads 0; read once per process.
bool KvCmsAttrEsDisabled();

// The attributes added to one signer's authenticated attributes (the array and count are replaced by a
// new array in the chain). Flags are the message flags masked with KVCMSG_CADES_FLAGS. The signer
// certificate is the given one, else searched by the signer's issuer and serial number. FALSE only for
// conflicting flags or, with KVCMSG_CADES_STRICT, when the attributes could not be added.
BOOL TryAddESAttributes(PCRYPT_ATTRIBUTE *prgAuthAttr, DWORD *pcAuthAttr, const CRYPT_ALGORITHM_IDENTIFIER *hash,
                        const CMSG_SIGNED_ENCODE_INFO *signedInfo, HCRYPTMSG message, DWORD flags,
                        const CMSG_SIGNER_ENCODE_INFO *signer, PCCERT_CONTEXT certificate, const FILETIME *time,
                        KVCMSATTR_MEMORY_CHAIN *chain);
BOOL AddESAttributes(PCRYPT_ATTRIBUTE *prgAuthAttr, DWORD *pcAuthAttr, const CRYPT_ALGORITHM_IDENTIFIER *hash,
                     const CMSG_SIGNED_ENCODE_INFO *signedInfo, HCRYPTMSG message, DWORD flags,
                     const CMSG_SIGNER_ENCODE_INFO *signer, PCCERT_CONTEXT certificate, const FILETIME *time,
                     KVCMSATTR_MEMORY_CHAIN *chain);
// The same for every signer of a copied signed information.
BOOL TryAddESAttributesToSigners(CMSG_SIGNED_ENCODE_INFO *info, DWORD flags, KVCMSATTR_MEMORY_CHAIN *chain);
BOOL AddESAttributesToSigners(CMSG_SIGNED_ENCODE_INFO *info, DWORD flags, KVCMSATTR_MEMORY_CHAIN *chain);

// The chain of one exported call, freed when the call ends.
class ScopedMemoryChain {
public:
    ScopedMemoryChain() = default;
    ~ScopedMemoryChain() { KvCmsAttrFreeBuffer(&chain_); }
    ScopedMemoryChain(const ScopedMemoryChain &) = delete;
    ScopedMemoryChain &operator=(const ScopedMemoryChain &) = delete;
    KVCMSATTR_MEMORY_CHAIN *get() { return &chain_; }

private:
    KVCMSATTR_MEMORY_CHAIN chain_;
};

}  // namespace zt::cms
