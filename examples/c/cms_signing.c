/* CMS signed messages that OpenSSL reads and writes: a detached signature made with a container's key and its
 * certificate, and a detached signature made elsewhere verified against the certificate it carries.
 *
 *   cms_signing sign   <certificate> <container> <file> <signature out>    (DER certificate, DER CMS)
 *   cms_signing verify <signature> <file>
 *
 * The certificate is bound to its key by naming the container in the certificate's key-provider property; the
 * message then carries the certificate, a GOST R 34.11-2012 256 digest of the file and the signed attributes.
 * Verifying checks every signer's signature, each with the certificate the message carries for it, and answers 0
 * only when all are valid; whether those certificates are to be trusted (a self-signed one names whom it likes)
 * is a question for chain validation. OpenSSL's side:
 *   openssl cms -verify -binary -inform DER -in <signature> -content <file> -CAfile <issuer.pem>
 *   openssl cms -sign -binary -outform DER -md md_gost12_256 -signer <cert> -inkey <key> -in <file> -out <sig>
 * Built against the installed library alone:
 *   cc -std=c11 cms_signing.c $(pkg-config --cflags --libs zentaro) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <cms/simple_messages.h>
#include <zovivira/capi.h>
#include <zovivira/container_certificates.h>

#include "example_files.h"

static char kDigestOid[] = "1.2.643.7.1.1.2.2"; /* GOST R 34.11-2012 256 */

/* Binds the certificate to the container's key that it certifies: the key-provider property names the
 * container and which of its keys, and the private key found through it must have the certificate's public key. */
static int bind(PCCERT_CONTEXT cert, const char *container) {
    wchar_t wideContainer[300];
    const size_t room = sizeof wideContainer / sizeof wideContainer[0];
    /* A name cut to fit would be unterminated, or name another container. */
    if (mbstowcs(wideContainer, container, room) >= room) {
        fprintf(stderr, "the container name %s is too long or not text of this locale\n", container);
        return 1;
    }
    const DWORD specs[] = {AT_KEYEXCHANGE, AT_SIGNATURE};
    for (size_t i = 0; i < sizeof specs / sizeof specs[0]; ++i) {
        CRYPT_KEY_PROV_INFO provInfo = {wideContainer, NULL, PROV_GOST_2012_256, 0, 0, NULL, specs[i]};
        if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &provInfo))
            return fail("CertSetCertificateContextProperty");
        HCRYPTPROV prov = 0;
        DWORD spec = 0;
        BOOL release = FALSE;
        if (CryptAcquireCertificatePrivateKey(
                cert, CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_USE_PROV_INFO_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG,
                NULL, &prov, &spec, &release)) {
            if (release) CryptReleaseContext(prov, 0);
            return 0;
        }
    }
    fprintf(stderr, "%s holds no key of that certificate: 0x%08X\n", container, (unsigned)GetLastError());
    return 1;
}

static int sign(const char *certPath, const char *container, const char *path, const char *signaturePath) {
    DWORD certLength = 0, dataLength = 0;
    BYTE *der = read_file(certPath, &certLength);
    BYTE *data = read_file(path, &dataLength);
    if (der == NULL || data == NULL) return 1;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, certLength);
    if (cert == NULL) return fail("CertCreateCertificateContext");
    if (bind(cert, container) != 0) return 1;

    CRYPT_SIGN_MESSAGE_PARA para;
    memset(&para, 0, sizeof para);
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.pSigningCert = cert;
    para.HashAlgorithm.pszObjId = kDigestOid;
    para.cMsgCert = 1;
    para.rgpMsgCert = &cert;
    const BYTE *parts[] = {data};
    DWORD partLengths[] = {dataLength};
    DWORD signatureLength = 0;
    if (!CryptSignMessage(&para, TRUE, 1, parts, partLengths, NULL, &signatureLength)) return fail("CryptSignMessage");
    BYTE *signature = malloc(signatureLength);
    if (signature == NULL || !CryptSignMessage(&para, TRUE, 1, parts, partLengths, signature, &signatureLength))
        return fail("CryptSignMessage");
    const int rc = write_file(signaturePath, signature, signatureLength);
    printf("signed %s with the key of %s: a %u-byte detached CMS signature\n", path, container,
           (unsigned)signatureLength);
    free(signature);
    CertFreeCertificateContext(cert);
    free(der);
    free(data);
    return rc;
}

/* Each signer's signature over the parts, one line each; the number that failed. The signer's certificate is the
 * one the message carries: the name is what it says, not whom a trusted root vouches for. */
static int check_signers(CRYPT_VERIFY_MESSAGE_PARA *para, const BYTE *signature, DWORD signatureLength, int count,
                         const BYTE **parts, DWORD *partLengths, const char *path, int quiet) {
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        PCCERT_CONTEXT signer = NULL;
        const BOOL valid = CryptVerifyDetachedMessageSignature(para, (DWORD)i, signature, signatureLength, 1, parts,
                                                               partLengths, &signer);
        const DWORD code = GetLastError();
        char subject[256] = "a certificate the message does not carry";
        if (signer != NULL)
            CertNameToStrA(X509_ASN_ENCODING, &signer->pCertInfo->Subject, CERT_X500_NAME_STR, subject, sizeof subject);
        if (!quiet && valid)
            printf("signer %d of %d over %s: valid, signed by %s (not checked against a trusted root)\n", i + 1, count,
                   path, subject);
        else if (!quiet)
            printf("signer %d of %d over %s: INVALID (0x%08X), certificate %s\n", i + 1, count, path, (unsigned)code,
                   subject);
        if (signer != NULL) CertFreeCertificateContext(signer);
        failed += !valid;
    }
    return failed;
}

static int verify(const char *signaturePath, const char *path) {
    DWORD signatureLength = 0, dataLength = 0;
    BYTE *signature = read_file(signaturePath, &signatureLength);
    BYTE *data = read_file(path, &dataLength);
    if (signature == NULL || data == NULL) return 1;
    CRYPT_VERIFY_MESSAGE_PARA para;
    memset(&para, 0, sizeof para);
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    const BYTE *parts[] = {data};
    DWORD partLengths[] = {dataLength};
    /* A message is valid only when every signature in it is: one good signer does not vouch for another. */
    const int count = (int)CryptGetMessageSignerCount(para.dwMsgAndCertEncodingType, signature, signatureLength);
    if (count <= 0) {
        printf("the signature of %s: INVALID, %s (0x%08X)\n", path, count == 0 ? "no signer" : "not a signed message",
               (unsigned)GetLastError());
        return 1;
    }
    const int failed = check_signers(&para, signature, signatureLength, count, parts, partLengths, path, 0);
    if (failed != 0) {
        printf("the signature of %s: INVALID, %d of %d signers failed\n", path, failed, count);
        return 1;
    }
    printf("the signature of %s: valid\n", path);
    /* A changed file must fail for every signer. An empty file has no bit to change. */
    int forged = 0;
    if (dataLength != 0) {
        data[0] ^= 1;
        forged = check_signers(&para, signature, signatureLength, count, parts, partLengths, path, 1) != count;
        printf("the same signature over the file with one bit flipped: %s\n", forged ? "VALID" : "refused");
    }
    free(signature);
    free(data);
    return forged ? 1 : 0;
}

int main(int argc, char **argv) {
    if (argc == 6 && strcmp(argv[1], "sign") == 0) return sign(argv[2], argv[3], argv[4], argv[5]);
    if (argc == 4 && strcmp(argv[1], "verify") == 0) return verify(argv[2], argv[3]);
    fprintf(stderr, "usage: %s sign <certificate> <container> <file> <signature out> | verify <signature> <file>\n",
            argv[0]);
    return 2;
}
