// Container information read from a header or a card, and the part information of a split container.
#pragma once

#include <stdint.h>

#include <asn1rt/asn1rt.h>
#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"

/* Container information read from a header or a card; every buffer is the record's and is wiped when freed. */
struct FKCKCRead {
    char *name;
    struct CRYPT_PARAMS *cipher_params;
    struct CRYPT_PARAMS *hash_params;
    carrier_key keys[2];
    uint8_t flags;  // FKC_READ_*
    int32_t header_version;
    DWORD secure_level;
    int32_t auth_source;
    BYTE password_mac[16];
    DWORD password_mac_len;
    const ASN1OBJID *password_mac_oid;
    BYTE password_salt[8];
    DWORD password_salt_len;
    char *enc_container_name;
    auth_params_nk *nk_params;
    char *enc_carrier_name;
    DWORD wrapped_key2_len;
    BYTE *wrapped_key2;
    DWORD wrapped_key2_mac_len;
    BYTE *wrapped_key2_mac;
    kcar_extensions *extensions;
    BYTE *old_header;
    uint64_t old_header_len;
};
#define FKC_READ_SECOND_FILE_SET 0x02
#define FKC_READ_FIRST_EMPTY 0x04
#define FKC_READ_PASSWORD 0x08
#define FKC_READ_SECOND_KEY 0x10
/* Reads a header's KrvSoftAuthInfo into the record: 0 or an error. */
DWORD get_soft_auth_params(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, const struct ASN1T_KrvSoftAuthInfo *info,
                           FKCKCRead *record);

/* The part information of a split container. The names live in the codec's memory, which the record owns. */
struct auth_params_nk {
    ASN1CTXT codec;
    int32_t parts_total;  // N
    int32_t parts_threshold;  // K
    uint32_t container_count;  // at least N
    const char *const *containers;
};
/* Decodes an encoded GostKeyPartInfo: 0 and a new record, 0x8009000B for a bad encoding or counts, 0x8009000E. */
DWORD unpack_auth_params_nk(_KV_CALL_CTX_ *ctx, const BYTE *encoded, DWORD length, auth_params_nk **out);
void free_auth_params_nk(_KV_CALL_CTX_ *ctx, auth_params_nk *params);

void DeleteLPFKCKCRead(_KV_CALL_CTX_ *ctx, FKCKCRead *record);
