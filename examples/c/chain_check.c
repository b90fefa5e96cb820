/* A root made trusted without a screen, and a certificate's chain built to it and judged with the CRLs given.
 *
 *   chain_check trust  <root certificate>
 *   chain_check verify <certificate> [<CA certificate or CRL> ...]      (DER files)
 *
 * Trusting adds the root to the machine's "Root" store, which asks nobody; an add to the user's "Root" store
 * needs the user's confirmation in a window, and where no window can be shown it is refused (0x80070005).
 * Verifying builds the chain from the certificate through the files given (intermediate CAs and CRLs, in a
 * memory store passed as the additional store) to a trusted root, checks every certificate but the root against
 * its issuer's CRL, and prints each element's status with every error it carries. It answers 0 only for a
 * chain without errors.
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

/* Every error a status carries, by name: a chain can fail several checks at once (a revocation that could not
 * be decided beside a CA that may not issue certificates), and a caller that ignores one must still see the
 * others. */
static void print_status(DWORD status) {
    static const struct {
        DWORD bit;
        const char *name;
    } kErrors[] = {
        {CERT_TRUST_IS_NOT_TIME_VALID, "NOT TIME VALID"},
        {CERT_TRUST_IS_REVOKED, "REVOKED"},
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "BAD SIGNATURE"},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "NOT VALID FOR THE USAGE"},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, "UNTRUSTED ROOT"},
        {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, "REVOCATION UNKNOWN (no usable CRL)"},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "NOT A CA OR PATH TOO LONG (basic constraints)"},
        {CERT_TRUST_INVALID_NAME_CONSTRAINTS, "INVALID NAME CONSTRAINTS"},
        {CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT, "UNSUPPORTED NAME CONSTRAINT"},
        {CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT, "NAME NOT PERMITTED BY A CA"},
        {CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT, "NAME EXCLUDED BY A CA"},
        {CERT_TRUST_IS_PARTIAL_CHAIN, "PARTIAL CHAIN (an issuer was not found)"},
        {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, "UNKNOWN CRITICAL EXTENSION"},
    };
    if (status == 0) {
        fputs("no error", stdout);
        return;
    }
    DWORD left = status;
    for (size_t i = 0; i < sizeof kErrors / sizeof kErrors[0]; ++i) {
        if ((status & kErrors[i].bit) == 0) continue;
        fputs(kErrors[i].name, stdout);
        left &= ~kErrors[i].bit;
        if (left != 0) fputs(", ", stdout);
    }
    if (left != 0) printf("other errors 0x%08X", (unsigned)left);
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
        printf("  %u. %s: ", (unsigned)i, subject);
        print_status(element->TrustStatus.dwErrorStatus);
        printf(" (0x%08X)\n", (unsigned)element->TrustStatus.dwErrorStatus);
    }
    const DWORD status = chain->TrustStatus.dwErrorStatus;
    printf("the chain of %s: ", path);
    if (status == 0)
        fputs("trusted", stdout);
    else
        print_status(status);
    printf(" (0x%08X)\n", (unsigned)status);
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
