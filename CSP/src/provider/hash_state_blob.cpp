// HP_STATE_BLOB: a running GOST hash carried to another object as the DER HashStateBlob of its chaining
// value, length counter, pending input, control sum, value (once final) and flags.
#include <cstring>

#include <asn1rt/asn1rt.h>
#include <winapi/errors.h>

#include "gost.h"
#include "provider/hash_state.h"
#include <asn1rt/scoped_context.h>
#include "provider/container.h"

namespace zt::provider {

namespace {

constexpr DWORD kLengthBytes94 = 8;

bool TakesStateBlob(const CRYPT_HASH_OBJECT *hash) {
    if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0) return false;
    return hash->algId == CALG_GR3411 || hash->algId == CALG_GR3411_2012_256 || hash->algId == CALG_GR3411_2012_512;
}

DWORD ChainBytes(ALG_ID algId) { return algId == CALG_GR3411 ? GR3411_BLOCK : STREEBOG_BLOCK; }

ASN1DynOctStr Octets(const void *data, DWORD length) { return {length, static_cast<const ASN1OCTET *>(data)}; }

// The blob's fields for the object's state; the octets point into the object, the counter into counter.
bool FillBlob(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, ASN1T_HashStateBlob *blob, ASN1DynOctStr *counter,
              BYTE *lengthBytes) {
    blob->algId = static_cast<ASN1INT>(hash->algId);
    blob->flags = static_cast<ASN1INT>(hash->flags);
    blob->m.controlSumPresent = 1;
    blob->m.hashValuePresent = (hash->flags & CRYPT_HASH_FINAL) != 0;
    blob->accTextLen.u.gost2012Len = counter;
    if (hash->algId == CALG_GR3411) {
        const Gr3411Hash *state = Gr3411Of(hash);
        const KV_OID *oid = state->params != nullptr ? state->params->oid : nullptr;
        if (oid == nullptr || oid->count > ASN_K_MAXSUBIDS) return KVC_REFUSE(ctx, NTE_FAIL);
        blob->m.hashParamSetPresent = 1;
        blob->hashParamSet.numids = oid->count;
        for (DWORD i = 0; i < oid->count; ++i) blob->hashParamSet.subid[i] = oid->arcs[i];
        const GR3411State &step = state->context->step;
        std::memcpy(lengthBytes, &step.count, 4);
        std::memcpy(lengthBytes + 4, &step.countHigh, 4);
        blob->chainValue = Octets(step.H, GR3411_BLOCK);
        blob->accTextLen.t = T_HashAccTextLen_gost94Len;
        *counter = Octets(lengthBytes, kLengthBytes94);
        blob->buffer = Octets(step.buffer, GR3411_BLOCK);
        blob->controlSum = Octets(step.controlSum, GR3411_BLOCK);
        blob->hashValue = Octets(state->value, hash->valueLength);
        return true;
    }
    const StreebogState *context = static_cast<Gr3411_2012Hash *>(hash->state)->context;
    blob->chainValue = Octets(context->h, STREEBOG_BLOCK);
    blob->accTextLen.t = T_HashAccTextLen_gost2012Len;
    *counter = Octets(context->N, STREEBOG_BLOCK);
    blob->buffer = Octets(context->buffer, context->buffered);
    blob->controlSum = Octets(context->Sigma, STREEBOG_BLOCK);
    blob->hashValue = Octets(context->digest, hash->valueLength);
    return true;
}

// The parameter set a GOST R 34.11-94 blob names: it must be a known hash set.
CRYPT_PARAMS *BlobParams(_KV_CALL_CTX_ *ctx, const ASN1T_HashStateBlob &blob) {
    if (!blob.m.hashParamSetPresent || blob.hashParamSet.numids > ASN_K_MAXSUBIDS) {
        rSetLastError(ctx, NTE_BAD_TYPE);
        return nullptr;
    }
    KvOidBuffer oid;
    oid.count = blob.hashParamSet.numids;
    for (DWORD i = 0; i < oid.count; ++i) oid.arcs[i] = blob.hashParamSet.subid[i];
    CRYPT_PARAMS_ENTRY *entry = FindeOIDPointer(ctx, oid.AsOid());
    if (entry == nullptr || entry->kind != CRYPT_PARAMS_KIND_HASH) {
        rSetLastError(ctx, NTE_BAD_TYPE);
        return nullptr;
    }
    CRYPT_PARAMS *params = ConnectCryptParams(ctx, entry);
    if (params == nullptr) rSetLastError(ctx, NTE_FAIL);
    return params;
}

// Every element must fit the object before any of it is taken.
bool BlobFits(_KV_CALL_CTX_ *ctx, const CRYPT_HASH_OBJECT *hash, const ASN1T_HashStateBlob &blob) {
    const DWORD flags = static_cast<DWORD>(blob.flags);
    const bool final = (flags & CRYPT_HASH_FINAL) != 0;
    const DWORD chain = ChainBytes(hash->algId);
    const bool gost94 = hash->algId == CALG_GR3411;
    const ASN1UINT counterChoice = gost94 ? T_HashAccTextLen_gost94Len : T_HashAccTextLen_gost2012Len;
    const ASN1DynOctStr *counter = gost94 ? blob.accTextLen.u.gost94Len : blob.accTextLen.u.gost2012Len;
    const DWORD counterBytes = gost94 ? kLengthBytes94 : STREEBOG_BLOCK;
    // The 2012 hash processes a block once it is whole, so fewer than 64 bytes can be pending.
    const DWORD pendingLimit = gost94 ? GR3411_BLOCK : STREEBOG_BLOCK - 1;
    const bool fits = static_cast<DWORD>(blob.algId) == hash->algId && (flags & CRYPT_HASH_VALUE_ARRAY) == 0 &&
                      final == (blob.m.hashValuePresent != 0) && blob.chainValue.numocts == chain &&
                      blob.accTextLen.t == counterChoice && counter != nullptr && counter->numocts == counterBytes &&
                      blob.buffer.numocts <= pendingLimit && blob.m.controlSumPresent &&
                      blob.controlSum.numocts == chain && (!final || blob.hashValue.numocts == hash->valueLength);
    return fits || KVC_REFUSE(ctx, NTE_BAD_TYPE);
}

// An empty pending input may come without octets.
void CopyPending(BYTE *buffer, const ASN1DynOctStr &pending) {
    if (pending.numocts != 0) std::memcpy(buffer, pending.data, pending.numocts);
}

void LoadGr3411(Gr3411Hash *state, CRYPT_PARAMS *params, const ASN1T_HashStateBlob &blob) {
    GR3411State &step = state->context->step;
    state->params = params;
    std::memcpy(step.H, blob.chainValue.data, GR3411_BLOCK);
    const ASN1OCTET *length = blob.accTextLen.u.gost94Len->data;
    std::memcpy(&step.count, length, 4);
    std::memcpy(&step.countHigh, length + 4, 4);
    std::memset(step.buffer, 0, GR3411_BLOCK);
    CopyPending(step.buffer, blob.buffer);
    std::memcpy(step.controlSum, blob.controlSum.data, GR3411_BLOCK);
    if (blob.m.hashValuePresent) std::memcpy(state->value, blob.hashValue.data, blob.hashValue.numocts);
}

void LoadStreebog(StreebogState *context, const ASN1T_HashStateBlob &blob) {
    std::memcpy(context->h, blob.chainValue.data, STREEBOG_BLOCK);
    std::memcpy(context->N, blob.accTextLen.u.gost2012Len->data, STREEBOG_BLOCK);
    std::memcpy(context->Sigma, blob.controlSum.data, STREEBOG_BLOCK);
    std::memset(context->buffer, 0, STREEBOG_BLOCK);
    CopyPending(context->buffer, blob.buffer);
    context->buffered = blob.buffer.numocts;
    if (blob.m.hashValuePresent) {
        std::memset(context->digest, 0, sizeof context->digest);
        std::memcpy(context->digest, blob.hashValue.data, blob.hashValue.numocts);
    }
}

}  // namespace

BOOL ExportHashStateBlob(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, BYTE *buffer, DWORD *length) {
    if (!TakesStateBlob(hash)) return KVC_REFUSE(ctx, NTE_BAD_HASH);
    ASN1T_HashStateBlob blob{};
    ASN1DynOctStr counter{};
    BYTE lengthBytes[kLengthBytes94];
    if (!FillBlob(ctx, hash, &blob, &counter, lengthBytes)) return FALSE;
    ASN1ScopedContext codec;
    if (!codec.ready() || xe_setp(codec.get(), nullptr, 0) != 0) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    const int encoded = asn1E_HashStateBlob(codec.get(), &blob, ASN1EXPL);
    if (encoded <= 0) return KVC_REFUSE(ctx, NTE_FAIL);
    const DWORD needed = static_cast<DWORD>(encoded);
    const DWORD given = *length;
    *length = needed;
    if (buffer == nullptr) return TRUE;
    if (given < needed) return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    std::memcpy(buffer, xe_getp(codec.get()), needed);
    return TRUE;
}

BOOL ImportHashStateBlob(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const BYTE *data) {
    if (!TakesStateBlob(hash)) return KVC_REFUSE(ctx, NTE_BAD_HASH);
    const auto *given = reinterpret_cast<const CRYPT_DATA_BLOB *>(data);
    if (given == nullptr || given->cbData < 1 || given->pbData == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    ASN1ScopedContext codec;
    if (!codec.ready()) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    ASN1T_HashStateBlob blob{};
    if (xd_setp(codec.get(), given->pbData, given->cbData) != 0 ||
        asn1D_HashStateBlob(codec.get(), &blob, ASN1EXPL, 0) != 0)
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (!BlobFits(ctx, hash, blob)) return FALSE;
    if (hash->algId == CALG_GR3411) {
        CRYPT_PARAMS *params = BlobParams(ctx, blob);
        if (params == nullptr) return FALSE;
        LoadGr3411(Gr3411Of(hash), params, blob);
    } else {
        LoadStreebog(static_cast<Gr3411_2012Hash *>(hash->state)->context, blob);
    }
    hash->flags = static_cast<DWORD>(blob.flags);
    return TRUE;
}

}  // namespace zt::provider
