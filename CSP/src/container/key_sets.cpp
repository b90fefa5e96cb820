// Every change of what a container stores goes through a pending key set: built from the open container, changed
// by the operation, written to the carrier, and moved into the open container only when every file is written.
#include <cstring>
#include <tuple>

#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <secmem/secmem.h>
#include <support/undo.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/authentication.h"
#include "carrier/carrier_files.h"
#include "carrier/context.h"
#include "carrier/extensions.h"
#include "carrier/layer.h"
#include "carrier/messages.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/pin_changes.h"
#include "carrier/reader_calls.h"
#include "carrier/split_parts.h"
#include "container/certificates.h"
#include "container/container_info.h"
#include "container/file_set.h"
#include "container/header.h"
#include "container/key_files.h"
#include "container/key_protection.h"
#include "container/key_sets.h"
#include "container/open_close.h"
#include <asn1rt/scoped_context.h>
#include "provider/kcar.h"
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "provider/pool_secret.h"

namespace {

using zt::carrier::LastErrorOr;

constexpr DWORD kFingerprintBytes = 8;
constexpr DWORD kNameBuffer = 448;
constexpr DWORD kKeyBuffer = 224;
constexpr DWORD kMaskBuffer = 160;
constexpr DWORD kPasswordKind = 0x30;
constexpr DWORD kOwnPassword = 1;
constexpr DWORD kProtectingContainer = 2;
constexpr DWORD kSplit = 3;
constexpr DWORD kMaxPartsForPassword = 5;
const DWORD kDefaultSignatureSet[] = {7, 1, 2, 643, 2, 2, 35, 1};

bool Functional(const current_params *params) { return (params->universal_flags & UNIVERSAL_FKC) != 0; }
bool HasKeyFiles(const current_params *params) { return (params->state_flags & STATE_HAS_KEYS) != 0; }
bool HoldsKey(const carrier_key &key) { return key.private_key != nullptr || key.alg_id != 0; }

BYTE *FreshFingerprint(_KV_CALL_CTX_ *ctx, PRSGenerator *generator) {
    auto *fp = static_cast<BYTE *>(rAllocMemory(ctx, kFingerprintBytes, KV_POOL_DATA));
    if (fp == nullptr) return nullptr;
    if (!make_random_wrap(ctx, generator, fp, kFingerprintBytes, 0, nullptr)) {
        rFreeMemory(ctx, fp, KV_POOL_DATA);
        return nullptr;
    }
    return fp;
}

// The public key of a slot in the form the version-4 header carries, made from the private key when missing.
DWORD GivePublicKey(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, carrier_key *key) {
    if (key->public_key != nullptr || key->private_key == nullptr || is_rsa_key(key->alg_id) ||
        is_secret_key(key->alg_id))
        return 0;
    KeyMaterial *copy = DuplicateKeyMaterial_(ctx, generator, key->private_key, 0);
    if (copy == nullptr) return NTE_NO_MEMORY;
    key->public_key = get_public_material_from_private(ctx, generator, key->alg_id, copy, key->key_params);
    if (key->public_key == nullptr) return NTE_BAD_KEY_STATE;
    DestroyKeyMaterial(ctx, copy);
    return 0;
}

// The salt of the password check value, which follows the header version.
DWORD PasswordSalt(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, current_params *params, set_info *set, bool fresh) {
    switch (set->header_version) {
    case 4:
        if (fresh) {
            if (!make_random_wrap(ctx, generator, set->password_salt, kFingerprintBytes, 0, nullptr))
                return LastErrorOr(ctx, NTE_FAIL);
            set->password_salt_len = kFingerprintBytes;
            params->password_mac_valid = 0;
        } else {
            std::memcpy(set->password_salt, params->password_salt, sizeof set->password_salt);
            set->password_salt_len = params->password_salt_len;
        }
        return 0;
    case 2: {
        const carrier_key &first = set->keys[0];
        if (first.fp_len > kFingerprintBytes) return NTE_BAD_KEY_STATE;
        if (first.fp_len != 0) std::memcpy(set->password_salt, first.fp, first.fp_len);
        set->password_salt_len = first.fp_len;
        return 0;
    }
    case 1:
        set->password_salt_len = 0;
        return 0;
    default:
        return NTE_BAD_KEYSET;
    }
}

// The open container keeps a copy of the header it wrote last, to put it back after a failed later write.
DWORD KeepHeader(_KV_CALL_CTX_ *ctx, current_params *params, const BYTE *header, DWORD length) {
    auto *copy = static_cast<BYTE *>(rAllocMemory(ctx, length, KV_POOL_DATA));
    if (copy == nullptr) return NTE_NO_MEMORY;
    std::memcpy(copy, header, length);
    rFreeMemory(ctx, params->old_header, KV_POOL_DATA);
    params->old_header = copy;
    params->old_header_len = length;
    return 0;
}

// The writing of the files of a software container, in the order that keeps a loadable key set on the carrier at
// every moment: the second file set, then the header, then the first file set.
class ExportableWrite {
public:
    ExportableWrite(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params)
        : ctx_(ctx), container_(container), params_(params), set_(params->set_info) {}
    ExportableWrite(const ExportableWrite &) = delete;
    ExportableWrite &operator=(const ExportableWrite &) = delete;

    DWORD Run(const kcar_password *password) {
        const DWORD changes = set_->changes;
        const bool all = (changes & SET_CHANGE_ALL) != 0;
        const bool withName = all && (params_->state_flags & STATE_NEW) != 0;
        const bool keys = (set_->flags & SET_INFO_NO_KEY) == 0;
        const bool first = keys && (changes & (SET_CHANGE_ALL | SET_CHANGE_FIRST_FILES | SET_CHANGE_BOTH_FILES)) != 0;
        const bool second = keys && (changes & (SET_CHANGE_ALL | SET_CHANGE_BOTH_FILES)) != 0;
        if (withName) {
            if (const DWORD rc = format_name(params_, codec_.get(), name_, sizeof name_, &nameLength_, nullptr);
                rc != 0)
                return rc;
        }
        if (all) {
            if (const DWORD rc =
                    format_header(ctx_, container_, params_, codec_.get(), container_->generator,
                                  (changes & SET_CHANGE_REBUILD_PARTS) != 0 ? 1 : 0, &headerLength_, &header_);
                rc != 0)
                return rc;
        }
        if (first) {
            if (const DWORD rc = Encode(0, password); rc != 0) return rc;
        }
        if (second) {
            if (const DWORD rc = Encode(1, password); rc != 0) return rc;
            if (keyLength_[1] != keyLength_[0] || maskLength_[1] != maskLength_[0]) return NTE_FAIL;
        }
        if (withName) {
            const DWORD rc = Put(CARRIER_FILE_NAME, -1, name_, nameLength_);
            if (rc != 0 && rc != static_cast<DWORD>(NTE_EXISTS)) return rc;
        }
        if (second) {
            if (const DWORD rc = PutKeys(1); rc != 0) return rc;
        }
        // From here on the carrier may hold the new header (a failed close after a whole write, a restore that
        // fails too): the open container's information is no longer taken as current.
        if (all) {
            if (const DWORD rc = PutHeader(); rc != 0) return Stale(rc);
        }
        if (first) {
            // The new header and the whole second set stand: the load falls back on them.
            if (const DWORD rc = PutKeys(0); rc != 0) return Stale(rc);
        }
        if (all) {
            if (const DWORD rc = KeepHeader(ctx_, params_, header_, headerLength_); rc != 0) return rc;
        }
        if (first) params_->keys[0].unmasked = params_->keys[1].unmasked = 0;
        return 0;
    }

private:
    DWORD Stale(DWORD rc) {
        params_->state_flags &= static_cast<uint16_t>(~STATE_INFO_CURRENT);
        return rc;
    }

    DWORD Encode(int index, const kcar_password *password) {
        keys_[index] = zt::provider::PoolSecret(ctx_, kKeyBuffer, KV_POOL_KEY_SHARE);
        masks_[index] = zt::provider::PoolSecret(ctx_, kMaskBuffer, KV_POOL_MASK_SHARE);
        if (!keys_[index] || !masks_[index]) return NTE_NO_MEMORY;
        return format_master(ctx_, container_, params_, container_->generator, password, codec_.get(), keys_[index].data(),
                             kKeyBuffer, masks_[index].data(), kMaskBuffer, set_->keys[0].alg_id, &keyFile_[index],
                             &keyLength_[index], &maskFile_[index], &maskLength_[index]);
    }

    DWORD Put(DWORD index, int64_t known, const BYTE *data, DWORD length) {
        if (const DWORD rc = create_file(ctx_, container_, params_, index, known, length, "w"); rc != 0) return rc;
        uint64_t written = length;
        return car_file_write(ctx_, container_, params_, index, data, &written);
    }

    DWORD PutKeys(int index) {
        const DWORD primary = index == 0 ? CARRIER_FILE_PRIMARY : CARRIER_FILE_PRIMARY2;
        const DWORD masks = index == 0 ? CARRIER_FILE_MASKS : CARRIER_FILE_MASKS2;
        for (const auto &[file, data, length] : {std::tuple{primary, keyFile_[index], keyLength_[index]},
                                                 std::tuple{masks, maskFile_[index], maskLength_[index]}}) {
            if (const DWORD rc = create_file(ctx_, container_, params_, file, -1, length, "wp"); rc != 0) return rc;
            uint64_t written = length;
            if (const DWORD rc = car_file_write(ctx_, container_, params_, file, data, &written); rc != 0) return rc;
        }
        return 0;
    }

    // Until the new header is whole the previous one is put back on failure.
    DWORD PutHeader() {
        int64_t known = -1;
        if (params_->old_header != nullptr && params_->old_header_len != 0) {
            uint64_t length = 0;
            if (car_file_length_by_id(ctx_, container_, params_, CARRIER_FILE_HEADER, &length) == 0)
                known = static_cast<int64_t>(length == 0xFFFF ? params_->old_header_len : length);
        }
        if (const DWORD rc = create_file(ctx_, container_, params_, CARRIER_FILE_HEADER, known, headerLength_, "w");
            rc != 0) {
            restore_old_header(ctx_, container_, params_);
            return rc;
        }
        uint64_t written = headerLength_;
        if (const DWORD rc = car_file_write(ctx_, container_, params_, CARRIER_FILE_HEADER, header_, &written);
            rc != 0) {
            restore_old_header(ctx_, container_, params_);
            return rc;
        }
        return 0;
    }

    _KV_CALL_CTX_ *ctx_;
    _CRYPT_CONTAINER_ *container_;
    current_params *params_;
    set_info *set_;
    ASN1ScopedContext codec_;
    BYTE name_[kNameBuffer] = {};
    DWORD nameLength_ = 0;
    BYTE *header_ = nullptr;
    DWORD headerLength_ = 0;
    // The encoded key and mask files, wiped and handed back to their pools with the writer.
    zt::SecretBytes keys_[2];
    zt::SecretBytes masks_[2];
    BYTE *keyFile_[2] = {};
    BYTE *maskFile_[2] = {};
    DWORD keyLength_[2] = {};
    DWORD maskLength_[2] = {};
};

DWORD SaveExportable(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                     const kcar_password *password) {
    if (container == nullptr) return ERROR_INVALID_PARAMETER;
    if ((params->set_info->changes & SET_CHANGE_CONSENT) != 0) {
        if ((container->acquireFlags & KCAR_OPEN_SILENT) != 0) return NTE_SILENT_CONTEXT;
        if (carrier_wnd_write(ctx, nullptr, params, params->set_info) != 0) return SCARD_W_CANCELLED_BY_USER;
    }
    ExportableWrite write(ctx, container, params);
    return write.Run(password);
}

// The password settled for a software container protected by its own password (P, or the cached one).
DWORD SettlePassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                     const kcar_password **password) {
    set_info *set = params->set_info;
    if (set->auth_source != params->auth_source) {
        if (const DWORD rc = PasswordSalt(ctx, container->generator, params, set, false); rc != 0) return rc;
    }
    const bool wanted = (set->flags & SET_INFO_PASSWORD) != 0;
    if (wanted && *password == nullptr) {
        if (set->new_password != nullptr) return NTE_FAIL;
        if (const DWORD rc = PerformAuth(ctx, container, params, kPasswordKind); rc != 0) return rc;
        // The new-password window hands its password to the set itself; an empty one leaves the flag cleared.
        if (set->new_password == nullptr && (set->flags & SET_INFO_PASSWORD) != 0 &&
            (GetMyPassword(ctx, container, params, kPasswordKind, &set->new_password) != 0 ||
             set->new_password == nullptr))
            return NTE_FAIL;
        *password = set->new_password;
    } else if (!wanted && *password != nullptr) {
        return NTE_FAIL;
    }
    if (*password != nullptr && (*password)->text[0] == '\0') {
        set->flags &= static_cast<uint8_t>(~SET_INFO_PASSWORD);
        *password = nullptr;
    }
    if ((set->flags & SET_INFO_PASSWORD) == 0) return 0;
    if (params->password_mac_valid != 0) {
        std::memcpy(set->password_mac, params->password_mac, sizeof set->password_mac);
        set->password_mac_oid = params->password_mac_oid;
        return 0;
    }
    set->password_mac_oid = get_password_imito_objid(set->keys[0].alg_id, set->header_version, set->key_protection[0]);
    if (!get_passwd_universal_mac(ctx, container, set->keys[0].alg_id, set->password_mac_oid, set->header_version,
                                  set->password_salt, set->password_salt_len, set->key_protection[0],
                                  set->key_protection[1], (*password)->text, set->password_mac))
        return LastErrorOr(ctx, NTE_FAIL);
    return 0;
}

DWORD WriteDetachedFiles(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    set_info *set = params->set_info;
    if (set->enc_carrier != nullptr) return NTE_BAD_KEY_STATE;
    if ((set->flags & SET_INFO_NO_KEY) == 0) {
        int exchange = -1, signature = -1;
        for (int i = 0; i < 2; ++i) {
            if (!HoldsKey(set->keys[i])) continue;
            int &slot = set->keys[i].key_spec == AT_KEYEXCHANGE ? exchange : signature;
            if (slot != -1) return NTE_BAD_KEY_STATE;
            slot = i;
        }
        const std::pair<int, DWORD> files[] = {{exchange, CARRIER_FILE_CERTIFICATE_KX},
                                               {signature, CARRIER_FILE_CERTIFICATE_SIG}};
        for (const auto &[index, file] : files) {
            if (index == -1) continue;
            const carrier_key &mine = set->keys[index];
            const carrier_key &theirs = params->keys[index].key;
            const bool same = mine.cert_len == theirs.cert_len &&
                              (mine.cert_len == 0 || std::memcmp(mine.cert, theirs.cert, mine.cert_len) == 0);
            if (same || mine.cert == nullptr) continue;
            if (const DWORD rc = save_detached_certificate(ctx, container, params, file, mine.cert, mine.cert_len,
                                                           &set->keys[index]);
                rc != 0)
                return rc;
        }
    }
    // The file is rewritten only when the list changed.
    if (set->extensions != params->extensions && extensions_differ(params->extensions, set->extensions)) {
        if (set->extensions == nullptr) {
            const DWORD rc = car_file_unlink(ctx, container, params, CARRIER_FILE_EXTENSIONS);
            if (rc != 0 && rc != ERROR_FILE_NOT_FOUND) return rc;
        } else if (set->extensions->list.count == 0) {
            if (params->extensions != nullptr && params->extensions->list.count != 0) return NTE_BAD_KEY_STATE;
        } else if (const DWORD rc = write_extensions_file(ctx, container, params, set->extensions); rc != 0) {
            return rc;
        }
    }
    params->state_flags |= STATE_INFO_CURRENT;
    return 0;
}

DWORD WriteFunctionalHeader(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    ASN1ScopedContext codec;
    BYTE *header = nullptr;
    DWORD length = 0;
    const DWORD saved = params->set_info->header_version;
    params->set_info->header_version = 4;
    const DWORD encoded = format_header(ctx, container, params, codec.get(), container->generator, 0, &length, &header);
    params->set_info->header_version = saved;
    // The header is signed on the card: a card pulled out meanwhile is reported as such.
    if (encoded != 0) return zt::carrier::CarrierGone(encoded) ? encoded : static_cast<DWORD>(NTE_BAD_KEY_STATE);
    const int64_t known = params->old_header != nullptr ? static_cast<int64_t>(params->old_header_len) : -1;
    DWORD rc = create_file(ctx, container, params, CARRIER_FILE_HEADER, known, length, "w");
    if (rc == 0) {
        uint64_t written = length;
        rc = car_file_write(ctx, container, params, CARRIER_FILE_HEADER, header, &written);
    }
    if (rc != 0) {
        restore_old_header(ctx, container, params);
        return rc;
    }
    if (const DWORD kept = KeepHeader(ctx, params, header, length); kept != 0) return kept;
    params->state_flags |= STATE_INFO_CURRENT;
    return 0;
}

// The written set becomes the open container's state.
DWORD MoveSetIntoContext(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    set_info *set = params->set_info;
    if (set->extensions != params->extensions) {
        DeleteExtensionsStruct(ctx, params->extensions);
        params->extensions = set->extensions;
    }
    set->extensions = nullptr;
    params->secure_level = set->secure_level;
    params->key_protection[0] = set->key_protection[0];
    params->key_protection[1] = set->key_protection[1];
    params->header_version = set->header_version;
    params->state_flags = static_cast<uint16_t>((params->state_flags & ~STATE_NEW) | STATE_INFO_CURRENT);
    if (set->enc_carrier != params->enc_carrier_params) {
        if (params->enc_carrier_params != nullptr) close_carrier_with_cache(ctx, container, params->enc_carrier_params);
        params->enc_carrier_params = set->enc_carrier;
        rFreeMemory(ctx, params->enc_carrier_name, KV_POOL_DATA);
        params->enc_carrier_name = nullptr;
    }
    set->enc_carrier = nullptr;
    if (params->enc_carrier_params != nullptr && params->enc_carrier_name == nullptr) {
        params->enc_carrier_name = enc_get_container_name(ctx, params->enc_carrier_params);
        if (params->enc_carrier_name == nullptr) return LastErrorOr(ctx, NTE_FAIL);
    }
    params->state_flags &= static_cast<uint16_t>(~STATE_NEEDS_PASSWORD);
    return 0;
}

}  // namespace

// ---- The pending key set --------------------------------------------------------------------------------------------

void copy_carrier_key(_KV_CALL_CTX_ *ctx, carrier_key *target, const carrier_key *source) {
    (void)ctx;
    if (target == nullptr || source == nullptr) return;
    // The target of a set shares what it points at: nothing is freed here, the owners free it.
    *target = *source;
}

DWORD MakeSameSetInfo(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD version,
                      DWORD freshSalt) {
    if (params == nullptr || container == nullptr) return ERROR_INVALID_PARAMETER;
    if (params->set_info != nullptr) return ERROR_BUSY;
    auto *set = static_cast<set_info *>(rAllocMemory(ctx, sizeof(set_info), KV_POOL_DATA));
    if (set == nullptr) return NTE_NO_MEMORY;
    std::memset(set, 0, sizeof *set);
    support::UndoUnlessKept freeSet([&] { rFreeMemory(ctx, set, KV_POOL_DATA); });
    const bool functional = Functional(params);
    set->header_version = functional && (params->state_flags & STATE_NEW) != 0 ? 4 : version;
    set->extensions = params->extensions;
    set->key_protection[0] = params->key_protection[0];
    set->key_protection[1] = params->key_protection[1];
    if (zt::carrier::SoftwarePasswordAuth(params)) set->flags |= SET_INFO_PASSWORD;
    if (HoldsKey(params->keys[1].key)) set->flags |= SET_INFO_SECOND_KEY;
    if (!HasKeyFiles(params)) set->flags |= SET_INFO_NO_KEY;
    set->flags |= SET_INFO_BACKUP;

    PRSGenerator *generator = container->generator;
    if (!functional && set->header_version != 1) {
        if (HasKeyFiles(params) && set->header_version == 4 && !is_secret_key(params->keys[0].key.alg_id)) {
            for (carrier_key_slot &slot : params->keys) {
                if (const DWORD rc = GivePublicKey(ctx, generator, &slot.key); rc != 0)
                    return rc == NTE_NO_MEMORY ? rc : static_cast<DWORD>(NTE_BAD_KEY_STATE);
            }
        } else if (!HasKeyFiles(params) && (params->auth_state & 0x02) == 0) {
            BYTE *fp = FreshFingerprint(ctx, generator);
            if (fp == nullptr) return NTE_BAD_KEY_STATE;
            carrier_key &first = params->keys[0].key;
            zt::provider::ReleasePoolSecret(ctx, first.fp, first.fp_len, KV_POOL_DATA);
            first.fp = fp;
            first.fp_len = kFingerprintBytes;
            params->auth_state |= 0x02;
        }
    }
    const bool empty = (set->flags & SET_INFO_NO_KEY) != 0;
    if (!empty) copy_carrier_key(ctx, &set->keys[0], &params->keys[0].key);
    if ((set->flags & SET_INFO_SECOND_KEY) != 0) copy_carrier_key(ctx, &set->keys[1], &params->keys[1].key);

    if (!functional) {
        if (!empty && is_foreign_key_pair(set->keys[0].alg_id)) set->header_version = 4;
        uint8_t flags = set->flags & static_cast<uint8_t>(~(SET_INFO_PASSWORD | SET_INFO_AUTH_STATE | SET_INFO_BACKUP));
        if ((params->auth_state & 0x08) != 0) flags |= SET_INFO_PASSWORD;
        if ((params->auth_state & 0x01) != 0) flags |= SET_INFO_AUTH_STATE;
        if ((params->auth_state & 0x04) != 0) flags |= SET_INFO_BACKUP;
        set->flags = flags;
        set->auth_source = params->auth_source;
        if (set->auth_source == kProtectingContainer) set->enc_parent = params->enc_parent;
        if (set->auth_source == kSplit) set->parts = params->parts;
        set->enc_carrier = params->enc_carrier_params;
    }
    if (empty) {
        carrier_key &first = set->keys[0];
        first.attributes = params->keys[0].key.attributes;
        first.attributes2 = params->keys[0].key.attributes2;
        first.key_spec = AT_SIGNATURE;
        first.alg_id = CALG_GR3410EL;
        CRYPT_PARAMS_ENTRY *entry = FindeOIDPointer(ctx, reinterpret_cast<const KV_OID *>(kDefaultSignatureSet));
        first.key_params = entry != nullptr ? ConnectCryptParams(ctx, entry) : nullptr;
        first.fp = params->keys[0].key.fp;
        first.fp_len = params->keys[0].key.fp_len;
        set->key_protection[0] = get_def_cipher_params_by_algid(container, CALG_GR3410EL);
        set->key_protection[1] = get_def_hash_params_by_algid(container, CALG_GR3410EL);
    }
    if (!functional) {
        set->changes = 0;
        if (set->auth_source == kOwnPassword) {
            if (const DWORD rc = PasswordSalt(ctx, generator, params, set, freshSalt != 0 || empty); rc != 0) return rc;
        }
    }
    if (params->secure_level == 0) return NTE_BAD_KEYSET;
    if (params->secure_level > 1 && downgrade_secure_level_wnd(ctx, nullptr) != 0) return NTE_BAD_KEYSET;
    set->secure_level = 1;
    if (set->secure_level != params->secure_level || set->enc_carrier != params->enc_carrier_params)
        set->changes |= SET_CHANGE_ALL;
    freeSet.Keep();
    params->set_info = set;
    return 0;
}

void DeleteSetInfo(_KV_CALL_CTX_ *ctx, current_params *params) {
    if (params == nullptr || params->set_info == nullptr) return;
    set_info *set = params->set_info;
    if (set->extensions != nullptr && set->extensions != params->extensions) DeleteExtensionsStruct(ctx, set->extensions);
    if (set->new_password != nullptr) DeletePassword(ctx, set->new_password);
    zt::provider::ReleasePoolSecret(ctx, set, sizeof *set, KV_POOL_DATA);
    params->set_info = nullptr;
}

// ---- Writing the set -------------------------------------------------------------------------------------------------

void restore_old_header(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr || params->old_header == nullptr || params->old_header_len == 0) return;
    car_file_unlink(ctx, container, params, CARRIER_FILE_HEADER);
    if (create_file(ctx, container, params, CARRIER_FILE_HEADER, -1, params->old_header_len, "w") != 0) return;
    uint64_t written = params->old_header_len;
    car_file_write(ctx, container, params, CARRIER_FILE_HEADER, params->old_header, &written);
    car_file_close(ctx, container, params);
}

DWORD save_exportable_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                DWORD newKey) {
    (void)newKey;
    if (params == nullptr || params->set_info == nullptr) return ERROR_INVALID_PARAMETER;
    return SaveExportable(ctx, container, params, params->set_info->new_password);
}

DWORD change_software_auth_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    set_info *set = params->set_info;
    if (set->auth_source == params->auth_source) {
        if (set->auth_source == kProtectingContainer && set->enc_parent == params->enc_parent) {
            set->enc_parent = nullptr;
            params->auth_state = static_cast<uint8_t>((params->auth_state & ~0x01) | (set->flags & SET_INFO_AUTH_STATE));
            return 0;
        }
        if (set->auth_source == kSplit && set->parts == params->parts) {
            set->parts = nullptr;
            if (params->nk_params != nullptr) return 0;
            return kv_make_auth_params_nk(ctx, params->parts, &params->nk_params);
        }
    }
    if (params->auth_source == kProtectingContainer && set->auth_source != kProtectingContainer) {
        clear_passwd_enc(ctx, container, params);
    } else if (params->auth_source == kSplit && (set->auth_source != kSplit || set->parts != params->parts)) {
        free_auth_params_nk(ctx, params->nk_params);
        params->nk_params = nullptr;
        carrier_part_of_free(ctx, container, params->parts);
        params->parts = nullptr;
    }
    switch (set->auth_source) {
    case kOwnPassword: {
        params->auth_source = kOwnPassword;
        params->auth_state = static_cast<uint8_t>((params->auth_state & ~0x08) | (set->flags & SET_INFO_PASSWORD));
        const kcar_context *context = zt::carrier::ContextOf(ctx);
        const int32_t retry = context != nullptr ? static_cast<int32_t>(context->password_retry) : 5;
        if (params->password_retry_left > retry) params->password_retry_left = retry;
        if ((set->flags & SET_INFO_PASSWORD) != 0) {
            std::memcpy(params->password_mac, set->password_mac, sizeof params->password_mac);
            params->password_mac_oid = set->password_mac_oid;
            std::memcpy(params->password_salt, set->password_salt, sizeof params->password_salt);
            params->password_salt_len = set->password_salt_len;
            params->password_mac_valid = 1;
        }
        return 0;
    }
    case kProtectingContainer:
        params->enc_parent = set->enc_parent;
        set->enc_parent = nullptr;
        rFreeMemory(ctx, params->enc_container_name, KV_POOL_DATA);
        params->enc_container_name = enc_get_container_name(ctx, params->enc_parent);
        params->auth_state |= 0x01;
        params->auth_source = kProtectingContainer;
        return 0;
    case kSplit:
        params->parts = set->parts;
        set->parts = nullptr;
        params->auth_source = kSplit;
        return kv_make_auth_params_nk(ctx, params->parts, &params->nk_params);
    default:
        return NTE_FAIL;
    }
}

DWORD ChangeContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                      const kcar_password *password) {
    if (params == nullptr || params->set_info == nullptr) return ERROR_INVALID_PARAMETER;
    bool madeFolder = false;
    DWORD rc = 0;
    if ((params->state_flags & STATE_FOLDER_EXISTS) == 0) {
        if ((rc = create_container_folder(ctx, container, params)) != 0) return rc;
        madeFolder = true;
    }
    const bool functional = Functional(params);
    if (!functional && zt::carrier::SoftwarePasswordAuth(params)) {
        const kcar_password *settled = password;
        if (params->set_info->auth_source == kOwnPassword) rc = SettlePassword(ctx, container, params, &settled);
        if (rc == 0) rc = SaveExportable(ctx, container, params, settled);
        if (rc == 0) rc = change_software_auth_info(ctx, container, params);
        if (rc == 0) {
            if (settled != nullptr) {
                rc = SetMyPassword(ctx, container, params, settled);
                params->password_mac_valid = 0;
            } else {
                DeleteMyPassword(ctx, params, kPasswordKind);
            }
        }
    } else if (!functional) {
        rc = SaveExportable(ctx, container, params, password);
        if (rc == 0) rc = change_software_auth_info(ctx, container, params);
    } else if ((params->fkc_flags & FKC_CARD_HOLDS_INFO) != 0) {
        rc = WriteDetachedFiles(ctx, container, params);
    } else {
        rc = WriteFunctionalHeader(ctx, container, params);
    }
    if (rc == 0) rc = MoveSetIntoContext(ctx, container, params);
    if (rc != 0 && madeFolder) car_folder_clear(ctx, container, params);
    return rc;
}

DWORD SetContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    return ChangeContainer(ctx, container, params, nullptr);
}

DWORD SetSoftwarePasswordWithSetContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                          const kcar_password *password) {
    if (params == nullptr || Functional(params) || !zt::carrier::SoftwarePasswordAuth(params) ||
        params->auth_source == kProtectingContainer)
        return NTE_FAIL;
    const bool silent = container == nullptr || (container->acquireFlags & KCAR_OPEN_SILENT) != 0;
    if (silent || params->auth_source != kSplit || params->nk_params == nullptr ||
        carrier_delete_parts(ctx, nullptr, params) == 0)
        return ChangeContainer(ctx, container, params, password);
    if (static_cast<DWORD>(params->nk_params->parts_total) > kMaxPartsForPassword) return NTE_BAD_KEYSET;
    // Parts are deleted only where this context merged their shares: a name read from the header alone never
    // leads to a deletion. The list is kept aside while the container takes its own password.
    carrier_part_of *parts = params->parts;
    params->parts = nullptr;
    const DWORD rc = ChangeContainer(ctx, container, params, password);
    if (rc == 0) {
        delete_merged_parts(ctx, container, parts);
        carrier_part_of_free(ctx, container, parts);
    } else if (params->parts == nullptr) {
        params->parts = parts;
    } else {
        carrier_part_of_free(ctx, container, parts);
    }
    return rc;
}

BOOL carrier_sync(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *split, current_params *part,
                  DWORD index) {
    if (container == nullptr || split == nullptr || part == nullptr || split->parts == nullptr ||
        index >= static_cast<DWORD>(split->parts->count)) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The part is written through a container object of its own that otherwise behaves as the caller's.
    _CRYPT_CONTAINER_ partObject = *container;
    partObject.carrier = part;
    for (const DWORD keySpec : {static_cast<DWORD>(AT_SIGNATURE), static_cast<DWORD>(AT_KEYEXCHANGE)}) {
        // The shares stand for the private key, which the write may already have let go of.
        const carrier_key *key = split->key_by_spec[keySpec];
        KeyMaterial **shares = keySpec == AT_SIGNATURE ? split->parts->shares_signature : split->parts->shares_exchange;
        if (key == nullptr || shares == nullptr) continue;
        if (shares[index] == nullptr) {
            rSetLastError(ctx, NTE_BAD_KEY);
            return FALSE;
        }
        const KvCNewKeyRecord record{nullptr, key->alg_id, keySpec, key->attributes, key->key_params,
                                     nullptr, nullptr,     0,       key->attributes2};
        if (!kcar_set_material(ctx, &partObject, part, shares[index], 0, key->key_params, &record)) return FALSE;
    }
    return TRUE;
}

// ---- Extensions -------------------------------------------------------------------------------------------------------

DWORD format_extension_record(const char *oid, const BYTE *value, DWORD valueLength, BYTE *out, DWORD size,
                              DWORD *length) {
    if (oid == nullptr || length == nullptr || (value == nullptr && valueLength != 0)) return ERROR_INVALID_PARAMETER;
    const size_t text = std::strlen(oid) + 1;
    const uint64_t total = static_cast<uint64_t>(valueLength) + text + 9;
    if (total > 0xFFFFFFFFull - 4) return NTE_FAIL;
    *length = static_cast<DWORD>(total);
    if (out == nullptr) return 0;
    if (size < total) return ERROR_MORE_DATA;
    const DWORD rest = static_cast<DWORD>(total - 4);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(rest >> (8 * i));
    out[4] = 0;
    for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<BYTE>(valueLength >> (8 * i));
    if (valueLength != 0) std::memcpy(out + 9, value, valueLength);
    std::memcpy(out + 9 + valueLength, oid, text);
    return 0;
}
