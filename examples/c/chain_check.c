/* A root made trusted without a screen, and a certificate's chain built to it and judged with the CRLs given.
 *
 *   chain_check trust  <root certificate>
 *   chain_check verify <certificate> [<CA certificate or CRL> ...]      (DER files)
 *
 * Trusting adds the root to the machine's "Root" store, which asks nobody; an add to the user's "Root" store
 * needs the user's confirmation in a window, and where no window can be shown it is refused (0x80070005).
 * Verifying builds the chain from the certificate through the files given (intermediate CAs and CRLs, in a
 * memory store passed as the additional store) to a trusted root, checks every certificate but the root against
 * its issuer's CRL, and prints each element's status. It answers 0 only for a chain without errors.
 * Built against the installed library alone:
 *   cc -std=c11 chain_check.c $(pkg-config --cflags --libs zentaro) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chain/chain.h>
#include <zovivira/capi.h>

#include "example_files.h"

static int trust(const char *rootPath) {
    DWORD length = 0;
    BYTE *der = read_file(rootPath, &length);
    if (der == NULL) return 1;
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
    if (root == NULL) return fail("CertOpenStore(machine Root)");
    PCCERT_CONTEXT added = NULL;
    if (!CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der, length, CERT_STORE_ADD_REPLACE_EXISTING,
                                          &added))
        return fail("CertAddEncodedCertificateToStore");
    char subject[256];
    CertNameToStrA(X509_ASN_ENCODING, &added->pCertInfo->Subject, CERT_X500_NAME_STR, subject, sizeof subject);
    printf("trusted %s in the machine's Root store\n", subject);
    CertFreeCertificateContext(added);
    CertCloseStore(root, 0);
    free(der);
    return 0;
}

static const char *status_text(DWORD status) {
    if (status == 0) return "no error";
    if (status & CERT_TRUST_IS_REVOKED) return "REVOKED";
    if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) return "UNTRUSTED ROOT";
    if (status & CERT_TRUST_REVOCATION_STATUS_UNKNOWN) return "REVOCATION UNKNOWN (no usable CRL)";
    if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return "PARTIAL CHAIN (an issuer was not found)";
    return "ERROR";
}

static int verify(const char *path, int extraCount, char **extraPaths) {
    DWORD length = 0;
    BYTE *der = read_file(path, &length);
    if (der == NULL) return 1;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, length);
    if (cert == NULL) return fail("CertCreateCertificateContext");
    /* The other files: a certificate, else a CRL. */
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, NULL);
    for (int i = 0; i < extraCount; ++i) {
        DWORD otherLength = 0;
        BYTE *other = read_file(extraPaths[i], &otherLength);
        if (other == NULL) return 1;
        if (!CertAddEncodedCertificateToStore(extra, X509_ASN_ENCODING, other, otherLength, CERT_STORE_ADD_ALWAYS,
                                              NULL) &&
            !CertAddEncodedCRLToStore(extra, X509_ASN_ENCODING, other, otherLength, CERT_STORE_ADD_ALWAYS, NULL))
            return fail(extraPaths[i]);
        free(other);
    }
    CERT_CHAIN_PARA para;
    memset(&para, 0, sizeof para);
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = NULL;
    if (!CertGetCertificateChain(NULL, cert, NULL, extra, &para, CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, NULL,
                                 &chain))
        return fail("CertGetCertificateChain");
    const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
    for (DWORD i = 0; i < simple->cElement; ++i) {
        const CERT_CHAIN_ELEMENT *element = simple->rgpElement[i];
        char subject[256];
        CertNameToStrA(X509_ASN_ENCODING, &element->pCertContext->pCertInfo->Subject, CERT_X500_NAME_STR, subject,
                       sizeof subject);
        printf("  %u. %s: %s (0x%08X)\n", (unsigned)i, subject, status_text(element->TrustStatus.dwErrorStatus),
               (unsigned)element->TrustStatus.dwErrorStatus);
    }
    const DWORD status = chain->TrustStatus.dwErrorStatus;
    printf("the chain of %s: %s (0x%08X)\n", path, status == 0 ? "trusted" : status_text(status), (unsigned)status);
    CertFreeCertificateChain(chain);
    CertCloseStore(extra, 0);
    CertFreeCertificateContext(cert);
    free(der);
    return status == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "trust") == 0) return trust(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "verify") == 0) return verify(argv[2], argc - 3, argv + 3);
    fprintf(stderr, "usage: %s trust <root certificate> | verify <certificate> [<CA certificate or CRL> ...]\n",
            argv[0]);
    return 2;
}
