/* A named key container on the key-folder carrier: made with a GOST R 34.10-2012 signature key, signed with
 * by a later process, the signature verified against the public key the first process exported, removed.
 *
 *   container_signing create <name> <public key out>     (DER SubjectPublicKeyInfo)
 *   container_signing sign   <name> <file> <signature out>
 *   container_signing verify <public key> <file> <signature>
 *   container_signing delete <name>
 *
 * The container is "\\.\HDIMAGE\<name>", a folder below the working tree. It is made silently: made
 * otherwise, it would ask the user for a password in a window. The signature is r || s, little-endian
 * (OpenSSL's GOST engine takes the same bytes in the reverse order).
 * Built against the installed library alone:
 *   cc -std=c11 container_signing.c $(pkg-config --cflags --libs zentaro) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zovivira/capi.h>

#include "example_files.h"

static int create(const char *name, const char *publicKeyPath) {
    char container[300];
    if (container_path(container, sizeof container, "HDIMAGE", name) != 0) return 1;
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContext(&prov, container, NULL, PROV_GOST_2012_256, CRYPT_NEWKEYSET | CRYPT_SILENT))
        return fail("CryptAcquireContext(CRYPT_NEWKEYSET)");
    const DWORD derLength = make_signature_key(prov, publicKeyPath);
    CryptReleaseContext(prov, 0);
    if (derLength != 0) {
        printf("made %s with a signature key (%u-byte public key info)\n", container, (unsigned)derLength);
        return 0;
    }
    /* A container left behind would make the same command fail until it is deleted: a failed create removes it. */
    if (!CryptAcquireContext(&prov, container, NULL, PROV_GOST_2012_256, CRYPT_DELETEKEYSET))
        fail("CryptAcquireContext(CRYPT_DELETEKEYSET)");
    return 1;
}

static int sign(const char *name, const char *path, const char *signaturePath) {
    char container[300];
    if (container_path(container, sizeof container, "HDIMAGE", name) != 0) return 1;
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContext(&prov, container, NULL, PROV_GOST_2012_256, 0)) return fail("CryptAcquireContext");
    const DWORD signatureLength = sign_file(prov, path, signaturePath);
    if (signatureLength != 0)
        printf("signed %s with the key of %s: %u-byte signature\n", path, container, (unsigned)signatureLength);
    CryptReleaseContext(prov, 0);
    return signatureLength != 0 ? 0 : 1;
}

static int verify(const char *publicKeyPath, const char *path, const char *signaturePath) {
    DWORD derLength = 0, signatureLength = 0, infoLength = 0;
    BYTE *der = read_file(publicKeyPath, &derLength);
    BYTE *signature = read_file(signaturePath, &signatureLength);
    if (der == NULL || signature == NULL) return 1;
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der, derLength, 0, NULL, &infoLength))
        return fail("CryptDecodeObject");
    CERT_PUBLIC_KEY_INFO *info = malloc(infoLength);
    if (info == NULL ||
        !CryptDecodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der, derLength, 0, info, &infoLength))
        return fail("CryptDecodeObject");
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    if (!CryptAcquireContext(&prov, NULL, NULL, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT))
        return fail("CryptAcquireContext(CRYPT_VERIFYCONTEXT)");
    if (!CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, info, &key)) return fail("CryptImportPublicKeyInfo");
    if (!CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &hash)) return fail("CryptCreateHash");
    if (hash_file(path, &hash, 1) != 0) return 1;
    const BOOL valid = CryptVerifySignature(hash, signature, signatureLength, key, NULL, 0);
    printf("the container's signature of %s: %s\n", path, valid ? "valid" : "INVALID");
    if (!valid) printf("  CryptVerifySignature: 0x%08X\n", (unsigned)GetLastError());
    /* A valid signature with one bit of r flipped must fail; after an invalid one the check would tell nothing. */
    BOOL forged = FALSE;
    if (valid) {
        signature[0] ^= 1;
        forged = CryptVerifySignature(hash, signature, signatureLength, key, NULL, 0);
        printf("the same signature with one bit flipped: %s\n", forged ? "VALID" : "refused");
    }
    CryptDestroyHash(hash);
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    free(info);
    free(der);
    free(signature);
    return valid && !forged ? 0 : 1;
}

static int delete_container(const char *name) {
    char container[300];
    if (container_path(container, sizeof container, "HDIMAGE", name) != 0) return 1;
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContext(&prov, container, NULL, PROV_GOST_2012_256, CRYPT_DELETEKEYSET))
        return fail("CryptAcquireContext(CRYPT_DELETEKEYSET)");
    const BOOL gone = !CryptAcquireContext(&prov, container, NULL, PROV_GOST_2012_256, 0);
    printf("removed %s: %s\n", container, gone ? "it no longer opens" : "IT STILL OPENS");
    return gone ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "create") == 0) return create(argv[2], argv[3]);
    if (argc == 5 && strcmp(argv[1], "sign") == 0) return sign(argv[2], argv[3], argv[4]);
    if (argc == 5 && strcmp(argv[1], "verify") == 0) return verify(argv[2], argv[3], argv[4]);
    if (argc == 3 && strcmp(argv[1], "delete") == 0) return delete_container(argv[2]);
    fprintf(stderr,
            "usage: %s create <name> <public key out> | sign <name> <file> <signature out> |\n"
            "       verify <public key> <file> <signature> | delete <name>\n",
            argv[0]);
    return 2;
}
