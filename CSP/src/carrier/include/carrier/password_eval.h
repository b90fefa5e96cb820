// The keys derived from a container password.
#pragma once

#include <winapi/crypt.h>

#include "provider/callctx.h"

struct KeyMaterial *EvaluateTxtPassWord(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, const char *password,
                                        const BYTE *salt, DWORD saltLength, struct CRYPT_PARAMS *hashParams,
                                        ALG_ID algId);
/* The construction over GOST R 34.11-2012 (256-bit) and over GOST R 34.11-94 under the set's S-box and start
   vector; N + 1 rounds. */
struct KeyMaterial *EvaluatePassWord_Stribog(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, const BYTE *P,
                                             DWORD lengthP, const BYTE *S, DWORD lengthS, ALG_ID algId, DWORD N);
struct KeyMaterial *EvaluatePassWord(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, const BYTE *P, DWORD lengthP,
                                     const BYTE *S, DWORD lengthS, struct CRYPT_PARAMS *hashParams, ALG_ID algId,
                                     DWORD N);
