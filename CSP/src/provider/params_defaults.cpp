// The default parameter sets of a key algorithm, taken from the container's defaults, and the dotted text
// form of the provider's OIDs.
#include <asn1rt/asn1rt.h>

#include "provider/container.h"
#include "provider/params.h"

namespace {

CRYPT_PARAMS *SlotParams(_CRYPT_CONTAINER_ *container, KvCContainerParamSlot slot) {
    CRYPT_PARAMS_ENTRY *entry = container != nullptr ? container->params[slot] : nullptr;
    return entry != nullptr ? entry->params : nullptr;
}

// The elliptic-curve sets of ECDSA and ECDH by key size.
const char *EcOidForBits(DWORD keyBits) {
    switch (keyBits) {
    case 384:
        return "1.2.840.10045.3.1.1";
    case 448:
        return "1.3.132.0.33";
    case 512:
        return "1.2.840.10045.3.1.7";
    case 768:
        return "1.3.132.0.34";
    default:
        return nullptr;
    }
}

bool Gost2001(ALG_ID algId) { return algId == 0x2E23 || algId == 0xAA24; }
bool Gost2012_256(ALG_ID algId) { return algId == 0x2E49 || algId == 0xAA46; }
// The algorithms whose defaults are the GOST R 34.11-2012 512-bit hash and the 2012 cipher set.
bool Wide2012Defaults(ALG_ID algId) {
    return algId == 0x2E3D || algId == 0xAA42 || algId == 0x2203 || algId == 0xAA05 || algId == 0x2400 ||
           algId == 0xA400;
}

}  // namespace

namespace zt::provider {

std::string OidToText(const KV_OID *oid) {
    std::string text;
    for (DWORD i = 0; oid != nullptr && i < oid->count; ++i) {
        if (i != 0) text += '.';
        text += std::to_string(oid->arcs[i]);
    }
    return text;
}

bool TextToOid(const char *text, KvOidBuffer *oid) {
    static_assert(sizeof(ASN1OBJID) == sizeof(KvOidBuffer), "an OID buffer is an ASN.1 object identifier");
    return text != nullptr && rtStrToOid(text, reinterpret_cast<ASN1OBJID *>(oid)) == 0;
}

}  // namespace zt::provider

extern "C" {

CRYPT_PARAMS *get_ec_params_by_algid(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD keyBits) {
    switch (algId) {
    case 0x2E23:
        return SlotParams(container, KVC_SLOT_SIGN_EL_2001);
    case 0xAA24:
    case 0xAA25:
        return SlotParams(container, KVC_SLOT_DH_EL_2001);
    case 0x2E49:
        return SlotParams(container, KVC_SLOT_SIGN_EL_2012);
    case 0xAA46:
    case 0xAA47:
        return SlotParams(container, KVC_SLOT_DH_EL_2012);
    case 0x2E3D:
        return SlotParams(container, KVC_SLOT_SIGN_EL512);
    case 0xAA42:
    case 0xAA43:
        return SlotParams(container, KVC_SLOT_DH_EL512);
    case 0x2203:
    case 0xAA05:
    case 0xAE06: {
        zt::provider::KvOidBuffer oid;
        if (!zt::provider::TextToOid(EcOidForBits(keyBits), &oid)) return nullptr;
        return connect_container_lpcrypt_params(ctx, CRYPT_PARAMS_KIND_EC, oid.AsOid());
    }
    default:
        return nullptr;
    }
}

CRYPT_PARAMS *get_def_hash_params_by_algid(_CRYPT_CONTAINER_ *container, ALG_ID algId) {
    if (Gost2001(algId)) return SlotParams(container, KVC_SLOT_HASH);
    if (Gost2012_256(algId)) return SlotParams(container, KVC_SLOT_HASH_2012_256);
    if (Wide2012Defaults(algId)) return SlotParams(container, KVC_SLOT_HASH_2012_512);
    return nullptr;
}

CRYPT_PARAMS *get_def_cipher_params_by_algid(_CRYPT_CONTAINER_ *container, ALG_ID algId) {
    if (Gost2001(algId)) return SlotParams(container, KVC_SLOT_CIPHER);
    if (Gost2012_256(algId) || Wide2012Defaults(algId)) return SlotParams(container, KVC_SLOT_CIPHER_2012);
    return nullptr;
}

}  // extern "C"
