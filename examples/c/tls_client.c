/* A TLS client over the engine's TLS package: a connection to a server, its certificate checked against the
 * trusted roots and the name, an HTTP GET sent and the answer printed; with a certificate of the user's "My"
 * store (one bound to its key container) the client authenticates itself when the server asks.
 *
 *   tls_client <host> <port> [<path> [<client certificate's SHA-1 thumbprint, hex>]]
 *
 * The package's functions come from InitSecurityInterfaceA; the loop is the usual one of the SSPI: each call
 * of InitializeSecurityContext takes what the server sent and answers what to send, until SEC_E_OK. The server's
 * certificate must chain to a trusted root (see chain_check trust) and carry the host name. The answer is whole
 * only when the server ends it with its TLS close (close_notify): a connection that ends before is reported as
 * a cut answer, and the client exits 1. The client gives up on a server that sends nothing for 30 s, or for
 * the seconds in the environment variable TLS_CLIENT_TIMEOUT.
 * Built against the installed library alone:
 *   cc -std=c11 tls_client.c $(pkg-config --cflags --libs zentaro) */
#define _POSIX_C_SOURCE 200112L
#include <ssp/ssp.h>
#include <zovivira/capi.h>

#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

enum { kBuffer = 1 << 16, kTimeout = 30 };

/* ISC_REQ_USE_SUPPLIED_CREDS: when the server asks for a certificate, the client answers with the one its
 * credentials carry, or with none, instead of stopping with SEC_I_INCOMPLETE_CREDENTIALS for the caller to
 * supply one. */
static const unsigned long kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                      ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                      ISC_REQ_USE_SUPPLIED_CREDS;

static PSecurityFunctionTableA sspi;
static int timeoutSeconds = kTimeout;

static int connect_to(const char *host, const char *port) {
    struct addrinfo hints, *found = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, port, &hints, &found) != 0) return -1;
    /* The time-out bounds the connect, each send and each recv: a server that accepts and then says nothing
     * must not hold the client for ever. */
    const struct timeval timeout = {timeoutSeconds, 0};
    int fd = -1;
    for (struct addrinfo *at = found; at != NULL && fd < 0; at = at->ai_next) {
        fd = socket(at->ai_family, at->ai_socktype, at->ai_protocol);
        if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
                        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
                        connect(fd, at->ai_addr, at->ai_addrlen) != 0)) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

/* A failure of the TLS package: its code and text; 1. */
static int failed(const char *host, SECURITY_STATUS status) {
    char text[256] = "";
    CSP_FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, (DWORD)status, 0, text,
                       sizeof text, NULL);
    fprintf(stderr, "TLS with %s failed: 0x%08X %s\n", host, (unsigned)status, text);
    return 1;
}

/* 0, or 1 after a line that says why the bytes did not all go. */
static int send_all(int fd, const void *data, size_t length, const char *host) {
    const char *bytes = data;
    while (length != 0) {
        const ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent <= 0) {
            fprintf(stderr, "sending to %s: %s\n", host, sent < 0 ? strerror(errno) : "nothing sent");
            return 1;
        }
        bytes += sent;
        length -= (size_t)sent;
    }
    return 0;
}

/* More of the server's bytes after the *length held; 0, or 1 after a line that says why none came: the server
 * closed the connection (the words after it say when), sent nothing within the time-out, or the socket failed. */
static int receive(int fd, BYTE *buffer, DWORD *length, const char *host, const char *closed) {
    const ssize_t n = recv(fd, buffer + *length, kBuffer - *length, 0);
    if (n > 0) {
        *length += (DWORD)n;
        return 0;
    }
    fflush(stdout);
    if (n == 0)
        fprintf(stderr, "%s closed the connection %s\n", host, closed);
    else if (errno == EAGAIN || errno == EWOULDBLOCK)
        fprintf(stderr, "%s sent nothing for %d s: given up\n", host, timeoutSeconds);
    else
        fprintf(stderr, "receiving from %s: %s\n", host, strerror(errno));
    return 1;
}

/* The certificate in the user's "My" store with the given thumbprint. */
static PCCERT_CONTEXT find_certificate(const char *thumbprintHex) {
    BYTE thumbprint[20];
    DWORD length = 0;
    for (unsigned byte = 0; length < sizeof thumbprint && sscanf(thumbprintHex + 2 * length, "%2x", &byte) == 1;)
        thumbprint[length++] = (BYTE)byte;
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "My");
    if (my == NULL) return NULL;
    CRYPT_HASH_BLOB hash = {length, thumbprint};
    PCCERT_CONTEXT cert = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, NULL);
    CertCloseStore(my, 0);
    return cert;
}

/* The handshake: tokens out, the server's records in, until the context is complete; 0, or 1 after a report.
 * What the server sent beyond the handshake stays in the buffer for the first DecryptMessage. */
static int handshake(int fd, CredHandle *credentials, CtxtHandle *context, const char *host, BYTE *received,
                     DWORD *receivedLength) {
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    BOOL first = TRUE;
    *receivedLength = 0;
    while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE) {
        if (!first && (*receivedLength == 0 || status == SEC_E_INCOMPLETE_MESSAGE) &&
            receive(fd, received, receivedLength, host, "during the handshake") != 0)
            return 1;
        SecBuffer in[2] = {{*receivedLength, SECBUFFER_TOKEN, received}, {0, SECBUFFER_EMPTY, NULL}};
        SecBufferDesc input = {SECBUFFER_VERSION, 2, in};
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, NULL}};
        SecBufferDesc output = {SECBUFFER_VERSION, 1, out};
        unsigned long attributes = 0;
        status = sspi->InitializeSecurityContextA(credentials, first ? NULL : context, (SEC_CHAR *)host, kRequest, 0, 0,
                                                  first ? NULL : &input, 0, first ? context : NULL, &output,
                                                  &attributes, NULL);
        first = FALSE;
        int unsent = 0;
        if (out[0].pvBuffer != NULL) {
            unsent = out[0].cbBuffer != 0 && send_all(fd, out[0].pvBuffer, out[0].cbBuffer, host) != 0;
            sspi->FreeContextBuffer(out[0].pvBuffer);
        }
        if (unsent) return 1;
        if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
        if (in[1].BufferType == SECBUFFER_EXTRA) {
            memmove(received, received + *receivedLength - in[1].cbBuffer, in[1].cbBuffer);
            *receivedLength = in[1].cbBuffer;
        } else {
            *receivedLength = 0;
        }
    }
    return status == SEC_E_OK ? 0 : failed(host, status);
}

/* 0, or 1 after a report. */
static int send_request(int fd, CtxtHandle *context, const char *host, const char *path) {
    SecPkgContext_StreamSizes sizes;
    SECURITY_STATUS status = sspi->QueryContextAttributesA(context, SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (status != SEC_E_OK) return failed(host, status);
    /* The request is written where the record wants it, sized first so that a long path is sent whole. */
    static const char kGet[] = "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n";
    const int length = snprintf(NULL, 0, kGet, path, host);
    if (length < 0) return failed(host, SEC_E_INTERNAL_ERROR);
    BYTE *record = malloc(sizes.cbHeader + (size_t)length + 1 + sizes.cbTrailer);
    if (record == NULL) return failed(host, SEC_E_INSUFFICIENT_MEMORY);
    snprintf((char *)record + sizes.cbHeader, (size_t)length + 1, kGet, path, host);
    SecBuffer buffers[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
                            {(unsigned long)length, SECBUFFER_DATA, record + sizes.cbHeader},
                            {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes.cbHeader + length},
                            {0, SECBUFFER_EMPTY, NULL}};
    SecBufferDesc message = {SECBUFFER_VERSION, 4, buffers};
    status = sspi->EncryptMessage(context, 0, &message, 0);
    const int rc = status != SEC_E_OK
                       ? failed(host, status)
                       : send_all(fd, record, buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer, host);
    free(record);
    return rc;
}

/* The answer, record by record, printed until the server's TLS close; 0, or 1 after a report. A connection
 * that ends before the close may have lost the rest of the answer to anyone between the two ends: only the
 * close tells a whole answer from a cut one. */
static int print_answer(int fd, CtxtHandle *context, const char *host, BYTE *received, DWORD receivedLength) {
    static const char kCut[] = "before its TLS close: the answer may be cut";
    for (;;) {
        if (receivedLength == 0 && receive(fd, received, &receivedLength, host, kCut) != 0) return 1;
        SecBuffer buffers[4] = {{receivedLength, SECBUFFER_DATA, received},
                                {0, SECBUFFER_EMPTY, NULL},
                                {0, SECBUFFER_EMPTY, NULL},
                                {0, SECBUFFER_EMPTY, NULL}};
        SecBufferDesc message = {SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = sspi->DecryptMessage(context, &message, 0, NULL);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (receive(fd, received, &receivedLength, host, kCut) != 0) return 1;
            continue;
        }
        if (status == SEC_I_CONTEXT_EXPIRED) return 0; /* the server's close_notify */
        if (status != SEC_E_OK) return failed(host, status);
        DWORD extra = 0;
        for (int i = 0; i < 4; ++i) {
            if (buffers[i].BufferType == SECBUFFER_DATA) fwrite(buffers[i].pvBuffer, 1, buffers[i].cbBuffer, stdout);
            if (buffers[i].BufferType == SECBUFFER_EXTRA) extra = buffers[i].cbBuffer;
        }
        memmove(received, received + receivedLength - extra, extra);
        receivedLength = extra;
    }
}

int main(int argc, char **argv) {
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: %s <host> <port> [<path> [<client certificate's SHA-1 thumbprint>]]\n", argv[0]);
        return 2;
    }
    const char *host = argv[1], *path = argc > 3 ? argv[3] : "/";
    const char *seconds = getenv("TLS_CLIENT_TIMEOUT");
    if (seconds != NULL && (timeoutSeconds = atoi(seconds)) <= 0) {
        fprintf(stderr, "TLS_CLIENT_TIMEOUT=%s is not a number of seconds\n", seconds);
        return 2;
    }
    sspi = InitSecurityInterfaceA();
    if (sspi == NULL) return fprintf(stderr, "InitSecurityInterfaceA failed\n"), 1;

    PCCERT_CONTEXT clientCert = NULL;
    if (argc == 5 && (clientCert = find_certificate(argv[4])) == NULL) {
        fprintf(stderr, "no certificate %s in My: 0x%08X\n", argv[4], (unsigned)GetLastError());
        return 1;
    }
    SCHANNEL_CRED data;
    memset(&data, 0, sizeof data);
    data.dwVersion = SCHANNEL_CRED_VERSION;
    data.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    /* Without a certificate the client answers a server's request with none rather than picking one. The
     * server's chain is checked for revocation; a certificate whose CA publishes no CRL the client can reach
     * is taken (a revoked one never is): leave the two IGNORE flags out to insist on a revocation answer. */
    data.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_IGNORE_NO_REVOCATION_CHECK | SCH_CRED_IGNORE_REVOCATION_OFFLINE;
    data.cCreds = clientCert != NULL ? 1 : 0;
    data.paCred = &clientCert;
    CredHandle credentials;
    SECURITY_STATUS status =
        sspi->AcquireCredentialsHandleA(NULL, NULL, SECPKG_CRED_OUTBOUND, NULL, &data, NULL, NULL, &credentials, NULL);
    if (status != SEC_E_OK) return fprintf(stderr, "AcquireCredentialsHandle: 0x%08X\n", (unsigned)status), 1;

    const int fd = connect_to(host, argv[2]);
    if (fd < 0) return fprintf(stderr, "cannot connect to %s:%s\n", host, argv[2]), 1;
    BYTE *received = malloc(kBuffer);
    DWORD receivedLength = 0;
    CtxtHandle context;
    int rc = handshake(fd, &credentials, &context, host, received, &receivedLength);
    if (rc == 0) {
        SecPkgContext_ConnectionInfo info;
        if (sspi->QueryContextAttributesA(&context, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK)
            fprintf(stderr, "connected to %s: protocol 0x%X, cipher 0x%X, hash 0x%X%s\n", host,
                    (unsigned)info.dwProtocol, (unsigned)info.aiCipher, (unsigned)info.aiHash,
                    clientCert != NULL ? ", with a client certificate" : "");
        rc = send_request(fd, &context, host, path);
        if (rc == 0) rc = print_answer(fd, &context, host, received, receivedLength);
        sspi->DeleteSecurityContext(&context);
    }
    close(fd);
    free(received);
    sspi->FreeCredentialsHandle(&credentials);
    if (clientCert != NULL) CertFreeCertificateContext(clientCert);
    return rc;
}
