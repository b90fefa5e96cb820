/* A key container on a smart card behind pcscd: the readers the engine sees, a container made on the card in
 * one of them with a GOST R 34.10-2012 signature key, signed with by a later process, removed.
 *
 *   card_signing readers                                               (each reader and what it holds)
 *   card_signing create <reader> <name> <PIN> <public key out>         (DER SubjectPublicKeyInfo)
 *   card_signing sign   <reader> <name> <PIN> <file> <signature out>
 *   card_signing delete <reader> <name> <PIN>
 *
 * The container is "\\.\<reader>\<name>", the reader as pcscd names it. Every step is silent and gives the card's
 * PIN through the provider before the key is used: a silent context asks nobody, so a PIN the card needs and was
 * not given fails the call instead of opening a window. The signature is r || s, little-endian (OpenSSL's GOST
 * engine takes the same bytes in the reverse order).
 * Built against the installed library alone:
 *   cc -std=c11 card_signing.c $(pkg-config --cflags --libs zentaro) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zovivira/capi.h>

#include "example_files.h"

/* PP_ENUMREADERS with this flag adds a text of what the reader holds: the card's unique number, "NO_UNIQUE", or
 * "NO_MEDIA" for a reader without a card the engine can use. */
#define READER_MEDIA 0x20

/* The key folders the delivered configuration registers: every other reader it lists is one of pcscd's. */
static int is_key_folder(const char *name) { return strcmp(name, "HDIMAGE") == 0 || strcmp(name, "HSM") == 0; }

static int readers(void) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContext(&prov, NULL, NULL, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT))
        return fail("CryptAcquireContext(CRYPT_VERIFYCONTEXT)");
    DWORD size = 0;
    if (!CryptGetProvParam(prov, PP_ENUMREADERS, NULL, &size, CRYPT_FIRST | READER_MEDIA))
        return fail("CryptGetProvParam(PP_ENUMREADERS)");
    BYTE *record = malloc(size);
    if (record == NULL) return 1;
    /* Each record: the registered name, the reader's name, the media text, each ending in a zero byte. */
    int cardReaders = 0;
    for (DWORD flags = CRYPT_FIRST | READER_MEDIA;; flags = READER_MEDIA) {
        DWORD length = size;
        memset(record, 0, size);
        if (!CryptGetProvParam(prov, PP_ENUMREADERS, record, &length, flags)) break;
        const char *registered = (const char *)record;
        const char *name = registered + strlen(registered) + 1;
        const char *media = name + strlen(name) + 1;
        printf("%s\t%s\n", name, media);
        cardReaders += !is_key_folder(name);
    }
    const DWORD end = GetLastError();
    free(record);
    CryptReleaseContext(prov, 0);
    if (end != ERROR_NO_MORE_ITEMS) return fail("CryptGetProvParam(PP_ENUMREADERS)");
    /* Without pcscd the engine lists its key folders alone and the call still succeeds: name the likely cause. */
    if (cardReaders == 0)
        fprintf(stderr,
                "no smart-card reader was found: pcscd may not be running (or PCSCLITE_CSOCK_NAME names no socket), "
                "or it has no reader\n");
    return 0;
}

/* Opens the container silently with the flags and gives it the card's PIN; 0 after a report. */
static HCRYPTPROV open_with_pin(const char *reader, const char *name, const char *pin, DWORD flags) {
    char container[600];
    if (container_path(container, sizeof container, reader, name) != 0) return 0;
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContext(&prov, container, NULL, PROV_GOST_2012_256, flags | CRYPT_SILENT))
        return fail("CryptAcquireContext"), 0;
    if (!CryptSetProvParam(prov, PP_SIGNATURE_PIN, (const BYTE *)pin, 0)) {
        fail("CryptSetProvParam(PP_SIGNATURE_PIN)");
        CryptReleaseContext(prov, 0);
        return 0;
    }
    return prov;
}

static int create(const char *reader, const char *name, const char *pin, const char *publicKeyPath) {
    HCRYPTPROV prov = open_with_pin(reader, name, pin, CRYPT_NEWKEYSET);
    if (prov == 0) return 1;
    const DWORD derLength = make_signature_key(prov, publicKeyPath);
    CryptReleaseContext(prov, 0);
    if (derLength != 0) {
        printf("made %s on the card in %s with a signature key\n", name, reader);
        return 0;
    }
    /* A container left on the card would make the same command fail until it is deleted: a failed create removes
     * it, silently, with the PIN the process's password cache holds. */
    char container[600];
    if (container_path(container, sizeof container, reader, name) == 0 &&
        !CryptAcquireContext(&prov, container, NULL, PROV_GOST_2012_256, CRYPT_DELETEKEYSET | CRYPT_SILENT))
        fail("CryptAcquireContext(CRYPT_DELETEKEYSET)");
    return 1;
}

static int sign(const char *reader, const char *name, const char *pin, const char *path, const char *signaturePath) {
    HCRYPTPROV prov = open_with_pin(reader, name, pin, 0);
    if (prov == 0) return 1;
    const DWORD signatureLength = sign_file(prov, path, signaturePath);
    if (signatureLength != 0)
        printf("signed %s with the card's key %s: %u-byte signature\n", path, name, (unsigned)signatureLength);
    CryptReleaseContext(prov, 0);
    return signatureLength != 0 ? 0 : 1;
}

/* The PIN given to an open context stays in the process's password cache, where the deletion finds it. */
static int delete_container(const char *reader, const char *name, const char *pin) {
    HCRYPTPROV prov = open_with_pin(reader, name, pin, 0);
    if (prov == 0) return 1;
    CryptReleaseContext(prov, 0);
    char container[600];
    if (container_path(container, sizeof container, reader, name) != 0) return 1;
    if (!CryptAcquireContext(&prov, container, NULL, PROV_GOST_2012_256, CRYPT_DELETEKEYSET | CRYPT_SILENT))
        return fail("CryptAcquireContext(CRYPT_DELETEKEYSET)");
    printf("removed %s from the card in %s\n", name, reader);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "readers") == 0) return readers();
    if (argc == 6 && strcmp(argv[1], "create") == 0) return create(argv[2], argv[3], argv[4], argv[5]);
    if (argc == 7 && strcmp(argv[1], "sign") == 0) return sign(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (argc == 5 && strcmp(argv[1], "delete") == 0) return delete_container(argv[2], argv[3], argv[4]);
    fprintf(stderr,
            "usage: %s readers | create <reader> <name> <PIN> <public key out> |\n"
            "       sign <reader> <name> <PIN> <file> <signature out> | delete <reader> <name> <PIN>\n",
            argv[0]);
    return 2;
}
