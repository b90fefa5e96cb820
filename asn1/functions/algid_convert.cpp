// Conversions between algorithm identifiers (ALG_ID) and their OIDs and parameters.
#include "algid_convert.h"

#include <asn1rt/scoped_context.h>
#include <capi/algorithms.h>

#include "eckey.h"
#include "x509_support.h"

#include <string.h>

namespace {

// Algorithm OIDs of the foreign ciphers and keys and of the vendor's two extra symmetric keys. No
// generated module defines them yet; when the X.509 base and CMS modules do, these give way.
const ASN1OBJID rsaEncryption = {7, {1, 2, 840, 113549, 1, 1, 1}};
const ASN1OBJID desCBC = {6, {1, 3, 14, 3, 2, 7}};
const ASN1OBJID des_ede3_cbc = {6, {1, 2, 840, 113549, 3, 7}};
const ASN1OBJID rc2_cbc = {6, {1, 2, 840, 113549, 3, 2}};
const ASN1OBJID rc4 = {6, {1, 2, 840, 113549, 3, 4}};
const ASN1OBJID id_aes128_CBC = {9, {2, 16, 840, 1, 101, 3, 4, 1, 2}};
const ASN1OBJID id_aes192_CBC = {9, {2, 16, 840, 1, 101, 3, 4, 1, 22}};
const ASN1OBJID id_aes256_CBC = {9, {2, 16, 840, 1, 101, 3, 4, 1, 42}};
const ASN1OBJID id_aes256_CCM = {9, {2, 16, 840, 1, 101, 3, 4, 1, 47}};
const ASN1OBJID id_Korvel_encrypts_2des = {7, {1, 2, 643, 2, 2, 31, 112}};
const ASN1OBJID id_Korvel_encrypts_genericsecret = {7, {1, 2, 643, 2, 2, 31, 111}};

bool sameOid(const ASN1OBJID *a, const ASN1OBJID *b) {
    return a == b ||
           (a && b && a->numids == b->numids && memcmp(a->subid, b->subid, a->numids * sizeof a->subid[0]) == 0);
}

template <size_t N>
bool oneOf(const ASN1OBJID *oid, const ASN1OBJID *const (&set)[N]) {
    for (const ASN1OBJID *member : set)
        if (sameOid(oid, member)) return true;
    return false;
}

// The GOST R 34.10 key parameter-set groups.
const ASN1OBJID *const kSets2001[] = {&id_GostR3410_2001_TestParamSet,         &id_GostR3410_2001_Korvel_A_ParamSet,
                                      &id_GostR3410_2001_Korvel_B_ParamSet,    &id_GostR3410_2001_Korvel_C_ParamSet,
                                      &id_GostR3410_2001_Korvel_XchA_ParamSet, &id_GostR3410_2001_Korvel_XchB_ParamSet};
const ASN1OBJID *const kSets256Legacy[] = {&id_tc26_gost_3410_2012_256_paramSetB, &id_tc26_gost_3410_2012_256_paramSetC,
                                           &id_tc26_gost_3410_2012_256_paramSetD};
const ASN1OBJID *const kSets256New[] = {&id_tc26_gost_3410_2012_256_paramSetTest,
                                        &id_tc26_gost_3410_2012_256_paramSetA};
const ASN1OBJID *const kSets512[] = {&id_tc26_gost_3410_2012_512_paramSetTest, &id_tc26_gost_3410_2012_512_paramSetA,
                                     &id_tc26_gost_3410_2012_512_paramSetB, &id_tc26_gost_3410_2012_512_paramSetC};

bool is2001Set(const ASN1OBJID *s) { return oneOf(s, kSets2001); }
bool is256LegacySet(const ASN1OBJID *s) { return oneOf(s, kSets256Legacy); }
bool is256NewSet(const ASN1OBJID *s) { return oneOf(s, kSets256New); }
bool is512Set(const ASN1OBJID *s) { return oneOf(s, kSets512); }

const AlgTableRow *rowOfAlgId(ALG_ID algId) {
    for (const AlgTableRow &row : StandardAlgIDS)
        if (row.algId == algId) return &row;
    return nullptr;
}

const AlgTableRow *rowOfKeyOid(const ASN1OBJID *oid) {
    for (const AlgTableRow &row : StandardAlgIDS)
        if (sameOid(row.keyOid, oid)) return &row;
    return nullptr;
}

// Exchange and agreement-only ids share the parameters of their signature family.
ALG_ID parameterFamily(ALG_ID algId) {
    const ALG_ID signature = zt::alg::SignatureOf(algId);
    return signature != 0 ? signature : algId;
}

// Encodes the parameters of a family with tagging 1 into tmp's fresh buffer; the length, or 0 or a
// negative status when there are none to write.
int encodeParameters(ASN1CTXT *tmp, ALG_ID family, const ASN1OBJID *keyParam, const ASN1OBJID *digestSet,
                     const ASN1OBJID *cipherSet, DWORD writeDigest) {
    if (xe_setp(tmp, nullptr, 0) != 0) return ASN1_ERR_NO_MEMORY;
    switch (family) {
    case CALG_ECDSA:  // the named curve
        return keyParam ? xe_objid(tmp, keyParam, ASN1EXPL) : 0;
    case CALG_RSA_SIGN:
        return asn1E_NULLParams_(tmp, nullptr, ASN1EXPL);
    case CALG_GR3410EL:
    case CALG_GR3410EL_12_512:
    case CALG_GR3410EL_12_256: {
        if (!keyParam) return 0;
        auto *params = static_cast<ASN1T_GostR3410_2012_PublicKeyParameters *>(
            rtMemHeapAllocZ(tmp, sizeof(ASN1T_GostR3410_2012_PublicKeyParameters)));
        if (!params) return ASN1_ERR_NO_MEMORY;
        b_2_GostR3410_PublicKeyParameters(family, writeDigest, keyParam, digestSet, cipherSet, params);
        int len = asn1E_GostR3410_2012_PublicKeyParameters(tmp, params, ASN1EXPL);
        rtMemHeapFreePtr(tmp, params);
        return len;
    }
    default:
        return 0;  // symmetric algorithms have no parameters here
    }
}

// Restores a context's cursor however a decode in between ends.
struct CursorKeeper {
    ASN1CTXT *ctxt;
    ASN1Buffer saved;
    explicit CursorKeeper(ASN1CTXT *c) : ctxt(c), saved(c->buffer) {}
    ~CursorKeeper() { ctxt->buffer = saved; }
    CursorKeeper(const CursorKeeper &) = delete;
    CursorKeeper &operator=(const CursorKeeper &) = delete;
};

}  // namespace

const AlgTableRow StandardAlgIDS[41] = {
    {&id_GostR3410_2001, CALG_GR3410EL, 2, &id_GostR3410_2001},
    {&id_tc26_gost3410_2012_256, CALG_GR3410EL_12_256, 2, &id_tc26_gost3410_2012_256},
    {&id_tc26_gost3410_2012_512, CALG_GR3410EL_12_512, 2, &id_tc26_gost3410_2012_512},
    {&id_GostR3410_2001DH, CALG_DH_EL_SF, 1, &id_GostR3410_2001},
    {&id_tc26_agreement_gost_3410_2012_256, CALG_DH_GR3410_12_256_SF, 1, &id_tc26_gost3410_2012_256},
    {&id_tc26_agreement_gost_3410_2012_512, CALG_DH_GR3410_12_512_SF, 1, &id_tc26_gost3410_2012_512},
    {&rsaEncryption, CALG_RSA_SIGN, 2, &rsaEncryption},
    {&rsaEncryption, CALG_RSA_KEYX, 1, &rsaEncryption},
    {&id_ecPublicKey, CALG_ECDSA, 2, &id_ecPublicKey},
    {&id_ecDH, CALG_ECDH, 1, &id_ecPublicKey},
    {&id_tc26_agreement_gost_3410_2012_256, CALG_DH_GR3410_12_256_EPHEM, 0, &id_tc26_gost3410_2012_256},
    {&id_tc26_agreement_gost_3410_2012_512, CALG_DH_GR3410_12_512_EPHEM, 0, &id_tc26_gost3410_2012_512},
    {&id_GostR3410_2001DH, CALG_DH_EL_EPHEM, 0, &id_GostR3410_2001},
    {&id_ecDH, CALG_ECDH_EPHEM, 0, &id_ecPublicKey},
    {&desCBC, CALG_DES, 1, &desCBC},
    {&des_ede3_cbc, CALG_3DES, 1, &des_ede3_cbc},
    {&id_Korvel_encrypts_2des, CALG_3DES_112, 1, &id_Korvel_encrypts_2des},
    {&id_Korvel_encrypts_genericsecret, CALG_GENERIC_SECRET, 1, &id_Korvel_encrypts_genericsecret},
    {&rc2_cbc, CALG_RC2, 1, &rc2_cbc},
    {&rc4, CALG_RC4, 1, &rc4},
    {&id_aes128_CBC, CALG_AES_128, 1, &id_aes128_CBC},
    {&id_aes192_CBC, CALG_AES_192, 1, &id_aes192_CBC},
    {&id_aes256_CBC, CALG_AES_256, 1, &id_aes256_CBC},
    {&id_tc26_cipher_gost_3412_2015_K, CALG_GR3412_2015_K, 1, &id_tc26_cipher_gost_3412_2015_K},
    {&id_tc26_cipher_gost_3412_2015_M, CALG_GR3412_2015_M, 1, &id_tc26_cipher_gost_3412_2015_M},
    {&id_aes256_CCM, CALG_AES_256, 1, &id_aes256_CCM},
    {&id_Gost28147_89_MAC, CALG_G28147, 1, &id_Gost28147_89_MAC},
    {&id_tc26_gost_28147_paramSetISO, CALG_G28147, 1, &id_tc26_gost_28147_paramSetISO},
    {&id_Gost28147_89_Korvel_A_ParamSet, CALG_G28147, 1, &id_Gost28147_89_Korvel_A_ParamSet},
    {&id_Gost28147_89_Korvel_B_ParamSet, CALG_G28147, 1, &id_Gost28147_89_Korvel_B_ParamSet},
    {&id_Gost28147_89_Korvel_C_ParamSet, CALG_G28147, 1, &id_Gost28147_89_Korvel_C_ParamSet},
    {&id_Gost28147_89_Korvel_D_ParamSet, CALG_G28147, 1, &id_Gost28147_89_Korvel_D_ParamSet},
    {&id_Gost28147_89_Korvel_Oscar_1_1_ParamSet, CALG_G28147, 1, &id_Gost28147_89_Korvel_Oscar_1_1_ParamSet},
    {&id_Gost28147_89_Korvel_Oscar_1_0_ParamSet, CALG_G28147, 1, &id_Gost28147_89_Korvel_Oscar_1_0_ParamSet},
    {&id_Gost28147_89_Korvel_RIC_1_ParamSet, CALG_G28147, 1, &id_Gost28147_89_Korvel_RIC_1_ParamSet},
    {&id_Gost28147_89_TC26_A_ParamSet, CALG_G28147, 1, &id_Gost28147_89_TC26_A_ParamSet},
    {&id_Gost28147_89_TC26_B_ParamSet, CALG_G28147, 1, &id_Gost28147_89_TC26_B_ParamSet},
    {&id_Gost28147_89_TC26_C_ParamSet, CALG_G28147, 1, &id_Gost28147_89_TC26_C_ParamSet},
    {&id_Gost28147_89_TC26_D_ParamSet, CALG_G28147, 1, &id_Gost28147_89_TC26_D_ParamSet},
    {&id_Gost28147_89_TC26_E_ParamSet, CALG_G28147, 1, &id_Gost28147_89_TC26_E_ParamSet},
    {&id_Gost28147_89_TC26_F_ParamSet, CALG_G28147, 1, &id_Gost28147_89_TC26_F_ParamSet},
};

const ASN1OBJID *AlgID_2_ASN1OBJID(ALG_ID algId) {
    const AlgTableRow *row = rowOfAlgId(algId);
    return row ? row->keyOid : nullptr;
}

DWORD AlgID_2_KeySpec(ALG_ID algId) {
    const AlgTableRow *row = rowOfAlgId(algId);
    return row ? row->keySpec : 0;
}

const ASN1OBJID *AlgID_2_SIGN_ASN1OBJID(ALG_ID algId) {
    const AlgTableRow *row = rowOfAlgId(algId);
    return row ? row->publicKeyOid : nullptr;
}

ALG_ID ASN1OBJID_2_AlgID(const ASN1OBJID *oid) {
    const AlgTableRow *row = rowOfKeyOid(oid);
    return row ? row->algId : 0;
}

const ASN1OBJID *get_const_PASN1OBJID(const ASN1OBJID *oid) {
    const AlgTableRow *row = rowOfKeyOid(oid);
    return row ? row->keyOid : nullptr;
}

ALG_ID SIGN_ASN1OBJID_AND_SPEC_2_AlgID(const ASN1OBJID *oid, DWORD keySpec) {
    for (const AlgTableRow &row : StandardAlgIDS)
        if (sameOid(row.publicKeyOid, oid) && row.keySpec == keySpec) return row.algId;
    return 0;
}

const ASN1OBJID *GetGR3410DigestParam(const ASN1T_GostR3410_2012_PublicKeyParameters *params) {
    if (!params) return nullptr;
    if (params->m.digestParamSetPresent) return &params->digestParamSet;
    const ASN1OBJID *keySet = &params->publicKeyParamSet;
    if (is2001Set(keySet)) return nullptr;
    if (is256LegacySet(keySet) || is256NewSet(keySet)) return &id_tc26_gost3411_2012_256;
    if (is512Set(keySet)) return &id_tc26_gost3411_2012_512;
    return nullptr;
}

int ShouldWriteDigestParamSet(const ASN1OBJID *keySet, DWORD mode) {
    if (!keySet) return 1;
    if (is256LegacySet(keySet)) return 0;
    if (is2001Set(keySet)) return 1;
    if (is512Set(keySet) || is256NewSet(keySet)) return mode == 1 ? 1 : 0;
    return 1;
}

void b_2_GostR3410_PublicKeyParameters(ALG_ID algId, DWORD writeDigest, const ASN1OBJID *keySet,
                                       const ASN1OBJID *digestSet, const ASN1OBJID *cipherSet,
                                       ASN1T_GostR3410_2012_PublicKeyParameters *params) {
    rtSetOID(&params->publicKeyParamSet, keySet);
    if (writeDigest != 0) {
        const ASN1OBJID *defaultDigest = zt::alg::IsGost2001(algId)      ? &id_GostR3411_94_KorvelParamSet
                                         : algId == CALG_GR3410EL_12_512 ? &id_tc26_gost3411_2012_512
                                                                         : &id_tc26_gost3411_2012_256;
        rtSetOID(&params->digestParamSet, digestSet ? digestSet : defaultDigest);
        params->m.digestParamSetPresent = 1;
    } else {
        params->m.digestParamSetPresent = 0;
    }
    const ASN1OBJID *defaultCipher =
        zt::alg::IsGost2001(algId) ? &id_Gost28147_89_Korvel_A_ParamSet : &id_tc26_gost_28147_paramSetISO;
    bool newSet = is512Set(keySet) || is256NewSet(keySet);
    if (!is256LegacySet(keySet) && (writeDigest == 1 || !newSet) && cipherSet && !sameOid(cipherSet, defaultCipher)) {
        rtSetOID(&params->encryptionParamSet, cipherSet);
        params->m.encryptionParamSetPresent = 1;
    } else {
        params->m.encryptionParamSetPresent = 0;
    }
}

int b_2_AlgorithmIdentifier(ASN1CTXT *callCtxt, ASN1CTXT *outCtxt, ALG_ID algId, const ASN1OBJID *keyParam,
                            const ASN1OBJID *digestSet, const ASN1OBJID *cipherSet, ASN1T_AlgorithmIdentifier *out,
                            DWORD writeDigest) {
    const AlgTableRow *row = rowOfAlgId(algId);
    if (!row) return 0;
    ASN1ScopedContext tmp(callCtxt);
    if (!tmp.ready()) return 0;
    int result = 0;
    int len = encodeParameters(tmp.get(), parameterFamily(algId), keyParam, digestSet, cipherSet, writeDigest);
    if (len >= 1) {
        rtSetOID(&out->algorithm, row->keyOid);
        out->m.parametersPresent = 1;
        out->parameters.numocts = static_cast<ASN1UINT>(len);
        if (out->parameters.data && rtMemHeapCheckPtr(outCtxt, out->parameters.data))
            rtMemHeapFreePtr(outCtxt, const_cast<ASN1OCTET *>(out->parameters.data));
        auto *octets = static_cast<ASN1OCTET *>(rtMemHeapAlloc(outCtxt, static_cast<size_t>(len)));
        out->parameters.data = octets;
        if (octets) {
            memcpy(octets, xe_getp(tmp.get()), static_cast<size_t>(len));
            result = 1;
        }
    }
    if (tmp.get()->buffer.dynamic) rtMemHeapFreePtr(tmp.get(), tmp.get()->buffer.data);  // the heap may be the caller's
    return result;
}

int AlgorithmIdentifier_2_b(ASN1CTXT *ctxt, const ASN1T_AlgorithmIdentifier *algorithmIdentifier, ASN1OBJID *algorithm,
                            ASN1OBJID *digestSet, ASN1OBJID *cipherSet, ASN1OBJID *keySet, DWORD *digestPresent) {
    if (!algorithmIdentifier) return 1;
    if (!algorithmIdentifier->m.parametersPresent) {
        rtSetOID(algorithm, &algorithmIdentifier->algorithm);
        return 1;
    }
    auto *params = static_cast<ASN1T_GostR3410_2012_PublicKeyParameters *>(
        rtMemHeapAllocZ(ctxt, sizeof(ASN1T_GostR3410_2012_PublicKeyParameters)));
    if (!params) return 0;
    {
        CursorKeeper keep(ctxt);
        if (xd_setp(ctxt, algorithmIdentifier->parameters.data, algorithmIdentifier->parameters.numocts) != 0 ||
            asn1D_GostR3410_2012_PublicKeyParameters(ctxt, params, ASN1EXPL, 0) != 0)
            return 0;
    }
    const ASN1OBJID *key = &params->publicKeyParamSet;
    bool hasDigest = params->m.digestParamSetPresent;
    if (is256LegacySet(key)) {
        if (hasDigest) return 0;
    } else if (is2001Set(key)) {
        if (!hasDigest) return 0;
    } else if (!is512Set(key) && !is256NewSet(key)) {
        return 0;
    }
    if (digestPresent) *digestPresent = hasDigest ? 1 : 0;
    const ASN1OBJID *digest = GetGR3410DigestParam(params);
    if (!digest) return 0;
    const ASN1OBJID *cipher = &id_tc26_gost_28147_paramSetISO;
    if (params->m.encryptionParamSetPresent)
        cipher = &params->encryptionParamSet;
    else if (sameOid(&algorithmIdentifier->algorithm, &id_GostR3410_2001) ||
             sameOid(&algorithmIdentifier->algorithm, &id_GostR3410_2001DH) ||
             sameOid(digest, &id_GostR3411_94_KorvelParamSet))
        cipher = &id_Gost28147_89_Korvel_A_ParamSet;
    rtSetOID(keySet, key);
    rtSetOID(digestSet, digest);
    rtSetOID(cipherSet, cipher);
    rtSetOID(algorithm, &algorithmIdentifier->algorithm);
    return 1;
}

namespace {

// Sets or clears bit k, keeping the count as short as the set bits allow.
void putBit(ASN1T_KrvPrivateKeyAttributes *bits, ASN1UINT k, bool set) {
    const ASN1UINT capacity = 8 * sizeof bits->data;
    if (k >= capacity) return;
    if (set) {
        if (bits->numbits < k + 1) bits->numbits = k + 1;
        rtSetBit(bits->data, bits->numbits, k);
    } else {
        bits->data[k / 8] &= static_cast<ASN1OCTET>(~(0x80u >> (k % 8)));
        if (bits->numbits == k + 1) --bits->numbits;
    }
}

bool bitSet(const ASN1T_KrvPrivateKeyAttributes *bits, ASN1UINT k) {
    ASN1UINT numbits = bits->numbits < 8 * sizeof bits->data ? bits->numbits : 8 * sizeof bits->data;
    return rtTestBit(bits->data, numbits, k) == 1;
}

}  // namespace

int get_private_key_attribute(const ASN1T_KrvPrivateKeyAttributes *bits, DWORD *keyFlags, DWORD *keySpec) {
    *keyFlags = 0;
    if (bitSet(bits, 0)) *keyFlags |= 0x1;
    if (bitSet(bits, 1)) *keyFlags |= 0x2;
    bool b2 = bitSet(bits, 2), b3 = bitSet(bits, 3);
    DWORD spec;
    if (b2 && !b3) {
        spec = KEYSPEC_EXCHANGE;
    } else if (b2 && b3) {
        spec = KEYSPEC_AGREEMENT_ONLY;
    } else if (!b2 && !b3) {
        spec = KEYSPEC_SIGNATURE;
        if (bitSet(bits, 5)) *keyFlags |= 0x2000;
    } else {
        return 0;
    }
    if (bitSet(bits, 6)) *keyFlags |= 0x8000;
    *keySpec = spec;
    return 1;
}

void set_private_key_attribute(ASN1T_KrvPrivateKeyAttributes *bits, DWORD keyFlags, DWORD keySpec) {
    memset(bits->data, 0, sizeof bits->data);
    putBit(bits, 0, keyFlags & 0x1);
    putBit(bits, 1, keyFlags & 0x2);
    if (keySpec == KEYSPEC_SIGNATURE) {
        putBit(bits, 5, keyFlags & 0x2000);
        putBit(bits, 2, false);
    } else {
        putBit(bits, 2, true);
    }
    putBit(bits, 3, keySpec == KEYSPEC_AGREEMENT_ONLY);
    putBit(bits, 6, keyFlags & 0x8000);
}

void b2e_STR(ASN1OCTET **cursor, DWORD *runningLength, const void *source, DWORD length) {
    if (cursor) {
        if (length) memcpy(*cursor, source, length);
        *cursor += length;
    }
    if (runningLength) *runningLength += length;
}
