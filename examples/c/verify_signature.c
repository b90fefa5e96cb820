/* Verifies a GOST R 34.10-2012 signature made by OpenSSL's GOST engine (`openssl dgst -md_gost12_256 -sign`)
 * over a file, with the public key imported from the signer's certificate.
 *
 *   verify_signature <certificate.der> <file> <signature>
 *
 * OpenSSL writes the signature as s || r, big-endian; the CryptoAPI reads r || s, little-endian: the same
 * bytes in the reverse order.
 * Built against the installed library alone:
 *   cc -std=c11 verify_signature.c $(pkg-config --cflags --libs zentaro) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zovivira/capi.h>

#include "example_files.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <certificate.der> <file> <signature>\n", argv[0]);
        return 2;
    }
    DWORD certLength = 0, signatureLength = 0;
    BYTE *der = read_file(argv[1], &certLength);
    BYTE *signature = read_file(argv[3], &signatureLength);
    if (der == NULL || signature == NULL) return 1;

    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, certLength);
    if (cert == NULL) return fail("CertCreateCertificateContext");
    CERT_PUBLIC_KEY_INFO *info = &cert->pCertInfo->SubjectPublicKeyInfo;
    /* GOST R 34.10-2012 with 512-bit keys, else 256-bit keys. */
    const int wide = strcmp(info->Algorithm.pszObjId, "1.2.643.7.1.1.1.2") == 0;

    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    if (!CryptAcquireContext(&prov, NULL, NULL, wide ? PROV_GOST_2012_512 : PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT))
        return fail("CryptAcquireContext");
    if (!CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, info, &key)) return fail("CryptImportPublicKeyInfo");
    if (!CryptCreateHash(prov, wide ? CALG_GR3411_2012_512 : CALG_GR3411_2012_256, 0, 0, &hash))
        return fail("CryptCreateHash");
    if (hash_file(argv[2], &hash, 1) != 0) return 1;

    for (DWORD i = 0; i < signatureLength / 2; ++i) {
        const BYTE b = signature[i];
        signature[i] = signature[signatureLength - 1 - i];
        signature[signatureLength - 1 - i] = b;
    }
    const BOOL valid = CryptVerifySignature(hash, signature, signatureLength, key, NULL, 0);
    printf("OpenSSL's signature of %s (%u bytes): %s\n", argv[2], (unsigned)signatureLength,
           valid ? "valid" : "INVALID");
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
    CertFreeCertificateContext(cert);
    free(der);
    free(signature);
    return valid && !forged ? 0 : 1;
}
