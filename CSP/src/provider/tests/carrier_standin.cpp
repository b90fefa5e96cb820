// The in-memory carrier layer of the tests.
#include "carrier_standin.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <math/curve.h>
#include <math/mpint.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/key_agreement.h"
#include "provider/key_pairs.h"
#include "provider/session_key.h"
#include "provider/params.h"
#include "provider/provparams_carrier.h"
#include "provider/signatures.h"

#include <random>

namespace zt::provider::testing {

namespace {

constexpr DWORD kNewKeyset = 0x8;
constexpr DWORD kDeleteKeyset = 0x10;
constexpr DWORD kVerifyFloor = 0x10000000;
constexpr DWORD kMaxNameLength = 656;
constexpr DWORD kStillInUse = 32;
const char *const kReaders[] = {"HDIMAGE", "MEMORY"};
constexpr char kUniquePrefix[] = "MEMORY\\";
const int kLayerContext = 0;

// An open carrier: the name of its container, and whether its container's PIN was given on it.
struct Carrier {
    std::string name;
    bool unlocked = false;
};
// An enumeration: its entries and the next position.
struct Enumeration {
    std::vector<std::string> entries;
    size_t next = 0;
};
// An enumeration of a container's private-key extensions.
struct ExtensionEnumeration {
    std::vector<std::pair<std::string, std::vector<BYTE>>> entries;
    size_t next = 0;
};
constexpr DWORD kMaxOidArcs = 128;

std::string OidText(const KV_OID *oid) {
    std::string text;
    for (DWORD i = 0; i < oid->count; ++i) {
        if (i != 0) text.push_back('.');
        text.append(std::to_string(oid->arcs[i]));
    }
    return text;
}

// Count, then arcs; false for text that is no OID or has too many arcs.
bool OidWords(const std::string &text, DWORD *words) {
    DWORD count = 0;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t dot = std::min(text.find('.', at), text.size());
        if (dot == at || count == kMaxOidArcs) return false;
        words[1 + count++] = static_cast<DWORD>(std::stoul(text.substr(at, dot - at)));
        at = dot + 1;
    }
    words[0] = count;
    return count >= 2;
}

}  // namespace

struct StandInAccess {
    static CarrierStandIn &S() { return CarrierStandIn::Instance(); }
    static void Record(const char *call) {
        std::lock_guard<std::mutex> lock(S().mutex_);
        S().calls_.emplace_back(call);
    }
    static BOOL Fail(_KV_CALL_CTX_ *ctx, DWORD code) {
        rSetLastError(ctx, code);
        return FALSE;
    }
    static DWORD Next(Enumeration *e, KvCBuffer *buffer) {
        if (e->next >= e->entries.size()) return ERROR_NO_MORE_ITEMS;
        // A zero length asks for the entry's size and leaves it where it is.
        if (buffer->length == 0) {
            buffer->length = static_cast<DWORD>(e->entries[e->next].size() + 1);
            return 0;
        }
        const std::string &entry = e->entries[e->next++];
        if (buffer->length < entry.size() + 1) return ERROR_MORE_DATA;
        std::memcpy(buffer->data, entry.c_str(), entry.size() + 1);
        buffer->length = static_cast<DWORD>(entry.size() + 1);
        return 0;
    }

    static void *Init(_KV_CALL_CTX_ *) {
        Record("kcar_init");
        return const_cast<int *>(&kLayerContext);
    }
    static void Done(_KV_CALL_CTX_ *, void *) { Record("kcar_done"); }

    static BOOL Open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, const char *name, DWORD flags, void **carrier) {
        Record("kcar_open");
        *carrier = nullptr;
        if (name == nullptr) return Fail(ctx, NTE_BAD_KEYSET);
        // The unique name this carrier reports opens the container it names, as on a real carrier.
        if (std::strncmp(name, kUniquePrefix, sizeof kUniquePrefix - 1) == 0) name += sizeof kUniquePrefix - 1;
        std::lock_guard<std::mutex> lock(S().mutex_);
        std::set<std::string> &containers = S().containers_;
        const bool exists = containers.count(name) != 0;
        if (flags < kVerifyFloor && (flags & kDeleteKeyset) != 0) {
            if (!exists) return Fail(ctx, NTE_BAD_KEYSET);
            containers.erase(name);
            S().stored_.erase(name);
            return TRUE;
        }
        if (flags < kVerifyFloor && (flags & kNewKeyset) != 0) {
            if (exists) return Fail(ctx, NTE_EXISTS);
            containers.insert(name);
        } else if (!exists) {
            return Fail(ctx, NTE_BAD_KEYSET);
        }
        *carrier = new Carrier{name};
        ++S().openCarriers_;
        return TRUE;
    }

    // 32 while another context still has the same container open, else 0.
    static DWORD Close(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, void *carrier) {
        Record("kcar_close");
        std::lock_guard<std::mutex> lock(S().mutex_);
        delete static_cast<Carrier *>(carrier);
        return --S().openCarriers_ > 0 ? kStillInUse : 0;
    }

    static BOOL Name(_KV_CALL_CTX_ *ctx, void *carrier, DWORD *length, char *buffer) {
        Record("kcar_get_container_name");
        const std::string &name = static_cast<Carrier *>(carrier)->name;
        const DWORD needed = static_cast<DWORD>(name.size() + 1);
        if (*length < needed) {
            *length = needed;
            return Fail(ctx, ERROR_MORE_DATA);
        }
        std::memcpy(buffer, name.c_str(), needed);
        *length = needed;
        return TRUE;
    }

    static BOOL UniqueName(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, void *carrier, char **text) {
        Record("kcar_get_unique_name");
        if (carrier == nullptr) return Fail(ctx, NTE_BAD_UID);
        const std::string unique = kUniquePrefix + static_cast<Carrier *>(carrier)->name;
        *text = static_cast<char *>(rAllocMemory(ctx, unique.size() + 1, KV_POOL_DATA));
        if (*text == nullptr) return FALSE;
        std::memcpy(*text, unique.c_str(), unique.size() + 1);
        return TRUE;
    }

    static DWORD OpenReaderList(_KV_CALL_CTX_ *, void **list) {
        Record("kcar_open_rdr_list");
        *list = const_cast<int *>(&kLayerContext);
        return 0;
    }
    static void CloseReaderList(_KV_CALL_CTX_ *, void *) { Record("kcar_close_rdr_list"); }

    static DWORD ContainersMaxLength(DWORD) {
        Record("kcar_enum_containers_get_maxlen");
        return kMaxNameLength;
    }
    static DWORD OpenContainers(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, void *, const char *, void **enumeration,
                                DWORD *maxLength, DWORD) {
        Record("kcar_enum_containers_open");
        std::lock_guard<std::mutex> lock(S().mutex_);
        auto *e = new Enumeration;
        e->entries.assign(S().containers_.begin(), S().containers_.end());
        *enumeration = e;
        *maxLength = kMaxNameLength;
        return 0;
    }
    static DWORD NextContainer(_KV_CALL_CTX_ *, void *enumeration, KvCBuffer *buffer) {
        Record("kcar_enum_containers_next");
        return Next(static_cast<Enumeration *>(enumeration), buffer);
    }
    static void CloseContainers(_KV_CALL_CTX_ *, void *enumeration) {
        Record("kcar_enum_containers_close");
        delete static_cast<Enumeration *>(enumeration);
    }

    static DWORD ReadersMaxLength() {
        Record("kcar_get_enum_readers_maxlen");
        return 256;
    }
    static DWORD OpenReaders(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, void *, void **enumeration, DWORD,
                             DWORD *maxLength) {
        Record("kcar_enum_readers_open");
        std::vector<std::string> records;
        {
            std::lock_guard<std::mutex> lock(S().mutex_);
            records = S().readerRecords_;
        }
        if (records.empty()) records.assign(std::begin(kReaders), std::end(kReaders));
        *enumeration = new Enumeration{std::move(records), 0};
        *maxLength = 256;
        return 0;
    }
    static DWORD NextReader(_KV_CALL_CTX_ *, void *enumeration, const char *, KvCBuffer *buffer) {
        Record("kcar_enum_readers_next");
        return Next(static_cast<Enumeration *>(enumeration), buffer);
    }
    static void CloseReaders(_KV_CALL_CTX_ *, void *enumeration) {
        Record("kcar_enum_readers_close");
        delete static_cast<Enumeration *>(enumeration);
    }

    // The stored record of the container a context has open (null for a verify context).
    static CarrierStandIn::Stored *StoredOf(_CRYPT_CONTAINER_ *container) {
        if (container == nullptr || container->carrier == nullptr) return nullptr;
        return &S().stored_[static_cast<Carrier *>(container->carrier)->name];
    }

    static void *OpenExtensions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
        Record("kcar_enum_extensions_open");
        std::lock_guard<std::mutex> lock(S().mutex_);
        CarrierStandIn::Stored *stored = StoredOf(container);
        if (stored == nullptr) {
            rSetLastError(ctx, NTE_BAD_KEYSET);
            return reinterpret_cast<void *>(-1);
        }
        if (stored->extensions.empty()) return nullptr;
        return new ExtensionEnumeration{stored->extensions, 0};
    }
    static DWORD ExtensionsMaxLength(void *enumeration) {
        DWORD longest = 0;
        for (const auto &e : static_cast<ExtensionEnumeration *>(enumeration)->entries)
            longest = std::max(longest, static_cast<DWORD>(e.second.size()));
        return longest;
    }
    static BOOL NextExtension(_KV_CALL_CTX_ *ctx, void *enumeration, DWORD *oid, KvCBuffer *buffer) {
        Record("kcar_enum_extensions_next");
        auto *e = static_cast<ExtensionEnumeration *>(enumeration);
        if (e->next >= e->entries.size()) return Fail(ctx, ERROR_NO_MORE_ITEMS);
        const auto &entry = e->entries[e->next++];
        if (!OidWords(entry.first, oid)) return Fail(ctx, NTE_BAD_DATA);
        if (buffer->length < entry.second.size()) return Fail(ctx, ERROR_MORE_DATA);
        std::copy(entry.second.begin(), entry.second.end(), buffer->data);
        buffer->length = static_cast<DWORD>(entry.second.size());
        return TRUE;
    }
    static void CloseExtensions(_KV_CALL_CTX_ *, void *enumeration) {
        Record("kcar_enum_extensions_close");
        delete static_cast<ExtensionEnumeration *>(enumeration);
    }
    static void Put(CarrierStandIn::Stored *stored, const std::string &oid, const std::vector<BYTE> &der) {
        for (auto &e : stored->extensions)
            if (e.first == oid) {
                e.second = der;
                return;
            }
        stored->extensions.emplace_back(oid, der);
    }
    static BOOL SetExtension(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *extensions, DWORD count) {
        Record("kcar_set_extension");
        std::lock_guard<std::mutex> lock(S().mutex_);
        CarrierStandIn::Stored *stored = StoredOf(container);
        if (stored == nullptr) return Fail(ctx, NTE_BAD_KEYSET);
        const auto *list = static_cast<const KvCKeyExtension *>(extensions);
        for (DWORD i = 0; i < count; ++i)
            Put(stored, OidText(list[i].oid), std::vector<BYTE>(list[i].value, list[i].value + list[i].length));
        return TRUE;
    }
    static BOOL Certificate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer,
                            DWORD keySpec) {
        Record("kcar_get_certificate");
        std::lock_guard<std::mutex> lock(S().mutex_);
        CarrierStandIn::Stored *stored = StoredOf(container);
        if (stored == nullptr || stored->certificates.count(keySpec) == 0) return Fail(ctx, NTE_NOT_FOUND);
        const std::vector<BYTE> &der = stored->certificates[keySpec];
        const DWORD given = *length;
        *length = static_cast<DWORD>(der.size());
        if (buffer == nullptr) return TRUE;
        if (given < der.size()) return Fail(ctx, ERROR_MORE_DATA);
        std::copy(der.begin(), der.end(), buffer);
        return TRUE;
    }
    static BOOL SetCertificate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *, DWORD length, const BYTE *der,
                               DWORD keySpec) {
        Record("kcar_set_certificate");
        std::lock_guard<std::mutex> lock(S().mutex_);
        // A carrier that keeps no certificates in its keys answers as a missing entry of the layer does.
        if (!S().keepsCertificates_) return Fail(ctx, NTE_PROVIDER_DLL_FAIL);
        CarrierStandIn::Stored *stored = StoredOf(container);
        if (stored == nullptr || der == nullptr) return Fail(ctx, NTE_BAD_KEYSET);
        stored->certificates[keySpec].assign(der, der + length);
        return TRUE;
    }
    static BOOL IsOldCsp(_CRYPT_CONTAINER_ *container) {
        std::lock_guard<std::mutex> lock(S().mutex_);
        CarrierStandIn::Stored *stored = StoredOf(container);
        return stored == nullptr || !stored->functional;
    }
    static char *Message(_KV_CALL_CTX_ *ctx, DWORD message) {
        Record("kcar_get_export_utf8_string");
        std::lock_guard<std::mutex> lock(S().mutex_);
        const auto found = S().messages_.find(message);
        if (found == S().messages_.end()) return nullptr;
        auto *text = static_cast<char *>(rAllocMemory(ctx, found->second.size() + 1, KV_POOL_DATA));
        if (text != nullptr) std::memcpy(text, found->second.c_str(), found->second.size() + 1);
        return text;
    }
    static CarrierStandIn::Share SharesOf(const KeyMaterial *m) {
        CarrierStandIn::Share share;
        if (m == nullptr || m->keyShare == nullptr || m->maskShare == nullptr) return share;
        share.key.assign(m->keyShare->data, m->keyShare->data + m->keyShare->length);
        share.mask.assign(m->maskShare->data, m->maskShare->data + m->maskShare->length);
        share.keyChecksum = m->keyShare->checksum;
        share.maskChecksum = m->maskShare->checksum;
        share.maskType = m->maskType;
        share.flags = m->flags;
        return share;
    }
    // Copies stored shares into a material the caller made.
    static bool Fill(_KV_CALL_CTX_ *ctx, KeyMaterial *to, CarrierStandIn::Share &share) {
        if (to == nullptr) return true;
        if (share.key.empty()) return false;
        DataBlob key{share.key.data(), static_cast<DWORD>(share.key.size()), 0, share.keyChecksum, 0};
        DataBlob mask{share.mask.data(), static_cast<DWORD>(share.mask.size()), 0, share.maskChecksum, 0};
        const KeyMaterial from{share.flags, share.maskType, &key, &mask, to->parameterOid};
        if (CopyKeyMaterial(ctx, nullptr, to, &from) != 1) return false;
        to->flags = share.flags;
        return true;
    }
    static CarrierStandIn::Key *KeyOf(_CRYPT_CONTAINER_ *container, DWORD keySpec) {
        CarrierStandIn::Stored *stored = StoredOf(container);
        if (stored == nullptr) return nullptr;
        auto found = stored->keys.find(keySpec);
        // A symmetric key stored for request 0x80000005 lives in the exchange key's place.
        if (found == stored->keys.end() && keySpec == AT_KEYEXCHANGE) found = stored->keys.find(0x80000005);
        return found != stored->keys.end() ? &found->second : nullptr;
    }
    static BOOL KeyAlgId(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID *algId, DWORD keySpec) {
        Record("kcar_get_key_alg_id");
        std::lock_guard<std::mutex> lock(S().mutex_);
        CarrierStandIn::Key *key = KeyOf(container, keySpec);
        if (key == nullptr) return Fail(ctx, NTE_NO_KEY);
        *algId = key->algId;
        return TRUE;
    }
    static BOOL KeyParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void **params, DWORD keySpec) {
        Record("kcar_get_key_param");
        std::lock_guard<std::mutex> lock(S().mutex_);
        CarrierStandIn::Key *key = KeyOf(container, keySpec);
        if (key == nullptr) return Fail(ctx, NTE_NO_KEY);
        *params = key->curve;
        return TRUE;
    }
    static BOOL PrivateLength(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD *length) {
        Record("kcar_get_priv_keylen");
        std::lock_guard<std::mutex> lock(S().mutex_);
        CarrierStandIn::Key *key = KeyOf(container, keySpec);
        if (key == nullptr) return Fail(ctx, NTE_NO_KEY);
        *length = static_cast<DWORD>(key->privateShares.key.size());
        return TRUE;
    }
    // The functional carrier's card. Its keys are made by the provider's own arithmetic (a test double of a
    // card); the provider sees only their public points, signatures and agreed secrets.
    static KeyMaterial *CardKey(_KV_CALL_CTX_ *ctx, const CarrierStandIn::Share &share, DWORD length,
                                const void *curve) {
        const KV_OID *oid = curve != nullptr ? static_cast<const CRYPT_PARAMS *>(curve)->oid : nullptr;
        KeyMaterial *material = CreateUserKeyMaterial(ctx, nullptr, nullptr, length, 1, KEY_MASK_ADD32, oid, 0);
        if (material != nullptr && !Fill(ctx, material, const_cast<CarrierStandIn::Share &>(share))) {
            DestroyKeyMaterial(ctx, material);
            return nullptr;
        }
        return material;
    }
    static DWORD FkcCreateUserKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KeyMaterial *given,
                                  DWORD flags, const void *curveParams, ALG_ID algId, DWORD keySpec,
                                  const void *cipherParams, const void *extension, DWORD digestFlag, const BYTE *seed,
                                  DWORD seedLength, void *publicOut) {
        Record("kcar_fkc_create_user_key");
        auto *curve = static_cast<CRYPT_PARAMS *>(const_cast<void *>(curveParams));
        auto *out = static_cast<KvCBuffer *>(publicOut);
        if (curve == nullptr || curve->curve == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
        {
            std::lock_guard<std::mutex> lock(S().mutex_);
            S().lastSeedLength_ = seedLength;
            S().lastGiven_ = given != nullptr;
        }
        const DWORD length = curve->curve->len;
        KeyMaterial *material = nullptr;
        if (given != nullptr) {
            material = DuplicateKeyMaterial_(ctx, nullptr, given, 0);
        } else {
            BYTE own[64];
            std::random_device device;
            for (BYTE &b : own) b = static_cast<BYTE>(device());
            material = CreateUserKeyMaterial(ctx, container->generator, seed != nullptr ? seed : own, length,
                                             KEY_OPTION_ENTROPY | KEY_OPTION_MASK, KEY_MASK_MULGFQ, curve->oid, 0);
        }
        if (material == nullptr) return NTE_FAIL;
        CRYPT_KEY_OBJECT *pair =
            CreateKeyPair(ctx, nullptr, nullptr, 0, keySpec, algId, nullptr, 0x20018, (length * 8) << 16, material,
                          nullptr, curve, get_def_hash_params_by_algid(container, algId), nullptr, 0);
        if (pair == nullptr) return NTE_FAIL;
        BYTE blob[512];
        DWORD blobLength = sizeof blob;
        const bool exported = ExportKeyPair(ctx, nullptr, pair, nullptr, 6, 0, blob, &blobLength) != FALSE;
        CarrierStandIn::Key key;
        key.algId = algId;
        key.flags = flags & 0xA001;
        key.curve = curve;
        key.writeDigestParams = digestFlag;
        key.privateShares = SharesOf(static_cast<CRYPT_KEY_PAIR *>(pair->payload)->privateKey);
        key.cipherOid = cipherParams != nullptr ? static_cast<const CRYPT_PARAMS *>(cipherParams)->oid : nullptr;
        DestroyKeyPairObject(ctx, pair);
        if (!exported || blobLength < 2 * length || out->length < 2 * length) return NTE_FAIL;
        key.point.assign(blob + blobLength - 2 * length, blob + blobLength);
        std::memcpy(out->data, key.point.data(), key.point.size());
        out->length = static_cast<DWORD>(key.point.size());
        std::lock_guard<std::mutex> lock(S().mutex_);
        CarrierStandIn::Stored *stored = StoredOf(container);
        if (stored == nullptr) return NTE_BAD_KEYSET;
        stored->keys[keySpec] = key;
        if (const auto *e = static_cast<const KvCKeyExtension *>(extension))
            Put(stored, OidText(e->oid), std::vector<BYTE>(e->value, e->value + e->length));
        return 0;
    }
    static BOOL PublicKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, void *publicOut,
                          const void **params) {
        Record("kcar_get_public_key");
        std::lock_guard<std::mutex> lock(S().mutex_);
        CarrierStandIn::Key *key = KeyOf(container, keySpec);
        auto *out = static_cast<KvCBuffer *>(publicOut);
        if (key == nullptr || key->point.empty()) return Fail(ctx, NTE_NO_KEY);
        if (out == nullptr || out->length < key->point.size()) return Fail(ctx, ERROR_MORE_DATA);
        std::memcpy(out->data, key->point.data(), key->point.size());
        out->length = static_cast<DWORD>(key->point.size());
        if (params != nullptr) *params = key->curve;
        return TRUE;
    }
    static DWORD KeyEncOid(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *container, DWORD keySpec, const void **oid) {
        Record("kcar_get_key_enc_oid");
        std::lock_guard<std::mutex> lock(S().mutex_);
        CarrierStandIn::Key *key = KeyOf(container, keySpec);
        if (key == nullptr) return static_cast<DWORD>(NTE_NO_KEY);
        *oid = key->cipherOid;
        return 0;
    }
    static DWORD BadRng(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, DWORD *flag) {
        Record("kcar_is_bad_rng");
        if (flag == nullptr) return ERROR_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(S().mutex_);
        *flag = S().badRng_ ? 1 : 0;
        return 0;
    }
    static DWORD AbleSetKey(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, DWORD *answer) {
        Record("kcar_is_able_set_key");
        if (answer == nullptr) return ERROR_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(S().mutex_);
        *answer = S().takesKeys_ ? 1 : 0;
        return 0;
    }
    static BOOL AbleDh(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD *mode) {
        Record("kcar_is_able_dh");
        std::lock_guard<std::mutex> lock(S().mutex_);
        CarrierStandIn::Stored *stored = StoredOf(container);
        CarrierStandIn::Key *key = KeyOf(container, keySpec);
        if (stored == nullptr || !stored->functional || key == nullptr || key->point.empty())
            return Fail(ctx, NTE_NO_KEY);
        *mode = 2;
        return TRUE;
    }
    static BOOL FullSignature(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *hash, DWORD length, ALG_ID,
                              const void *, DWORD keySpec, LPCWSTR, DWORD, BYTE *output, DWORD *outputLength) {
        Record("kcar_create_full_fkc_signature");
        CarrierStandIn::Key key;
        {
            std::lock_guard<std::mutex> lock(S().mutex_);
            CarrierStandIn::Key *found = KeyOf(container, keySpec);
            if (found == nullptr || found->point.empty()) return Fail(ctx, NTE_NO_KEY);
            key = *found;
        }
        const DWORD L = static_cast<DWORD>(key.point.size() / 2);
        if (output == nullptr) {
            *outputLength = 2 * L;
            return TRUE;
        }
        if (*outputLength < 2 * L) {
            *outputLength = 2 * L;
            return Fail(ctx, ERROR_MORE_DATA);
        }
        KeyMaterial *material =
            CardKey(ctx, key.privateShares, static_cast<DWORD>(key.privateShares.key.size()), key.curve);
        if (material == nullptr) return Fail(ctx, NTE_FAIL);
        BYTE value[64] = {}, rs[128] = {};
        std::memcpy(value, hash, std::min<DWORD>(length, L));
        const BOOL ok = SignOneHashInternal(ctx, container, key.algId, material,
                                            static_cast<const CRYPT_PARAMS *>(key.curve), value, rs);
        DestroyKeyMaterial(ctx, material);
        if (!ok) return Fail(ctx, NTE_FAIL);
        std::memcpy(output, rs, L);
        std::memcpy(output + L, rs + 64, L);
        *outputLength = 2 * L;
        return TRUE;
    }
    // The card agrees as the provider's software does (the peer's point times the UKM and the card's key,
    // hashed) and hands the 32-byte secret out plus the caller's mask.
    static DWORD PerformDh(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, const BYTE *ukm,
                           DWORD ukmLength, const BYTE *peerBlob, DWORD blobLength, const BYTE *mask, BYTE *secret) {
        Record("kcar_perform_dh");
        CarrierStandIn::Key key;
        {
            std::lock_guard<std::mutex> lock(S().mutex_);
            CarrierStandIn::Key *found = KeyOf(container, keySpec);
            if (found == nullptr || found->point.empty()) return static_cast<DWORD>(NTE_NO_KEY);
            key = *found;
        }
        if (ukm == nullptr || ukmLength != 8 || mask == nullptr || secret == nullptr) return ERROR_INVALID_PARAMETER;
        auto *curve = static_cast<CRYPT_PARAMS *>(const_cast<void *>(key.curve));
        const DWORD length = static_cast<DWORD>(key.privateShares.key.size());
        KeyMaterial *privateKey = CardKey(ctx, key.privateShares, length, key.curve);
        if (privateKey == nullptr) return static_cast<DWORD>(NTE_FAIL);
        CRYPT_KEY_OBJECT *own = CreateKeyPair(ctx, nullptr, nullptr, 0, keySpec, key.algId, nullptr, 0x20018,
                                              (length * 8) << 16, privateKey, nullptr, curve,
                                              get_def_hash_params_by_algid(container, key.algId), key.cipherOid, 0);
        CRYPT_KEY_OBJECT *peer = CreateKeyPair(ctx, nullptr, peerBlob, blobLength, 0, 0, nullptr, 0x218, 0, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, 0);
        CRYPT_KEY_OBJECT *agreed =
            own != nullptr && peer != nullptr ? CreateDHExchangeKey(ctx, nullptr, own, peer) : nullptr;
        if (own != nullptr) DestroyKeyPairObject(ctx, own);
        if (agreed == nullptr) {
            if (peer != nullptr) DestroyKeyPairObject(ctx, peer);
            return static_cast<DWORD>(NTE_FAIL);
        }
        CRYPT_SESSION_KEY *part = GostSessionPart(agreed);
        std::memcpy(part->context->iv, ukm, 8);
        BYTE value[32] = {};
        const bool ok =
            PrepareExchangeECCDHKey(ctx, container->generator, nullptr, part, AGREEMENT_PLACE_CURRENT, nullptr) &&
            part->context->key != nullptr && part->context->key->keyShare->length == sizeof value &&
            DemaskKeyMaterial(ctx, nullptr, part->context->key, value) == 1;
        if (ok) BigAdd(value, mask, secret, sizeof value);
        zt::SecureWipe(value, sizeof value);
        DestroySessionKey(ctx, agreed);
        return ok ? 0 : static_cast<DWORD>(NTE_FAIL);
    }
    static BOOL KeyLength(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *, DWORD keySpec, DWORD *length) {
        Record("kcar_get_key_length");
        std::lock_guard<std::mutex> lock(S().mutex_);
        CarrierStandIn::Key *key = KeyOf(container, keySpec);
        if (key == nullptr) return Fail(ctx, NTE_NO_KEY);
        *length = static_cast<DWORD>(key->privateShares.key.size());
        return TRUE;
    }
    static BOOL Attributes(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD mask1, DWORD *word1,
                           DWORD mask2, DWORD *word2) {
        Record("kcar_get_attributes");
        std::lock_guard<std::mutex> lock(S().mutex_);
        CarrierStandIn::Key *key = KeyOf(container, keySpec);
        if (key == nullptr) return Fail(ctx, NTE_NO_KEY);
        if (word1 != nullptr) *word1 = (*word1 & ~mask1) | (key->flags & mask1);
        if (word2 != nullptr) *word2 = (*word2 & ~mask2) | (key->writeDigestParams & mask2);
        return TRUE;
    }
    // A PIN given as text unlocks the carrier it is given on when it is the container's (a container without one
    // takes any); a wrong one is refused as a card refuses it and locks the carrier again.
    static BOOL SetPin(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *data, DWORD) {
        Record("kcar_set_pin");
        std::lock_guard<std::mutex> lock(S().mutex_);
        CarrierStandIn::Stored *stored = StoredOf(container);
        if (stored == nullptr) return Fail(ctx, NTE_BAD_KEYSET);
        auto *carrier = static_cast<Carrier *>(container->carrier);
        const auto *record = static_cast<const KvCPinRecord *>(data);
        carrier->unlocked = false;
        if (record == nullptr || record->kind != KVC_PIN_TEXT || record->u.pin == nullptr) return TRUE;
        if (!stored->pin.empty() && stored->pin != record->u.pin) return Fail(ctx, SCARD_W_WRONG_CHV);
        carrier->unlocked = true;
        return TRUE;
    }
    static BOOL MaterialWithPublic(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *,
                                   KeyMaterial *privateMaterial, void *publicMaterial, DWORD keySpec) {
        Record("kcar_get_material_with_public");
        std::lock_guard<std::mutex> lock(S().mutex_);
        CarrierStandIn::Key *key = KeyOf(container, keySpec);
        if (key == nullptr) return Fail(ctx, NTE_NO_KEY);
        // A PIN-protected container hands out its keys only on a carrier its PIN unlocked; there is no window to
        // ask for it.
        if (!StoredOf(container)->pin.empty() && !static_cast<Carrier *>(container->carrier)->unlocked)
            return Fail(ctx, NTE_SILENT_CONTEXT);
        if (!Fill(ctx, privateMaterial, key->privateShares) ||
            !Fill(ctx, static_cast<KeyMaterial *>(publicMaterial), key->publicShares))
            return Fail(ctx, NTE_BAD_KEYSET);
        return TRUE;
    }
    static BOOL SetMaterial(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *, const KeyMaterial *material,
                            DWORD, const void *, const void *description) {
        Record("kcar_set_material");
        std::lock_guard<std::mutex> lock(S().mutex_);
        CarrierStandIn::Stored *stored = StoredOf(container);
        const auto *record = static_cast<const KvCNewKeyRecord *>(description);
        if (stored == nullptr || record == nullptr) return Fail(ctx, NTE_BAD_KEYSET);
        CarrierStandIn::Key key;
        key.algId = record->algId;
        key.flags = record->flags;
        key.curve = record->curveParams;
        key.writeDigestParams = record->writeDigestParams;
        key.privateShares = SharesOf(material);
        key.publicShares = SharesOf(record->publicMaterial);
        stored->keys[record->keySpec] = key;
        for (DWORD i = 0; i < record->extensionCount; ++i) {
            const KvCKeyExtension &e = record->extensions[i];
            Put(stored, OidText(e.oid), std::vector<BYTE>(e.value, e.value + e.length));
        }
        return TRUE;
    }
};

CarrierStandIn::CarrierStandIn() : layer_(*KvCNoCarrierLayer()) {
    using A = StandInAccess;
    layer_.kcar_init = A::Init;
    layer_.kcar_done = A::Done;
    layer_.kcar_open = A::Open;
    layer_.kcar_close = A::Close;
    layer_.kcar_get_container_name = A::Name;
    layer_.kcar_get_unique_name = A::UniqueName;
    layer_.kcar_open_rdr_list = A::OpenReaderList;
    layer_.kcar_close_rdr_list = A::CloseReaderList;
    layer_.kcar_enum_containers_get_maxlen = A::ContainersMaxLength;
    layer_.kcar_enum_containers_open = A::OpenContainers;
    layer_.kcar_enum_containers_next = A::NextContainer;
    layer_.kcar_enum_containers_close = A::CloseContainers;
    layer_.kcar_get_enum_readers_maxlen = A::ReadersMaxLength;
    layer_.kcar_enum_readers_open = A::OpenReaders;
    layer_.kcar_enum_readers_next = A::NextReader;
    layer_.kcar_enum_readers_close = A::CloseReaders;
    layer_.kcar_enum_extensions_open = A::OpenExtensions;
    layer_.kcar_enum_extensions_maxlens = A::ExtensionsMaxLength;
    layer_.kcar_enum_extensions_next = A::NextExtension;
    layer_.kcar_enum_extensions_close = A::CloseExtensions;
    layer_.kcar_set_extension = A::SetExtension;
    layer_.kcar_get_certificate = A::Certificate;
    layer_.kcar_set_certificate = A::SetCertificate;
    layer_.kcar_is_old_csp = A::IsOldCsp;
    layer_.kcar_get_export_utf8_string = A::Message;
    layer_.kcar_set_material = A::SetMaterial;
    layer_.kcar_get_key_alg_id = A::KeyAlgId;
    layer_.kcar_get_key_param = A::KeyParam;
    layer_.kcar_get_priv_keylen = A::PrivateLength;
    layer_.kcar_get_key_length = A::KeyLength;
    layer_.kcar_fkc_create_user_key = A::FkcCreateUserKey;
    layer_.kcar_get_public_key = A::PublicKey;
    layer_.kcar_get_key_enc_oid = A::KeyEncOid;
    layer_.kcar_is_bad_rng = A::BadRng;
    layer_.kcar_is_able_set_key = A::AbleSetKey;
    layer_.kcar_is_able_dh = A::AbleDh;
    layer_.kcar_create_full_fkc_signature = A::FullSignature;
    layer_.kcar_perform_dh = A::PerformDh;
    layer_.kcar_get_attributes = A::Attributes;
    layer_.kcar_get_material_with_public = A::MaterialWithPublic;
    layer_.kcar_set_pin = A::SetPin;
}

CarrierStandIn &CarrierStandIn::Instance() {
    static CarrierStandIn standIn;
    return standIn;
}

void CarrierStandIn::Install() { KvCInstallCarrierLayer(&layer_); }
void CarrierStandIn::Uninstall() { KvCInstallCarrierLayer(nullptr); }

std::vector<std::string> CarrierStandIn::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void CarrierStandIn::ForgetCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

void CarrierStandIn::SetReaderRecords(const std::vector<std::string> &records) {
    std::lock_guard<std::mutex> lock(mutex_);
    readerRecords_ = records;
}

void CarrierStandIn::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    containers_.clear();
    stored_.clear();
    messages_.clear();
}

std::set<std::string> CarrierStandIn::Containers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return containers_;
}

void CarrierStandIn::AddContainer(const std::string &name) {
    std::lock_guard<std::mutex> lock(mutex_);
    containers_.insert(name);
}

CarrierStandIn::Stored CarrierStandIn::StoredOf(const std::string &name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = stored_.find(name);
    return found != stored_.end() ? found->second : Stored{};
}

void CarrierStandIn::SetExtension(const std::string &name, const std::string &oid, const std::vector<BYTE> &der) {
    std::lock_guard<std::mutex> lock(mutex_);
    StandInAccess::Put(&stored_[name], oid, der);
}

void CarrierStandIn::DeleteExtension(const std::string &name, const std::string &oid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto &list = stored_[name].extensions;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto &e) { return e.first == oid; }), list.end());
}

void CarrierStandIn::SetCertificate(const std::string &name, DWORD keySpec, const std::vector<BYTE> &der) {
    std::lock_guard<std::mutex> lock(mutex_);
    stored_[name].certificates[keySpec] = der;
}

void CarrierStandIn::KeepCertificates(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keepsCertificates_ = keep;
}

void CarrierStandIn::SetPin(const std::string &name, const std::string &pin) {
    std::lock_guard<std::mutex> lock(mutex_);
    stored_[name].pin = pin;
}

void CarrierStandIn::SetFunctional(const std::string &name, bool functional) {
    std::lock_guard<std::mutex> lock(mutex_);
    stored_[name].functional = functional;
}

void CarrierStandIn::SetCard(bool badRng, bool takesKeys) {
    std::lock_guard<std::mutex> lock(mutex_);
    badRng_ = badRng;
    takesKeys_ = takesKeys;
}

CarrierStandIn::CardCall CarrierStandIn::LastCardCall() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {lastSeedLength_, lastGiven_};
}

void CarrierStandIn::SetMessage(DWORD message, const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_[message] = text;
}

int CarrierStandIn::OpenCarriers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return openCarriers_;
}

}  // namespace zt::provider::testing
