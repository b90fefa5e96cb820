/* A PKCS#12 (PFX) file read into a key container, its key used, and written out again.
 *
 *   pfx <file in> <password> <file out>
 *
 * The import puts the certificates into a memory store and each private key into a new container
 * "\\.\HDIMAGE\<friendly name>" (a random name when that one is taken). The key is marked exportable, so the
 * same store can be written out again with its key. OpenSSL's files need `-keypbe gost89 -certpbe gost89
 * -macalg md_gost12_256`: under OpenSSL's default protection (AES) a GOST key is refused (0x80090008). The key
 * signs with the hash of its own algorithm; a key that is not a GOST one (RSA, ECDSA) is refused before signing,
 * and a run that fails deletes the containers its import made. What the export writes depends on the setting
 * forceTC26PFX: without it, a format only this engine reads back; with it, a file OpenSSL reads as well.
 * Built against the installed library alone:
 *   cc -std=c11 pfx.c $(pkg-config --cflags --libs zentaro) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <cms/pfx.h>
#include <zovivira/capi.h>
#include <zovivira/container_certificates.h>

#include "example_files.h"

enum { kMaxPassword = 128 };

/* The hash that goes with the key: GOST R 34.11-2012 of the GOST R 34.10-2012 key's length, GOST R 34.11-94 for a
 * GOST R 34.10-2001 key. 0, after a line that says so, for a key this example does not sign with (RSA, ECDSA ...). */
static ALG_ID hash_for_key(HCRYPTPROV prov, DWORD spec) {
    HCRYPTKEY key = 0;
    ALG_ID algId = 0;
    DWORD length = sizeof algId;
    if (!CryptGetUserKey(prov, spec, &key)) return fail("CryptGetUserKey"), 0;
    const BOOL read = CryptGetKeyParam(key, KP_ALGID, (BYTE *)&algId, &length, 0);
    CryptDestroyKey(key);
    if (!read) return fail("CryptGetKeyParam(KP_ALGID)"), 0;
    switch (algId) {
    case CALG_GR3410EL:
    case CALG_DH_EL_SF:
        return CALG_GR3411;
    case CALG_GR3410EL_12_256:
    case CALG_DH_GR3410_12_256_SF:
        return CALG_GR3411_2012_256;
    case CALG_GR3410EL_12_512:
    case CALG_DH_GR3410_12_512_SF:
        return CALG_GR3411_2012_512;
    }
    fprintf(stderr, "the key is not a GOST R 34.10 key (algorithm 0x%04X): this example signs with those only\n",
            (unsigned)algId);
    return 0;
}

/* The key signs a digest of the certificate, and the certificate's public key verifies it. */
static int sign_and_check(HCRYPTPROV prov, DWORD spec, ALG_ID hashAlgorithm, PCCERT_CONTEXT cert) {
    HCRYPTHASH hash = 0;
    HCRYPTKEY certified = 0;
    BYTE signature[128];
    DWORD signatureLength = sizeof signature;
    if (!CryptCreateHash(prov, hashAlgorithm, 0, 0, &hash)) return fail("CryptCreateHash");
    if (!CryptHashData(hash, cert->pbCertEncoded, cert->cbCertEncoded, 0)) return fail("CryptHashData");
    if (!CryptSignHash(hash, spec, NULL, 0, signature, &signatureLength)) return fail("CryptSignHash");
    if (!CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, &certified))
        return fail("CryptImportPublicKeyInfo");
    const BOOL valid = CryptVerifySignature(hash, signature, signatureLength, certified, NULL, 0);
    printf("the imported key signs; the certificate's key verifies it: %s\n", valid ? "valid" : "INVALID");
    CryptDestroyKey(certified);
    CryptDestroyHash(hash);
    return valid ? 0 : 1;
}

/* Deletes the containers the import made, each named in its certificate: a run that fails leaves no key behind
 * (and no name taken, which would send the next import of the file to a random one). */
static void remove_containers(HCERTSTORE store) {
    for (PCCERT_CONTEXT cert = NULL; (cert = CertEnumCertificatesInStore(store, cert)) != NULL;) {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, NULL, &size)) continue;
        CRYPT_KEY_PROV_INFO *info = malloc(size);
        HCRYPTPROV deleted = 0;
        if (info != NULL && CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, info, &size)) {
            char subject[256];
            CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, subject, sizeof subject);
            if (CryptAcquireContextW(&deleted, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                                     CRYPT_DELETEKEYSET | CRYPT_SILENT | (info->dwFlags & CRYPT_MACHINE_KEYSET)))
                printf("removed the container the import made for %s\n", subject);
            else
                fail("CryptAcquireContext(CRYPT_DELETEKEYSET)");
        }
        free(info);
    }
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <file in> <password> <file out>\n", argv[0]);
        return 2;
    }
    wchar_t password[kMaxPassword];
    if (mbstowcs(password, argv[2], kMaxPassword) >= kMaxPassword) {
        fprintf(stderr, "the password is too long\n");
        return 2;
    }
    DWORD length = 0;
    BYTE *bytes = read_file(argv[1], &length);
    if (bytes == NULL) return 1;
    CRYPT_DATA_BLOB in = {length, bytes};
    /* Silent: no window asks for the new container's password. Exportable: the key may leave it again. */
    HCERTSTORE store = PFXImportCertStore(&in, password, CRYPT_EXPORTABLE | PKCS12_IMPORT_SILENT);
    free(bytes);
    if (store == NULL) {
        char text[256] = "";
        const DWORD code = GetLastError();
        CSP_FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, text, sizeof text,
                           NULL);
        fprintf(stderr, "PFXImportCertStore failed: 0x%08X %s\n", (unsigned)code, text);
        return 1;
    }
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, NULL);
    if (cert == NULL) return fail("CertEnumCertificatesInStore");
    char subject[256];
    CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, subject, sizeof subject);

    /* The key of the certificate, in the container the import made, checked against the certificate. */
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL release = FALSE;
    int rc = 1;
    if (!CryptAcquireCertificatePrivateKey(
            cert, CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_USE_PROV_INFO_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG, NULL,
            &prov, &spec, &release)) {
        fail("CryptAcquireCertificatePrivateKey");
    } else {
        char container[300] = "";
        DWORD containerLength = sizeof container;
        CryptGetProvParam(prov, PP_CONTAINER, (BYTE *)container, &containerLength, 0);
        printf("imported %s with its key into the container %s (%s)\n", subject, container,
               spec == AT_KEYEXCHANGE ? "AT_KEYEXCHANGE" : "AT_SIGNATURE");
        const ALG_ID hashAlgorithm = hash_for_key(prov, spec);
        if (hashAlgorithm != 0) rc = sign_and_check(prov, spec, hashAlgorithm, cert);
        if (release) CryptReleaseContext(prov, 0);
    }

    /* The same store written out: the export finds the key through the certificate's container. */
    CRYPT_DATA_BLOB out = {0, NULL};
    if (rc == 0 && PFXExportCertStore(store, &out, password, EXPORT_PRIVATE_KEYS) &&
        (out.pbData = malloc(out.cbData)) != NULL && PFXExportCertStore(store, &out, password, EXPORT_PRIVATE_KEYS)) {
        rc = write_file(argv[3], out.pbData, out.cbData);
        if (rc == 0) printf("exported the certificate and its key: %u bytes\n", (unsigned)out.cbData);
    } else if (rc == 0) {
        rc = fail("PFXExportCertStore");
    }
    free(out.pbData);
    CertFreeCertificateContext(cert);
    if (rc != 0) remove_containers(store);
    CertCloseStore(store, 0);
    return rc;
}
