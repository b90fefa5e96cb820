// The curves that readers know by a small id or by the dotted text of their OID, the way from those to the
// provider's parameter sets, the pairs of key algorithms a container may hold, and the point form of a
// public-key blob that the reader's key agreement takes.
#include <winapi/errors.h>

#include <cstring>
#include <iterator>

#include "container/curve_maps.h"
#include "eckey.h"
#include "gost.h"
#include "provider/params.h"

namespace {

struct CurveRow {
    const ASN1OBJID *oid;
    const char *text;
    DWORD readerId;
    DWORD kind;
};

// Table order matters: the first matching row answers, so reader ids 2 and 3 map back through their flag.
const CurveRow kCurves[] = {
    {&id_GostR3410_2001_Korvel_XchA_ParamSet, "1.2.643.2.2.36.0", 2, CRYPT_PARAMS_KIND_DH_EL_2001},
    {&id_GostR3410_2001_Korvel_A_ParamSet, "1.2.643.2.2.35.1", 2, CRYPT_PARAMS_KIND_DH_EL_2001},
    {&id_GostR3410_2001_Korvel_B_ParamSet, "1.2.643.2.2.35.2", 1, CRYPT_PARAMS_KIND_DH_EL_2001},
    {&id_GostR3410_2001_Korvel_XchB_ParamSet, "1.2.643.2.2.36.1", 3, CRYPT_PARAMS_KIND_DH_EL_2001},
    {&id_GostR3410_2001_Korvel_C_ParamSet, "1.2.643.2.2.35.3", 3, CRYPT_PARAMS_KIND_DH_EL_2001},
    {&id_tc26_gost_3410_2012_256_paramSetA, "1.2.643.7.1.2.1.1.1", 4, CRYPT_PARAMS_KIND_DH_EL_2012},
    {&id_tc26_gost_3410_2012_512_paramSetA, "1.2.643.7.1.2.1.2.1", 9, CRYPT_PARAMS_KIND_DH_EL512},
    {&id_tc26_gost_3410_2012_512_paramSetB, "1.2.643.7.1.2.1.2.2", 10, CRYPT_PARAMS_KIND_DH_EL512},
    {&id_tc26_gost_3410_2012_512_paramSetC, "1.2.643.7.1.2.1.2.3", 11, CRYPT_PARAMS_KIND_DH_EL512},
    {&prime192v1, "1.2.840.10045.3.1.1", 12, CRYPT_PARAMS_KIND_EC},
    {&secp224r1, "1.3.132.0.33", 13, CRYPT_PARAMS_KIND_EC},
    {&prime256v1, "1.2.840.10045.3.1.7", 14, CRYPT_PARAMS_KIND_EC},
    {&secp384r1, "1.3.132.0.34", 15, CRYPT_PARAMS_KIND_EC},
};

// The reader ids that stand for two GOST R 34.10-2001 sets each.
constexpr DWORD kTwoCurveIds[] = {2, 3};

struct KeyPair {
    ALG_ID first;
    ALG_ID second;
};

const KeyPair kPairs[] = {
    {CALG_GR3410EL_12_512, CALG_DH_GR3410_12_512_SF},
    {CALG_DH_GR3410_12_512_SF, CALG_GR3410EL_12_512},
    {CALG_DH_GR3410_12_256_SF, CALG_GR3410EL_12_256},
    {CALG_GR3410EL_12_256, CALG_DH_GR3410_12_256_SF},
    {CALG_GR3410EL, CALG_DH_EL_SF},
    {CALG_DH_EL_SF, CALG_GR3410EL},
    {CALG_RSA_KEYX, CALG_RSA_SIGN},
    {CALG_RSA_SIGN, CALG_RSA_KEYX},
    {CALG_ECDSA, CALG_ECDH},
    {CALG_ECDH, CALG_ECDSA},
};

// The provider holds OIDs as a count followed by the arcs, the layout of the codec's OID record.
static_assert(sizeof(ASN1UINT) == sizeof(DWORD) && offsetof(ASN1OBJID, subid) == sizeof(DWORD));
const KV_OID *ProviderOid(const ASN1OBJID *oid) { return reinterpret_cast<const KV_OID *>(oid); }

bool SameOid(const ASN1OBJID *a, const ASN1OBJID *b) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr || a->numids != b->numids || a->numids > ASN_K_MAXSUBIDS) return false;
    return std::memcmp(a->subid, b->subid, a->numids * sizeof(ASN1UINT)) == 0;
}

const CurveRow *RowOf(const ASN1OBJID *oid) {
    if (oid == nullptr) return nullptr;
    for (const CurveRow &row : kCurves)
        if (row.oid == oid) return &row;
    for (const CurveRow &row : kCurves)
        if (SameOid(row.oid, oid)) return &row;
    return nullptr;
}

bool TwoCurves(DWORD id) { return id == kTwoCurveIds[0] || id == kTwoCurveIds[1]; }

constexpr size_t kBlobHeader = 16;
constexpr size_t kBitLengthOffset = 12;
constexpr DWORD kMaxBitLength = 1040;  // two coordinates of at most 64 bytes each

}  // namespace

DWORD ec_oid_to_str(const ASN1OBJID *oid, char *text) {
    const CurveRow *row = RowOf(oid);
    if (row == nullptr || text == nullptr) return NTE_BAD_DATA;
    std::memcpy(text, row->text, std::strlen(row->text) + 1);
    return 0;
}

DWORD ec_str_to_oid(const char *text, const ASN1OBJID **oid) {
    if (text == nullptr || oid == nullptr) return NTE_BAD_DATA;
    for (const CurveRow &row : kCurves) {
        if (std::strcmp(row.text, text) == 0) {
            *oid = row.oid;
            return 0;
        }
    }
    return NTE_BAD_DATA;
}

DWORD ec_oid_to_rdr_id(const ASN1OBJID *oid, DWORD *id) {
    const CurveRow *row = RowOf(oid);
    if (row == nullptr || id == nullptr) return NTE_BAD_DATA;
    *id = row->readerId;
    return 0;
}

CRYPT_PARAMS *IDg_2_LPCRYPT_PARAMS(_KV_CALL_CTX_ *ctx, DWORD id, DWORD second) {
    const CurveRow *chosen = nullptr;
    if (TwoCurves(id)) {
        const ASN1OBJID *wanted =
            id == 2 ? (second != 0 ? &id_GostR3410_2001_Korvel_XchA_ParamSet : &id_GostR3410_2001_Korvel_A_ParamSet)
                    : (second != 0 ? &id_GostR3410_2001_Korvel_XchB_ParamSet : &id_GostR3410_2001_Korvel_C_ParamSet);
        chosen = RowOf(wanted);
    } else {
        for (const CurveRow &row : kCurves) {
            if (row.readerId == id) {
                chosen = &row;
                break;
            }
        }
    }
    if (chosen == nullptr) return nullptr;
    return connect_container_lpcrypt_params(ctx, chosen->kind, ProviderOid(chosen->oid));
}

DWORD MakeListLPCRYPT_PARAMS_for_rdr_ID(_KV_CALL_CTX_ *ctx, const DWORD *ids, DWORD count, CRYPT_PARAMS **params,
                                        DWORD *entries) {
    DWORD needed = count;
    for (DWORD i = 0; i < count; ++i)
        if (TwoCurves(ids[i])) ++needed;
    if (params == nullptr) {
        *entries = needed;
        return 0;
    }
    if (*entries < needed) {
        *entries = needed;
        return ERROR_MORE_DATA;
    }
    DWORD at = 0;
    for (DWORD i = 0; i < count; ++i) {
        params[at++] = IDg_2_LPCRYPT_PARAMS(ctx, ids[i], 0);
        if (TwoCurves(ids[i])) params[at++] = IDg_2_LPCRYPT_PARAMS(ctx, ids[i], 1);
    }
    return 0;
}

BOOL check_keys_non_hybrid(ALG_ID first, ALG_ID second) {
    for (const KeyPair &pair : kPairs)
        if (pair.first == first) return pair.second == second ? TRUE : FALSE;
    return TRUE;
}

DWORD MakePointFromBlob(kcar_reader_point *point, DWORD blobLength, const BYTE *blob, DWORD *coordinateLength) {
    std::memset(point, 0, sizeof *point);
    if (blob == nullptr || blobLength < kBlobHeader) return NTE_BAD_DATA;
    const DWORD bits =
        static_cast<DWORD>(blob[kBitLengthOffset]) | static_cast<DWORD>(blob[kBitLengthOffset + 1]) << 8 |
        static_cast<DWORD>(blob[kBitLengthOffset + 2]) << 16 | static_cast<DWORD>(blob[kBitLengthOffset + 3]) << 24;
    if (bits >= kMaxBitLength) return NTE_BAD_DATA;
    const DWORD length = bits / 16;
    if (blobLength < kBlobHeader + 2 * static_cast<size_t>(length)) return NTE_BAD_DATA;
    const BYTE *x = blob + blobLength - 2 * length;
    const BYTE *y = blob + blobLength - length;
    for (DWORD i = 0; i < length; ++i) {
        point->x[i] = x[length - 1 - i];
        point->y[i] = y[length - 1 - i];
    }
    if (coordinateLength != nullptr) *coordinateLength = length;
    return 0;
}
