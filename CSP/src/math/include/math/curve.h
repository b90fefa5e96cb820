// Elliptic curves and points: the curve, point and curve-parameter records, curve creation, the
// built-in table of curve parameter sets, and the point arithmetic in its five coordinate forms.
#pragma once

#include <provider/callctx.h>
#include <provider/params.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct DataBlob;

#define CURVE_MAX_LEN 64

/* Coordinate forms of a point (a curve's form is that of its base point: 0, 1 or 2). */
#define EC_FORM_WEIERSTRASS 0u
#define EC_FORM_EDWARDS 1u
#define EC_FORM_EDWARDS_INVERTED 2u
#define EC_FORM_EDWARDS_EXTENDED 3u
#define EC_FORM_MONTGOMERY 4u

typedef struct EllipticPoint {
    uint64_t *x;
    uint64_t *y;
    uint64_t *z;
    uint64_t *t;
    int32_t infinity;
    DWORD form;
} EllipticPoint;

typedef struct EllipticCurve {
    const uint64_t *a;
    const uint64_t *b;
    const uint64_t *p;
    const uint64_t *q;
    DWORD aSmall;
    DWORD aNegative;
    DWORD eNegative;
    DWORD mulMode;
    DWORD len;
    EllipticPoint *basePoint;
    struct DataBlob *reduceBlob;
    const uint64_t *reduceTab;
    const uint64_t *twoP;
    BYTE pCopy[CURVE_MAX_LEN];
    BYTE qCopy[CURVE_MAX_LEN];
    BYTE edwS[CURVE_MAX_LEN];
    BYTE edwT[CURVE_MAX_LEN];
    const uint64_t *d;
    BYTE montAOver3B[CURVE_MAX_LEN];
    BYTE montA[CURVE_MAX_LEN];
    BYTE montB[CURVE_MAX_LEN];
    BYTE montA24[CURVE_MAX_LEN];
    EllipticPoint *montBasePoint;
    DWORD form;
    DWORD aLong;
    DWORD pLen;
} EllipticCurve;

/* The curve values of a parameter set, as views of constant values. */
typedef struct CertParams {
    struct DataBlob *p;
    struct DataBlob *q;
    struct DataBlob *a;
    struct DataBlob *b;
    struct DataBlob *x;
    struct DataBlob *y;
    struct DataBlob *d;
    DWORD signFlag;
    DWORD mulMode;
    DWORD form;
} CertParams;

/* An entry of the built-in curve table: the dotted OID and the curve part of a parameter-set row. */
typedef struct EllipticCurveParamsEntry {
    const char *oidText;
    OID_PARAMS_ROW params;
} EllipticCurveParamsEntry;

#define ELLIPTIC_CURVES_PARAMS_COUNT 23
/* Entries whose next entry is their Weierstrass companion: bit i set for Edwards entry i. */
#define ELLIPTIC_CURVES_EDWARDS_MASK 0x22A02u

extern const EllipticCurveParamsEntry EllipticCurvesParams[ELLIPTIC_CURVES_PARAMS_COUNT];

/* Temporaries of doubling and addition: ten field elements, each followed by a guard word. */
#define EC_WORK_SLOTS 10
#define EC_WORK_SLOT_BYTES 72
typedef struct EllipticWorkArea {
    uint64_t slots[EC_WORK_SLOTS][EC_WORK_SLOT_BYTES / 8];
} EllipticWorkArea;

/* Curves and parameter records. */
EllipticCurve *CreateEllipticCurve(_KV_CALL_CTX_ *ctx, const CertParams *params);
void DestroyEllipticCurve(_KV_CALL_CTX_ *ctx, EllipticCurve *curve);
int CreateCertParamsByOIDParams(_KV_CALL_CTX_ *ctx, const OID_PARAMS_ROW *row, CertParams *params);
void DestroyCertParams(_KV_CALL_CTX_ *ctx, CertParams *params);
EllipticCurve *CreateEllipticCurveByOID(_KV_CALL_CTX_ *ctx, const char *oid, DWORD form);
const uint64_t *getQParamByOID(const char *oid);
DWORD getBasePointTypeByOID(const char *oid);

/* Points. */
EllipticPoint *CreateEllipticPoint(_KV_CALL_CTX_ *ctx, const void *x, const void *y, const void *z, DWORD len);
EllipticPoint *CreateEllipticPoint_32(_KV_CALL_CTX_ *ctx, const void *x, const void *y, const void *z, DWORD len);
struct KeyMaterial;
EllipticPoint *CreateEllipticPointFromKeyMaterial(_KV_CALL_CTX_ *ctx, const struct KeyMaterial *key,
                                                  const EllipticCurve *curve);
int GetEdwardsExtension(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *point);
void DestroyEllipticPoint(_KV_CALL_CTX_ *ctx, EllipticPoint *point);
void CopyEllipticPoint(EllipticPoint *dst, const EllipticPoint *src, const EllipticCurve *curve);
int InitElPointFromPoint(void *storage, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve);

/* Point checks and normalisation. */
int IsEllipticPoint(_KV_CALL_CTX_ *ctx, const EllipticPoint *point, const EllipticCurve *curve);
int IsEllipticPoint_Common(_KV_CALL_CTX_ *ctx, const EllipticPoint *point, const EllipticCurve *curve);
int NormalizeElPoint(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *point);
int NormalizeElPointToWeierstrass(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *point);
int NormalizeElPointToWeierstrassXonly(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *point);
int NormalizeWeierstrassXonly(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *point);
int NormalizeEdwardsToWeierstrassXonly(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *point);

/* Conversions between coordinate forms: R = P in the target form. */
int ElPointTransformUniversal(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve);
int ToWeierstrass_Common(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve);
int WeierstrassToEdwards(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve);
int WeierstrassToEdwardsInverted(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p,
                                 const EllipticCurve *curve);
int WeierstrassToMontgomery(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve);
int EdwardsToWeierstrass(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve);
int EdwardsInvertedToWeierstrass(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p,
                                 const EllipticCurve *curve);
int MontgomeryToWeierstrass(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve);
int EdwardsToMontgomery(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve);
int EdwardsInvertedToMontgomery(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p,
                                const EllipticCurve *curve);
int MontgomeryToEdwards(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve);
int MontgomeryToEdwardsInverted(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p,
                                const EllipticCurve *curve);
int WeierstrassToJacobi(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve);
int JacobiToWeierstrass(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve);

/* Doubling and addition. */
int DoubleElPoint_Common(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve,
                         EllipticWorkArea *work);
int DoubleElPoint(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve,
                  EllipticWorkArea *work);
int DoubleElPointEdwardsExtended(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p,
                                 const EllipticCurve *curve, EllipticWorkArea *work);
int MultiDoubleElPoint(_KV_CALL_CTX_ *ctx, const EllipticPoint *p, EllipticPoint *r, const EllipticCurve *curve,
                       EllipticWorkArea *work, int start, DWORD count);
int AddElPoints_Common(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticPoint *q,
                       const EllipticCurve *curve, EllipticWorkArea *work);
int AddElPointsCMO(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticPoint *q,
                   const EllipticCurve *curve, EllipticWorkArea *work);
int ReduceElPointsToCommonZ(_KV_CALL_CTX_ *ctx, EllipticPoint *p, EllipticPoint *q, const EllipticCurve *curve);
int RandomizeZ(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *point, const uint64_t *r);

#ifdef __cplusplus
}
#endif
