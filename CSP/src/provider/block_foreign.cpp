// Block encryption and decryption with foreign session keys (DES, triple DES, RC2, RC4, AES) over OpenSSL's
// cipher layer (RC4 and GCM over states of our own, which opaque blobs carry): the padding rules of the GOST keys,
// one direction per message, and the GCM tag.
// OpenSSL's names come before the CryptoAPI's, whose X509_NAME would otherwise replace OpenSSL's type.
// OpenSSL first: its names collide with the CryptoAPI header's.
#include <openssl/evp.h>

#include <gost/foreign.h>

#include <winapi/errors.h>

#include "cipher_schedules.h"
#include "provider/hash_state.h"
#include "provider/block_encrypt.h"
#include "provider/kvtrace.h"

namespace {

bool IsBlockMode(const EvpKey *part) {
    return part->algId != CALG_RC4 && (part->mode == FOREIGN_MODE_CBC || part->mode == FOREIGN_MODE_ECB);
}

bool InProgress(const EvpKey *part) { return (part->state & FOREIGN_KEY_IN_PROGRESS) != 0; }

bool IsGcm(const EvpKey *part) {
    return part->mode == FOREIGN_MODE_GCM && part->algId >= CALG_AES_128 && part->algId <= CALG_AES_256;
}

// A GCM message runs on a state of our own from the key and the IV as set, which the cipher context keeps.
bool StartGcm(_KV_CALL_CTX_ *ctx, EvpKey *part) {
    ForeignGcmFree(part->gcm);
    part->gcm = nullptr;
    BYTE iv[EVP_MAX_IV_LENGTH] = {};
    const int ivLength = EVP_CIPHER_CTX_get_iv_length(part->cipher.evp);
    if (ivLength <= 0 || ivLength > EVP_MAX_IV_LENGTH ||
        EVP_CIPHER_CTX_get_original_iv(part->cipher.evp, iv, static_cast<size_t>(ivLength)) != 1)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    part->gcm = ForeignGcmStart(ctx, part->key, iv, static_cast<DWORD>(ivLength));
    return part->gcm != nullptr;
}

}  // namespace

// The key is loaded again for a decryption, since a block cipher's decryption schedule differs from its
// encryption schedule; RC2 and RC4 run one schedule both ways.
BOOL StartForeignMessage(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, EvpKey *part, int encrypt) {
    if (!ResetForeignKey(ctx, container, part->algId, part)) return false;
    EVP_CIPHER_CTX *evp = part->cipher.evp;
    if (!encrypt) {
        bool ok;
        if (part->algId == CALG_RC2 || part->algId == CALG_RC4) {
            ok = EVP_CipherInit_ex(evp, nullptr, nullptr, nullptr, nullptr, 0) == 1;
        } else {
            BYTE iv[EVP_MAX_IV_LENGTH] = {};
            const int ivLength = EVP_CIPHER_CTX_get_iv_length(evp);
            const BYTE *givenIv = nullptr;
            if (ivLength > 0 && ivLength <= EVP_MAX_IV_LENGTH &&
                EVP_CIPHER_CTX_get_original_iv(evp, iv, static_cast<size_t>(ivLength)) == 1)
                givenIv = iv;
            const DWORD numbits = part->cipher.numbits;
            ok = ForeignCipherInitKeyMaterial(ctx, &part->cipher, EVP_CIPHER_CTX_get0_cipher(evp), part->key, givenIv,
                                              0) != 0;
            part->cipher.numbits = numbits;
        }
        if (!ok) return rGetLastError(ctx) != 0 ? FALSE : KVC_REFUSE(ctx, NTE_FAIL);
    }
    if (IsGcm(part) && !StartGcm(ctx, part)) return FALSE;
    part->state |= FOREIGN_KEY_IN_PROGRESS;
    return TRUE;
}

namespace {

// Ends the message: the next one starts from the key and the IV as last set.
void EndForeignMessage(EvpKey *part) { part->state &= ~FOREIGN_KEY_IN_PROGRESS; }

bool Update(_KV_CALL_CTX_ *ctx, EvpKey *part, BYTE *data, DWORD length) {
    if (length == 0) return true;
    if (part->algId == CALG_RC4) {
        zt::provider::Rc4Crypt(part->rc4, data, length);
        return true;
    }
    if (IsGcm(part))
        return ForeignGcmCrypt(part->gcm, EVP_CIPHER_CTX_is_encrypting(part->cipher.evp), data, length) == 1 ||
               KVC_REFUSE(ctx, NTE_FAIL);
    int out = 0;
    if (EVP_CipherUpdate(part->cipher.evp, data, &out, data, static_cast<int>(length)) != 1 ||
        static_cast<DWORD>(out) != length)
        return KVC_REFUSE(ctx, NTE_FAIL);
    return true;
}

// The direction of a message in progress must be the caller's; a message started the other way is abandoned.
bool SameDirection(_KV_CALL_CTX_ *ctx, EvpKey *part, int encrypt) {
    if (EVP_CIPHER_CTX_is_encrypting(part->cipher.evp) == encrypt) return true;
    EndForeignMessage(part);
    return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
}

}  // namespace

extern "C" {

BOOL ForeignMessageStep(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_FOREIGN_KEY *part, int encrypt) {
    const bool ok =
        InProgress(part) ? SameDirection(ctx, part, encrypt) : StartForeignMessage(ctx, container, part, encrypt);
    return ok ? TRUE : FALSE;
}

void ForeignMessageEnd(CRYPT_FOREIGN_KEY *part) { EndForeignMessage(part); }

BOOL EncryptForeign(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                    BOOL final, DWORD, BYTE *data, DWORD *length, DWORD bufferSize) {
    EvpKey *part = ForeignSessionPart(key);
    if (part == nullptr || part->cipher.evp == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if ((key->flags & CRYPT_KEY_PERM_ENCRYPT) == 0) {
        KVC_TRACE_ERROR(ctx, "%s", "PermitEncrypt");
        return KVC_REFUSE(ctx, NTE_PERM);
    }
    const DWORD plainLength = *length;
    if (IsBlockMode(part) &&
        !PaddDataBeforeEncryption(ctx, container, part->padding, key->firstLength, final, data, length, bufferSize))
        return FALSE;
    if (data == nullptr) return TRUE;
    bool ok = InProgress(part) ? SameDirection(ctx, part, 1) : StartForeignMessage(ctx, container, part, 1);
    if (!ok) return FALSE;
    if (hash != nullptr) ok = HashData(ctx, hash, data, plainLength) != FALSE;
    if (ok) ok = Update(ctx, part, data, *length);
    // The final step computes the tag, which the key's tag parameter reads.
    if (ok && final && IsGcm(part)) ok = ForeignGcmFinish(part->gcm) == 1 || KVC_REFUSE(ctx, NTE_FAIL);
    if (final || !ok) EndForeignMessage(part);
    return ok ? TRUE : FALSE;
}

BOOL DecryptForeign(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                    BOOL final, DWORD, BYTE *data, DWORD *length) {
    EvpKey *part = ForeignSessionPart(key);
    if (part == nullptr || part->cipher.evp == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if ((key->flags & CRYPT_KEY_PERM_DECRYPT) == 0) {
        KVC_TRACE_ERROR(ctx, "%s", "PermitDecrypt");
        return KVC_REFUSE(ctx, NTE_PERM);
    }
    if (length == nullptr || (*length != 0 && data == nullptr)) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    bool ok = InProgress(part) ? SameDirection(ctx, part, 0) : StartForeignMessage(ctx, container, part, 0);
    if (!ok) return FALSE;
    // Whole blocks only: OpenSSL would hold back a partial block that the caller never gets.
    if (IsBlockMode(part) && key->firstLength != 0 && *length % key->firstLength != 0)
        ok = KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (ok) ok = Update(ctx, part, data, *length);
    if (ok && final && IsBlockMode(part))
        ok = CheckPaddingAfterDecryption(ctx, part->padding, key->firstLength, data, length) != FALSE;
    if (ok && hash != nullptr) ok = HashData(ctx, hash, data, *length) != FALSE;
    // A GCM message's tag is checked when the caller sets the expected tag against the one computed here.
    if (ok && final && IsGcm(part)) ok = ForeignGcmFinish(part->gcm) == 1 || KVC_REFUSE(ctx, NTE_FAIL);
    if (final || !ok) EndForeignMessage(part);
    return ok ? TRUE : FALSE;
}

}  // extern "C"
