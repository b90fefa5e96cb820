// Converters between the engine's 32-bit algorithm ids and the ASN.1 world: key and cipher OIDs,
// AlgorithmIdentifier parameters with their GOST R 34.10 parameter sets, and the private-key
// attribute bits of the key-container format. All of them are pure functions over their arguments
// and the read-only algorithm table; only b_2_AlgorithmIdentifier and AlgorithmIdentifier_2_b run a
// codec. They record nothing themselves: failure is a 0 or null result.
#ifndef ASN1FN_ALGID_CONVERT_H
#define ASN1FN_ALGID_CONVERT_H

#include "gost.h"
#include "keycontainer.h"
#include "x509.h"
#include "winapi/types.h"

// Key specs of the algorithm table.
enum : DWORD { KEYSPEC_AGREEMENT_ONLY = 0, KEYSPEC_EXCHANGE = 1, KEYSPEC_SIGNATURE = 2 };

// One row of the algorithm table: the key OID, the algorithm id, the key spec, and the OID under
// which the key is published in certificates and key files.
struct AlgTableRow {
    const ASN1OBJID *keyOid;
    ALG_ID algId;
    DWORD keySpec;
    const ASN1OBJID *publicKeyOid;
};

// The 41 rows in lookup order: every lookup stops at the first match.
extern const AlgTableRow StandardAlgIDS[41];

const ASN1OBJID *AlgID_2_ASN1OBJID(ALG_ID algId);
// 0 also for an id missing from the table.
DWORD AlgID_2_KeySpec(ALG_ID algId);
const ASN1OBJID *AlgID_2_SIGN_ASN1OBJID(ALG_ID algId);
ALG_ID ASN1OBJID_2_AlgID(const ASN1OBJID *oid);
// The table's own constant equal to oid, which outlives the caller's buffer; null when none is.
const ASN1OBJID *get_const_PASN1OBJID(const ASN1OBJID *oid);
ALG_ID SIGN_ASN1OBJID_AND_SPEC_2_AlgID(const ASN1OBJID *oid, DWORD keySpec);

// The digest parameter set that goes with a public key's parameters (a pointer into the record
// when it carries one), or null.
const ASN1OBJID *GetGR3410DigestParam(const ASN1T_GostR3410_2012_PublicKeyParameters *params);
// 1 when the digest parameter set is to be written for this key set, else 0; mode is the
// provider's configured choice for the 512-bit and new 256-bit sets.
int ShouldWriteDigestParamSet(const ASN1OBJID *keySet, DWORD mode);

// Fills params for writing: the key set (which must be given), the digest set (or the algorithm's
// default) when writeDigest is not 0, and the cipher set only where it is needed.
void b_2_GostR3410_PublicKeyParameters(ALG_ID algId, DWORD writeDigest, const ASN1OBJID *keySet,
                                       const ASN1OBJID *digestSet, const ASN1OBJID *cipherSet,
                                       ASN1T_GostR3410_2012_PublicKeyParameters *params);

// Fills out with the key OID of algId and its encoded parameters (the parameter octets on the heap of
// outCtxt). The encoding runs in a temporary context that shares the heap of callCtxt when one is
// given. 1 on success; 0 for symmetric ids, ids missing from the table, a missing key parameter OID
// or a failed encoding or allocation.
int b_2_AlgorithmIdentifier(ASN1CTXT *callCtxt, ASN1CTXT *outCtxt, ALG_ID algId, const ASN1OBJID *keyParam,
                            const ASN1OBJID *digestSet, const ASN1OBJID *cipherSet, ASN1T_AlgorithmIdentifier *out,
                            DWORD writeDigest);

// Reads the GOST parameter sets back from an algorithm identifier, decoding on ctxt's heap (the
// context's cursor is restored afterwards). A null identifier gives 1 and writes nothing; one without
// parameters gives 1 and writes only the algorithm OID. 0 when the parameters are no GOST R 34.10
// public-key parameters or their digest set does not suit their key set; the OID outputs are then
// unchanged. digestPresent may be null.
int AlgorithmIdentifier_2_b(ASN1CTXT *ctxt, const ASN1T_AlgorithmIdentifier *algorithmIdentifier, ASN1OBJID *algorithm,
                            ASN1OBJID *digestSet, ASN1OBJID *cipherSet, ASN1OBJID *keySet, DWORD *digestPresent);

// Key flags (0x1, 0x2, 0x2000, 0x8000) and key spec from the attribute bits; 0 for the invalid
// combination of bit 3 without bit 2 (the flags then partly filled, the key spec untouched).
int get_private_key_attribute(const ASN1T_KrvPrivateKeyAttributes *bits, DWORD *keyFlags, DWORD *keySpec);
// The attribute bits for key flags and a key spec, the bit count kept as short as DER writes it.
void set_private_key_attribute(ASN1T_KrvPrivateKeyAttributes *bits, DWORD keyFlags, DWORD keySpec);

// Two-pass blob building: copies the octets to *cursor and advances it when cursor is given, adds
// the length to *runningLength when that is given.
void b2e_STR(ASN1OCTET **cursor, DWORD *runningLength, const void *source, DWORD length);

#endif  // ASN1FN_ALGID_CONVERT_H
