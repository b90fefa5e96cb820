// The touch collector: a random source that turns the timing and position of the user's touches on the
// random-seeding screen into random bytes, with statistical tests on every run.
#pragma once

#include <support/supsys.h>
#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BIO_EVENT_TOUCH 1u
#define BIO_MIN_LENGTH 43u

typedef struct BIO_STATE {
    void *moduleContext;
    DWORD result;
    uint64_t collected;
    uint64_t needed;
    BYTE *output;
    BYTE *packedOutput;
    uint64_t remaining;
    uint64_t outputLength;
    DWORD progressMaximum;
    DWORD olderInterval;
    DWORD previousInterval;
    DWORD olderTime;
    DWORD previousTime;
    DWORD primed;
    DWORD delay;
    DWORD totalTime;
    DWORD totalTimeCopy;
    DWORD showTime;
    BYTE *nibbles;
    BYTE restarted;
    DWORD *xValues;
    DWORD *yValues;
    DWORD *delays;
} BIO_STATE;

/* One touch: 1 when the collection is complete and passed its tests (the output holds the bytes), else 0. */
ZT_EXPORT int bio_next_step(BIO_STATE *state, DWORD kind, DWORD interval, DWORD x, DWORD y);
/* 1 when 16 * (sum of the squared counts of the low nibbles) / count - count is below 30.57. */
ZT_EXPORT int check_result_halfbytes(const BYTE *nibbles, uint64_t count);
/* A time setting under \local\KeyDevices\, else \global\KeyDevices\, else the default; never negative. */
ZT_EXPORT DWORD get_sys_user_time(const char *name, DWORD fallback);
ZT_EXPORT const TSupSysFunctionTable_ *bio_gui_rndm_get_table(void);

#ifdef __cplusplus
}
#endif
