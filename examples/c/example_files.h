/* What the C examples share: a failed step reported with its last error, and whole files read and written.
 * Each example includes it from its own folder, so building one stays a single cc command. */
#ifndef ZT_EXAMPLE_FILES_H
#define ZT_EXAMPLE_FILES_H

#include <stdio.h>
#include <stdlib.h>

#include <zovivira/capi.h>

enum { kMaxFile = 1 << 20 };

static inline int fail(const char *step) {
    fprintf(stderr, "%s failed: 0x%08X\n", step, (unsigned)GetLastError());
    return 1;
}

/* The file's bytes (at most kMaxFile) in a buffer the caller frees, or NULL. */
static inline BYTE *read_file(const char *path, DWORD *length) {
    FILE *file = fopen(path, "rb");
    if (file == NULL) {
        perror(path);
        return NULL;
    }
    BYTE *bytes = malloc(kMaxFile);
    *length = bytes ? (DWORD)fread(bytes, 1, kMaxFile, file) : 0;
    fclose(file);
    return bytes;
}

static inline int write_file(const char *path, const BYTE *bytes, DWORD length) {
    FILE *file = fopen(path, "wb");
    if (file == NULL || fwrite(bytes, 1, length, file) != length) {
        perror(path);
        if (file != NULL) fclose(file);
        return 1;
    }
    return fclose(file) == 0 ? 0 : 1;
}

/* The key's public key as a DER SubjectPublicKeyInfo, written to the file; its length, or 0 after a report. */
static inline DWORD write_public_key(HCRYPTPROV prov, DWORD spec, const char *path) {
    DWORD infoLength = 0, derLength = 0;
    if (!CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING, NULL, &infoLength))
        return fail("CryptExportPublicKeyInfo"), 0;
    CERT_PUBLIC_KEY_INFO *info = malloc(infoLength);
    if (info == NULL || !CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING, info, &infoLength))
        return fail("CryptExportPublicKeyInfo"), 0;
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, NULL, &derLength))
        return fail("CryptEncodeObject"), 0;
    BYTE *der = malloc(derLength);
    if (der == NULL || !CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, der, &derLength))
        return fail("CryptEncodeObject"), 0;
    const int rc = write_file(path, der, derLength);
    free(der);
    free(info);
    return rc == 0 ? derLength : 0;
}

/* The file's GOST R 34.11-2012 256 digest signed with the context's signature key, r || s little-endian, written
 * to the signature file; its length, or 0 after a report. */
static inline DWORD sign_file(HCRYPTPROV prov, const char *path, const char *signaturePath) {
    DWORD dataLength = 0;
    BYTE *data = read_file(path, &dataLength);
    if (data == NULL) return 0;
    HCRYPTHASH hash = 0;
    BYTE signature[128];
    DWORD signatureLength = sizeof signature;
    if (!CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &hash)) return fail("CryptCreateHash"), 0;
    if (!CryptHashData(hash, data, dataLength, 0)) return fail("CryptHashData"), 0;
    if (!CryptSignHash(hash, AT_SIGNATURE, NULL, 0, signature, &signatureLength)) return fail("CryptSignHash"), 0;
    CryptDestroyHash(hash);
    free(data);
    return write_file(signaturePath, signature, signatureLength) == 0 ? signatureLength : 0;
}

#endif
