/* A key in a named container, a certificate request (PKCS#10) signed by it for a CA, and the certificate the
 * CA issues bound to the container, so that the engine finds the key through the certificate.
 *
 *   certificate_request request <name> <subject> <request out>     (subject as "CN=Ivan Petrov,O=Example")
 *   certificate_request install <name> <certificate>               (DER, as the CA issued it)
 *
 * The container is "\\.\HDIMAGE\<name>", made silently with a GOST R 34.10-2012 256 exchange key, which signs
 * as well and serves TLS client authentication. Installing puts the certificate into the user's "My" store with
 * the container named in its key-provider property; the key is then found through the certificate and compared
 * with the certificate's public key, whatever form of the GOST key parameters the CA wrote. A certificate the key
 * refuses (one issued for another key) is reported with the code and taken out of "My" again.
 * OpenSSL as the CA:  openssl ca -in <request> -inform DER ... ; or  openssl x509 -req -inform DER -in <request>
 * Built against the installed library alone:
 *   cc -std=c11 certificate_request.c $(pkg-config --cflags --libs zentaro) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zovivira/capi.h>
#include <zovivira/container_certificates.h>

#include "example_files.h"

static char kSignatureOid[] = "1.2.643.7.1.1.3.2"; /* GOST R 34.10-2012 256 with GOST R 34.11-2012 256 */

static int request(const char *name, const char *subject, const char *requestPath) {
    char container[300];
    if (container_path(container, sizeof container, "HDIMAGE", name) != 0) return 1;
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    if (!CryptAcquireContextA(&prov, container, NULL, PROV_GOST_2012_256, CRYPT_NEWKEYSET | CRYPT_SILENT))
        return fail("CryptAcquireContext(CRYPT_NEWKEYSET)");
    if (!CryptGenKey(prov, AT_KEYEXCHANGE, 0, &key)) return fail("CryptGenKey");
    CryptDestroyKey(key);

    BYTE nameBytes[512];
    DWORD nameLength = sizeof nameBytes;
    if (!CertStrToNameA(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, NULL, nameBytes, &nameLength, NULL))
        return fail("CertStrToName");
    BYTE infoBytes[512];
    DWORD infoLength = sizeof infoBytes;
    CERT_PUBLIC_KEY_INFO *publicKey = (CERT_PUBLIC_KEY_INFO *)infoBytes;
    if (!CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, publicKey, &infoLength))
        return fail("CryptExportPublicKeyInfo");

    CERT_REQUEST_INFO info;
    memset(&info, 0, sizeof info);
    info.dwVersion = CERT_REQUEST_V1;
    info.Subject.cbData = nameLength;
    info.Subject.pbData = nameBytes;
    info.SubjectPublicKeyInfo = *publicKey;
    CRYPT_ALGORITHM_IDENTIFIER algorithm = {kSignatureOid, {0, NULL}};
    DWORD derLength = 0;
    if (!CryptSignAndEncodeCertificate(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED, &info,
                                       &algorithm, NULL, NULL, &derLength))
        return fail("CryptSignAndEncodeCertificate");
    BYTE *der = malloc(derLength);
    if (der == NULL ||
        !CryptSignAndEncodeCertificate(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED, &info,
                                       &algorithm, NULL, der, &derLength))
        return fail("CryptSignAndEncodeCertificate");
    const int rc = write_file(requestPath, der, derLength);
    printf("made %s and a %u-byte request for %s\n", container, (unsigned)derLength, subject);
    free(der);
    CryptReleaseContext(prov, 0);
    return rc;
}

/* After a refusal reported with its code: the certificate with the thumbprint taken out of "My" again, where it
 * would name a container whose key it does not certify. */
static int remove_from_my(CRYPT_HASH_BLOB *thumbprint) {
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "My");
    if (my == NULL) return fail("CertOpenStore(My)");
    PCCERT_CONTEXT cert = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, thumbprint, NULL);
    const BOOL removed = cert == NULL || CertDeleteCertificateFromStore(cert);
    if (removed)
        fprintf(stderr, "the certificate is not left in My\n");
    else
        fail("CertDeleteCertificateFromStore");
    CertCloseStore(my, 0);
    return 1;
}

static int install(const char *name, const char *certificatePath) {
    char container[300];
    if (container_path(container, sizeof container, "HDIMAGE", name) != 0) return 1;
    DWORD derLength = 0;
    BYTE *der = read_file(certificatePath, &derLength);
    if (der == NULL) return 1;
    BYTE thumbprintBytes[20];
    CRYPT_HASH_BLOB thumbprint = {sizeof thumbprintBytes, thumbprintBytes};
    if (!CryptHashCertificate(0, CALG_SHA1, 0, der, derLength, thumbprint.pbData, &thumbprint.cbData))
        return fail("CryptHashCertificate");
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, container, NULL, PROV_GOST_2012_256, CRYPT_SILENT))
        return fail("CryptAcquireContext");
    /* Into "My", naming the container, and into the container's key. The certificate is in "My" before the key
     * is asked: a key that refuses it says so in the last argument while the call succeeds. */
    DWORD keyParamError = 0;
    const BOOL installed = KvCryptInstallCertificate(prov, AT_KEYEXCHANGE, der, derLength, L"My",
                                                     CERT_SYSTEM_STORE_CURRENT_USER, TRUE, &keyParamError);
    if (!installed)
        fail("KvCryptInstallCertificate");
    else if (keyParamError != 0)
        fprintf(stderr, "the key of %s refuses the certificate: 0x%08X\n", container, (unsigned)keyParamError);
    CryptReleaseContext(prov, 0);
    if (!installed || keyParamError != 0) {
        free(der);
        return remove_from_my(&thumbprint);
    }

    /* A user's later look-up: the certificate in "My" by its thumbprint, its key through it. */
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "My");
    if (my == NULL) return fail("CertOpenStore(My)");
    PCCERT_CONTEXT cert = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &thumbprint, NULL);
    CertCloseStore(my, 0);
    if (cert == NULL) return fail("CertFindCertificateInStore");
    HCRYPTPROV keyProv = 0;
    DWORD spec = 0;
    BOOL release = FALSE;
    const BOOL found = CryptAcquireCertificatePrivateKey(
        cert, CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG, NULL, &keyProv, &spec, &release);
    if (found) {
        char subject[256];
        CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, subject, sizeof subject);
        printf("bound %s to %s: its key matches the certificate\n", subject, container);
    } else {
        fail("CryptAcquireCertificatePrivateKey");
        remove_from_my(&thumbprint);
    }
    if (found && release) CryptReleaseContext(keyProv, 0);
    CertFreeCertificateContext(cert);
    free(der);
    return found ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "request") == 0) return request(argv[2], argv[3], argv[4]);
    if (argc == 4 && strcmp(argv[1], "install") == 0) return install(argv[2], argv[3]);
    fprintf(stderr, "usage: %s request <name> <subject> <request out> | install <name> <certificate>\n", argv[0]);
    return 2;
}
