// A container's extension list: copies, changes, comparison, the extensions file of a functional carrier and
// the enumeration of the provider.
#pragma once

#include <asn1rt/asn1rt.h>
#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

/* A container's extensions: a decoded X.509 Extensions list (of ASN1T_Extension) whose memory belongs to the
   codec context beside it. An empty list is no structure at all. */
struct kcar_extensions {
    ASN1CTXT codec;
    Asn1RTDList list;
};
/* One change of an extension list: the extension of that OID is replaced by the value (moved to the end), or
   removed when the value is null. The same layout as the provider's KvCKeyExtension. */
typedef struct kcar_extension_item {
    const struct KV_OID *oid;
    DWORD length;
    const BYTE *value;
} kcar_extension_item;

void DeleteExtensionsStruct(_KV_CALL_CTX_ *ctx, kcar_extensions *extensions);
/* list: an Asn1RTDList of ASN1T_Extension or null (an empty copy). */
DWORD CopyExtensionsStruct(_KV_CALL_CTX_ *ctx, const void *list, kcar_extensions **copy);
/* The old list (or none) with the items applied in order; *result is null when nothing is left. */
DWORD AddExtensionToList(_KV_CALL_CTX_ *ctx, const kcar_extensions *old, const kcar_extension_item *items, DWORD count,
                         kcar_extensions **result);
/* True when every extension of b is in a with the same value. */
bool set1_includes_set2(const kcar_extensions *a, const kcar_extensions *b);
/* One absent and not the other, a's empty, or their contents not the same both ways. */
bool extensions_differ(const kcar_extensions *a, const kcar_extensions *b);
/* extensions.key of a functional carrier that keeps extensions in a file, one record per extension. */
DWORD write_extensions_file(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                            const kcar_extensions *list);
DWORD ins_kcar_set_extension(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                             const void *items, DWORD count);
BOOL kcar_set_extension(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *items, DWORD count);

/* The extension enumeration: the state made by kcar_enum_extensions_open (null: no extensions; all bits set:
   failure) walks its own copy of the container's list. The OID comes out as its arc count, then the arcs. */
typedef struct kcar_enum_extensions_state {
    Asn1RTDListNode *current;
    DWORD max_value_length;
    DWORD max_oid_arcs;
    kcar_extensions *copy;
} kcar_enum_extensions_state;
void *kcar_enum_extensions_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);
DWORD kcar_enum_extensions_maxlens(void *state);
Asn1RTDListNode *carrier_enum_extensions_open(kcar_enum_extensions_state *state);
BOOL carrier_enum_extensions_next(_KV_CALL_CTX_ *ctx, kcar_enum_extensions_state *state, DWORD *oid,
                                  struct KvCBuffer *value);
BOOL kcar_enum_extensions_next(_KV_CALL_CTX_ *ctx, void *state, DWORD *oid, struct KvCBuffer *value);
void kcar_enum_extensions_close(_KV_CALL_CTX_ *ctx, void *state);
