// The running state of a GOST session key in an opaque blob: written after the current key is wrapped,
// checked before anything is unwrapped, restored into the new key. The check at offset 148 is a GOST 28147-89
// MAC under a key derived from the wrapping KEK rather than a plain checksum: the blob restores permissions and
// counters, and a checksum anyone can recompute would let a holder of the blob make the key exportable or
// rewind its stream.
#include "provider/session_opaque.h"

#include <cstring>
#include <vector>

#include <gost/gr3413.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/compare.h"
#include "provider/kdf.h"
#include "provider/key_material_io.h"
#include "provider/kvtrace.h"
#include "provider/words.h"

namespace {

using zt::provider::PutWord;
using zt::provider::Word;

constexpr DWORD kKeyBytes = 32;
constexpr DWORD kUkmAt = 16;
constexpr DWORD kUkmBytes = 8;
constexpr DWORD kCheckBytes = 4;
constexpr DWORD kRegisterBytes = 8;
constexpr DWORD kModeWrap = 1;
// Separates the check key from the KEK, so that the MAC never runs under a key that also wraps.
constexpr char kCheckLabel[] = "opaque key blob check";
// Of the state flags only these describe the key itself; the agreement bits name key pairs that do not travel.
constexpr DWORD kTravellingState = SESSION_STATE_IN_PROGRESS | SESSION_STATE_DIVERSIFIED;

const void *TablesOf(CRYPT_KEY_OBJECT *key) {
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    return part != nullptr && part->params != nullptr ? part->params->tables : nullptr;
}

// The keyed check of bytes 0-147 and of the parameter set after it: a copy of the KEK context re-keyed by the KDF under the label and the UKM,
// its MAC started from the UKM.
bool CheckValue(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *exchangeKey, CContext *kek,
                const BYTE *blob, DWORD blobLength, BYTE *out) {
    if (blobLength <= GOST_OPAQUE_PARAMS_AT) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const void *tables = TablesOf(exchangeKey);
    if (tables == nullptr || kek == nullptr || kek->key == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    CContext *checker = CContextDuplicateContext(ctx, nullptr, kek);
    if (checker == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    // The pair records stay with the exchange key.
    checker->keyPair = checker->peerKeyPair = nullptr;
    bool ok = DiversKDF(ctx, container, checker, blob + kUkmAt, kUkmBytes, reinterpret_cast<const BYTE *>(kCheckLabel),
                        sizeof kCheckLabel - 1, 0, 0, 0) != FALSE;
    if (ok) {
        std::memcpy(checker->iv, blob + kUkmAt, kUkmBytes);
        std::memcpy(checker->gamma, checker->iv, kUkmBytes);
        // The parameter set follows the check; it is covered too, since it chooses the new key's S-box.
        std::vector<BYTE> covered(blob, blob + GOST_OPAQUE_CHECK_AT);
        covered.insert(covered.end(), blob + GOST_OPAQUE_PARAMS_AT, blob + blobLength);
        ok = CContextG28147ImitMaskSinglePass(ctx, out, covered.data(), nullptr, static_cast<DWORD>(covered.size()),
                                              checker, tables, 1) != FALSE;
    }
    CContextDestroyContext(ctx, checker);
    return ok || KVC_REFUSE(ctx, rGetLastError(ctx) != 0 ? rGetLastError(ctx) : NTE_BAD_KEY);
}

}  // namespace

extern "C" {

BOOL GostOpaqueExportable(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key) {
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if (part == nullptr || part->context == nullptr || key->header.algId == CALG_SYMMETRIC_512)
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    // Magma and Kuznyechik keep registers and positions the blob has no room for: a running message of theirs
    // would resume on a wrong register.
    if (part->context->algId != CALG_G28147 && (part->state & SESSION_STATE_IN_PROGRESS) != 0)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    return TRUE;
}

BOOL WriteGostOpaqueState(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                          CRYPT_KEY_OBJECT *exchangeKey, CContext *kek, BYTE *blob, DWORD blobLength) {
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    CContext *c = part != nullptr ? part->context : nullptr;
    if (c == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const KeyMaterial *original = c->savedKey != nullptr ? c->savedKey : c->key;
    KeyMaterial *standard = nullptr;
    if (original != nullptr && original->maskType != KEY_MASK_ADD32) {
        PRSGenerator *generator = SessionKeyGenerator(ctx, container);
        standard = DuplicateKeyMaterial_(ctx, generator, original, 1);
        if (standard == nullptr || RemaskKeyMaterialAny(ctx, generator, standard, nullptr, KEY_MASK_ADD32) != 1) {
            DestroyKeyMaterial(ctx, standard);
            return KVC_REFUSE(ctx, NTE_BAD_KEY);
        }
        original = standard;
    }
    const bool wrapped =
        original != nullptr && ExportKeyMaterial(ctx, original, kKeyBytes, blob + GOST_OPAQUE_ORIGINAL_AT, exchangeKey,
                                                 kek, kModeWrap) != FALSE;
    DestroyKeyMaterial(ctx, standard);
    if (!wrapped) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    BYTE *s = blob + GOST_OPAQUE_STATE_AT;
    std::memcpy(s, c->state, kRegisterBytes);
    std::memcpy(s + 8, c->gamma, kRegisterBytes);
    PutWord(s + 16, static_cast<DWORD>(c->processed));
    PutWord(s + 20, static_cast<DWORD>(c->finishedBytes));
    PutWord(s + 24, static_cast<DWORD>(c->loadBytes));
    PutWord(s + 28, part->mode);
    PutWord(s + 32, part->keyMeshing);
    PutWord(s + 36, part->state);
    PutWord(s + 40, part->padding);
    PutWord(s + 44, key->header.algId);
    PutWord(s + 48, key->flags);
    return CheckValue(ctx, container, exchangeKey, kek, blob, blobLength, blob + GOST_OPAQUE_CHECK_AT);
}

BOOL CheckGostOpaqueBlob(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *exchangeKey, CContext *kek,
                         const BYTE *blob, DWORD blobLength) {
    BYTE expected[kCheckBytes] = {};
    if (!CheckValue(ctx, container, exchangeKey, kek, blob, blobLength, expected)) return FALSE;
    if (CmpMemory(expected, blob + GOST_OPAQUE_CHECK_AT, kCheckBytes) != CMP_MEMORY_EQUAL) {
        KVC_TRACE_ERROR(ctx, "opaque blob check mismatch");
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    }
    return TRUE;
}

BOOL RestoreGostOpaqueState(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                            CRYPT_KEY_OBJECT *exchangeKey, CContext *kek, const BYTE *blob) {
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    CContext *c = part != nullptr ? part->context : nullptr;
    if (c == nullptr || c->key == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const BYTE *s = blob + GOST_OPAQUE_STATE_AT;
    const DWORD keyMeshing = Word(s + 32);
    if (keyMeshing > 1) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    KeyMaterial *original = ImportKeyMaterial(ctx, SessionKeyGenerator(ctx, container), kKeyBytes, exchangeKey, kek,
                                              blob + GOST_OPAQUE_ORIGINAL_AT, kModeWrap, KEY_OPTION_MASK);
    if (original == nullptr) return KVC_REFUSE(ctx, rGetLastError(ctx) != 0 ? rGetLastError(ctx) : NTE_BAD_DATA);
    DestroyKeyMaterial(ctx, c->savedKey);
    c->savedKey = original;
    c->derivedKey = CmpKeyMaterial(c->key, original) ? 0 : 1;
    std::memcpy(c->state, s, kRegisterBytes);
    std::memcpy(c->gamma, s + 8, kRegisterBytes);
    c->processed = Word(s + 16);
    c->finishedBytes = Word(s + 20);
    c->loadBytes = Word(s + 24);
    part->mode = Word(s + 28);
    part->keyMeshing = keyMeshing;
    part->state = (part->state & ~kTravellingState) | (Word(s + 36) & kTravellingState);
    part->activeOperation = 0;
    part->padding = Word(s + 40);
    key->header.algId = Word(s + 44);
    key->flags = Word(s + 48);
    return TRUE;
}

}  // extern "C"
