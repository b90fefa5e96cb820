/* The Streebog-256 and Streebog-512 digests of a file, printed as `openssl dgst` prints them.
 *
 *   file_digests <file>
 *
 * Built against the installed library alone:
 *   cc -std=c11 file_digests.c $(pkg-config --cflags --libs zentaro) */
#include <stdio.h>

#include <zovivira/capi.h>

#include "example_files.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <file>\n", argv[0]);
        return 2;
    }
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContext(&prov, NULL, NULL, PROV_GOST_2012_512, CRYPT_VERIFYCONTEXT))
        return fail("CryptAcquireContext");

    const struct {
        ALG_ID id;
        const char *name;
    } digests[] = {{CALG_GR3411_2012_256, "md_gost12_256"}, {CALG_GR3411_2012_512, "md_gost12_512"}};
    HCRYPTHASH hashes[2] = {0, 0};
    for (int i = 0; i < 2; ++i)
        if (!CryptCreateHash(prov, digests[i].id, 0, 0, &hashes[i])) return fail("CryptCreateHash");
    if (hash_file(argv[1], hashes, 2) != 0) return 1;

    for (int i = 0; i < 2; ++i) {
        BYTE value[64];
        DWORD length = sizeof value;
        if (!CryptGetHashParam(hashes[i], HP_HASHVAL, value, &length, 0)) return fail("CryptGetHashParam");
        /* The digest's bytes in their own order: OpenSSL's GOST engine prints the same text, the standard
         * prints the number the other way round. */
        printf("%s(%s)= ", digests[i].name, argv[1]);
        for (DWORD j = 0; j < length; ++j) printf("%02x", value[j]);
        printf("\n");
        CryptDestroyHash(hashes[i]);
    }
    CryptReleaseContext(prov, 0);
    return 0;
}
