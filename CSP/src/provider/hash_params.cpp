// Reading and setting the parameters of a hash object. GetHashParam_HP_HASHVAL is the one place where a
// value is delivered.
#include <cstring>

#include <winapi/crypt.h>
#include <winapi/errors.h>

#include "provider/hash.h"

namespace {

// The two-call manner: a null buffer asks for the length, a short one fails with ERROR_MORE_DATA.
bool RoomFor(_KV_CALL_CTX_ *ctx, const BYTE *buffer, DWORD *length, DWORD needed) {
    const DWORD given = *length;
    *length = needed;
    if (buffer == nullptr) return false;
    if (given < needed) {
        rSetLastError(ctx, ERROR_MORE_DATA);
        return false;
    }
    return true;
}

BOOL ReadWord(_KV_CALL_CTX_ *ctx, BYTE *buffer, DWORD *length, DWORD value) {
    if (!RoomFor(ctx, buffer, length, sizeof value)) return buffer == nullptr ? TRUE : FALSE;
    std::memcpy(buffer, &value, sizeof value);
    return TRUE;
}

BOOL SetValue(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, DWORD param, const BYTE *data) {
    if ((hash->flags & CRYPT_HASH_FED) != 0) {
        rSetLastError(ctx, NTE_BAD_HASH);
        return FALSE;
    }
    const BYTE *value = data;
    if (param == HP_HASHVAL_DATA) {
        const auto *blob = reinterpret_cast<const CRYPT_DATA_BLOB *>(data);
        if (blob == nullptr || blob->cbData != hash->valueLength || blob->pbData == nullptr) {
            rSetLastError(ctx, NTE_BAD_DATA);
            return FALSE;
        }
        value = blob->pbData;
    }
    if (value == nullptr) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return HashSetValue(ctx, hash, value);
}

}  // namespace

extern "C" {

BOOL GetHashParam_HP_HASHVAL(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, CRYPT_HASH_OBJECT *hash, BYTE *buffer,
                             DWORD *length) {
    const DWORD n = hash->valueLength;
    if (!RoomFor(ctx, buffer, length, n)) return buffer == nullptr ? TRUE : FALSE;
    if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0 && (hash->flags & CRYPT_HASH_FINAL) == 0) {
        rSetLastError(ctx, NTE_BAD_HASH);
        return FALSE;
    }
    const BYTE *value = HashValueArea(ctx, hash);
    if (value == nullptr) return FALSE;
    std::memcpy(buffer, value, n);
    hash->flags |= CRYPT_HASH_FINAL;
    return TRUE;
}

BOOL GetHashParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD param, BYTE *buffer,
                  DWORD *length) {
    switch (param) {
    case HP_ALGID:
        return ReadWord(ctx, buffer, length, hash->algId);
    case HP_HASHVAL:
        return GetHashParam_HP_HASHVAL(ctx, container, hash, buffer, length);
    case HP_HASHSIZE:
        return ReadWord(ctx, buffer, length, hash->valueLength);
    default:
        rSetLastError(ctx, NTE_BAD_TYPE);
        return FALSE;
    }
}

BOOL SetHashParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, CRYPT_HASH_OBJECT *hash, DWORD param, const BYTE *data) {
    switch (param) {
    case HP_HASHVAL:
    case HP_HASHVAL_DATA:
        return SetValue(ctx, hash, param, data);
    default:
        // Shorter values are only for the MACs, which join with the keyed objects.
        rSetLastError(ctx, NTE_BAD_TYPE);
        return FALSE;
    }
}

}  // extern "C"
