/* Decodes a DER certificate and prints its subject, issuer, validity and SHA-1 thumbprint.
 *
 *   certificate <certificate.der>
 *
 * Built against the installed library alone:
 *   cc -std=c11 certificate.c $(pkg-config --cflags --libs zentaro) */
#include <stdio.h>
#include <stdlib.h>

#include <zovivira/capi.h>

#include "example_files.h"

static void show_name(const char *what, CERT_NAME_BLOB *name) {
    char text[1024];
    CertNameToStr(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, text, sizeof text);
    printf("%-11s%s\n", what, text);
}

static void show_time(const char *what, const FILETIME *time) {
    SYSTEMTIME t;
    CSP_FileTimeToSystemTime(time, &t);
    printf("%-11s%04u-%02u-%02u %02u:%02u:%02u UTC\n", what, t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <certificate.der>\n", argv[0]);
        return 2;
    }
    DWORD length = 0;
    BYTE *der = read_file(argv[1], &length);
    if (der == NULL) return 1;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, length);
    free(der);
    if (cert == NULL) return fail("CertCreateCertificateContext");
    show_name("subject", &cert->pCertInfo->Subject);
    show_name("issuer", &cert->pCertInfo->Issuer);
    show_time("not before", &cert->pCertInfo->NotBefore);
    show_time("not after", &cert->pCertInfo->NotAfter);
    BYTE thumbprint[20];
    DWORD size = sizeof thumbprint;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, thumbprint, &size))
        return fail("CertGetCertificateContextProperty");
    printf("%-11s", "SHA-1");
    for (DWORD i = 0; i < size; ++i) printf("%s%02X", i ? ":" : "", thumbprint[i]);
    printf("\n");
    CertFreeCertificateContext(cert);
    return 0;
}
