// Keys made, imported and used on functional key carriers: the provider holds values least significant byte
// first, the card takes and gives them the other way round, so every value that crosses is reversed over its own
// length (a point's X and Y apart, a signature's halves apart).
#include <cstring>
#include <functional>

#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <math/curve.h>
#include <support/ubimutex.h>
#include <secmem/secmem.h>
#include <support/rdr.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/authentication.h"
#include "carrier/carrier_files.h"
#include "carrier/fkc_keys.h"
#include "carrier/hashing.h"
#include "carrier/layer.h"
#include "carrier/logins.h"
#include "carrier/open_container.h"
#include "carrier/reader_calls.h"
#include "carrier/selection_window.h"
#include "container/curve_maps.h"
#include "container/header.h"
#include "container/key_sets.h"
#include "container/open_close.h"
#include "provider/container.h"
#include "provider/kcar.h"
#include "provider/kvtrace.h"
#include "provider/pool_secret.h"

using namespace zt::carrier;

namespace {

constexpr DWORD kValueMax = 64;
constexpr DWORD kPointBytes = 128;
constexpr DWORD kRecordBytes = 192;
constexpr DWORD kAgreementBytes = 32;
constexpr DWORD kUkmMax = 16;
constexpr DWORD kMayAgree = CARRIER_KEY_MAY_AGREE;
constexpr DWORD kImportAllowed = 0x04;
constexpr DWORD kAgreementModeBits = 0x0060;
constexpr DWORD kAgrees2001 = 0x0200;
constexpr DWORD kAgrees2012 = 0x0400;
constexpr DWORD kBadRng = 0x0800;
constexpr DWORD kTwoStepSignature = 0x1000;
constexpr DWORD kFingerprintBytes = 8;

void ReverseInto(BYTE *out, const BYTE *in, DWORD n) {
    for (DWORD i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

// The carrier's key type of an ALG_ID, 0 for one it does not hold.
DWORD CarrierKeyType(ALG_ID algId) {
    switch (algId) {
    case CALG_GR3410EL:
    case CALG_DH_EL_SF:
        return 1;
    case CALG_GR3410EL_12_256:
    case CALG_DH_GR3410_12_256_SF:
        return 2;
    case CALG_GR3410EL_12_512:
    case CALG_DH_GR3410_12_512_SF:
        return 3;
    case CALG_ECDSA:
    case CALG_ECDH:
        return 4;
    default:
        return 0;
    }
}

// Whether the hash suits a signature of the key on the carrier, and the mode of the length check.
bool HashSuits(ALG_ID keyAlg, ALG_ID hashAlg, DWORD *strict) {
    *strict = 1;
    switch (keyAlg) {
    case CALG_GR3410EL:
    case CALG_DH_EL_SF:
        return hashAlg == CALG_GR3411;
    case CALG_GR3410EL_12_256:
    case CALG_DH_GR3410_12_256_SF:
        return hashAlg == CALG_GR3411_2012_256;
    case CALG_GR3410EL_12_512:
    case CALG_DH_GR3410_12_512_SF:
        return hashAlg == CALG_GR3411_2012_512;
    case CALG_ECDSA:
    case CALG_RSA_SIGN:
    case CALG_RSA_KEYX:
    case CALG_ECDH:
        *strict = 0;
        return true;
    default:
        return true;
    }
}

bool IsGost2001(ALG_ID algId) { return algId == CALG_GR3410EL || algId == CALG_DH_EL_SF; }
bool IsGost2012(ALG_ID algId) {
    return algId == CALG_GR3410EL_12_512 || algId == CALG_GR3410EL_12_256 || algId == CALG_DH_GR3410_12_512_SF ||
           algId == CALG_DH_GR3410_12_256_SF;
}
bool IsEcdsa(ALG_ID algId) { return algId == CALG_ECDSA || algId == CALG_ECDH; }

bool IsSymmetric(ALG_ID algId) {
    switch (algId) {
    case CALG_DES:
    case CALG_RC2:
    case CALG_3DES:
    case CALG_3DES_112:
    case CALG_AES_128:
    case CALG_AES_192:
    case CALG_AES_256:
    case CALG_GENERIC_SECRET:
    case CALG_RC4:
    case CALG_G28147:
    case CALG_GR3412_2015_M:
    case CALG_GR3412_2015_K:
        return true;
    default:
        return false;
    }
}

current_params *ParamsOfContainer(_CRYPT_CONTAINER_ *container) {
    return container != nullptr ? static_cast<current_params *>(container->carrier) : nullptr;
}

DWORD SlotOf(const current_params *params, DWORD keySpec) { return params->keys[0].key.key_spec == keySpec ? 0 : 1; }

carrier_key *KeyOfSpec(current_params *params, DWORD keySpec) {
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return nullptr;
    carrier_key *key = params->key_by_spec[keySpec];
    return key != nullptr && key->alg_id != 0 ? key : nullptr;
}

void LogoutIfAsked(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if ((params->reader_state & READER_LOGOUT_AFTER_FKC) == 0) return;
    Logout(ctx, container, params);
    params->reader_state &= static_cast<uint8_t>(~READER_LOGOUT_AFTER_FKC);
}

// A key set still being described by the open container is written before the card uses its keys.
DWORD WritePendingSet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params->set_info != nullptr || params->secure_level == 1) return 0;
    DWORD rc = MakeSameSetInfo(ctx, container, params, params->header_version, 0);
    if (rc == 0) rc = SetContainer(ctx, container, params);
    DeleteSetInfo(ctx, params);
    return rc;
}

// The lock, the preparation and the release around an entry's work on the card.
template <typename Work>
DWORD OnCarrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD synchronise,
                bool prepare, Work work) {
    if (const DWORD rc = ubi_mutex_lock(params->carrier_mutex); rc != 0) return rc;
    DWORD rc = prepare ? prepare_for_container_operation(ctx, container, params, synchronise) : 0;
    if (rc == 0) rc = work();
    car_release_reader(params);
    ubi_mutex_unlock(params->carrier_mutex);
    return rc;
}

// A value of the card's largest size, zeroed when made and wiped when it goes.
using CardValue = zt::SecretArray<BYTE, kValueMax>;

// The public point of a card (X then Y, 64 bytes each, big-endian) as the provider's material.
KeyMaterial *PublicFromCard(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const BYTE *card, DWORD n,
                            const CRYPT_PARAMS *keyParams) {
    BYTE point[kPointBytes] = {};
    ReverseInto(point, card, n);
    ReverseInto(point + n, card + 64, n);
    return CreateUserKeyMaterial(ctx, generator, point, 2 * n, KEY_OPTION_POINT_Z, 0,
                                 keyParams != nullptr ? keyParams->oid : nullptr, 0);
}

// The point of a public material into the provider's buffer (X then Y, each least significant byte first).
DWORD PointOut(_KV_CALL_CTX_ *ctx, const carrier_key &key, KvCBuffer *out) {
    BYTE point[kPointBytes];
    DWORD length = sizeof point;
    if (!PublicKeyBytes(ctx, key, point, &length)) return NTE_BAD_KEY;
    if (out->data == nullptr || out->length < length) {
        out->length = length;
        return ERROR_MORE_DATA;
    }
    std::memcpy(out->data, point, length);
    out->length = length;
    return 0;
}

// Whether the carrier reports the fkc_flags bit.
DWORD FkcFlag(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD bit, DWORD *flag) {
    const current_params *params = ParamsOfContainer(container);
    if (params == nullptr || flag == nullptr) {
        KVC_TRACE_ERROR(ctx, "Invalid param ptrs");
        return ERROR_INVALID_PARAMETER;
    }
    *flag = (params->fkc_flags & bit) != 0 ? 1 : 0;
    return 0;
}

// A peer point in the reader's form that lies on the curve and is not the point at infinity.
bool PeerOnCurve(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const kcar_reader_point &point, DWORD n) {
    BYTE x[kValueMax], y[kValueMax], one[kValueMax] = {1};
    ReverseInto(x, point.x, n);
    ReverseInto(y, point.y, n);
    EllipticPoint *affine = CreateEllipticPoint(ctx, x, y, one, n);
    const bool ok = affine != nullptr && affine->infinity == 0 && IsEllipticPoint(ctx, affine, curve) == 1;
    DestroyEllipticPoint(ctx, affine);
    return ok;
}

DWORD Fingerprint(_KV_CALL_CTX_ *ctx, carrier_key *key) {
    BYTE point[kPointBytes];
    DWORD length = sizeof point;
    if (!PublicKeyBytes(ctx, *key, point, &length) || length < kFingerprintBytes) return NTE_BAD_KEY;
    key->fp = CopyToDataPool(ctx, point, kFingerprintBytes);
    if (key->fp == nullptr) return NTE_NO_MEMORY;
    key->fp_len = kFingerprintBytes;
    return 0;
}

}  // namespace

// ---- The card's key calls ------------------------------------------------------------------------------------

DWORD car_simple_key_gen(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD keySpec,
                         ALG_ID algId, DWORD agreement, DWORD curveId, const char *oidText, const BYTE *seed,
                         DWORD seedLength, DWORD flags, DWORD *keyNumber, BYTE *point) {
    if (params == nullptr || point == nullptr || keyNumber == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD type = CarrierKeyType(algId);
    if (type == 0) return NTE_BAD_ALGID;
    return ReaderRounds(ctx, container, params, 0, [&](RoundEnd *) {
        std::memset(point, 0, kPointBytes);
        return rdr_crypt_simple_key_gen(params->reader, curveId, const_cast<char *>(oidText), type, keySpec, agreement,
                                        algId, const_cast<BYTE *>(seed), seedLength, flags, keyNumber, point);
    });
}

DWORD car_simple_key_set(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD keySpec,
                         ALG_ID algId, DWORD agreement, const KeyMaterial *privateKey, const KeyMaterial *publicKey,
                         DWORD curveId, const char *oidText, DWORD flags, DWORD *keyNumber) {
    if (params == nullptr || privateKey == nullptr || privateKey->keyShare == nullptr ||
        privateKey->maskShare == nullptr || publicKey == nullptr || publicKey->keyShare == nullptr ||
        keyNumber == nullptr)
        return ERROR_INVALID_PARAMETER;
    const DWORD n = privateKey->keyShare->length;
    if (n > kValueMax || privateKey->maskShare->length != n || publicKey->keyShare->length < 2 * n)
        return ERROR_INVALID_PARAMETER;
    BYTE point[kPointBytes] = {};
    const DWORD copied = n & ~3u;
    ReverseInto(point, publicKey->keyShare->data, copied);
    ReverseInto(point + 64, publicKey->keyShare->data + n, copied);
    const DWORD type = CarrierKeyType(algId);
    if (type == 0) return NTE_BAD_ALGID;
    const auto share = [&](const DataBlob *blob, DWORD pool, const std::function<DWORD(BYTE *)> &send) -> DWORD {
        zt::SecretBytes buffer = zt::provider::PoolSecret(ctx, 2 * n, pool);
        if (!buffer) return NTE_NO_MEMORY;
        std::memcpy(buffer.data(), blob->data, n);
        ReverseInto(buffer.data() + n, blob->data, n);
        return send(buffer.data() + n);
    };
    const DWORD rc = ReaderRounds(ctx, container, params, 0, [&](RoundEnd *end) {
        return share(privateKey->keyShare, 4, [&](BYTE *reversed) {
            const DWORD code =
                rdr_crypt_simple_key_set_step1(params->reader, reversed, n, point, curveId, const_cast<char *>(oidText),
                                               type, keySpec, agreement, algId, flags, *keyNumber);
            if (code == NTE_NO_MEMORY) *end = RoundEnd::Finish;
            return code;
        });
    });
    if (rc != 0) return rc;
    return share(privateKey->maskShare, 5, [&](BYTE *reversed) {
        return rdr_crypt_simple_key_set_step2(params->reader, reversed, n, point, curveId, const_cast<char *>(oidText),
                                              type, keySpec, agreement, algId, flags, keyNumber);
    });
}

DWORD car_signature_simple(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD slot,
                           DWORD keySpec, TRdrHash_ *carrierHash, const BYTE *hash, DWORD n, BYTE *signature) {
    if (params == nullptr || container == nullptr || n > kValueMax) return ERROR_INVALID_PARAMETER;
    CardValue reversed, first, second;
    uint64_t firstLength = 0, secondLength = 0;
    const DWORD rc = ReaderRounds(ctx, container, params, 0, [&](RoundEnd *end) {
        ReverseInto(reversed.data(), hash, n);
        if (const DWORD guard = FolderGuard(ctx, container, params); guard != 0) {
            *end = RoundEnd::Finish;
            return guard;
        }
        firstLength = secondLength = kValueMax;
        return rdr_crypt_signature(params->reader, slot, keySpec, carrierHash, reversed.data(), n, first.data(),
                                   &firstLength, second.data(), &secondLength);
    });
    if (rc != 0) return rc;
    if (firstLength != n || secondLength != n) return ERROR_INVALID_PARAMETER;
    ReverseInto(signature, first.data(), n);
    ReverseInto(signature + n, second.data(), n);
    return 0;
}

DWORD car_weak_signature_simple(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                const CRYPT_PARAMS *keyParams, DWORD slot, DWORD keySpec, TRdrHash_ *carrierHash,
                                const BYTE *hash, DWORD n, BYTE *signature, BYTE **record) {
    if (params == nullptr || container == nullptr || keyParams == nullptr || record == nullptr || n > kValueMax)
        return ERROR_INVALID_PARAMETER;
    auto *made = static_cast<BYTE *>(rAllocMemory(ctx, kRecordBytes, 3));
    if (made == nullptr) return NTE_NO_MEMORY;
    std::memset(made, 0, kRecordBytes);
    CardValue reversed, one, two, three, host, four;
    uint64_t lengths[4] = {};
    PRSGenerator *generator = ctx->generatorOverride != nullptr ? ctx->generatorOverride : container->generator;
    DWORD rc = NTE_FAIL;
    for (int budget = KCAR_READER_ROUNDS; budget > 0;) {
        ReverseInto(reversed.data(), hash, n);
        if ((rc = car_capture_reader(ctx, container, params)) != 0) break;
        if ((rc = FolderGuard(ctx, container, params)) != 0) break;
        DWORD trid = 0;
        if (make_new_trid(ctx, &trid, generator) != 0) {
            rc = NTE_FAIL;
            break;
        }
        lengths[0] = lengths[1] = lengths[2] = kValueMax;
        DWORD code =
            rdr_crypt_weak_signature_1(params->reader, trid, slot, keySpec, carrierHash, reversed.data(), n, one.data(),
                                       &lengths[0], two.data(), &lengths[1], three.data(), &lengths[2]);
        int cost = 2;
        if (code == 0) {
            if (!CreateUserKeyData(ctx, generator, made, keyParams->curve->len, getQ32ByCRYPT_PARAMS(keyParams), 1)) {
                rc = LastErrorOr(ctx, NTE_FAIL);
                break;
            }
            ReverseInto(host.data(), made, n);
            lengths[3] = kValueMax;
            code = rdr_crypt_weak_signature_2(params->reader, trid, host.data(), n, slot, four.data(), &lengths[3]);
            cost = 1;
        }
        if (code == 0) {
            rc = 0;
            break;
        }
        if ((rc = RdrHandler(ctx, container, params, code)) != 0) break;
        budget -= cost;
        rc = NTE_FAIL;
    }
    if (rc == 0 && (lengths[0] != n || lengths[1] != n || lengths[2] != n || lengths[3] != n))
        rc = ERROR_INVALID_PARAMETER;
    if (rc != 0) {
        zt::provider::ReleasePoolSecret(ctx, made, kRecordBytes, 3);
        return rc;
    }
    ReverseInto(signature, one.data(), n);
    ReverseInto(signature + n, two.data(), n);
    ReverseInto(made + 64, four.data(), n);
    ReverseInto(made + 128, three.data(), n);
    *record = made;
    return 0;
}

DWORD car_agreement_simple(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD slot,
                           const BYTE *point, DWORD pointLength, const BYTE *ukm, DWORD ukmLength,
                           const BYTE *agreementParams, DWORD resultSize, BYTE *result, uint64_t *resultLength) {
    if (params == nullptr || container == nullptr) return ERROR_INVALID_PARAMETER;
    const uint64_t asked = *resultLength;
    return ReaderRounds(ctx, container, params, 0, [&](RoundEnd *end) {
        if (const DWORD guard = FolderGuard(ctx, container, params); guard != 0) {
            *end = RoundEnd::Finish;
            return guard;
        }
        *resultLength = asked;
        return rdr_crypt_agreement(params->reader, slot, params->keys[slot].key.key_spec, const_cast<BYTE *>(point),
                                   pointLength, const_cast<BYTE *>(ukm), ukmLength, const_cast<BYTE *>(agreementParams),
                                   resultSize, result, resultLength);
    });
}

DWORD car_get_random(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, uint64_t *length,
                     BYTE *buffer) {
    if (params == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    const uint64_t asked = *length;
    const DWORD rc = ReaderRounds(ctx, container, params, 0, [&](RoundEnd *end) {
        *length = asked;
        const DWORD code = rdr_get_random(params->reader, length, buffer);
        if (code == ERROR_NOT_SUPPORTED) *end = RoundEnd::Finish;
        return code;
    });
    if (rc == 0 && *length == 0) return ERROR_NOT_SUPPORTED;
    return rc;
}

// ---- The card's key queries ---------------------------------------------------------------------------------

namespace {

// The card's own selection first, the container's folder open, and the reader's last code after the rounds.
DWORD KeyQuery(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
               const std::function<DWORD()> &call) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    if ((params->reader_state & READER_APPLET) == 0) {
        if (const DWORD rc = crdr_select_applet(ctx, container, params, params->applet_index); rc != 0) return rc;
    }
    return ReaderRounds(ctx, container, params, kRoundsLastCode, [&](RoundEnd *end) {
        if (const DWORD guard = FolderGuard(ctx, container, params); guard != 0) {
            *end = RoundEnd::Finish;
            return guard;
        }
        return call();
    });
}

}  // namespace

DWORD car_get_public_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD keyNumber,
                         BYTE *out, DWORD *length) {
    if (length == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD room = *length;
    return KeyQuery(ctx, container, params, [&] {
        *length = room;
        return rdr_crypt_get_public_key(params->reader, keyNumber, out, length);
    });
}

DWORD car_set_2001(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    return KeyQuery(ctx, container, params, [&] { return rdr_crypt_set_gost_2001(params->reader); });
}

DWORD car_get_public_key_param(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                               DWORD keyNumber, DWORD *first, DWORD *second) {
    return KeyQuery(ctx, container, params,
                    [&] { return rdr_crypt_get_public_key_param(params->reader, keyNumber, first, second); });
}

DWORD car_get_able_dh(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD keyNumber,
                      DWORD *able) {
    return KeyQuery(ctx, container, params, [&] { return rdr_crypt_get_able_dh(params->reader, keyNumber, able); });
}

DWORD car_get_public_key_oid(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD keyNumber,
                             const ASN1OBJID **oid) {
    if (oid == nullptr) return ERROR_INVALID_PARAMETER;
    char text[40];
    const DWORD rc = KeyQuery(ctx, container, params, [&] {
        std::memset(text, 0, sizeof text);
        DWORD length = sizeof text - 1;
        return rdr_crypt_get_public_key_oid(params->reader, keyNumber, text, &length);
    });
    return rc != 0 ? rc : ec_str_to_oid(text, oid);
}

DWORD car_get_key_permissions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD keyNumber,
                              DWORD *permissions) {
    return KeyQuery(ctx, container, params,
                    [&] { return rdr_crypt_get_key_permissions(params->reader, keyNumber, permissions); });
}

// ---- Signatures ------------------------------------------------------------------------------------------------

DWORD generate_elliptic_signature(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD slot,
                                  CRYPT_PARAMS *keyParams, DWORD strict, const BYTE *publicKey, CRYPT_HASH_OBJECT *hash,
                                  TRdrHash_ *carrierHash, const BYTE *value, DWORD valueLength, BYTE *signature,
                                  DWORD *length) {
    if (params == nullptr || keyParams == nullptr || keyParams->curve == nullptr || length == nullptr ||
        value == nullptr || publicKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    const DWORD n = keyParams->curve->len;
    if (strict != 0 && valueLength != n) return NTE_BAD_ALGID;
    if (n > kValueMax) return NTE_NOT_SUPPORTED;
    CardValue aligned;
    if (valueLength < n)
        std::memcpy(aligned.data() + (n - valueLength), value, valueLength);
    else
        std::memcpy(aligned.data(), value, n);
    if (signature == nullptr || *length < 2 * n) {
        const bool asked = signature == nullptr;
        *length = 2 * n;
        return asked ? 0 : ERROR_MORE_DATA;
    }
    if ((params->state_flags & STATE_HASH_VISUALISATION) != 0) {
        // The user's refusal on a trusted display stops the signature, with or without a hash object.
        const DWORD shown = hash != nullptr ? [&] {
            car_hvis_hash(ctx, reinterpret_cast<kcar_hash_handle *>(carrierHash), aligned.data(), n);
            return car_hvis_ask(ctx, container, reinterpret_cast<kcar_hash_handle *>(carrierHash));
        }()
                                            : car_hvis_hash_doing_all(ctx, container, params, aligned.data(), n);
        if (shown != 0) return shown;
    }
    if ((params->universal_flags & UNIVERSAL_HAS_FOLDERS) != 0 && (params->reader_state & READER_FOLDER) == 0) {
        if (const DWORD rc = car_my_folder_open(ctx, container, params); rc != 0) return rc;
    }
    // While a key set is being written (its header is signed with a key it brings), the slot is the set's.
    const carrier_key &key = params->set_info != nullptr ? params->set_info->keys[slot] : params->keys[slot].key;
    const DWORD keySpec = key.key_spec;
    BYTE made[2 * kValueMax] = {};
    BYTE *record = nullptr;
    DWORD rc = (params->fkc_flags & kTwoStepSignature) != 0
                   ? car_weak_signature_simple(ctx, container, params, keyParams, slot, keySpec, carrierHash,
                                               aligned.data(), n, made, &record)
                   : car_signature_simple(ctx, container, params, slot, keySpec, carrierHash, aligned.data(), n, made);
    if (rc == 0) {
        const BOOL gost = !IsEcdsa(key.alg_id);
        rc = check_signature_internal(ctx, keyParams, aligned.data(), n, publicKey, publicKey + n, made, 2 * n, record,
                                      gost);
    }
    zt::provider::ReleasePoolSecret(ctx, record, kRecordBytes, 3);
    if (rc == 0) {
        std::memcpy(signature, made, 2 * n);
        *length = 2 * n;
    }
    zt::SecureWipe(made, sizeof made);
    return rc;
}

BOOL kcar_create_full_fkc_signature(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *hash, DWORD length,
                                    ALG_ID hashAlg, const void *, DWORD keySpec, LPCWSTR, DWORD flags, BYTE *output,
                                    DWORD *outputLength) {
    current_params *params = ParamsOfContainer(container);
    DWORD rc = 0;
    if (params == nullptr || outputLength == nullptr) {
        KVC_TRACE_ERROR(ctx, "Invalid param ptrs");
        rc = ERROR_INVALID_PARAMETER;
    } else if (flags != 0) {
        KVC_TRACE_ERROR(ctx, "Unknown GenKey flags");
        rc = NTE_BAD_FLAGS;
    } else {
        rc = OnCarrier(ctx, container, params, 1, true, [&]() -> DWORD {
            carrier_key *key = KeyOfSpec(params, keySpec);
            if (key == nullptr) return NTE_BAD_KEYSET;
            if (const DWORD written = WritePendingSet(ctx, container, params); written != 0) return written;
            DWORD strict = 1;
            if (!HashSuits(key->alg_id, hashAlg, &strict)) return NTE_BAD_ALGID;
            BYTE point[kPointBytes];
            DWORD pointLength = sizeof point;
            if (!PublicKeyBytes(ctx, *key, point, &pointLength)) return NTE_BAD_KEY;
            // The provider hands the hash's parameters here, not its object: the card signs the value alone.
            const DWORD done =
                generate_elliptic_signature(ctx, container, params, SlotOf(params, keySpec), key->key_params, strict,
                                            point, nullptr, nullptr, hash, length, output, outputLength);
            LogoutIfAsked(ctx, container, params);
            return done;
        });
    }
    if (rc == 0) return TRUE;
    rSetLastError(ctx, rc);
    KVC_TRACE_CALL(ctx, "Can't perform Sign. err: %x", static_cast<unsigned>(rc));
    return FALSE;
}

// ---- Key creation ----------------------------------------------------------------------------------------------

DWORD kcar_fkc_create_user_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KeyMaterial *privateMaterial,
                               DWORD flags, const void *curveParams, ALG_ID algId, DWORD keySpec,
                               const void *cipherParams, const void *, DWORD digestFlag, const BYTE *seed,
                               DWORD seedLength, void *publicMaterial) {
    current_params *params = ParamsOfContainer(container);
    auto *keyParams = const_cast<CRYPT_PARAMS *>(static_cast<const CRYPT_PARAMS *>(curveParams));
    auto *out = static_cast<KvCBuffer *>(publicMaterial);
    if (params == nullptr || keyParams == nullptr || keyParams->curve == nullptr || out == nullptr)
        return ERROR_INVALID_PARAMETER;
    const bool prepare = (params->state_flags & STATE_NEW) == 0;
    return OnCarrier(ctx, container, params, 1, prepare, [&]() -> DWORD {
        if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return NTE_BAD_ALGID;
        if (privateMaterial != nullptr && (params->fkc_flags & kImportAllowed) == 0) return SCARD_E_UNSUPPORTED_FEATURE;
        carrier_key *slot = nullptr;
        DWORD replaced = 0;
        DWORD rc = prepare_new_set_key(ctx, container, params, algId, keySpec, flags, digestFlag, keyParams,
                                       const_cast<CRYPT_PARAMS *>(static_cast<const CRYPT_PARAMS *>(cipherParams)),
                                       &slot, &replaced);
        if (rc != 0) return rc;
        const DWORD index = static_cast<DWORD>(slot - params->set_info->keys);
        bool folderMade = false;
        rc = [&]() -> DWORD {
            const DWORD agreement =
                keySpec == AT_KEYEXCHANGE || algId == CALG_GR3410EL ? 1 : ((flags & kMayAgree) != 0);
            DWORD curveId = 0;
            if (const DWORD code = ec_oid_to_rdr_id(Oid(keyParams->oid), &curveId); code != 0) return code;
            DWORD *ids = nullptr;
            DWORD count = 0;
            if (const DWORD code = car_userkey_oids_list(ctx, container, params, &ids, &count); code != 0) return code;
            bool listed = false;
            for (DWORD i = 0; i < count; ++i) listed = listed || ids[i] == curveId;
            rFreeMemory(ctx, ids, KV_POOL_DATA);
            if (!listed) return SCARD_E_UNSUPPORTED_FEATURE;
            char oidText[kPointBytes] = {};
            if (const DWORD code = ec_oid_to_str(Oid(keyParams->oid), oidText); code != 0) return code;
            if ((params->universal_flags & UNIVERSAL_HAS_FOLDERS) != 0 &&
                (params->state_flags & STATE_FOLDER_EXISTS) == 0) {
                if (const DWORD code = create_container_folder(ctx, container, params); code != 0) return code;
                folderMade = true;
            }
            const DWORD n = keyParams->curve->len;
            DWORD keyNumber = index;
            if (privateMaterial == nullptr) {
                BYTE point[kPointBytes];
                if (const DWORD code = car_simple_key_gen(ctx, container, params, keySpec, algId, agreement, curveId,
                                                          oidText, seed, seedLength, flags, &keyNumber, point);
                    code != 0)
                    return code;
                slot->public_key = PublicFromCard(ctx, container->generator, point, n, keyParams);
                if (slot->public_key == nullptr) return LastErrorOr(ctx, NTE_NO_MEMORY);
            } else {
                KeyMaterial *own = DuplicateKeyMaterial_(ctx, container->generator, privateMaterial, 1);
                if (own == nullptr) return NTE_NO_MEMORY;
                slot->public_key = get_public_material_from_private(ctx, container->generator, algId, own, keyParams);
                if (slot->public_key == nullptr) return LastErrorOr(ctx, NTE_BAD_KEY);
                DWORD code = 0;
                if (own->maskType != KEY_MASK_ADD32 &&
                    RemaskKeyMaterialAnyEx(ctx, container->generator, own, keyParams, KEY_MASK_ADD32) != 1)
                    code = NTE_FAIL;
                BYTE point[kPointBytes];
                DWORD pointLength = sizeof point;
                KeyMaterial plainPoint{};
                DataBlob blob{point, 0, 0, 0, 0};
                if (code == 0 && !PublicKeyBytes(ctx, *slot, point, &pointLength)) code = NTE_BAD_KEY;
                blob.length = pointLength;
                plainPoint.keyShare = &blob;
                if (code == 0)
                    code = car_simple_key_set(ctx, container, params, keySpec, algId, agreement, own, &plainPoint,
                                              curveId, oidText, flags, &keyNumber);
                DestroyKeyMaterial(ctx, own);
                if (code != 0) return code;
            }
            if (keyNumber != index) return NTE_BAD_KEY;
            if (const DWORD code = Fingerprint(ctx, slot); code != 0) return code;
            if (const DWORD code = SetContainer(ctx, container, params); code != 0) return code;
            return PointOut(ctx, *slot, out);
        }();
        if (rc == 0) {
            done_new_set_key(ctx, params, slot, index, replaced);
            params->state_flags |= STATE_HAS_KEYS;
            LogCreatedKey(ctx, params, algId, keySpec);
        } else {
            if (folderMade) car_folder_clear(ctx, container, params);
            DestroyKeyMaterial(ctx, slot->public_key);
            slot->public_key = nullptr;
            if (slot->fp != nullptr) FreeWipedData(ctx, slot->fp, slot->fp_len);
            slot->fp = nullptr;
        }
        DeleteSetInfo(ctx, params);
        LogoutIfAsked(ctx, container, params);
        return rc;
    });
}

// ---- Agreement -------------------------------------------------------------------------------------------------

DWORD kcar_perform_dh(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, const BYTE *ukm, DWORD ukmLength,
                      const BYTE *peerBlob, DWORD blobLength, const BYTE *mask, BYTE *secret) {
    current_params *params = ParamsOfContainer(container);
    if (ctx == nullptr || params == nullptr || peerBlob == nullptr || mask == nullptr || secret == nullptr)
        return ERROR_INVALID_PARAMETER;
    uint64_t resultLength = kAgreementBytes;
    const DWORD rc = OnCarrier(ctx, container, params, 1, true, [&]() -> DWORD {
        carrier_key *key = KeyOfSpec(params, keySpec);
        if (key == nullptr) return NTE_NO_KEY;
        if (const DWORD written = WritePendingSet(ctx, container, params); written != 0) return written;
        // The card would read past its buffer for a longer keying material.
        if (ukmLength > kUkmMax || (ukmLength != 0 && ukm == nullptr)) return ERROR_INVALID_PARAMETER;
        kcar_reader_point point{};
        DWORD coordinate = 0;
        if (const DWORD made = MakePointFromBlob(&point, blobLength, peerBlob, &coordinate); made != 0) return made;
        if (key->key_params == nullptr || key->key_params->curve == nullptr ||
            coordinate != key->key_params->curve->len || !PeerOnCurve(ctx, key->key_params->curve, point, coordinate))
            return NTE_BAD_PUBLIC_KEY;
        BYTE reversedUkm[kUkmMax] = {};
        if (ukmLength != 0) ReverseInto(reversedUkm, ukm, ukmLength);
        // The reader's block takes the coordinate length, by which a module lays out the point for its card.
        const DWORD done = car_agreement_simple(ctx, container, params, SlotOf(params, keySpec),
                                                reinterpret_cast<const BYTE *>(&point), coordinate, reversedUkm,
                                                ukmLength, mask, kAgreementBytes, secret, &resultLength);
        zt::SecureWipe(reversedUkm, sizeof reversedUkm);
        LogoutIfAsked(ctx, container, params);
        return done;
    });
    if (rc == 0 && resultLength != kAgreementBytes) return NTE_FAIL;
    return rc;
}

// ---- Queries ---------------------------------------------------------------------------------------------------

BOOL kcar_get_public_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, void *publicMaterial,
                         const void **keyParams) {
    current_params *params = ParamsOfContainer(container);
    if (params == nullptr || publicMaterial == nullptr || keyParams == nullptr) {
        rSetLastError(ctx, NTE_FAIL);
        return FALSE;
    }
    const DWORD rc = OnCarrier(ctx, container, params, 1, true, [&]() -> DWORD {
        if (IsSymmetric(params->keys[0].key.alg_id)) return NTE_BAD_ALGID;
        carrier_key *key = KeyOfSpec(params, keySpec);
        if (key == nullptr || key->public_key == nullptr) return NTE_NO_KEY;
        if (const DWORD code = PointOut(ctx, *key, static_cast<KvCBuffer *>(publicMaterial)); code != 0) return code;
        *keyParams = key->key_params;
        return 0;
    });
    if (rc == 0) return TRUE;
    rSetLastError(ctx, rc);
    return FALSE;
}

DWORD kcar_get_key_enc_oid(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, const void **oid) {
    current_params *params = ParamsOfContainer(container);
    if (params == nullptr) {
        KVC_TRACE_ERROR(ctx, "Invalid param ptrs");
        return ERROR_INVALID_PARAMETER;
    }
    if (oid == nullptr) return NTE_FAIL;
    return OnCarrier(ctx, container, params, 0, true, [&]() -> DWORD {
        const carrier_key *key = KeyOfSpec(params, keySpec);
        *oid = key != nullptr ? key->enc_oid : nullptr;
        return 0;
    });
}

BOOL kcar_is_able_dh(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD *flag) {
    current_params *params = ParamsOfContainer(container);
    if (params == nullptr) {
        KVC_TRACE_ERROR(ctx, "Invalid param ptrs");
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (flag == nullptr) {
        rSetLastError(ctx, NTE_FAIL);
        return FALSE;
    }
    const DWORD rc = OnCarrier(ctx, container, params, 0, true, [&]() -> DWORD {
        if ((params->universal_flags & UNIVERSAL_FKC) == 0) {
            *flag = 1;
            return 0;
        }
        const DWORD mode = (params->fkc_flags & kAgreementModeBits) >> 5;
        const DWORD m = mode == 1 || mode == 2 ? mode : 0;
        const auto when = [&](DWORD bit) { return (params->fkc_flags & bit) != 0 ? m : 0; };
        const carrier_key *key = KeyOfSpec(params, keySpec);
        if (key != nullptr) {
            if (keySpec != AT_KEYEXCHANGE && key->alg_id != CALG_GR3410EL && (key->attributes & kMayAgree) == 0)
                *flag = 0;
            else if (IsGost2001(key->alg_id))
                *flag = when(kAgrees2001);
            else if (IsGost2012(key->alg_id))
                *flag = when(kAgrees2012);
            else
                *flag = 0;
            return 0;
        }
        const DWORD type = zt::provider::ContainerProviderType(container);
        *flag = type == 80 || type == 81 ? when(kAgrees2012) : type == 75 ? when(kAgrees2001) : 0;
        return 0;
    });
    if (rc == 0) return TRUE;
    rSetLastError(ctx, rc);
    return FALSE;
}

DWORD kcar_is_able_set_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *flag) {
    return FkcFlag(ctx, container, kImportAllowed, flag);
}

DWORD kcar_is_bad_rng(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *flag) {
    return FkcFlag(ctx, container, kBadRng, flag);
}

// ---- The card's random generator ------------------------------------------------------------------------------

int isGoodRandom(const BYTE *bytes, DWORD count) {
    constexpr DWORD kMax = 2048, kBlock = 128;
    if (count > kMax || count == 0 || bytes == nullptr) return 0;
    double histogram[256] = {};
    for (DWORD i = 0; i < count; ++i) histogram[bytes[i]] += 1;
    double s = 0;
    for (double n : histogram) {
        const double p = n / count - 1.0 / 256;
        s += 256 * p * p;
    }
    if (count * s > 310.45738822) return 0;
    static thread_local BYTE a[kMax], b[kMax];
    std::memset(a, 0, sizeof a);
    std::memset(b, 0, sizeof b);
    DWORD filled = 0;
    for (DWORD block = 0; block < count / kBlock; ++block) {
        const BYTE *at = bytes + block * kBlock;
        for (DWORD i = 0; i < 64; ++i) {
            a[filled + 2 * i] = at[i] >> 4;
            a[filled + 2 * i + 1] = at[i] & 0xF;
            b[filled + 2 * i] = at[64 + i] >> 4;
            b[filled + 2 * i + 1] = at[64 + i] & 0xF;
        }
        filled += kBlock;
    }
    double fa[16] = {}, fb[16] = {}, fab[16][16] = {};
    for (DWORD k = 0; k < count; ++k) {
        fa[a[k]] += 1.0 / count;
        fb[b[k]] += 1.0 / count;
        fab[a[k]][b[k]] += 1.0 / count;
    }
    double t = 0;
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y) {
            if (fa[x] == 0 || fb[y] == 0) continue;
            const double d = fab[x][y] - fa[x] * fb[y];
            t += d * d / (fa[x] * fb[y]);
        }
    return count * t > 277.268909 ? 0 : 1;
}

DWORD check_card_rng(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    constexpr DWORD kTest = 2048;
    uint64_t block = 0;
    DWORD rc = car_get_random(ctx, container, params, &block, nullptr);
    if (rc == ERROR_NOT_SUPPORTED) return 0;
    if (rc != 0) return rc;
    if (block > kTest) block = kTest;
    BYTE buffer[kTest];
    for (int test = 0; test < 3; ++test) {
        uint64_t offset = 0, asked = block;
        // A block size that does not divide the test asks for the rest alone, so every byte is the card's.
        while (offset < kTest) {
            uint64_t length = asked < kTest - offset ? asked : kTest - offset;
            if ((rc = car_get_random(ctx, container, params, &length, buffer + offset)) != 0) return rc;
            offset += length;
            asked = length;
        }
        const int good = isGoodRandom(buffer, kTest);
        zt::SecureWipe(buffer, sizeof buffer);
        if (good) return 0;
    }
    return NTE_PROVIDER_DLL_FAIL;
}
