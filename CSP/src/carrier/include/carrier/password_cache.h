// Cached passwords (per open context and process-wide, enciphered while they are kept) and the cache of
// secure-messaging contexts.
#pragma once

#include <stdint.h>

#include <asn1rt/asn1rt.h>
#include <winapi/crypt.h>

#include "carrier/context.h"
#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

namespace zt::carrier {

/* Where a kind's password is kept: 1 (or 0) nowhere, 2 in the open context, 3 process-wide. */
DWORD PasswordPosition(const current_params *params, DWORD kind);

}  // namespace zt::carrier

/* What a reader hands to the cached-password callback: the room of its buffer (then the text's length) and the
   buffer, which must hold the length and a NUL; no buffer asks the length. */
typedef struct kcar_password_buffer {
    uint64_t length;
    char *text;
} kcar_password_buffer;

DWORD CreateNewPassword(_KV_CALL_CTX_ *ctx, current_params *params, DWORD kind, const char *text,
                        kcar_password **password);
void DeletePassword(_KV_CALL_CTX_ *ctx, kcar_password *password);
DWORD GetMyPassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                    kcar_password **password);
DWORD SetMyPassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                    const kcar_password *password);
DWORD DeleteMyPassword(_KV_CALL_CTX_ *ctx, current_params *params, DWORD kind);
void DeleteAllMyPasswords(_KV_CALL_CTX_ *ctx, current_params *params);
void LetMyPasswordGo(_KV_CALL_CTX_ *ctx, current_params *params, DWORD kind);
DWORD InitPassStack(_KV_CALL_CTX_ *ctx, kcar_context *context);
void clear_password_cache(_KV_CALL_CTX_ *ctx, kcar_context *context);
void init_sm_cache(_KV_CALL_CTX_ *ctx, kcar_context *context);
void clear_sm_cache(_KV_CALL_CTX_ *ctx, kcar_context *context);
void done_sm_cache(_KV_CALL_CTX_ *ctx, kcar_context *context);
DWORD has_global_sm_cache(const current_params *params, DWORD kind);
struct sm_context *get_sm_from_cache_unlocked(_KV_CALL_CTX_ *ctx, current_params *params, DWORD kind);
DWORD delete_sm_context_from_cache(_KV_CALL_CTX_ *ctx, current_params *params);
DWORD getUniqueUserString(_KV_CALL_CTX_ *ctx, const char *sid, const carrier_names *names, DWORD kind,
                          DWORD shortUnique, char **text);
void password_terminator(_KV_CALL_CTX_ *ctx, void *password);
DWORD create_password_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, kcar_context *context);
void destroy_password_key(_KV_CALL_CTX_ *ctx, struct CRYPT_KEY_OBJECT *key, kcar_key_destroy destroy);
DWORD encrypt_one_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, struct CRYPT_KEY_OBJECT *cacheKey,
                           kcar_password *password);
DWORD decrypt_one_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, struct CRYPT_KEY_OBJECT *cacheKey,
                           kcar_password *password);
/* PBKDF2 with HMAC over GOST R 34.11-2012 (512-bit) through the container's routine. */
DWORD compute_pbkdf2(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *password, DWORD passwordLength,
                     const BYTE *salt, DWORD saltLength, DWORD iterations, kcar_pbkdf2 pbkdf2, BYTE *out,
                     DWORD outLength);
/* Random bytes from the call context's generator, else from the one given. */
BOOL make_random_wrap(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, BYTE *buffer, DWORD length, DWORD flags,
                      void *extra);
/* Puts a GOST 28147-89 parameter set (kind 31 or 50) on a session key. */
DWORD set_oid_to_session_key(_KV_CALL_CTX_ *ctx, struct CRYPT_KEY_OBJECT *key, const ASN1OBJID *oid);
void sm_cache_elem_terminator(_KV_CALL_CTX_ *ctx, void *context);
/* The context of a kind, owned by the cache or the record; with a password only when its verifier matches. */
struct sm_context *get_sm_from_cache_ex(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                        DWORD kind, const char *password, BOOL lock);
DWORD is_exist_sm_context(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                          const char *password);
/* On success the context owns the MAC object and the cipher key. */
DWORD add_sm_to_cache(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                      const char *password, kcar_pbkdf2 pbkdf2, struct CRYPT_HASH_OBJECT *mac,
                      struct CRYPT_KEY_OBJECT *cipher);
