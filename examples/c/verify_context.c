/* A verify-only context of the engine's GOST R 34.10-2012 (256) provider: random bytes, the provider's name
 * and type and the algorithms it offers, then the release.
 *
 *   verify_context
 *
 * Built against the installed library alone:
 *   cc -std=c11 verify_context.c $(pkg-config --cflags --libs zentaro) */
#include <stdio.h>

#include <zovivira/capi.h>

static int fail(const char *step) {
    fprintf(stderr, "%s failed: 0x%08X\n", step, (unsigned)GetLastError());
    return 1;
}

int main(void) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContext(&prov, NULL, NULL, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT))
        return fail("CryptAcquireContext");

    BYTE random[16];
    if (!CryptGenRandom(prov, sizeof random, random)) return fail("CryptGenRandom");
    printf("random bytes:");
    for (size_t i = 0; i < sizeof random; ++i) printf(" %02x", random[i]);
    printf("\n");

    char name[64];
    DWORD length = sizeof name;
    if (!CryptGetProvParam(prov, PP_NAME, (BYTE *)name, &length, 0)) return fail("PP_NAME");
    DWORD type = 0;
    length = sizeof type;
    if (!CryptGetProvParam(prov, PP_PROVTYPE, (BYTE *)&type, &length, 0)) return fail("PP_PROVTYPE");
    printf("provider: %s, type %u\n", name, (unsigned)type);

    printf("algorithms:\n");
    PROV_ENUMALGS_EX algorithm;
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        length = sizeof algorithm;
        if (!CryptGetProvParam(prov, PP_ENUMALGS_EX, (BYTE *)&algorithm, &length, flags)) break;
        printf("  0x%04X %-20s %4u bits (%u-%u)  %s\n", (unsigned)algorithm.aiAlgid, algorithm.szName,
               (unsigned)algorithm.dwDefaultLen, (unsigned)algorithm.dwMinLen, (unsigned)algorithm.dwMaxLen,
               algorithm.szLongName);
    }
    if (GetLastError() != ERROR_NO_MORE_ITEMS) return fail("PP_ENUMALGS_EX");

    if (!CryptReleaseContext(prov, 0)) return fail("CryptReleaseContext");
    printf("context released\n");
    return 0;
}
