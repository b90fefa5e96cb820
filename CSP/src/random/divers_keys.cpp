// Diversified keys: the in-place diversification of a GOST session key by a record (0x6626, 0x662D), and new
// session keys from a base key by a diversification blob (0x6626, 0x6628, 0x662D) or a KDF-tree blob (0x6623)
// with the KDF-tree record kept by the base key. Key values stay masked: the derived value is written into a
// key share under its mask, and the 0x6628 counter blocks leave the cipher already masked.
#include "random/divers.h"

#include <cstring>
#include <utility>

#include <capi/algorithms.h>
#include <gost/keyprep.h>
#include <gost/masking.h>
#include <gost/modes.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/kdf.h"
#include "provider/keypair.h"
#include "provider/kvtrace.h"
#include "provider/pool_secret.h"
#include "provider/words.h"

namespace {

using zt::provider::PutWord;
using zt::provider::Word;

constexpr DWORD kRecordHead = 20;
constexpr DWORD kShortestRecord = 24;
constexpr DWORD kShortTreeBlob = 16;
constexpr DWORD kLongTreeBlob = 32;
constexpr DWORD kMinData6626 = 4;
constexpr DWORD kMaxData6626 = 40;
constexpr DWORD kCounterData = 4;
constexpr DWORD kKeyBytes = 32;
constexpr DWORD kUkmBytes = 8;
constexpr DWORD kSwappedMagic = 0x44495631;
constexpr DWORD kSwappedKdf = 0x2D660000;
constexpr DWORD kStateInProgress = SESSION_STATE_IN_PROGRESS;
constexpr DWORD kStateDiversified = SESSION_STATE_DIVERSIFIED;
constexpr DWORD kLostPermissions = CRYPT_KEY_PERM_EXPORT | CRYPT_KEY_PERM_EXPORT_KEY | CRYPT_KEY_PERM_IMPORT_KEY;
constexpr DWORD kCounterStep3 = 0x01010101;
constexpr DWORD kCounterStep4 = 0x01010104;

DWORD Swapped(DWORD v) { return __builtin_bswap32(v); }

// Pairs of the GOST R 34.10-2001 family use the GOST 28147-89 set of kind 31, the 2012 pairs that of kind 50.
DWORD PairCipherKind(ALG_ID algId) {
    return zt::alg::IsGost2001(algId) ? CRYPT_PARAMS_KIND_CIPHER : CRYPT_PARAMS_KIND_CIPHER_2012;
}

// A record read in its byte order: the algorithm, the data length, the label of 0x662D and the data.
struct Record {
    ALG_ID algId = 0;
    DWORD dataLength = 0;
    BYTE label[4] = {};
    const BYTE *data = nullptr;
};

// Reads and checks a SetDiversKey record (big-endian records told by the swapped magic or the swapped 0x662D).
bool ReadRecord(_KV_CALL_CTX_ *ctx, const BYTE *record, Record *out) {
    const DWORD algWord = Word(record + 8);
    const DWORD magic = Word(record + 12);
    out->algId = algWord;
    out->dataLength = Word(record + 16);
    std::memcpy(out->label, record + 12, 4);
    if (magic == kSwappedMagic) {
        out->algId = Swapped(algWord);
        out->dataLength = Swapped(out->dataLength);
    } else if (algWord == kSwappedKdf) {
        out->algId = CALG_DIVERS_KDF;
        out->dataLength = Swapped(out->dataLength);
        for (int i = 0; i < 4; ++i) out->label[i] = record[15 - i];
    }
    out->data = record + kRecordHead;
    if (out->algId == CALG_DIVERS_KDF) return true;
    if (out->algId != CALG_DIVERS_G28147 || out->dataLength < kMinData6626 || out->dataLength > kMaxData6626 ||
        (magic != DIVERS_MAGIC && magic != kSwappedMagic))
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    return true;
}

// Writes a plain 32-byte value into a key share under the key's additive mask.
void WriteAdditive(KeyMaterial *key, const BYTE *value) {
    BYTE *k = key->keyShare->data;
    const BYTE *m = key->maskShare->data;
    for (DWORD i = 0; i < kKeyBytes; i += 4) {
        DWORD v, mask;
        std::memcpy(&v, value + i, 4);
        std::memcpy(&mask, m + i, 4);
        v += mask;
        std::memcpy(k + i, &v, 4);
    }
    CheckKeyMaterial(key);
}

// The 0x6626 diversification of the context's GOST 28147-89 key: the data spread cyclically into an 8-byte
// UKM and a 32-byte buffer; the key diversified by the UKM with the short rounds, then the buffer encrypted
// in CFB under it from the UKM becomes the key.
bool Diversify6626(_KV_CALL_CTX_ *ctx, CContext *context, const CRYPT_PARAMS *params, const BYTE *d, DWORD n) {
    if (context->key == nullptr || context->key->keyShare == nullptr || context->key->keyShare->length != kKeyBytes ||
        context->key->maskType != KEY_MASK_ADD32 || params == nullptr || params->tables == nullptr)
        return KVC_REFUSE(ctx, NTE_FAIL);
    BYTE ukm[kUkmBytes], buffer[kKeyBytes];
    ukm[0] = d[0];
    ukm[1] = n == 1 ? d[0] : d[1];
    for (DWORD i = 2; i < kUkmBytes; ++i) ukm[i] = d[i % n];
    for (DWORD i = 0; i < kKeyBytes; ++i) buffer[i] = d[(i + 8) % n];
    CLowProcessingKey(context, CALG_DIVERS_G28147, params->tables, ukm);
    CheckKeyMaterial(context->key);
    std::memcpy(context->gamma, ukm, kUkmBytes);
    // The register starts at a block boundary whatever the context ran before.
    context->processed = 0;
    bool ok = ctx->provider->gostFunctions.cipherModes.CContextG28147EncryptCFB_O(ctx, buffer, kKeyBytes, context,
                                                                                  params->tables, 0) != FALSE;
    if (ok) WriteAdditive(context->key, buffer);
    // The register holds the value's last block.
    zt::SecureWipe(context->gamma, sizeof context->gamma);
    zt::SecureWipe(buffer, sizeof buffer);
    return ok || KVC_REFUSE(ctx, NTE_FAIL);
}

// ---- The KDF-tree checks ------------------------------------------------------------------------------------

// The refusals of CheckKdfTreeParams, traced under its name.
bool TreeRefusal(_KV_CALL_CTX_ *ctx, const char *text) {
    KVC_TRACE_ERROR_TO(KvCTraceContext(ctx), "%s", __FILE__, __LINE__, "CheckKdfTreeParams", text);
    return KVC_REFUSE(ctx, NTE_BAD_DATA);
}

KDF_TREE_RECORD **TreeSlotOf(CRYPT_KEY_OBJECT *base) {
    const ALG_ID algId = base->header.algId;
    if (zt::alg::IsGost28147Key(algId) || zt::alg::IsGR3412(algId)) {
        CRYPT_SESSION_KEY *part = GostSessionPart(base);
        return part != nullptr ? &part->divers : nullptr;
    }
    if (zt::alg::IsGostPair(algId)) {
        auto *pair = static_cast<CRYPT_KEY_PAIR *>(base->payload);
        return pair != nullptr ? &pair->kdfTree : nullptr;
    }
    return nullptr;
}

// The parameters of a KDF-tree blob against the new key's width and, for a short blob, the base key's record.
bool CheckKdfTreeParams(_KV_CALL_CTX_ *ctx, const BYTE *blob, DWORD blobLength, CRYPT_KEY_OBJECT *base) {
    const ALG_ID newAlgId = Word(blob + 4);
    const uint64_t u = Word(blob + 12);
    uint64_t w;
    if (zt::alg::IsGostCipher(newAlgId))
        w = 256;
    else if (newAlgId == CALG_SYMMETRIC_512)
        w = 512;
    else
        return TreeRefusal(ctx, "bad key algID");
    if (blobLength < kLongTreeBlob) {
        const ALG_ID baseAlgId = base->header.algId;
        if (!zt::alg::IsGost28147Key(baseAlgId) && !zt::alg::IsGostPair(baseAlgId))
            return TreeRefusal(ctx, "bad algid");
        KDF_TREE_RECORD **slot = TreeSlotOf(base);
        const KDF_TREE_RECORD *record = slot != nullptr ? *slot : nullptr;
        if (record == nullptr) return TreeRefusal(ctx, "null divers blob");
        if (record->algId != newAlgId) return TreeRefusal(ctx, "algid changed");
        if (uint64_t{record->L} < u * w) return TreeRefusal(ctx, "bad iteration number");
        return true;
    }
    const DWORD L = Word(blob + 16);
    const DWORD R = Word(blob + 20);
    if (R < 1 || R > 4) return TreeRefusal(ctx, "bad R value");
    // The bound is computed in 32 bits (for R = 3 it wraps to 2^32 - 256); a 4-byte counter has none.
    const bool beyondCounter = R <= 3 && L >= (DWORD{256} << (8 * R)) - 256;
    if (L % w != 0 || beyondCounter) return TreeRefusal(ctx, "bad L value");
    if (uint64_t{L} < u * w) return TreeRefusal(ctx, "bad iter number");
    return true;
}

// ---- CreateDiversKey steps ------------------------------------------------------------------------------

// The checks of the diversification algorithm against the base key and the data.
bool CheckAlgorithm(_KV_CALL_CTX_ *ctx, ALG_ID divers, const BYTE *blob, DWORD blobLength, CRYPT_KEY_OBJECT *base,
                    DWORD dataLength) {
    const ALG_ID baseAlgId = base->header.algId;
    switch (divers) {
    case CALG_DIVERS_KDF_TREE:
        if (!CheckKdfTreeParams(ctx, blob, blobLength, base)) return false;
        if (blobLength >= kLongTreeBlob && !zt::alg::IsGost28147Key(baseAlgId) && !zt::alg::IsGR3412(baseAlgId) &&
            !zt::alg::IsGostPair(baseAlgId))
            return KVC_REFUSE(ctx, NTE_BAD_KEY);
        return true;
    case CALG_DIVERS_G28147:
        if (!zt::alg::IsGost28147Key(baseAlgId) && !zt::alg::IsGost2001(baseAlgId))
            return KVC_REFUSE(ctx, NTE_BAD_KEY);
        if (dataLength < kMinData6626 || dataLength > kMaxData6626) return KVC_REFUSE(ctx, NTE_INVALID_PARAMETER);
        return true;
    case CALG_DIVERS_COUNTER:
        if (baseAlgId != CALG_G28147) return KVC_REFUSE(ctx, NTE_BAD_KEY);
        if (dataLength != kCounterData) return KVC_REFUSE(ctx, NTE_INVALID_PARAMETER);
        return true;
    case CALG_DIVERS_KDF:
        if (!zt::alg::IsGost28147Key(baseAlgId) && !zt::alg::IsGostPair(baseAlgId)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
        return true;
    default:
        return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    }
}

// What the base key lends: its current material and parameter set; a session base also its context and part.
struct Base {
    const KeyMaterial *material = nullptr;
    CRYPT_PARAMS *params = nullptr;
    const CRYPT_PARAMS *curve = nullptr;
    CRYPT_SESSION_KEY *part = nullptr;
};

bool TakeBase(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, Base *base) {
    if (zt::alg::IsGostPair(key->header.algId)) {
        auto *pair = static_cast<CRYPT_KEY_PAIR *>(key->payload);
        if (pair == nullptr || pair->privateKey == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
        base->material = pair->privateKey;
        base->curve = pair->curveParams;
        base->params = connect_container_lpcrypt_params(ctx, PairCipherKind(key->header.algId), pair->cipherParamsOid);
        return base->params != nullptr || KVC_REFUSE(ctx, NTE_FAIL);
    }
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if (part == nullptr || part->context == nullptr || part->context->key == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if ((part->state & kStateDiversified) != 0) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    base->material = part->context->key;
    base->params = part->params;
    base->part = part;
    return true;
}

// A fresh placeholder key for a context that the KDF fills: the value is overwritten under its mask.
bool GiveContextAKey(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CContext *context, ALG_ID algId) {
    const DWORD bytes = algId == CALG_SYMMETRIC_512 ? 64 : kKeyBytes;
    const DWORD maskType = algId == CALG_GR3412_2015_K ? KEY_MASK_ADD2 : KEY_MASK_ADD32;
    context->key = CreateUserKeyMaterial(ctx, generator, nullptr, bytes, KEY_OPTION_MASK, maskType, nullptr, 0);
    return context->key != nullptr;
}

// Frees a record's seed and label and clears it; the record itself stays in its slot.
void ClearKdfTreeRecord(_KV_CALL_CTX_ *ctx, KDF_TREE_RECORD *record) {
    zt::provider::ReleasePoolSecret(ctx, record->seed, record->seedLength, KV_POOL_DATA);
    zt::provider::ReleasePoolSecret(ctx, record->label, record->labelLength, KV_POOL_DATA);
    std::memset(record, 0, sizeof *record);
}

// Replaces the base key's record by the parameters of a long KDF-tree blob (seed and label copied).
bool StoreTreeRecord(_KV_CALL_CTX_ *ctx, KDF_TREE_RECORD *record, const BYTE *blob, DWORD blobLength) {
    const DWORD seedLength = Word(blob + 24);
    const DWORD labelLength = Word(blob + 28);
    if (uint64_t{kLongTreeBlob} + seedLength + labelLength > blobLength) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    BYTE *seed = seedLength != 0 ? static_cast<BYTE *>(rAllocMemory(ctx, seedLength, KV_POOL_DATA)) : nullptr;
    BYTE *label = labelLength != 0 ? static_cast<BYTE *>(rAllocMemory(ctx, labelLength, KV_POOL_DATA)) : nullptr;
    if ((seedLength != 0 && seed == nullptr) || (labelLength != 0 && label == nullptr)) {
        if (seed != nullptr) rFreeMemory(ctx, seed, KV_POOL_DATA);
        if (label != nullptr) rFreeMemory(ctx, label, KV_POOL_DATA);
        return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    }
    if (seed != nullptr) std::memcpy(seed, blob + kLongTreeBlob, seedLength);
    if (label != nullptr) std::memcpy(label, blob + kLongTreeBlob + seedLength, labelLength);
    ClearKdfTreeRecord(ctx, record);
    record->L = Word(blob + 16);
    record->R = Word(blob + 20);
    record->seedLength = seedLength;
    record->labelLength = labelLength;
    record->seed = seed;
    record->label = label;
    record->algId = Word(blob + 4);
    return true;
}

// End-around addition modulo 2^32 - 1, as the GOST 28147-89 counter steps its second word.
DWORD AddEndAround(DWORD a, uint64_t b) {
    uint64_t sum = uint64_t{a} + b % 0xFFFFFFFFu;
    while (sum > 0xFFFFFFFFu) sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    return static_cast<DWORD>(sum);
}

// The 0x6628 key: the GOST 28147-89 counter blocks 4a .. 4a + 3 after N0 = E(0), each encrypted under the base
// key with masked output; the first block gives key bytes 24-31, the last bytes 0-7.
bool CounterKey(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CContext *context, const CRYPT_PARAMS *params, DWORD a) {
    BYTE mask[kKeyBytes];
    if (generator == nullptr || !generator->MakeRandom(ctx, generator, mask, sizeof mask, 0)) return false;
    BYTE n0[8] = {};
    bool ok = CContextG28147EncryptMaskECB(ctx, n0, nullptr, sizeof n0, context, params->tables, 0, 0, 0) != FALSE;
    BYTE blocks[kKeyBytes];
    if (ok) {
        DWORD n3 = Word(n0) + a * 0x04040404u;
        DWORD n4 = AddEndAround(Word(n0 + 4), uint64_t{a} * 4 % 0xFFFFFFFFu * kCounterStep4);
        for (int j = 0; j < 4; ++j) {
            BYTE *block = blocks + 8 * (3 - j);
            PutWord(block, n3);
            PutWord(block + 4, n4);
            n3 += kCounterStep3;
            n4 = AddEndAround(n4, kCounterStep4);
        }
        ok = CContextG28147EncryptMaskECB(ctx, blocks, mask, sizeof blocks, context, params->tables, GOST_MASK_OUTPUT,
                                          0, 0) != FALSE;
    }
    // The key material is made from the masked blocks under its own mask, and its mask share grows by the
    // blocks' mask: the plain value never exists.
    KeyMaterial *key = context->key;
    if (ok) {
        BYTE *k = key->keyShare->data;
        BYTE *m = key->maskShare->data;
        for (DWORD i = 0; i < kKeyBytes; i += 4) {
            DWORD masked, share, add;
            std::memcpy(&masked, blocks + i, 4);
            std::memcpy(&share, m + i, 4);
            std::memcpy(&add, mask + i, 4);
            masked += share;
            share += add;
            std::memcpy(k + i, &masked, 4);
            std::memcpy(m + i, &share, 4);
        }
        CheckKeyMaterial(key);
    }
    zt::SecureWipe(n0, sizeof n0);
    zt::SecureWipe(blocks, sizeof blocks);
    zt::SecureWipe(mask, sizeof mask);
    return ok;
}

// Adds what the new context ran to the base key's load, atomically where other threads use the base key too.
void ChargeBase(CContext *base, const CContext *made, bool atomic) {
    uint64_t blocks = made->loadBlocks;
    if (!made->derivedKey && made->segmentLength != 0)
        blocks += (made->processed + made->segmentLength - 1) / made->segmentLength;
    if (atomic) {
        __atomic_fetch_add(&base->loadBlocks, blocks, __ATOMIC_SEQ_CST);
        __atomic_fetch_add(&base->finishedBytes, made->processed, __ATOMIC_SEQ_CST);
        __atomic_fetch_add(&base->loadBytes, made->loadBytes, __ATOMIC_SEQ_CST);
        return;
    }
    base->loadBlocks += blocks;
    base->finishedBytes += made->processed;
    base->loadBytes += made->loadBytes;
}

}  // namespace

extern "C" {

BOOL SetDiversKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CContext *context,
                  const BYTE *data, DWORD *outLength, BOOL dataIsBlob, BOOL keepState) {
    const BYTE *bytes = data;
    if (dataIsBlob) {
        const auto *blob = reinterpret_cast<const CRYPT_DATA_BLOB *>(data);
        if (blob == nullptr || blob->pbData == nullptr || blob->cbData < kShortestRecord)
            return KVC_REFUSE(ctx, NTE_BAD_DATA);
        bytes = blob->pbData;
    }
    if (bytes == nullptr || context == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    Record record;
    if (!ReadRecord(ctx, bytes, &record)) return FALSE;
    // A blob that cannot hold the data it announces is refused before anything changes.
    if (dataIsBlob &&
        uint64_t{kRecordHead} + record.dataLength > reinterpret_cast<const CRYPT_DATA_BLOB *>(data)->cbData)
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    PRSGenerator *generator = SessionKeyGenerator(ctx, container);
    if (!keepState && part != nullptr) {
        const GOST_KEY_CIPHER_STATE state = SessionCipherState(part);
        if (!CContextResetContext(ctx, container != nullptr ? container->generator : nullptr, &state))
            return KVC_REFUSE(ctx, NTE_FAIL);
        part->state &= ~kStateInProgress;
        part->activeOperation = 0;
    }
    // Every diversification starts from the key as it was before the first one.
    const KeyMaterial *original =
        part != nullptr && part->undiversified != nullptr ? part->undiversified : context->savedKey;
    if (context->key == nullptr || original == nullptr || CopyKeyMaterial(ctx, generator, context->key, original) != 1)
        return KVC_REFUSE(ctx, NTE_FAIL);
    if (record.algId == CALG_DIVERS_KDF) {
        if (!DiversKDF(ctx, container, context, record.data, record.dataLength, record.label, sizeof record.label, 0, 0,
                       0))
            return FALSE;
        if (!RemaskKeyMaterialAny(ctx, generator, context->key, nullptr, context->key->maskType))
            return KVC_REFUSE(ctx, NTE_FAIL);
    } else if (!Diversify6626(ctx, context, part != nullptr ? part->params : nullptr, record.data, record.dataLength)) {
        return FALSE;
    }
    // The diversified value becomes the context's original key, which a reset with key meshing restores; the
    // key it replaces is kept for the next diversification.
    if (part != nullptr) {
        if (part->undiversified == nullptr) {
            KeyMaterial *copy = DuplicateKeyMaterial_(ctx, generator, context->key, 1);
            if (copy == nullptr) return KVC_REFUSE(ctx, NTE_FAIL);
            part->undiversified = context->savedKey;
            context->savedKey = copy;
        } else if (CopyKeyMaterial(ctx, generator, context->savedKey, context->key) != 1) {
            return KVC_REFUSE(ctx, NTE_FAIL);
        }
    }
    context->loadBlocks = 0;
    context->messageCount = 0;
    context->finishedBytes = 0;
    context->processed = 0;
    zt::SecureWipe(context->gamma, sizeof context->gamma);
    zt::SecureWipe(context->pending, sizeof context->pending);
    if (outLength != nullptr) *outLength = record.dataLength;
    if (!keepState && part != nullptr) {
        part->state |= kStateDiversified;
        key->flags &= ~kLostPermissions;
    }
    return TRUE;
}

CRYPT_KEY_OBJECT *CreateDiversKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                  CRYPT_KEY_OBJECT *baseKey, DWORD keyFlags, DWORD genFlags) {
    if (blob == nullptr || blobLength <= 7 || baseKey == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const bool tree = blob[0] == 114;
    DWORD dataLength = 0;
    if (tree) {
        // A blob between the short and the long form is malformed: refused before the stored record is touched.
        if (blobLength < kShortTreeBlob || (blobLength > kShortTreeBlob && blobLength < kLongTreeBlob))
            return KVC_REFUSE(ctx, NTE_BAD_DATA);
    } else {
        if (blobLength < kRecordHead) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        dataLength = Word(blob + 16);
        if (uint64_t{kRecordHead} + dataLength > blobLength) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    const ALG_ID divers = Word(blob + 8);
    const ALG_ID newAlgId = Word(blob + 4);
    // Only a KDF-tree blob carries the tree's parameters, and it carries nothing else.
    if (tree != (divers == CALG_DIVERS_KDF_TREE)) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    if (!CheckAlgorithm(ctx, divers, blob, blobLength, baseKey, dataLength)) return nullptr;

    Base base;
    if (!TakeBase(ctx, baseKey, &base)) return nullptr;
    KDF_TREE_RECORD **slot = nullptr;
    if (tree) {
        slot = TreeSlotOf(baseKey);
        if (slot == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    }
    PRSGenerator *generator = SessionKeyGenerator(ctx, container);
    // A private key is masked modulo the group order: the copy is converted under the order of the pair's curve
    // and reaches the cipher's masks through the additive form.
    KeyMaterial *material = DuplicateKeyMaterial_(ctx, generator, base.material, base.curve != nullptr ? 0 : 1);
    if (material == nullptr) return KVC_REFUSE(ctx, NTE_FAIL);
    const DWORD *q = nullptr;
    if (base.curve != nullptr) {
        material->parameterOid = nullptr;
        q = getQ32ByCRYPT_PARAMS(base.curve);
    }
    const DWORD maskType = newAlgId == CALG_GR3412_2015_K ? KEY_MASK_ADD2 : KEY_MASK_ADD32;
    const bool kdf = divers == CALG_DIVERS_KDF || divers == CALG_DIVERS_KDF_TREE;
    CContext *context = nullptr;
    const bool additive = material->maskType == KEY_MASK_ADD32 || material->maskType == KEY_MASK_ADD2 ||
                          RemaskKeyMaterialAny(ctx, generator, material, q, KEY_MASK_ADD32) == 1;
    if (additive && RemaskKeyMaterialAny(ctx, generator, material, q, maskType) == 1)
        context = CContextCreateContext(ctx, generator, newAlgId, kdf ? nullptr : material, kdf ? CCONTEXT_NO_KEY : 0);
    if (context == nullptr) {
        DestroyKeyMaterial(ctx, material);
        return KVC_REFUSE(ctx, NTE_FAIL);
    }
    // From here the context owns the material of the cipher algorithms.
    KeyMaterial *kdfKey = kdf ? material : nullptr;
    bool ok = true;
    switch (divers) {
    case CALG_DIVERS_KDF:
        ok = GiveContextAKey(ctx, generator, context, newAlgId) &&
             DiversKeyMaterialWithKDF(ctx, container, context, kdfKey, blob + kRecordHead, dataLength, blob + 12, 4, 0,
                                      0, 0);
        break;
    case CALG_DIVERS_KDF_TREE: {
        if (blobLength >= kLongTreeBlob) {
            if (*slot == nullptr) {
                *slot = static_cast<KDF_TREE_RECORD *>(rAllocMemory(ctx, sizeof(KDF_TREE_RECORD), KV_POOL_DATA));
                if (*slot != nullptr) std::memset(*slot, 0, sizeof(KDF_TREE_RECORD));
            }
            ok = *slot != nullptr ? StoreTreeRecord(ctx, *slot, blob, blobLength) : KVC_REFUSE(ctx, NTE_NO_MEMORY);
        }
        const KDF_TREE_RECORD *record = *slot;
        ok = ok && GiveContextAKey(ctx, generator, context, newAlgId) &&
             DiversKeyMaterialWithKDF(ctx, container, context, kdfKey, record->seed, record->seedLength, record->label,
                                      record->labelLength, Word(blob + 12), record->R, record->L);
        break;
    }
    case CALG_DIVERS_G28147:
        ok = Diversify6626(ctx, context, base.params, blob + kRecordHead, dataLength);
        break;
    default:
        ok = CounterKey(ctx, generator, context, base.params, Word(blob + kRecordHead));
        break;
    }
    // The derived value is the new context's original key too.
    if (ok && context->savedKey != nullptr) {
        ok = CopyKeyMaterial(ctx, generator, context->savedKey, context->key) == 1;
    } else if (ok) {
        context->savedKey = DuplicateKeyMaterial_(ctx, generator, context->key, 1);
        ok = context->savedKey != nullptr;
    }
    CRYPT_KEY_OBJECT *key = nullptr;
    if (ok) {
        if (base.part != nullptr) ChargeBase(base.part->context, context, (genFlags & DIVERS_GEN_ATOMIC_LOAD) != 0);
        // A GOST 28147-89 key keeps the base key's S-box where the base has one; a 34.12 base's set is of
        // another kind, and the new key takes the container's.
        const bool gostSet = base.params != nullptr && (base.params->kind == CRYPT_PARAMS_KIND_CIPHER ||
                                                        base.params->kind == CRYPT_PARAMS_KIND_CIPHER_2012);
        key = CreateSessionKey(ctx, container, newAlgId, context, SESSION_SOURCE_CONTEXT,
                               newAlgId == CALG_G28147 && gostSet ? base.params : nullptr, keyFlags,
                               genFlags & ~DIVERS_GEN_ATOMIC_LOAD);
        ok = key != nullptr;
    }
    if (!ok) {
        const DWORD code = rGetLastError(ctx);
        CContextDestroyContext(ctx, context);
        DestroyKeyMaterial(ctx, kdfKey);
        if (tree) {
            DestroyKdfTreeRecord(ctx, *slot);
            *slot = nullptr;
        }
        return KVC_REFUSE(ctx, code != 0 ? code : NTE_FAIL);
    }
    if (base.part != nullptr) {
        CRYPT_SESSION_KEY *made = GostSessionPart(key);
        made->mode = base.part->mode;
        made->keyMeshing = base.part->keyMeshing;
        made->padding = base.part->padding;
    }
    AddCryptObjToContainer(ctx, container, key->header.algId, CRYPT_OBJECT_KIND_KEY, &key->header);
    DestroyKeyMaterial(ctx, kdfKey);
    return key;
}

}  // extern "C"
