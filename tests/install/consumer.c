/* A user's C11 program built against the installed tree: the unsuffixed CryptoAPI names (wide with
 * -DUNICODE, narrow without) and the named constants. It hashes the first message of GOST R 34.11-2012
 * with Streebog-256, compares the digest with the value OpenSSL's GOST engine prints, and round-trips a
 * buffer through a GOST 28147-89 session key in CBC mode; a key pair made without CRYPT_SILENT in this process
 * without a screen fails with a text that says so. */
#include <stdio.h>
#include <string.h>

#include <zovivira/capi.h>

static int fail(const char *step) {
    fprintf(stderr, "%s failed: 0x%08X\n", step, (unsigned)GetLastError());
    return 1;
}

int main(void) {
    static const char message[] = "012345678901234567890123456789012345678901234567890123456789012";
    /* As OpenSSL's GOST engine prints it: the reverse of the standard's printed value. */
    static const BYTE expected[32] = {0x9d, 0x15, 0x1e, 0xef, 0xd8, 0x59, 0x0b, 0x89, 0xda, 0xa6, 0xba,
                                      0x6c, 0xb7, 0x4a, 0xf9, 0x27, 0x5d, 0xd0, 0x51, 0x02, 0x6b, 0xb1,
                                      0x49, 0xa4, 0x52, 0xfd, 0x84, 0xe5, 0xe5, 0x7b, 0x55, 0x00};
    HCRYPTPROV prov = 0;
    /* TCHAR text goes to the unsuffixed names in either build (-Werror would catch a narrow one going wide). */
    LPCTSTR no_container = NULL;
    if (!CryptAcquireContext(&prov, no_container, NULL, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT))
        return fail("CryptAcquireContext");

    HCRYPTHASH hash = 0;
    BYTE digest[32];
    DWORD length = sizeof digest;
    if (!CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &hash)) return fail("CryptCreateHash");
    if (!CryptHashData(hash, (const BYTE *)message, (DWORD)strlen(message), 0)) return fail("CryptHashData");
    if (!CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0)) return fail("CryptGetHashParam");
    CryptDestroyHash(hash);
    if (length != sizeof expected || memcmp(digest, expected, sizeof expected) != 0) {
        fprintf(stderr, "Streebog-256 digest differs from OpenSSL's\n");
        return 1;
    }
    printf("Streebog-256 digest equals OpenSSL's\n");

    /* A failed call leaves its reason in the last error. */
    if (CryptCreateHash(prov, CALG_GR3412_2015_K, 0, 0, &hash) || GetLastError() != (DWORD)NTE_BAD_ALGID) {
        fprintf(stderr, "a cipher id as a hash: 0x%08X, expected NTE_BAD_ALGID\n", (unsigned)GetLastError());
        return 1;
    }

    char text[512];
    if (CSP_FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, NULL, GetLastError(), 0, text, sizeof text, NULL) == 0) {
        fprintf(stderr, "NTE_BAD_ALGID has no text\n");
        return 1;
    }
    printf("NTE_BAD_ALGID: %s\n", text);

    HCRYPTKEY key = 0;
    DWORD mode = CRYPT_MODE_CBC;
    BYTE buffer[32] = "a buffer of twenty-nine bytes.";
    BYTE plain[sizeof buffer];
    DWORD size = 29;
    memcpy(plain, buffer, sizeof plain);
    if (!CryptGenKey(prov, CALG_G28147, 0, &key)) return fail("CryptGenKey");
    if (!CryptSetKeyParam(key, KP_MODE, (const BYTE *)&mode, 0)) return fail("CryptSetKeyParam(KP_MODE)");
    BYTE iv[8], next[8];
    DWORD ivLength = sizeof iv;
    if (!CryptGetKeyParam(key, KP_IV, iv, &ivLength, 0)) return fail("CryptGetKeyParam(KP_IV)");
    if (!CryptEncrypt(key, 0, TRUE, 0, buffer, &size, sizeof buffer)) return fail("CryptEncrypt");
    /* The final block ends the message and draws a fresh IV for the next one: the IV the message started
     * with is set again for its decryption. */
    ivLength = sizeof next;
    if (!CryptGetKeyParam(key, KP_IV, next, &ivLength, 0)) return fail("CryptGetKeyParam(KP_IV)");
    if (memcmp(next, iv, sizeof iv) == 0 || memcmp(next, buffer + 24, 8) == 0) {
        fprintf(stderr, "KP_IV after the final block is not a fresh IV\n");
        return 1;
    }
    if (!CryptSetKeyParam(key, KP_IV, iv, 0)) return fail("CryptSetKeyParam(KP_IV)");
    if (size != 32 || memcmp(buffer, plain, 29) == 0) {
        fprintf(stderr, "CBC encryption gave %u bytes\n", (unsigned)size);
        return 1;
    }
    if (!CryptDecrypt(key, 0, TRUE, 0, buffer, &size)) return fail("CryptDecrypt");
    if (size != 29 || memcmp(buffer, plain, 29) != 0) {
        fprintf(stderr, "CBC decryption did not give the buffer back\n");
        return 1;
    }
    printf("GOST 28147-89 CBC session key round trip\n");
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);

    /* A key pair made without CRYPT_SILENT asks for the container's password; in a process without a screen
     * nobody can be asked, and the text of the code says so. */
    const char *container = "\\\\.\\HDIMAGE\\consumer-no-screen";
    if (!CryptAcquireContextA(&prov, container, NULL, PROV_GOST_2012_256, CRYPT_NEWKEYSET))
        return fail("CryptAcquireContext(CRYPT_NEWKEYSET)");
    const BOOL generated = CryptGenKey(prov, AT_SIGNATURE, 0, &key);
    const DWORD refused = GetLastError();
    CryptReleaseContext(prov, 0);
    CryptAcquireContextA(&prov, container, NULL, PROV_GOST_2012_256, CRYPT_DELETEKEYSET);
    if (generated || refused != (DWORD)SCARD_W_CANCELLED_BY_USER) {
        fprintf(stderr, "a key without a screen to ask: 0x%08X, expected SCARD_W_CANCELLED_BY_USER\n",
                (unsigned)refused);
        return 1;
    }
    const DWORD textLength = CSP_FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, NULL, refused, 0, text, sizeof text, NULL);
    if (textLength != strlen(text) || strstr(text, "no screen") == NULL) {
        fprintf(stderr, "SCARD_W_CANCELLED_BY_USER reads \"%s\" (%u)\n", text, (unsigned)textLength);
        return 1;
    }
    printf("no screen: %s\n", text);
#ifdef UNICODE
    printf("built with the wide names\n");
#else
    printf("built with the narrow names\n");
#endif
    return 0;
}
