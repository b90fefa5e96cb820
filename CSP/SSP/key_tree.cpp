// The key tree of the CTR_OMAC suites: before each protected record the work keys of its direction are
// derived from the key block's root keys through two inner levels, each level renewed when the record's
// sequence number under the level's mask changes; the record IV is the root's base IV plus the sequence number.
// None of these keys or IVs reaches a trace line.
#include <cstring>

#include <bytes/byte_cursor.h>
#include <secmem/secmem.h>
#include <support/lasterror.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "handshake.h"
#include "sspkv.h"
#include "tls_log.h"
#include "trace.h"

namespace zt::ssp {
namespace {

constexpr DWORD kTreeBlobLength = 46;
constexpr BYTE kTreeBlobType = 0x72;
constexpr BYTE kTreeBlobVersion = 0x20;
constexpr DWORD kMacObjectFlags = 0x10;
constexpr DWORD kNewWorkKeyMeshing = 1;

// The masks of the three tree levels (the sequence number ANDed with them seeds each level's derivation).
// Kuznyechik: work keys every 64 records, level 2 every 2^19, level 1 every 2^32. Magma: every 4096, 2^25 and
// 2^38; C1_magma is FFFFFFC000000000 as RFC 9189 and every peer derive with it: FFFFFFFC00000000 would part from
// them at record 2^34.
constexpr uint64_t C1_kuznyechik = 0xFFFFFFFF00000000ull;
constexpr uint64_t C2_kuznyechik = 0xFFFFFFFFFFF80000ull;
constexpr uint64_t C3_kuznyechik = 0xFFFFFFFFFFFFFFC0ull;
constexpr uint64_t C1_magma = 0xFFFFFFC000000000ull;
constexpr uint64_t C2_magma = 0xFFFFFFFFFE000000ull;
constexpr uint64_t C3_magma = 0xFFFFFFFFFFFFF000ull;

constexpr uint64_t kKuznyechikMasks[3] = {C1_kuznyechik, C2_kuznyechik, C3_kuznyechik};
constexpr uint64_t kMagmaMasks[3] = {C1_magma, C2_magma, C3_magma};

// The derivation blob's fixed fields: one iteration of a 256-bit output, a 1-byte counter, an 8-byte seed and a
// 6-byte label.
constexpr DWORD kTreeIterations = 1;
constexpr DWORD kTreeOutputBits = 256;
constexpr DWORD kTreeCounterLength = 1;
constexpr DWORD kTreeSeedLength = 8;
constexpr DWORD kTreeLabelLength = 6;

uint64_t SequenceValue(const BYTE *sequence) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | sequence[i];
    return value;
}

}  // namespace

bool UsesKeyTree(const CipherSuite *suite) { return suite != nullptr && (suite->id == 0xC100 || suite->id == 0xC101); }

uint64_t KeyTreeMask(DWORD suiteId, int level) {
    const uint64_t *masks = suiteId == 0xC100 ? kKuznyechikMasks : kMagmaMasks;
    return level >= 1 && level <= 3 ? masks[level - 1] : 0;
}

void BuildTreeBlob(BYTE *blob, ALG_ID algId, uint64_t seed, const char *label) {
    ByteWriter writer(blob, kTreeBlobLength);
    writer.U8(kTreeBlobType);
    writer.U8(kTreeBlobVersion);
    writer.Zeros(2);
    writer.Le32(algId);
    writer.Le32(CALG_DIVERS_KDF_TREE);
    writer.Le32(kTreeIterations);
    writer.Le32(kTreeOutputBits);
    writer.Le32(kTreeCounterLength);
    writer.Le32(kTreeSeedLength);
    writer.Le32(kTreeLabelLength);
    writer.U64(seed);
    writer.Put(label, kTreeLabelLength);
}

SECURITY_STATUS key_divers_tree_level(KvSSPContext *context, HCRYPTKEY parent, HCRYPTKEY *slot, const BYTE *sequence,
                                      uint64_t mask, const char *label, ALG_ID algId, KvSSPCredentials *credentials) {
    if (*slot != 0) {
        if (!SSPKvDestroyKey(credentials, *slot)) TraceError(__func__, " SSPKvDestroyKey() failed!");
        *slot = 0;
    }
    (void)context;
    BYTE blob[kTreeBlobLength];
    BuildTreeBlob(blob, algId, SequenceValue(sequence) & mask, label);
    if (!SSPKvImportKey(credentials, blob, kTreeBlobLength, parent, 0, slot)) {
        *slot = 0;
        return CspFailure(__func__, " SSPKvImportKey failed!");
    }
    return SEC_E_OK;
}

SECURITY_STATUS update_russian_keys(KvSSPContext *context, BOOL write) {
    const CipherSuite *suite = write ? context->writeSuite : context->readSuite;
    if (!UsesKeyTree(suite)) return SEC_E_OK;
    KvSSPCredentials *credentials = write ? context->writeCredentials : context->readCredentials;
    const BYTE *sequence = write ? context->writeSequence : context->readSequence;
    const uint64_t seq = SequenceValue(sequence);
    const int direction = write ? 1 : 0;
    HCRYPTKEY *roots = context->aeadKeys + 2 * direction;
    HCRYPTKEY *inner = context->keyTree + 4 * direction;
    HCRYPTKEY &workKey = write ? context->writeKey : context->readKey;
    HCRYPTKEY &workMacKey = write ? context->writeMacKey : context->readMacKey;
    HCRYPTHASH &mac = write ? context->writeMac : context->readMac;
    HCRYPTKEY *cipherSlots[3] = {&inner[0], &inner[2], &workKey};
    HCRYPTKEY *macSlots[3] = {&inner[1], &inner[3], &workMacKey};
    static const char *const kLabels[3] = {"level1", "level2", "level3"};
    bool renew = false;
    for (int level = 0; level < 3; ++level) {
        const uint64_t mask = KeyTreeMask(suite->id, level + 1);
        // The masks nest, so a renewed level renews every level below it.
        renew = renew || *cipherSlots[level] == 0 || *macSlots[level] == 0 || seq == 0 ||
                (seq & mask) != ((seq - 1) & mask);
        if (!renew) continue;
        const HCRYPTKEY cipherParent = level == 0 ? roots[0] : *cipherSlots[level - 1];
        const HCRYPTKEY macParent = level == 0 ? roots[1] : *macSlots[level - 1];
        SECURITY_STATUS status = key_divers_tree_level(context, cipherParent, cipherSlots[level], sequence, mask,
                                                       kLabels[level], suite->cipher, credentials);
        if (status == SEC_E_OK)
            status = key_divers_tree_level(context, macParent, macSlots[level], sequence, mask, kLabels[level],
                                           suite->macHash, credentials);
        if (status != SEC_E_OK) return status;
    }
    if (!renew) return SEC_E_OK;
    ssl_log_symmetric_key(context, workKey, "WORK KEY");
    ssl_log_symmetric_key(context, workMacKey, "WORK MAC KEY");
    const DWORD mode = suite->mode;
    if (!SSPKvSetKeyParam(credentials, workKey, KP_MODE, reinterpret_cast<const BYTE *>(&mode), 0) ||
        !SSPKvSetKeyParam(credentials, workKey, KP_KEY_MESHING, reinterpret_cast<const BYTE *>(&kNewWorkKeyMeshing), 0))
        return CspFailure(__func__, " SSPKvSetKeyParam failed!");
    if (mac != 0 && !SSPKvDestroyHash(credentials, mac)) TraceError(__func__, " SSPKvDestroyHash failed!");
    mac = 0;
    const DWORD macSize = suite->macSize;
    if (!SSPKvCreateHash(credentials, suite->mac, workMacKey, kMacObjectFlags, &mac) ||
        !SSPKvSetHashParam(credentials, mac, HP_HASHSIZE, reinterpret_cast<const BYTE *>(&macSize), 0)) {
        if (mac != 0) SSPKvDestroyHash(credentials, mac);
        mac = 0;
        return CspFailure(__func__, " SSPKvCreateHash failed!");
    }
    return SEC_E_OK;
}

void SetRecordSequence(KvSSPContext *context, BOOL write, uint64_t sequence) {
    KvSSPCredentials *credentials = write ? context->writeCredentials : context->readCredentials;
    BYTE *bytes = write ? context->writeSequence : context->readSequence;
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<BYTE>(sequence >> (8 * (7 - i)));
    HCRYPTKEY *slots[5] = {&context->keyTree[write ? 4 : 0], &context->keyTree[write ? 5 : 1],
                           &context->keyTree[write ? 6 : 2], &context->keyTree[write ? 7 : 3],
                           write ? &context->writeKey : &context->readKey};
    if (!UsesKeyTree(write ? context->writeSuite : context->readSuite)) return;
    for (HCRYPTKEY *slot : slots) {
        if (*slot != 0) SSPKvDestroyKey(credentials, *slot);
        *slot = 0;
    }
}

SECURITY_STATUS update_record_encryption_iv(KvSSPContext *context, BOOL write) {
    const CipherSuite *suite = write ? context->writeSuite : context->readSuite;
    if (!UsesKeyTree(suite)) return SEC_E_OK;
    KvSSPCredentials *credentials = write ? context->writeCredentials : context->readCredentials;
    const HCRYPTKEY root = context->aeadKeys[write ? 2 : 0];
    BYTE iv[16] = {};
    DWORD length = sizeof iv;
    if (!SSPKvGetKeyParam(credentials, root, KP_IV_EX, iv, &length, 0) || length > 8 || length == 0)
        return CspFailure(__func__, " SSPKvGetKeyParam failed!");
    uint64_t carry = SequenceValue(write ? context->writeSequence : context->readSequence);
    for (DWORD i = length; i-- > 0 && carry != 0;) {
        carry += iv[i];
        iv[i] = static_cast<BYTE>(carry);
        carry >>= 8;
    }
    ssl_log_byte_seq_with_prefix(context, iv, length, "RECORD IV");
    const CRYPT_DATA_BLOB blob{length, iv};
    const bool set = SSPKvSetKeyParam(credentials, write ? context->writeKey : context->readKey, KP_IV_EX,
                                      reinterpret_cast<const BYTE *>(&blob), 0) != FALSE;
    zt::SecureWipe(iv, sizeof iv);
    return set ? SEC_E_OK : CspFailure(__func__, " SSPKvSetKeyParam failed!");
}

}  // namespace zt::ssp
