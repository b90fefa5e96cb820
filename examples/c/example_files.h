/* What the C examples share: a failed step reported with its last error, files read whole or hashed piece by
 * piece, and files written. Each example includes it from its own folder, so building one stays a single cc
 * command. */
#ifndef ZT_EXAMPLE_FILES_H
#define ZT_EXAMPLE_FILES_H

#include <stdio.h>
#include <stdlib.h>

#include <zovivira/capi.h>

/* The first buffer of a whole read, doubled as the file goes on; and the piece a file is hashed in. */
enum { kFirstRead = 1 << 16, kHashPiece = 1 << 16 };

static inline int fail(const char *step) {
    fprintf(stderr, "%s failed: 0x%08X\n", step, (unsigned)GetLastError());
    return 1;
}

/* The file's whole content in a buffer the caller frees, or NULL after a line that names the file and the reason.
 * A part is never handed out as the whole: a read error fails, and so does a file longer than a DWORD (the length
 * every CryptoAPI call takes) can count. The buffer grows as the file is read, so a pipe serves too. */
static inline BYTE *read_file(const char *path, DWORD *length) {
    FILE *file = fopen(path, "rb");
    if (file == NULL) {
        perror(path);
        return NULL;
    }
    const size_t longest = (DWORD)-1;
    BYTE *bytes = NULL;
    size_t size = 0, capacity = 0;
    const char *problem = NULL;
    for (;;) {
        if (size == capacity) {
            /* Full at the longest length a DWORD counts: one byte more and the file is too long. */
            if (capacity == longest) {
                if (fgetc(file) != EOF) problem = "longer than a DWORD length can count (4294967295 bytes)";
                break;
            }
            capacity = capacity == 0 ? kFirstRead : capacity > longest / 2 ? longest : 2 * capacity;
            BYTE *grown = realloc(bytes, capacity);
            if (grown == NULL) {
                problem = "not enough memory to read it whole";
                break;
            }
            bytes = grown;
        }
        size += fread(bytes + size, 1, capacity - size, file);
        if (size < capacity) break; /* the end of the file, or an error that ferror tells */
    }
    const int unreadable = ferror(file);
    if (unreadable)
        perror(path);
    else if (problem != NULL)
        fprintf(stderr, "%s: %s\n", path, problem);
    fclose(file);
    if (unreadable || problem != NULL) {
        free(bytes);
        return NULL;
    }
    *length = (DWORD)size;
    return bytes;
}

/* The file's content fed to each of the hashes a piece at a time, to its end, so that a file of any length is
 * hashed whole without being held in memory; 0, or 1 after a line that names the file or the failed step. */
static inline int hash_file(const char *path, const HCRYPTHASH *hashes, int count) {
    FILE *file = fopen(path, "rb");
    if (file == NULL) {
        perror(path);
        return 1;
    }
    BYTE piece[kHashPiece];
    size_t got = 0;
    int rc = 0;
    while (rc == 0 && (got = fread(piece, 1, sizeof piece, file)) > 0)
        for (int i = 0; i < count && rc == 0; ++i)
            if (!CryptHashData(hashes[i], piece, (DWORD)got, 0)) rc = fail("CryptHashData");
    /* fread gives 0 at an error as at the end: only ferror tells a cut read from the whole file. */
    if (rc == 0 && ferror(file)) {
        perror(path);
        rc = 1;
    }
    fclose(file);
    return rc;
}

/* The container's full name, "\\.\<reader>\<name>", into out; 0, or 1 after a report when it does not fit: a
 * cut name would be another container's. */
static inline int container_path(char *out, size_t size, const char *reader, const char *name) {
    const int length = snprintf(out, size, "\\\\.\\%s\\%s", reader, name);
    if (length >= 0 && (size_t)length < size) return 0;
    fprintf(stderr, "the container name %s in %s is too long\n", name, reader);
    return 1;
}

/* The bytes written to the file; 0, or 1 after a line that names the file. fwrite only fills a buffer: a full
 * disk shows at fclose, which is checked as well. */
static inline int write_file(const char *path, const BYTE *bytes, DWORD length) {
    FILE *file = fopen(path, "wb");
    if (file == NULL) {
        perror(path);
        return 1;
    }
    const int written = fwrite(bytes, 1, length, file) == length;
    const int closed = fclose(file) == 0;
    if (written && closed) return 0;
    perror(path);
    return 1;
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

/* A new signature key in the context, its public key written to the file; the public key's length, or 0 after a
 * report. */
static inline DWORD make_signature_key(HCRYPTPROV prov, const char *publicKeyPath) {
    HCRYPTKEY key = 0;
    if (!CryptGenKey(prov, AT_SIGNATURE, 0, &key)) return fail("CryptGenKey"), 0;
    CryptDestroyKey(key);
    return write_public_key(prov, AT_SIGNATURE, publicKeyPath);
}

/* The file's GOST R 34.11-2012 256 digest signed with the context's signature key, r || s little-endian, written
 * to the signature file; its length, or 0 after a report. */
static inline DWORD sign_file(HCRYPTPROV prov, const char *path, const char *signaturePath) {
    HCRYPTHASH hash = 0;
    BYTE signature[128];
    DWORD signatureLength = sizeof signature;
    if (!CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &hash)) return fail("CryptCreateHash"), 0;
    if (hash_file(path, &hash, 1) != 0) return 0;
    if (!CryptSignHash(hash, AT_SIGNATURE, NULL, 0, signature, &signatureLength)) return fail("CryptSignHash"), 0;
    CryptDestroyHash(hash);
    return write_file(signaturePath, signature, signatureLength) == 0 ? signatureLength : 0;
}

#endif
