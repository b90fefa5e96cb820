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

bool Gost2001(ALG_ID algId) { return algId == CALG_GR3410EL || algId == CALG_DH_EL_SF; }
bool Gost2012_256(ALG_ID algId) { return algId == CALG_GR3410EL_12_256 || algId == CALG_DH_GR3410_12_256_SF; }
// The algorithms whose defaults are the GOST R 34.11-2012 512-bit hash and the 2012 cipher set.
bool Wide2012Defaults(ALG_ID algId) {
    return algId == CALG_GR3410EL_12_512 || algId == CALG_DH_GR3410_12_512_SF || algId == CALG_ECDSA ||
           algId == CALG_ECDH || algId == CALG_RSA_SIGN || algId == CALG_RSA_KEYX;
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
    case CALG_GR3410EL:
        return SlotParams(container, KVC_SLOT_SIGN_EL_2001);
    case CALG_DH_EL_SF:
    case CALG_DH_EL_EPHEM:
        return SlotParams(container, KVC_SLOT_DH_EL_2001);
    case CALG_GR3410EL_12_256:
        return SlotParams(container, KVC_SLOT_SIGN_EL_2012);
    case CALG_DH_GR3410_12_256_SF:
    case CALG_DH_GR3410_12_256_EPHEM:
        return SlotParams(container, KVC_SLOT_DH_EL_2012);
    case CALG_GR3410EL_12_512:
        return SlotParams(container, KVC_SLOT_SIGN_EL512);
    case CALG_DH_GR3410_12_512_SF:
    case CALG_DH_GR3410_12_512_EPHEM:
        return SlotParams(container, KVC_SLOT_DH_EL512);
    case CALG_ECDSA:
    case CALG_ECDH:
    case CALG_ECDH_EPHEM: {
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
