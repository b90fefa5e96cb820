// What a container's header says beyond its keys: the record the header is read into, how the container is
// authenticated (its own password, another container, or the parts of a split container).
#include <cstring>
#include <new>

#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "algid_convert.h"
#include "carrier/extensions.h"
#include "carrier/layer.h"
#include "carrier/open_container.h"
#include "container/container_info.h"
#include "keycontainer.h"
#include "provider/pool_secret.h"

namespace {

constexpr int32_t kMaxParts = 65535;
constexpr DWORD kAuthOwnPassword = 1;
constexpr DWORD kAuthOtherContainer = 2;
constexpr DWORD kAuthSplit = 3;

DWORD ReadSoftPassword(ASN1CTXT *codec, const ASN1DynOctStr &data, FKCKCRead *record) {
    ASN1T_KrvSoftPassword password{};
    if (xd_setp(codec, data.data, data.numocts) != 0 || asn1D_KrvSoftPassword(codec, &password, ASN1EXPL, 0) != 0) {
        rtErrReset(&codec->errInfo);
        return NTE_BAD_KEY_STATE;
    }
    const ASN1OBJID *known = get_const_PASN1OBJID(&password.passwordAlgorithm.algorithm);
    if (known == nullptr || password.salt.numocts > sizeof record->password_salt ||
        password.passwordCheckValue.numocts > sizeof record->password_mac) {
        return NTE_BAD_KEYSET;
    }
    std::memcpy(record->password_salt, password.salt.data, password.salt.numocts);
    record->password_salt_len = password.salt.numocts;
    std::memcpy(record->password_mac, password.passwordCheckValue.data, password.passwordCheckValue.numocts);
    record->password_mac_len = password.passwordCheckValue.numocts;
    record->password_mac_oid = known;
    return 0;
}

}  // namespace

DWORD unpack_auth_params_nk(_KV_CALL_CTX_ *ctx, const BYTE *encoded, DWORD length, auth_params_nk **out) {
    if (out == nullptr) return NTE_BAD_KEY_STATE;
    *out = nullptr;
    if (encoded == nullptr || length == 0) return NTE_BAD_KEY_STATE;
    auto *record = static_cast<auth_params_nk *>(rAllocMemory(ctx, sizeof(auth_params_nk), KV_POOL_DATA));
    if (record == nullptr) return NTE_NO_MEMORY;
    new (record) auth_params_nk{};
    if (rtInitContext(&record->codec) != 0) {
        rFreeMemory(ctx, record, KV_POOL_DATA);
        return NTE_NO_MEMORY;
    }
    ASN1T_GostKeyPartInfo info{};
    const bool decoded = xd_setp(&record->codec, encoded, length) == 0 &&
                         asn1D_GostKeyPartInfo(&record->codec, &info, ASN1EXPL, 0) == 0;
    // K of N: at least one part is needed, never more than there are, and every part must be named.
    if (!decoded || info.partsThreshold <= 0 || info.partsThreshold > info.partsTotal || info.partsTotal > kMaxParts ||
        info.containers.n < static_cast<ASN1UINT>(info.partsTotal)) {
        free_auth_params_nk(ctx, record);
        return NTE_BAD_KEY_STATE;
    }
    record->parts_total = info.partsTotal;
    record->parts_threshold = info.partsThreshold;
    record->container_count = info.containers.n;
    record->containers = info.containers.elem;
    *out = record;
    return 0;
}

void free_auth_params_nk(_KV_CALL_CTX_ *ctx, auth_params_nk *params) {
    if (params == nullptr) return;
    rtFreeContext(&params->codec);
    rFreeMemory(ctx, params, KV_POOL_DATA);
}

DWORD get_soft_auth_params(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, const ASN1T_KrvSoftAuthInfo *info, FKCKCRead *record) {
    const ASN1OBJID &kind = info->authAlgorithm.algorithm;
    const bool protectedByPassword = (record->flags & FKC_READ_PASSWORD) != 0;
    const ASN1DynOctStr &data = info->authData;
    if (rtOidEqual(&kind, &id_Korvel_container_auth_password)) {
        if (protectedByPassword) {
            const DWORD rc = ReadSoftPassword(codec, data, record);
            if (rc != 0) return rc;
        }
    } else if (rtOidEqual(&kind, &id_Korvel_container_auth_shared)) {
        record->auth_source = kAuthSplit;
        if (unpack_auth_params_nk(ctx, data.data, data.numocts, &record->nk_params) != 0) return NTE_BAD_KEYSET;
    } else if (rtOidEqual(&kind, &id_Korvel_container_auth_encryption_cont)) {
        record->auth_source = kAuthOtherContainer;
        // Only a container name, ended where the field ends: an earlier zero would hide the rest of the field.
        if (data.numocts == 0 || data.data[data.numocts - 1] != 0 ||
            std::memchr(data.data, 0, data.numocts) != data.data + data.numocts - 1) {
            return NTE_BAD_KEYSET;
        }
        record->enc_container_name = zt::carrier::CopyToDataPool<char>(ctx, data.data, data.numocts);
        if (record->enc_container_name == nullptr) return NTE_NO_MEMORY;
    } else if (record->auth_source == kAuthOwnPassword && protectedByPassword) {
        return NTE_BAD_KEYSET;
    }
    return 0;
}

void DeleteLPFKCKCRead(_KV_CALL_CTX_ *ctx, FKCKCRead *record) {
    if (record == nullptr) return;
    rFreeMemory(ctx, record->name, KV_POOL_DATA);
    for (carrier_key &key : record->keys) zt::carrier::ResetCarrierKey(ctx, &key);
    zt::carrier::FreeWipedData(ctx, record->enc_container_name,
              record->enc_container_name != nullptr ? std::strlen(record->enc_container_name) : 0);
    free_auth_params_nk(ctx, record->nk_params);
    rFreeMemory(ctx, record->enc_carrier_name, KV_POOL_DATA);
    zt::carrier::FreeWipedData(ctx, record->wrapped_key2, record->wrapped_key2_len);
    zt::carrier::FreeWipedData(ctx, record->wrapped_key2_mac, record->wrapped_key2_mac_len);
    DeleteExtensionsStruct(ctx, record->extensions);
    zt::carrier::FreeWipedData(ctx, record->old_header, record->old_header_len);
    zt::provider::ReleasePoolSecret(ctx, record, sizeof *record, KV_POOL_DATA);
}
