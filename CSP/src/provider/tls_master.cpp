// The TLS master key: its object and master data, creation with the length rules of a premaster, the TLS
// parameters a security package sets on it, the expansion of the premaster into the master secret
// (RFC 5246, RFC 7627), its 60-byte GOST export and import under an exchange key, copies and destruction.
#include <cstring>

#include <capi/algorithms.h>
#include <gost/ccontext.h>
#include <gost/keymaterial.h>
#include <gost/owned_key_material.h>
#include <gost/masking.h>
#include <gost/pubkey_material.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/compare.h"
#include "provider/foreign_simple_blob.h"
#include "provider/key_agreement.h"
#include "provider/kexp15.h"
#include "provider/key_material_io.h"
#include "provider/kvtrace.h"
#include "provider/pool_secret.h"
#include "provider/session_exchange.h"
#include "provider/session_key.h"
#include "provider/tls_master.h"
#include "provider/words.h"

namespace {

using zt::provider::PutWord;
using zt::provider::Word;

constexpr DWORD kBlockLength = 8;
constexpr DWORD kCreateLengthGiven = 0x100000;
constexpr DWORD kLengthShift = 19;
constexpr DWORD kExportOnCopy = 0x40;
constexpr DWORD kImportedPermissions = 0x2FB;
constexpr DWORD kCleared = 0x400;
constexpr DWORD kRefusesConversion = TLS_MASTER_EXPANDED | TLS_MASTER_VERSION | TLS_MASTER_LENGTH_FIXED;

// The 60-byte GOST master-key blob.
constexpr DWORD kBlobBytes = 60;
constexpr BYTE kBlobType = 1;
constexpr BYTE kBlobVersion = 0x20;
constexpr BYTE kForeignBlobVersion = 2;
constexpr DWORD kBlobMagic = 0x374A51FD;
constexpr DWORD kUkmAt = 16;
constexpr DWORD kUkmBytes = 8;
constexpr DWORD kWrappedAt = 24;

constexpr BYTE kMasterSecretLabel[] = {'m', 'a', 's', 't', 'e', 'r', ' ', 's', 'e', 'c', 'r', 'e', 't'};
constexpr BYTE kExtendedLabel[] = {'e', 'x', 't', 'e', 'n', 'd', 'e', 'd', ' ', 'm', 'a',
                                   's', 't', 'e', 'r', ' ', 's', 'e', 'c', 'r', 'e', 't'};

DWORD LengthOf(const KeyMaterial *secret) {
    return secret != nullptr && secret->keyShare != nullptr ? secret->keyShare->length : 0;
}

bool IsGostSecret(const KeyMaterial *secret) {
    return secret != nullptr && secret->maskType == KEY_MASK_ADD32 && LengthOf(secret) == TLS_GOST_PREMASTER_BYTES;
}

// The PRF digest a PRF choice stands for, or 0.
ALG_ID MappedPrf(ALG_ID algId) {
    switch (algId) {
    case CALG_TLS1PRF:
    case CALG_GR3411:
        return CALG_GR3411;
    case CALG_TLS1PRF_2012:
    case CALG_GR3411_2012_256:
        return CALG_GR3411_2012_256;
    case CALG_SHA_256:
    case CALG_TLS_PRF_MD5_SHA1:
        return algId;
    default:
        return 0;
    }
}

// A PRF choice of GOST: one that stands for a GOST digest.
bool IsGostPrf(ALG_ID choice) {
    const ALG_ID digest = MappedPrf(choice);
    return digest == CALG_GR3411 || digest == CALG_GR3411_2012_256;
}

// A foreign secret turned into a GOST one: its first 32 bytes under an additive mask, with the GOST
// defaults. Refused once the secret is expanded, versioned or of a fixed length; the caller names the code.
bool ConvertToGost(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD code) {
    CRYPT_MASTER_KEY_DATA *data = MasterKeyData(key);
    if (IsGostSecret(data->secret)) return true;
    if ((data->flags & kRefusesConversion) != 0) return KVC_REFUSE(ctx, code);
    if (!TruncateKeyMaterial(ctx, SessionKeyGenerator(ctx, container), data->secret, TLS_GOST_PREMASTER_BYTES, 0,
                             KEY_MASK_ADD32))
        return KVC_REFUSE(ctx, code);
    data->gost = 1;
    SetupMasterKeyByKeyMaterial(key, nullptr, TLS_GOST_PREMASTER_BYTES);
    return true;
}

BOOL SetSchannelAlg(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, const BYTE *data) {
    if (data == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    CRYPT_MASTER_KEY_DATA *master = MasterKeyData(key);
    SCHANNEL_ALG choice;
    std::memcpy(&choice, data, sizeof choice);
    switch (choice.dwUse) {
    case SCHANNEL_PRF: {
        // A refused conversion leaves the earlier choice: a GOST PRF over a foreign secret would fail later.
        const SCHANNEL_ALG earlier = master->prf;
        const DWORD earlierFlags = master->flags;
        master->prf = choice;
        master->flags |= TLS_MASTER_PRF_SET;
        if (IsGostPrf(choice.Algid) && !ConvertToGost(ctx, container, key, NTE_BAD_KEY_STATE)) {
            master->prf = earlier;
            master->flags = earlierFlags;
            return FALSE;
        }
        // The conversion set the defaults; the choice made stays.
        master->prf = choice;
        if (IsGostPrf(choice.Algid)) master->prf.Algid = MappedPrf(choice.Algid);
        return TRUE;
    }
    case SCHANNEL_ENC_KEY:
        master->cipher = choice;
        master->flags |= TLS_MASTER_CIPHER_SET;
        return TRUE;
    case SCHANNEL_MAC_KEY:
        master->mac = choice;
        master->flags |= TLS_MASTER_MAC_SET;
        return TRUE;
    default:
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
}

BOOL SetPrehash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, const BYTE *data) {
    CRYPT_MASTER_KEY_DATA *master = MasterKeyData(key);
    ALG_ID digest = CALG_GR3411;
    if (data != nullptr) {
        const ALG_ID given = Word(data);
        if (!IsGostPrf(given)) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        digest = MappedPrf(given);
    }
    // A refusal leaves the earlier choice in place: a cleared one would fail every later expansion.
    const SCHANNEL_ALG earlier = master->prf;
    const DWORD earlierFlags = master->flags;
    master->prf = SCHANNEL_ALG{};
    master->prf.dwUse = SCHANNEL_PRF;
    master->flags |= TLS_MASTER_PRF_SET;
    if (!ConvertToGost(ctx, container, key, NTE_BAD_KEY_STATE)) {
        master->prf = earlier;
        master->flags = earlierFlags;
        return FALSE;
    }
    master->prf.Algid = digest;
    return ExpandPremaster(ctx, container, key);
}

BOOL SetHighestVersion(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, const BYTE *data) {
    CRYPT_MASTER_KEY_DATA *master = MasterKeyData(key);
    if ((master->flags & TLS_MASTER_EXPANDED) != 0) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    if (data == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const DWORD version = Word(data);
    if (version < 0x301 || version > 0x303) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    master->version = version;
    master->flags |= TLS_MASTER_VERSION;
    // A foreign premaster carries the version the client offered in its two leading bytes (RFC 5246 7.4.7.1).
    if (master->gost == 0 && !SubvertForeignPremasterKeyLeadingBytes(ctx, SessionKeyGenerator(ctx, container),
                                                                     master->secret, static_cast<WORD>(version))) {
        master->flags &= ~TLS_MASTER_VERSION;
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    return TRUE;
}

BOOL SetSessionHash(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, const BYTE *data) {
    const auto *blob = reinterpret_cast<const CRYPT_DATA_BLOB *>(data);
    if (blob == nullptr || blob->pbData == nullptr || blob->cbData == 0) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    CRYPT_MASTER_KEY_DATA *master = MasterKeyData(key);
    if (master->sessionHash != nullptr) rFreeMemory(ctx, master->sessionHash, KV_POOL_DATA);
    master->sessionHash = static_cast<BYTE *>(rAllocMemory(ctx, blob->cbData, KV_POOL_DATA));
    if (master->sessionHash == nullptr) {
        master->sessionHashLength = 0;
        return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    }
    std::memcpy(master->sessionHash, blob->pbData, blob->cbData);
    master->sessionHashLength = blob->cbData;
    master->flags |= TLS_MASTER_EXTENDED;
    return TRUE;
}

void FreeMaster(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key) {
    auto *data = static_cast<CRYPT_MASTER_KEY_DATA *>(key->payload);
    if (data != nullptr) {
        DestroyKeyMaterial(ctx, data->secret);
        if (data->sessionHash != nullptr) rFreeMemory(ctx, data->sessionHash, KV_POOL_DATA);
        zt::provider::ReleasePoolSecret(ctx, data, sizeof *data, KV_POOL_DATA);
    }
    zt::provider::ReleasePoolSecret(ctx, key, sizeof *key, KV_POOL_DATA);
}

CRYPT_KEY_OBJECT *NewMaster(_KV_CALL_CTX_ *ctx) {
    auto *key = static_cast<CRYPT_KEY_OBJECT *>(rAllocMemory(ctx, sizeof(CRYPT_KEY_OBJECT), KV_POOL_DATA));
    if (key == nullptr) return nullptr;
    key->payload = rAllocMemory(ctx, sizeof(CRYPT_MASTER_KEY_DATA), KV_POOL_DATA);
    if (key->payload == nullptr) {
        rFreeMemory(ctx, key, KV_POOL_DATA);
        return nullptr;
    }
    return key;
}

// The 60-byte blob of a GOST premaster under an exchange key of 0x661F-0x6621: the KEK diversified by the
// UKM as RFC 4357 says for all three, since the TLS peer unwraps the premaster that way.
BOOL ExportGostBlob(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_MASTER_KEY_DATA *master,
                    CRYPT_KEY_OBJECT *exchangeKey, BYTE *buffer, DWORD *length) {
    if (length == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if (buffer == nullptr) {
        *length = kBlobBytes;
        return TRUE;
    }
    if (*length < kBlobBytes) {
        *length = kBlobBytes;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    CRYPT_SESSION_KEY *exchange = GostSessionPart(exchangeKey);
    if (exchange == nullptr || exchange->context == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    std::memset(buffer, 0, kBlobBytes);
    buffer[0] = kBlobType;
    buffer[1] = kBlobVersion;
    PutWord(buffer + 4, CALG_TLS1_MASTER);
    PutWord(buffer + 8, kBlobMagic);
    PutWord(buffer + 12, CALG_G28147);
    BOOL slots = FALSE;
    bool ok = KekPrepare(ctx, container, exchange, FALSE, KEK_RFC4357, &slots) != FALSE;
    if (ok) {
        std::memcpy(buffer + kUkmAt, exchange->context->iv, kUkmBytes);
        ok = ExportKeyMaterial(ctx, master->secret, TLS_GOST_PREMASTER_BYTES, buffer + kWrappedAt, exchangeKey,
                               exchange->context, 1) != FALSE;
        if (!ok) KVC_REFUSE(ctx, NTE_BAD_KEY);
    }
    KekDone(ctx, container, exchangeKey, slots);
    if (!ok) {
        zt::SecureWipe(buffer, kBlobBytes);
        return FALSE;
    }
    *length = kBlobBytes;
    return TRUE;
}

// A premaster from the 60-byte blob; the fields the export writes are checked, since a blob of another kind
// would otherwise be unwrapped as if it were one.
CRYPT_KEY_OBJECT *ImportGostBlob(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                 CRYPT_KEY_OBJECT *exchangeKey, DWORD flags) {
    if (blobLength < kBlobBytes || blob[0] != kBlobType || blob[1] != kBlobVersion ||
        Word(blob + 4) != CALG_TLS1_MASTER || Word(blob + 8) != kBlobMagic || Word(blob + 12) != CALG_G28147) {
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    CRYPT_SESSION_KEY *exchange = GostSessionPart(exchangeKey);
    if (exchange == nullptr || exchange->context == nullptr) {
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    }
    std::memcpy(exchange->context->iv, blob + kUkmAt, kUkmBytes);
    BOOL slots = FALSE;
    KeyMaterial *secret = nullptr;
    if (KekPrepare(ctx, container, exchange, TRUE, KEK_RFC4357, &slots)) {
        secret = ImportKeyMaterial(ctx, SessionKeyGenerator(ctx, container), TLS_GOST_PREMASTER_BYTES, exchangeKey,
                                   exchange->context, blob + kWrappedAt, 1, KEY_OPTION_MASK);
        if (secret == nullptr && rGetLastError(ctx) == 0) KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    KekDone(ctx, container, exchangeKey, slots);
    if (secret == nullptr) return nullptr;
    CRYPT_KEY_OBJECT *key = CreateMasterKey(ctx, container, secret, kImportedPermissions, flags);
    if (key == nullptr) return nullptr;
    AddCryptObjToContainer(ctx, container, CALG_TLS1_MASTER, CRYPT_OBJECT_KIND_KEY, &key->header);
    return key;
}

// ---- The family table's rows ------------------------------------------------------------------------------

CRYPT_KEY_OBJECT *FamilyCreate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD flags, DWORD permissions) {
    return CreateMasterKey(ctx, container, nullptr, permissions, flags);
}

const TLS_KEY_SUITE *FamilySuite(const CRYPT_HASH_OBJECT *masterHash) { return TlsKeyBlockSuite(masterHash); }

}  // namespace

extern "C" {

CRYPT_MASTER_KEY_DATA *MasterKeyData(CRYPT_KEY_OBJECT *key) {
    if (key == nullptr || key->header.algId != CALG_TLS1_MASTER) return nullptr;
    return static_cast<CRYPT_MASTER_KEY_DATA *>(key->payload);
}

CRYPT_KEY_OBJECT *CreateMasterKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, KeyMaterial *secret,
                                  DWORD objectFlags, DWORD creationFlags) {
    const DWORD n = LengthOf(secret);
    const DWORD requested = creationFlags >> kLengthShift;
    const bool agreed = (creationFlags & TLS_MASTER_CREATE_AGREED) != 0;
    const bool xorMasked = secret != nullptr && secret->maskType == KEY_MASK_ADD2;
    OwnedKeyMaterial owned(ctx, secret);
    if (secret != nullptr && creationFlags >= kCreateLengthGiven && requested != n)
        return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    if ((creationFlags & kExportOnCopy) != 0) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    DWORD length = 0;
    DWORD gost = 0;
    DWORD fixed = TLS_MASTER_LENGTH_FIXED;
    switch (requested) {
    case 0:
        length = secret != nullptr ? n : TLS_MASTER_SECRET_BYTES;
        gost = IsGostSecret(secret) ? 1 : 0;
        fixed = 0;
        break;
    case 1:
        if (secret != nullptr && n != TLS_GOST_PREMASTER_BYTES) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
        length = TLS_GOST_PREMASTER_BYTES;
        gost = 1;
        fixed = 0;
        break;
    case TLS_GOST_PREMASTER_BYTES:
        if (secret != nullptr && agreed && !xorMasked) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
        length = requested;
        gost = secret == nullptr || IsGostSecret(secret) ? 1 : 0;
        break;
    case TLS_MASTER_SECRET_BYTES:
        if (secret != nullptr && agreed && !xorMasked) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
        length = requested;
        break;
    default:
        if (secret == nullptr || !xorMasked) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
        length = requested;
        break;
    }
    PRSGenerator *generator = SessionKeyGenerator(ctx, container);
    if (secret == nullptr) {
        secret = CreateUserKeyMaterial(ctx, generator, nullptr, length, KEY_OPTION_MASK,
                                       gost != 0 ? KEY_MASK_ADD32 : KEY_MASK_ADD2, nullptr, 0);
        if (secret == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
        owned.reset(secret);
        CheckKeyMaterial(secret);
    } else if (gost != 0 && secret->maskType != KEY_MASK_ADD32 &&
               RemaskKeyMaterialAny(ctx, generator, secret, nullptr, KEY_MASK_ADD32) != 1) {
        // A GOST secret is kept under the additive mask whatever mask it came with.
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    }
    CRYPT_KEY_OBJECT *key = NewMaster(ctx);
    if (key == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    key->header.objectClass = CRYPT_OBJECT_CLASS_TLS;
    key->header.kind = CRYPT_OBJECT_KIND_KEY;
    key->header.algId = CALG_TLS1_MASTER;
    key->flags =
        (objectFlags | ((creationFlags & CRYPT_KEY_CREATE_EXPORTABLE) != 0 ? CRYPT_KEY_PERM_EXPORT : 0)) & ~kCleared;
    key->firstLength = kBlockLength;
    auto *data = static_cast<CRYPT_MASTER_KEY_DATA *>(key->payload);
    data->flags = fixed | (agreed ? TLS_MASTER_AGREED : 0);
    data->gost = gost;
    SetupMasterKeyByKeyMaterial(key, owned.release(), length);
    return key;
}

void SetupMasterKeyByKeyMaterial(CRYPT_KEY_OBJECT *key, KeyMaterial *secret, DWORD length) {
    CRYPT_MASTER_KEY_DATA *data = MasterKeyData(key);
    key->keyLength = length;
    if (secret != nullptr) data->secret = secret;
    data->prf = SCHANNEL_ALG{};
    data->prf.dwUse = SCHANNEL_PRF;
    data->prf.Algid = data->gost != 0 ? CALG_GR3411 : CALG_TLS_PRF_MD5_SHA1;
    data->flags |= TLS_MASTER_PRF_SET;
    if (data->gost == 0) return;
    data->cipher = SCHANNEL_ALG{};
    data->cipher.dwUse = SCHANNEL_ENC_KEY;
    data->cipher.Algid = CALG_G28147;
    data->mac = SCHANNEL_ALG{};
    data->mac.dwUse = SCHANNEL_MAC_KEY;
    data->mac.Algid = CALG_G28147;
    data->flags |= TLS_MASTER_CIPHER_SET | TLS_MASTER_MAC_SET;
}

BOOL ExpandPremaster(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key) {
    CRYPT_MASTER_KEY_DATA *data = MasterKeyData(key);
    if (data == nullptr || data->secret == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if ((data->flags & TLS_MASTER_EXPANDED) != 0) return TRUE;
    const ALG_ID digest = MappedPrf(data->prf.Algid);
    if (digest == 0) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    const bool randoms = (data->flags & (TLS_MASTER_CLIENT_RANDOM | TLS_MASTER_SERVER_RANDOM)) ==
                         (TLS_MASTER_CLIENT_RANDOM | TLS_MASTER_SERVER_RANDOM);
    const bool extended = (data->flags & TLS_MASTER_EXTENDED) != 0;
    // Without them the premaster itself serves as the secret of PRF objects.
    if (!randoms && !extended) return TRUE;
    KV_DATA_PIECE pieces[3];
    DWORD count;
    if (extended) {
        pieces[0] = {sizeof kExtendedLabel, kExtendedLabel};
        pieces[1] = {data->sessionHashLength, data->sessionHash};
        count = 2;
    } else {
        pieces[0] = {sizeof kMasterSecretLabel, kMasterSecretLabel};
        pieces[1] = {TLS_RANDOM_BYTES, data->clientRandom};
        pieces[2] = {TLS_RANDOM_BYTES, data->serverRandom};
        count = 3;
    }
    BYTE masterSecret[TLS_MASTER_SECRET_BYTES];
    const zt::WipeOnExit wipeMasterSecret(masterSecret);
    if (!PRF_COMMON(ctx, container, data->secret, digest, pieces, count, masterSecret, sizeof masterSecret))
        return FALSE;
    KeyMaterial *material =
        CreateUserKeyMaterial(ctx, SessionKeyGenerator(ctx, container), masterSecret, sizeof masterSecret,
                              KEY_OPTION_MASK, KEY_MASK_ADD32, data->secret->parameterOid, 0);
    if (material == nullptr) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    CheckKeyMaterial(material);
    DestroyKeyMaterial(ctx, data->secret);
    data->secret = material;
    data->flags |= TLS_MASTER_EXPANDED;
    key->keyLength = TLS_MASTER_SECRET_BYTES;
    key->flags &= ~CRYPT_KEY_PERM_EXPORT;
    return TRUE;
}

BOOL SetMasterKeyParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param,
                       const BYTE *data) {
    CRYPT_MASTER_KEY_DATA *master = MasterKeyData(key);
    if (master == nullptr) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    switch (param) {
    case KP_SCHANNEL_ALG:
        return SetSchannelAlg(ctx, container, key, data);
    case KP_CLIENT_RANDOM:
    case KP_SERVER_RANDOM: {
        if (data == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        const bool client = param == KP_CLIENT_RANDOM;
        std::memcpy(client ? master->clientRandom : master->serverRandom, data, TLS_RANDOM_BYTES);
        master->flags |= client ? TLS_MASTER_CLIENT_RANDOM : TLS_MASTER_SERVER_RANDOM;
        return TRUE;
    }
    case KP_PREHASH:
        return SetPrehash(ctx, container, key, data);
    case KP_HIGHEST_VERSION:
        return SetHighestVersion(ctx, container, key, data);
    case KP_SESSION_HASH:
        return SetSessionHash(ctx, key, data);
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
}

BOOL GetMasterKeyParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, CRYPT_KEY_OBJECT *, DWORD, BYTE *, DWORD *) {
    // Nothing of a master key is readable: its choices are the security package's, its secret no one's.
    return KVC_REFUSE(ctx, NTE_BAD_TYPE);
}

BOOL ExportMasterKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                     CRYPT_KEY_OBJECT *exchangeKey, BYTE *buffer, DWORD *length, DWORD flags) {
    if ((flags & kExportOnCopy) != 0) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    CRYPT_MASTER_KEY_DATA *master = MasterKeyData(key);
    if (master == nullptr || exchangeKey == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if ((master->flags & TLS_MASTER_EXPANDED) != 0) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    if (master->gost == 0 && (master->flags & TLS_MASTER_VERSION) == 0) {
        const bool agreed = (master->flags & TLS_MASTER_AGREED) != 0;
        if ((master->flags & TLS_MASTER_LENGTH_FIXED) != 0 && !agreed) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        if (!agreed && !ConvertToGost(ctx, container, key, NTE_BAD_KEY)) return FALSE;
    }
    const ALG_ID exchangeAlgId = exchangeKey->header.algId;
    if (master->gost == 0) return ExportForeignSessionKey(ctx, container, key, exchangeKey, 1, buffer, length, flags);
    if (zt::alg::IsKExp15(exchangeAlgId)) return ExportKExp15Key(ctx, container, key, exchangeKey, buffer, length);
    if (!zt::alg::IsGostExport(exchangeAlgId)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    return ExportGostBlob(ctx, container, master, exchangeKey, buffer, length);
}

CRYPT_KEY_OBJECT *ImportMasterKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                  CRYPT_KEY_OBJECT *exchangeKey, DWORD flags) {
    if ((flags & kExportOnCopy) != 0) {
        return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    }
    const ALG_ID exchangeAlgId = exchangeKey != nullptr ? exchangeKey->header.algId : 0;
    if (blobLength > 1 && blob[1] == kForeignBlobVersion)
        return ImportForeignSessionKey(ctx, container, blob, blobLength, exchangeKey, kImportedPermissions, flags);
    if (zt::alg::IsKExp15(exchangeAlgId)) return ImportKExp15Key(ctx, container, blob, blobLength, exchangeKey, flags);
    if (!zt::alg::IsGostExport(exchangeAlgId)) {
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    }
    return ImportGostBlob(ctx, container, blob, blobLength, exchangeKey, flags);
}

CRYPT_KEY_OBJECT *DuplicateMasterKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key) {
    const CRYPT_MASTER_KEY_DATA *from = MasterKeyData(key);
    CRYPT_KEY_OBJECT *copy = from != nullptr ? NewMaster(ctx) : nullptr;
    if (copy == nullptr) {
        return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    }
    auto *to = static_cast<CRYPT_MASTER_KEY_DATA *>(copy->payload);
    void *payload = copy->payload;
    *copy = *key;
    copy->payload = payload;
    *to = *from;
    to->secret = nullptr;
    to->sessionHash = nullptr;
    to->sessionHashLength = 0;
    bool ok =
        (to->secret = DuplicateKeyMaterial_(ctx, SessionKeyGenerator(ctx, container), from->secret, 1)) != nullptr;
    if (ok && from->sessionHash != nullptr) {
        to->sessionHash = static_cast<BYTE *>(rAllocMemory(ctx, from->sessionHashLength, KV_POOL_DATA));
        ok = to->sessionHash != nullptr;
        if (ok) {
            std::memcpy(to->sessionHash, from->sessionHash, from->sessionHashLength);
            to->sessionHashLength = from->sessionHashLength;
        }
    }
    if (!ok) {
        FreeMaster(ctx, copy);
        return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    }
    return copy;
}

void DestroyMasterKey(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key) {
    if (key != nullptr) FreeMaster(ctx, key);
}

void InstallMasterKeys(void) {
    KvCKeyFamilies *families = KvCBuiltKeyFamilies();
    families->CreateMasterKey = FamilyCreate;
    families->DuplicateMasterKey = DuplicateMasterKey;
    families->DestroyMasterKey = DestroyMasterKey;
    families->TlsSuiteOf = FamilySuite;
    families->GetMasterKeyParam = GetMasterKeyParam;
    families->SetMasterKeyParam = SetMasterKeyParam;
}

}  // extern "C"
