// The engine's chain context: the published members first, so that a PCCERT_CHAIN_CONTEXT reaches them,
// and the reference count behind them, which chain validation's free and CertDuplicateCertificateChain
// change atomically. Also the record that a chain engine handle stands for.
#pragma once

#include <atomic>

#include <winapi/cert_chain.h>

namespace zt::capi {

struct EngineChainContext {
    CERT_CHAIN_CONTEXT context;
    std::atomic<LONG> references;
};
static_assert(offsetof(EngineChainContext, context) == 0, "a chain context pointer is the record's address");

// The engine's record behind a PCCERT_CHAIN_CONTEXT the engine made.
inline EngineChainContext *EngineChain(PCCERT_CHAIN_CONTEXT chain) {
    return reinterpret_cast<EngineChainContext *>(const_cast<CERT_CHAIN_CONTEXT *>(chain));
}

// Chain contexts are live records: a pointer that the registry does not hold is never read through.
void RegisterChain(PCCERT_CHAIN_CONTEXT chain);
// One more reference to a live chain; false for a freed or forged pointer.
bool ReferenceLiveChain(PCCERT_CHAIN_CONTEXT chain);
// Drops one reference; on the last one the chain leaves the registry and the caller frees it.
enum class ChainRelease { NotLive, StillReferenced, Last };
ChainRelease ReleaseLiveChain(PCCERT_CHAIN_CONTEXT chain);

// The configuration behind a live chain engine handle (its additional stores are the record's own
// references), or null for a handle that is not one; the chain builder refuses those. The record stays
// valid until CertFreeCertificateChainEngine.
const CERT_CHAIN_ENGINE_CONFIG *ChainEngineConfig(HCERTCHAINENGINE engine);

}  // namespace zt::capi
