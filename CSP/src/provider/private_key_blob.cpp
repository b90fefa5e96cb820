// The GOST private-key blob: the key pair's private key wrapped under an exchange key with a diversified
// key-encryption key, carried with its attributes and algorithm identifier in a DER GostKeyTransfer whose MAC
// covers the whole transfer content; written and read, the MAC checked before any key object exists.
#include "provider/private_key_blob.h"

#include <cstring>

#include <algid_convert.h>
#include <capi/algorithms.h>
#include <gost/gr3413.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <keycontainer.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/block_encrypt.h"
#include <asn1rt/scoped_context.h>
#include "provider/compare.h"
#include "provider/frame.h"
#include "provider/container.h"
#include "provider/key_agreement.h"
#include "provider/key_material_io.h"
#include "provider/key_pairs.h"
#include "provider/keypair.h"
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "provider/session_exchange.h"
#include "provider/session_key.h"
#include "provider/user_keys.h"

namespace {

constexpr DWORD kHead = 16;
constexpr DWORD kUkmBytes = 8;
constexpr DWORD kMacBytes = 4;
constexpr BYTE kPrivateBlob = 7;
constexpr BYTE kVersion = 0x20;
constexpr int64_t kLoadLimit = 0x400000;

constexpr ASN1OBJID kDigest2012_512 = {8, {1, 2, 643, 7, 1, 1, 2, 3}};
constexpr ASN1OBJID kDigest2012_256 = {8, {1, 2, 643, 7, 1, 1, 2, 2}};
constexpr ASN1OBJID kDigest94 = {7, {1, 2, 643, 2, 2, 30, 1}};

// The algorithm OIDs of the 2012 keys, whose stored keys are wrapped under the KDF-diversified KEK.
constexpr ASN1OBJID kSign2012_256 = {8, {1, 2, 643, 7, 1, 1, 1, 1}};
constexpr ASN1OBJID kSign2012_512 = {8, {1, 2, 643, 7, 1, 1, 1, 2}};
constexpr ASN1OBJID kAgree2012_256 = {8, {1, 2, 643, 7, 1, 1, 6, 1}};
constexpr ASN1OBJID kAgree2012_512 = {8, {1, 2, 643, 7, 1, 1, 6, 2}};
constexpr ASN1OBJID kAgree2001 = {6, {1, 2, 643, 2, 2, 98}};
constexpr ASN1OBJID kSign2001 = {6, {1, 2, 643, 2, 2, 19}};

bool Same(const ASN1OBJID &a, const ASN1OBJID &b) {
    return a.numids == b.numids && std::memcmp(a.subid, b.subid, a.numids * sizeof(a.subid[0])) == 0;
}

ASN1OBJID ToAsn1(const KV_OID *oid) {
    ASN1OBJID out{};
    if (oid == nullptr) return out;
    out.numids = oid->count;
    std::memcpy(out.subid, oid->arcs, oid->count * sizeof(DWORD));
    return out;
}

int64_t LoadOf(CRYPT_KEY_OBJECT *key) {
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    return part != nullptr && part->context != nullptr ? part->context->loadBytes : 0;
}

// The GOST 28147-89 MAC of plain bytes under the context's current (diversified) key, from its IV.
bool MacOf(_KV_CALL_CTX_ *ctx, CRYPT_SESSION_KEY *exchange, const BYTE *data, DWORD length, BYTE *mac) {
    auto *zeros = static_cast<BYTE *>(rAllocMemory(ctx, length + 8, 3));
    if (zeros == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    std::memset(zeros, 0, length + 8);
    std::memcpy(exchange->context->gamma, exchange->context->iv, kUkmBytes);
    const BOOL ok =
        CContextG28147ImitMaskSinglePass(ctx, mac, data, zeros, length, exchange->context, exchange->params->tables, 1);
    rFreeMemory(ctx, zeros, 3);
    return ok != FALSE || KVC_REFUSE(ctx, NTE_FAIL);
}

// Where the first element inside the DER SEQUENCE at der starts and how long it is (header and contents).
bool FirstElement(const BYTE *der, DWORD length, DWORD *start, DWORD *extent) {
    auto tlv = [](const BYTE *p, DWORD n, DWORD *head) -> DWORD {
        if (n < 2) return 0;
        DWORD len = p[1];
        DWORD h = 2;
        if ((len & 0x80) != 0) {
            const DWORD k = len & 0x7F;
            if (k == 0 || k > 3 || n < 2 + k) return 0;
            len = 0;
            for (DWORD i = 0; i < k; ++i) len = len << 8 | p[2 + i];
            h += k;
        }
        *head = h;
        return h + len <= n ? h + len : 0;
    };
    DWORD head = 0, innerHead = 0;
    const DWORD outer = tlv(der, length, &head);
    if (outer == 0) return false;
    *start = head;
    *extent = tlv(der + head, outer - head, &innerHead);
    return *extent != 0;
}

}  // namespace

extern "C" {

DWORD PrivateKeyWritesDigestSet(ALG_ID algId, DWORD pairFlags, const ASN1OBJID *keySet) {
    return ShouldWriteDigestParamSet(
        keySet, zt::alg::IsGost2001(algId) || (pairFlags & CRYPT_KEY_PAIR_WRITE_DIGEST_PARAMS) != 0 ? 1 : 0);
}

BOOL export_key_context(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair, DWORD keySpec,
                        DWORD attributeFlags, CRYPT_KEY_OBJECT *exportKey, BYTE *out, DWORD *length) {
    const auto *record = pair != nullptr ? static_cast<const CRYPT_KEY_PAIR *>(pair->payload) : nullptr;
    CRYPT_SESSION_KEY *exchange = GostSessionPart(exportKey);
    if (record == nullptr || record->privateKey == nullptr || record->curveParams == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    if (exchange == nullptr || exchange->context == nullptr || exchange->params == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const ALG_ID algId = pair->header.algId;
    const ALG_ID exportAlgId = exportKey->header.algId;
    const DWORD keyBytes = record->bitLength / 16;
    if (keyBytes != 32 && keyBytes != 64) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    const bool writing = out != nullptr;
    ASN1ScopedContext codec;
    if (!codec.ready()) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    ASN1T_GostKeyTransfer transfer{};
    ASN1T_GostKeyTransferContent &content = transfer.keyTransferContent;
    content.iv.numocts = kUkmBytes;
    std::memcpy(content.iv.data, exchange->context->iv, kUkmBytes);
    content.encryptedPrivateKey.encryptedKey.numocts = keyBytes;
    content.encryptedPrivateKey.macKey.numocts = kMacBytes;
    bool ok = true;
    BOOL importSlots = FALSE;
    bool kekTouched = false;
    if (writing) {
        const DWORD method = keySpec == KEYSPEC_AGREEMENT_ONLY && exportAlgId == CALG_SIMPLE_EXPORT ? KEK_PLAIN
                             : exportAlgId == CALG_PRO12_EXPORT                                     ? KEK_KDF
                                                                                                    : KEK_RFC4357;
        kekTouched = true;
        // A message the export key was running ends here, counted on the key that ran it (before the KEK is made
        // from it), so its bytes and blocks are in the totals apart from the wrap's.
        if (exchange->context->processed != 0) CloseMessage(exchange->context);
        ok = KekPrepare(ctx, container, exchange, FALSE, method, &importSlots) != FALSE;
        KeyMaterial *copy = nullptr;
        if (ok) {
            PRSGenerator *generator = SessionKeyGenerator(ctx, container);
            copy = DuplicateKeyMaterial_(ctx, generator, record->privateKey, 1);
            ok = copy != nullptr &&
                 RemaskKeyMaterialAnyEx(ctx, generator, copy, record->curveParams, KEY_MASK_ADD32) == 1;
            BYTE wrapped[64 + kMacBytes];
            ok = ok && ExportKeyMaterial(ctx, copy, keyBytes, wrapped, exportKey, exchange->context, 1) != FALSE;
            if (ok) {
                std::memcpy(content.encryptedPrivateKey.encryptedKey.data, wrapped, keyBytes);
                std::memcpy(content.encryptedPrivateKey.macKey.data, wrapped + keyBytes, kMacBytes);
            } else {
                KVC_REFUSE(ctx, NTE_BAD_KEY);
            }
            zt::SecureWipe(wrapped, sizeof wrapped);
            DestroyKeyMaterial(ctx, copy);
        }
    }
    content.m.privateKeyParametersPresent = 1;
    ASN1T_KrvPrivateKeyParameters &parameters = content.privateKeyParameters;
    parameters.m.attributesPresent = 1;
    set_private_key_attribute(&parameters.attributes, attributeFlags, keySpec);
    parameters.m.privateKeyAlgorithmPresent = 1;
    const ASN1OBJID keySet = ToAsn1(record->curveParams->oid);
    const ASN1OBJID cipherSet = ToAsn1(record->cipherParamsOid);
    const ASN1OBJID *digest =
        keyBytes == 64 ? &kDigest2012_512
        : (algId == CALG_GR3410EL_12_256 || algId == CALG_DH_GR3410_12_256_SF || algId == CALG_DH_GR3410_12_256_EPHEM)
            ? &kDigest2012_256
            : &kDigest94;
    if (ok && b_2_AlgorithmIdentifier(
                  nullptr, codec.get(), algId, &keySet, digest,
                  zt::alg::IsGost2001(algId) || record->cipherParamsOid == nullptr ? nullptr : &cipherSet,
                  &parameters.privateKeyAlgorithm, PrivateKeyWritesDigestSet(algId, record->flags, &keySet)) != 1)
        ok = KVC_REFUSE(ctx, NTE_FAIL);
    int contentBytes = 0;
    if (ok) {
        contentBytes =
            xe_setp(codec.get(), nullptr, 0) == 0 ? asn1E_GostKeyTransferContent(codec.get(), &content, ASN1EXPL) : -1;
        if (contentBytes <= 0) ok = KVC_REFUSE(ctx, NTE_FAIL);
    }
    if (ok && exportAlgId == CALG_SIMPLE_EXPORT && LoadOf(exportKey) + contentBytes > kLoadLimit)
        ok = KVC_REFUSE(ctx, NTE_BAD_KEY);
    transfer.mac.numocts = kMacBytes;
    if (ok && writing) ok = MacOf(ctx, exchange, xe_getp(codec.get()), contentBytes, transfer.mac.data);
    if (kekTouched) KekDone(ctx, container, exportKey, importSlots);
    int total = 0;
    if (ok) {
        total = xe_setp(codec.get(), nullptr, 0) == 0 ? asn1E_GostKeyTransfer(codec.get(), &transfer, ASN1EXPL) : -1;
        if (total <= 0) ok = KVC_REFUSE(ctx, NTE_FAIL);
    }
    const DWORD room = *length;
    if (ok && writing && room < static_cast<DWORD>(total)) ok = KVC_REFUSE(ctx, ERROR_MORE_DATA);
    if (ok && writing) std::memcpy(out, xe_getp(codec.get()), total);
    zt::SecureWipe(&transfer, sizeof transfer);
    if (ok || rGetLastError(ctx) == ERROR_MORE_DATA) *length = static_cast<DWORD>(total);
    return ok;
}

BOOL ExportPrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair, DWORD keySpec,
                      CRYPT_KEY_OBJECT *exportKey, BYTE *buffer, DWORD *length, DWORD attributeFlags) {
    if (length == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    const auto *record = static_cast<const CRYPT_KEY_PAIR *>(pair->payload);
    if (record == nullptr || record->privateKey == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    // The body's length first, so that a short buffer is refused before the export key is used.
    DWORD body = 0;
    if (!export_key_context(ctx, container, pair, keySpec, attributeFlags, exportKey, nullptr, &body)) return FALSE;
    const DWORD needed = kHead + body;
    if (buffer == nullptr) {
        *length = needed;
        return TRUE;
    }
    if (*length < needed) {
        *length = needed;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    DWORD room = *length - kHead;
    if (!export_key_context(ctx, container, pair, keySpec, attributeFlags, exportKey, buffer + kHead, &room)) {
        zt::SecureWipe(buffer, *length);
        if (rGetLastError(ctx) == ERROR_MORE_DATA) *length = kHead + room;
        return FALSE;
    }
    const DWORD keyBytes = record->bitLength / 16;
    const DWORD magic = CRYPT_KEY_PAIR_MAGIC;
    const DWORD algId = pair->header.algId;
    buffer[0] = kPrivateBlob;
    buffer[1] = kVersion;
    buffer[2] = buffer[3] = 0;
    std::memcpy(buffer + 4, &algId, 4);
    std::memcpy(buffer + 8, &magic, 4);
    std::memcpy(buffer + 12, &keyBytes, 4);
    *length = kHead + room;
    return TRUE;
}

BOOL ExportGostPrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                          CRYPT_KEY_OBJECT *exportKey, BYTE *buffer, DWORD *length) {
    const ALG_ID algId = key->header.algId;
    const ALG_ID exportAlgId = exportKey->header.algId;
    const auto *record = static_cast<const CRYPT_KEY_PAIR *>(key->payload);
    const DWORD keyBytes = record != nullptr ? record->bitLength / 16 : 0;
    if (exportAlgId == CALG_PRO_EXPORT) {
        if (algId == CALG_GR3410EL_12_512 || algId == CALG_GR3410EL_12_256 || algId == CALG_DH_GR3410_12_512_SF ||
            algId == CALG_DH_GR3410_12_256_SF)
            return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        if (LoadOf(exportKey) + 32 > kLoadLimit) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    } else if (exportAlgId != CALG_PRO12_EXPORT) {
        if (!zt::alg::IsEphemeral(algId)) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        if (exportAlgId == CALG_SIMPLE_EXPORT && LoadOf(exportKey) + keyBytes > kLoadLimit)
            return KVC_REFUSE(ctx, NTE_BAD_KEY);
    }
    DWORD keySpec;
    if (algId == CALG_GR3410EL || algId == CALG_GR3410EL_12_512 || algId == CALG_GR3410EL_12_256)
        keySpec = KEYSPEC_SIGNATURE;
    else if (algId == CALG_DH_EL_SF || algId == CALG_DH_GR3410_12_512_SF || algId == CALG_DH_GR3410_12_256_SF)
        keySpec = KEYSPEC_EXCHANGE;
    else if (zt::alg::IsEphemeral(algId))
        keySpec = KEYSPEC_AGREEMENT_ONLY;
    else
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (key->keySpec == 0 || zt::provider::IsVerifyContext(container))
        return ExportPrivateKey(ctx, container, key, keySpec, exportKey, buffer, length,
                                (key->flags & CRYPT_KEY_PERM_EXPORT) != 0 ? CRYPT_EXPORTABLE : 0);
    // A stored key carries the attributes the carrier keeps for it. On a functional key carrier the card's key
    // cannot leave it: an archivable key of a container opened to be made carries the pair the provider made
    // for it, when the container still holds that pair.
    DWORD attributes = 0;
    if (!KvCCarrierFunctions()->kcar_get_attributes(ctx, container, key->keySpec, ~0u, &attributes, 0, nullptr))
        return FALSE;
    CRYPT_KEY_OBJECT *exported = key;
    if (!is_simple_csp(ctx, container) && (key->flags & CRYPT_KEY_PERM_ARCHIVE) != 0 &&
        (container->acquireFlags & CRYPT_NEWKEYSET) != 0) {
        void *cached = container->verifyKeys[key->keySpec == AT_SIGNATURE ? 0 : 1];
        if (cached != nullptr) exported = static_cast<CRYPT_KEY_OBJECT *>(cached);
    }
    return ExportPrivateKey(ctx, container, exported, key->keySpec, exportKey, buffer, length, attributes);
}

CRYPT_KEY_OBJECT *ImportGostPrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                       DWORD blobLength, CRYPT_KEY_OBJECT *importKey, DWORD flags) {
    CRYPT_SESSION_KEY *exchange = GostSessionPart(importKey);
    if (exchange == nullptr || exchange->context == nullptr || exchange->params == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    ALG_ID blobAlgId;
    std::memcpy(&blobAlgId, blob + 4, 4);
    const BYTE *der = blob + kHead;
    const DWORD derBytes = blobLength - kHead;
    ASN1ScopedContext codec;
    if (!codec.ready()) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    ASN1T_GostKeyTransfer transfer{};
    const zt::WipeOnExit wipeTransfer(transfer);
    DWORD contentAt = 0, contentBytes = 0;
    if (!FirstElement(der, derBytes, &contentAt, &contentBytes) || xd_setp(codec.get(), der, derBytes) != 0 ||
        asn1D_GostKeyTransfer(codec.get(), &transfer, ASN1EXPL, 0) != 0)
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    ASN1T_GostKeyTransferContent &content = transfer.keyTransferContent;
    ASN1T_Gost28147_89_EncryptedKey &wrapped = content.encryptedPrivateKey;
    const DWORD keyBytes = wrapped.encryptedKey.numocts;
    if (transfer.mac.numocts < kMacBytes || !content.m.privateKeyParametersPresent ||
        !content.privateKeyParameters.m.attributesPresent || keyBytes < 32 || wrapped.macKey.numocts < kMacBytes ||
        content.iv.numocts < kUkmBytes || (keyBytes != 32 && keyBytes != 64) ||
        (wrapped.m.maskKeyPresent && wrapped.maskKey.numocts != keyBytes))
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    DWORD keyFlags = 0, keySpec = 0;
    // Bit 3 (ephemeral) without bit 2 names no key kind.
    if (get_private_key_attribute(&content.privateKeyParameters.attributes, &keyFlags, &keySpec) == 0)
        return KVC_REFUSE(ctx, NTE_BAD_DATA, "fail, bad private key attributes");
    ASN1OBJID algorithm{}, digestSet{}, cipherSet{}, keySet{};
    DWORD digestPresent = 0;
    if (!content.privateKeyParameters.m.privateKeyAlgorithmPresent ||
        AlgorithmIdentifier_2_b(codec.get(), &content.privateKeyParameters.privateKeyAlgorithm, &algorithm, &digestSet,
                                &cipherSet, &keySet, &digestPresent) != 1 ||
        keySet.numids == 0)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    const ALG_ID importAlgId = importKey->header.algId;
    DWORD method;
    if (importAlgId == CALG_SIMPLE_EXPORT && keySpec == KEYSPEC_AGREEMENT_ONLY)
        method = KEK_PLAIN;
    else if (importAlgId == CALG_PRO12_EXPORT)
        method = KEK_KDF;
    else if (keySpec == KEYSPEC_AGREEMENT_ONLY)
        method = KEK_RFC4357;
    else
        method = Same(algorithm, kSign2012_256) || Same(algorithm, kSign2012_512) || Same(algorithm, kAgree2012_256) ||
                         Same(algorithm, kAgree2012_512)
                     ? KEK_KDF
                     : KEK_RFC4357;
    std::memcpy(exchange->context->iv, content.iv.data, kUkmBytes);
    BOOL importSlots = FALSE;
    bool ok = KekPrepare(ctx, container, exchange, TRUE, method, &importSlots) != FALSE;
    if (ok && importAlgId == CALG_SIMPLE_EXPORT &&
        LoadOf(importKey) + static_cast<int64_t>(contentBytes) + 2 * keyBytes > kLoadLimit)
        ok = KVC_REFUSE(ctx, NTE_BAD_KEY);
    BYTE mac[kMacBytes] = {};
    if (ok) ok = MacOf(ctx, exchange, der + contentAt, contentBytes, mac);
    if (ok && CmpMemory(mac, transfer.mac.data, kMacBytes) != CMP_MEMORY_EQUAL) {
        KVC_TRACE_ERROR(ctx, "fail, private key blob MAC mismatch");
        ok = KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    KeyMaterial *material = nullptr;
    if (ok) {
        PRSGenerator *generator = SessionKeyGenerator(ctx, container);
        BYTE buffer[3 * 64 + kMacBytes];
        std::memcpy(buffer, wrapped.encryptedKey.data, keyBytes);
        DWORD at = keyBytes;
        if (wrapped.m.maskKeyPresent) {
            std::memcpy(buffer + at, wrapped.maskKey.data, keyBytes);
            at += keyBytes;
        }
        std::memcpy(buffer + at, wrapped.macKey.data, kMacBytes);
        if (wrapped.m.maskKeyPresent) {
            const ASN1OBJID &set = keySet;
            zt::provider::KvOidBuffer curve;
            curve.count = set.numids;
            std::memcpy(curve.arcs, set.subid, set.numids * sizeof(DWORD));
            material =
                ImportUserKeyMaterial(ctx, generator, keyBytes, importKey, buffer, curve.AsOid(), KEY_OPTION_MASK);
        } else {
            material =
                ImportKeyMaterial(ctx, generator, keyBytes, importKey, exchange->context, buffer, 1, KEY_OPTION_MASK);
        }
        zt::SecureWipe(buffer, sizeof buffer);
        ok = material != nullptr;
        if (!ok && rGetLastError(ctx) == 0) KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    KekDone(ctx, container, importKey, importSlots);
    if (!ok) return nullptr;
    keyFlags = (keyFlags & ~CRYPT_EXPORTABLE) |
               (((flags & CRYPT_EXPORTABLE) != 0 || keySpec == KEYSPEC_SIGNATURE) ? CRYPT_EXPORTABLE : 0) |
               (flags & 0x2);
    if (zt::alg::IsEphemeral(blobAlgId) != (keySpec == KEYSPEC_AGREEMENT_ONLY)) {
        DestroyKeyMaterial(ctx, material);
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    ALG_ID algId = blobAlgId;
    if (zt::provider::IsVerifyContext(container) && keySpec != KEYSPEC_AGREEMENT_ONLY) {
        if (Same(algorithm, kAgree2001))
            algId = CALG_DH_EL_SF;
        else if (Same(algorithm, kAgree2012_256))
            algId = CALG_DH_GR3410_12_256_SF;
        else if (Same(algorithm, kAgree2012_512))
            algId = CALG_DH_GR3410_12_512_SF;
        else if (keySpec == KEYSPEC_SIGNATURE && Same(algorithm, kSign2001))
            algId = CALG_GR3410EL;
        else if (keySpec == KEYSPEC_SIGNATURE && Same(algorithm, kSign2012_256))
            algId = CALG_GR3410EL_12_256;
        else if (keySpec == KEYSPEC_SIGNATURE && Same(algorithm, kSign2012_512))
            algId = CALG_GR3410EL_12_512;
        else {
            DestroyKeyMaterial(ctx, material);
            return KVC_REFUSE(ctx, NTE_PERM, "ImportPrivateKey: %s",
                              keySpec == KEYSPEC_EXCHANGE ? "unknown exchange key oid" : "unknown signature key oid");
        }
    }
    zt::provider::KvOidBuffer curve, cipher;
    curve.count = keySet.numids;
    std::memcpy(curve.arcs, keySet.subid, keySet.numids * sizeof(DWORD));
    cipher.count = cipherSet.numids;
    std::memcpy(cipher.arcs, cipherSet.subid, cipherSet.numids * sizeof(DWORD));
    // The pair keeps its cipher set by pointer: hand it the parameter store's copy, never this stack buffer.
    const CRYPT_PARAMS *cipherParams =
        cipher.count != 0 ? connect_container_lpcrypt_params(ctx, 0, cipher.AsOid()) : nullptr;
    CRYPT_KEY_OBJECT *key = CreateCommonKeyFromImportedEllipticPrivateKeyMaterial(
        ctx, container, material, algId, keyFlags, curve.AsOid(), cipherParams != nullptr ? cipherParams->oid : nullptr,
        digestPresent);
    // A stored key of a verify-only context is valid for the usual period from now on.
    SYSTEMTIME now{};
    if (key != nullptr && zt::provider::IsVerifyContext(container) && keySpec != KEYSPEC_AGREEMENT_ONLY &&
        KvCGetSystemTime(ctx, &now)) {
        const SYSTEMTIME end = CalculateKeyValidityTime(now, 0);
        const bool exchange = (algId & CRYPT_OBJECT_CLASS_MASK) == CRYPT_OBJECT_CLASS_EXCHANGE;
        KvCRecordKeyUsageEnd(ctx, container, exchange ? AT_KEYEXCHANGE : AT_SIGNATURE, &end);
    }
    return key;
}

}  // extern "C"
