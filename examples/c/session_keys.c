/* A GOST 28147-89 and a Kuznyechik session key encrypt a buffer and decrypt it again.
 *
 *   session_keys
 *
 * Kuznyechik (and Magma) need the setting enable_gr3412 = 1 in the [Parameters] section of the working
 * tree's etc/config.ini; without it the example says so and shows GOST 28147-89 alone.
 * Built against the installed library alone:
 *   cc -std=c11 session_keys.c $(pkg-config --cflags --libs zentaro) */
#include <stdio.h>
#include <string.h>

#include <zovivira/capi.h>

static void show(const char *what, const BYTE *bytes, DWORD length) {
    printf("  %-10s", what);
    for (DWORD i = 0; i < length; ++i) printf("%02x", bytes[i]);
    printf("\n");
}

/* Encrypts the text in the mode, decrypts it under the same IV and compares; 0 when it came back. */
static int round_trip(HCRYPTPROV prov, ALG_ID id, const char *name, DWORD mode) {
    static const char text[] = "Session keys encrypt buffers of any length.";
    HCRYPTKEY key = 0;
    if (!CryptGenKey(prov, id, 0, &key)) {
        printf("%s: CryptGenKey failed: 0x%08X\n", name, (unsigned)GetLastError());
        return 1;
    }
    BYTE iv[16];
    DWORD ivLength = sizeof iv;
    BYTE buffer[64];
    DWORD length = (DWORD)strlen(text);
    memcpy(buffer, text, length);
    int failed = !CryptSetKeyParam(key, KP_MODE, (const BYTE *)&mode, 0) ||
                 !CryptGetKeyParam(key, KP_IV, iv, &ivLength, 0) ||
                 !CryptEncrypt(key, 0, TRUE, 0, buffer, &length, sizeof buffer);
    if (!failed) {
        printf("%s, mode %u, %u text bytes:\n", name, (unsigned)mode, (unsigned)strlen(text));
        show("IV", iv, ivLength);
        show("cipher", buffer, length);
        /* The final block drew a fresh IV: the message's own is set again to decrypt it. */
        failed = !CryptSetKeyParam(key, KP_IV, iv, 0) || !CryptDecrypt(key, 0, TRUE, 0, buffer, &length);
    }
    if (failed) {
        printf("%s: failed: 0x%08X\n", name, (unsigned)GetLastError());
    } else {
        failed = length != strlen(text) || memcmp(buffer, text, length) != 0;
        printf("  decrypted: %s\n", failed ? "DIFFERS from the text" : "equals the text");
    }
    CryptDestroyKey(key);
    return failed;
}

int main(void) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContext(&prov, NULL, NULL, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT)) {
        printf("CryptAcquireContext failed: 0x%08X\n", (unsigned)GetLastError());
        return 1;
    }
    int failed = round_trip(prov, CALG_G28147, "GOST 28147-89", CRYPT_MODE_CFB);
    HCRYPTKEY probe = 0;
    if (CryptGenKey(prov, CALG_GR3412_2015_K, 0, &probe)) {
        CryptDestroyKey(probe);
        failed |= round_trip(prov, CALG_GR3412_2015_K, "Kuznyechik", CRYPT_MODE_CTR);
    } else {
        printf("Kuznyechik: off (0x%08X); set enable_gr3412 = 1 under [Parameters] in etc/config.ini\n",
               (unsigned)GetLastError());
    }
    CryptReleaseContext(prov, 0);
    return failed;
}
