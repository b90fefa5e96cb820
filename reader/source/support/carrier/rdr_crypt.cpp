// Hashes, keys, signatures and random numbers computed on a carrier.
#include <secmem/secmem.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "rdr_internal.h"

using namespace support::rdr;

namespace {

// The value length of each hash the engine object can hold; 0 for any other algorithm.
uint64_t hash_value_length(DWORD algid) {
    switch (algid) {
    case CALG_SHA1:
        return 20;
    case CALG_GR3411:
    case CALG_GR3411_2012_256:
        return 32;
    case CALG_GR3411_2012_512:
        return 64;
    default:
        return 0;
    }
}

void *module_hash(const TRdrHash_ *hash) { return hash ? hash->handle : nullptr; }

uint64_t preset(const uint64_t *out) { return out ? *out : 0; }

void set_if(uint64_t *out, uint64_t value) {
    if (out) *out = value;
}

DWORD ask_public_key(const TSupSysContext_ *instance, DWORD key_number, uint8_t what, TRdrPubKeyBlock_ &block,
                     BYTE *public_key = nullptr, char *oid = nullptr, uint32_t length = 0) {
    memset(&block, 0, sizeof block);
    block.key_number = key_number;
    block.what = what;
    block.public_key = public_key;
    block.oid = oid;
    block.first = length;
    return supsys_call(instance, SUPSYS_FUN_PUBKEY_PARAMS, &block);
}

DWORD key_set(const TSupSysContext_ *instance, uint32_t step, void *a2, DWORD a3, void *a4, DWORD a5, void *a6,
              DWORD a7, DWORD a8, DWORD a9, DWORD a10, DWORD a11, DWORD *a12) {
    TRdrKeySetBlock_ block{a2, a4, *a12, a3, a5, step, a7, a8, a10, a9, a6, a11};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_KEY_SET, &block);
    if (status == 0) *a12 = block.a12;
    return status;
}

}  // namespace

extern "C" {

DWORD rdr_crypt_hash_init(const TSupSysContext_ *instance, DWORD algid, TRdrHash_ **hash) {
    RDR_TRACE_CALL();
    if (!hash) return ERROR_INVALID_PARAMETER;
    // Checked before the module opens a hash, so that a refused algorithm leaves nothing open on the carrier.
    const uint64_t value_length = hash_value_length(algid);
    if (value_length == 0) return ERROR_INVALID_PARAMETER;
    TRdrHashInitBlock_ block{algid, nullptr};
    if (const DWORD status = supsys_call(instance, SUPSYS_FUN_HASH_INIT, &block); status != 0) return status;
    auto *made = static_cast<TRdrHash_ *>(calloc(1, sizeof(TRdrHash_)));
    if (!made) {
        supsys_call(instance, SUPSYS_FUN_HASH_DESTROY, block.handle);
        return NTE_NO_MEMORY;
    }
    made->handle = block.handle;
    made->state = RDR_HASH_OPEN;
    made->algid = algid;
    made->value_length = value_length;
    *hash = made;
    return 0;
}

DWORD rdr_crypt_hash_data(const TSupSysContext_ *instance, TRdrHash_ *hash, const BYTE *data, uint64_t length,
                          uint64_t *taken) {
    RDR_TRACE_CALL();
    if (!hash || hash->state != RDR_HASH_OPEN || (length && !data)) return ERROR_INVALID_PARAMETER;
    DWORD status = 0;
    uint64_t position = 0;
    while (position < length) {
        TRdrHashDataBlock_ block{hash->handle, length - position, data + position, 0};
        status = supsys_call(instance, SUPSYS_FUN_HASH_DATA, &block);
        if (!file_success(status)) return status;
        // A module that takes nothing would loop forever; one that claims more than it was given lies.
        if (block.taken == 0 || block.taken > length - position) return NTE_FAIL;
        position += block.taken;
    }
    set_if(taken, position);
    return status;
}

DWORD rdr_crypt_hash_getval(const TSupSysContext_ *instance, TRdrHash_ *hash, BYTE *value, uint64_t *length) {
    RDR_TRACE_CALL();
    if (!hash || hash->state == 0 || !length || !value) return ERROR_INVALID_PARAMETER;
    if (*length < hash->value_length) {
        *length = hash->value_length;
        return ERROR_INVALID_PARAMETER;
    }
    if (hash->state == RDR_HASH_OPEN) {
        TRdrHashValueBlock_ block{hash->handle, {}, hash->value_length};
        const zt::WipeOnExit wipe_block(block);
        const DWORD status = supsys_call(instance, SUPSYS_FUN_HASH_GETVAL, &block);
        if (status != 0) return status;
        memcpy(hash->value, block.value, hash->value_length);
        hash->state = RDR_HASH_VALUE_TAKEN;
    }
    memcpy(value, hash->value, hash->value_length);
    *length = hash->value_length;
    return 0;
}

DWORD rdr_crypt_hash_destroy(const TSupSysContext_ *instance, TRdrHash_ *hash) {
    RDR_TRACE_CALL();
    if (!hash) return ERROR_INVALID_PARAMETER;
    const DWORD status = supsys_call(instance, SUPSYS_FUN_HASH_DESTROY, hash->handle);
    // The record goes wiped: the guard, made after the owner, ends first.
    const std::unique_ptr<TRdrHash_, decltype(&free)> record(hash, &free);
    const zt::WipeOnExit wipe(*hash);
    return status;
}

DWORD rdr_get_random(const TSupSysContext_ *instance, uint64_t *length, BYTE *buffer) {
    RDR_TRACE_CALL();
    if (!length) return ERROR_INVALID_PARAMETER;
    if (!instance) return ERROR_NOT_SUPPORTED;
    TSupSysRandomBlock_ block{buffer ? *length : 0, buffer};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_GET_RANDOM, &block);
    if (status == 0) *length = block.length;
    return status;
}

DWORD rdr_crypt_simple_key_gen(const TSupSysContext_ *instance, DWORD a2, void *a3, DWORD a4, DWORD a5, DWORD a6,
                               DWORD a7, void *a8, DWORD a9, DWORD a10, DWORD *a11, void *a12) {
    RDR_TRACE_CALL();
    if (!a11) return ERROR_INVALID_PARAMETER;
    TRdrKeyGenBlock_ block{a2, *a11, a12, a4, a5, a7, a6, a3, a8, a9, a10};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_NEW_KEY, &block);
    if (status == 0) *a11 = block.a11;
    return status;
}

DWORD rdr_crypt_simple_key_set_step1(const TSupSysContext_ *instance, void *a2, DWORD a3, void *a4, DWORD a5, void *a6,
                                     DWORD a7, DWORD a8, DWORD a9, DWORD a10, DWORD a11, DWORD a12) {
    RDR_TRACE_CALL();
    return key_set(instance, 1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, &a12);
}

DWORD rdr_crypt_simple_key_set_step2(const TSupSysContext_ *instance, void *a2, DWORD a3, void *a4, DWORD a5, void *a6,
                                     DWORD a7, DWORD a8, DWORD a9, DWORD a10, DWORD a11, DWORD *a12) {
    RDR_TRACE_CALL();
    if (!a12) return ERROR_INVALID_PARAMETER;
    return key_set(instance, 2, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12);
}

DWORD rdr_crypt_signature(const TSupSysContext_ *instance, DWORD a2, DWORD a3, const TRdrHash_ *a4, void *a5,
                          uint64_t a6, void *a7, uint64_t *a8, void *a9, uint64_t *a10) {
    RDR_TRACE_CALL();
    TRdrSignatureBlock_ block{a2, a5, a6, a7, preset(a8), a9, preset(a10), module_hash(a4), a3};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_SIGNATURE, &block);
    if (status == 0) {
        set_if(a8, block.a8);
        set_if(a10, block.a10);
    }
    return status;
}

DWORD rdr_crypt_weak_signature_1(const TSupSysContext_ *instance, DWORD a2, DWORD a3, DWORD a4, const TRdrHash_ *a5,
                                 void *a6, uint64_t a7, void *a8, uint64_t *a9, void *a10, uint64_t *a11, void *a12,
                                 uint64_t *a13) {
    RDR_TRACE_CALL();
    TRdrWeakSignature1Block_ block{a2, a3,  a6,         a7, a8, preset(a9), a10, preset(a11), module_hash(a5),
                                   a4, a12, preset(a13)};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_WEAK_SIGNATURE_1, &block);
    if (status == 0) {
        set_if(a9, block.a9);
        set_if(a11, block.a11);
        set_if(a13, block.a13);
    }
    return status;
}

DWORD rdr_crypt_weak_signature_2(const TSupSysContext_ *instance, DWORD a2, void *a3, uint64_t a4, DWORD a5, void *a6,
                                 uint64_t *a7) {
    RDR_TRACE_CALL();
    TRdrWeakSignature2Block_ block{a2, a3, a4, a6, preset(a7), a5};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_WEAK_SIGNATURE_2, &block);
    if (status == 0) set_if(a7, block.a7);
    return status;
}

DWORD rdr_crypt_agreement(const TSupSysContext_ *instance, DWORD a2, DWORD a3, void *a4, uint64_t a5, void *a6,
                          uint64_t a7, void *a8, uint64_t a9, void *a10, uint64_t *a11) {
    RDR_TRACE_CALL();
    TRdrAgreementBlock_ block{a2, a4, a5, a6, a7, a8, a9, a10, preset(a11), a3};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_DH, &block);
    if (status == 0) set_if(a11, block.a11);
    return status;
}

DWORD rdr_crypt_get_public_key(const TSupSysContext_ *instance, DWORD key_number, BYTE *public_key, DWORD *length) {
    RDR_TRACE_CALL();
    if (!length) return ERROR_INVALID_PARAMETER;
    TRdrPubKeyBlock_ block;
    const DWORD status = ask_public_key(instance, key_number, RDR_PUBKEY_KEY, block, public_key, nullptr, *length);
    if (status == 0) *length = block.first;
    return status;
}

DWORD rdr_crypt_get_public_key_oid(const TSupSysContext_ *instance, DWORD key_number, char *oid, DWORD *length) {
    RDR_TRACE_CALL();
    if (!length) return ERROR_INVALID_PARAMETER;
    TRdrPubKeyBlock_ block;
    const DWORD status = ask_public_key(instance, key_number, RDR_PUBKEY_OID, block, nullptr, oid, *length);
    if (status == 0) *length = block.first;
    return status;
}

DWORD rdr_crypt_get_able_dh(const TSupSysContext_ *instance, DWORD key_number, DWORD *able) {
    RDR_TRACE_CALL();
    TRdrPubKeyBlock_ block;
    const DWORD status = ask_public_key(instance, key_number, RDR_PUBKEY_ABLE_DH, block);
    if (status == 0 && able) *able = block.able_dh;
    return status;
}

DWORD rdr_crypt_get_public_key_param(const TSupSysContext_ *instance, DWORD key_number, DWORD *first, DWORD *second) {
    RDR_TRACE_CALL();
    TRdrPubKeyBlock_ block;
    const DWORD status = ask_public_key(instance, key_number, RDR_PUBKEY_PARAMS, block);
    if (status != 0) return status;
    if (first) *first = block.second;
    if (second) *second = block.first;
    return 0;
}

DWORD rdr_crypt_get_key_permissions(const TSupSysContext_ *instance, DWORD key_number, DWORD *permissions) {
    RDR_TRACE_CALL();
    TRdrPubKeyBlock_ block;
    const DWORD status = ask_public_key(instance, key_number, RDR_PUBKEY_PERMISSIONS, block);
    if (status == 0 && permissions) *permissions = block.permissions;
    return status;
}

DWORD rdr_crypt_set_gost_2001(const TSupSysContext_ *instance) {
    return supsys_call(instance, SUPSYS_FUN_SET_2001, nullptr);
}

}  // extern "C"
