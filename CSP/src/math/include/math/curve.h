// The elliptic-curve and point records that the curve code builds and the key material reads.
#pragma once

#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct DataBlob;

#define CURVE_MAX_LEN 64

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

#ifdef __cplusplus
}
#endif
