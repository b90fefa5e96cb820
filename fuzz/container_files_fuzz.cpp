// libFuzzer target over the readers of a key container's files as the carrier hands their bytes over: the first
// octet picks the file (the header in either form, with or without trying the legacy form first; the name, key,
// mask and default-container files; the records of the extension file; a key file of the exportable format with its
// mask file, for a container holding an AES key), the rest is the file.
#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

#include <support/sandbox.h>

#include "carrier/open_container.h"
#include "container/file_readers.h"
#include "container/key_files.h"
#include "container/load_container.h"
#include "fuzz_support.h"
#include "keycontainer.h"
#include <asn1rt/scoped_context.h>
#include "provider/container_record.h"
#include "provider/kdf.h"
#include "provider/provider.h"

namespace {

_KV_CALL_CTX_ ctx{};
_CRYPT_CONTAINER_ container{};

// The exportable reader's input: two bytes of mask-file length, the mask file, then the key file; the container
// holds an AES key whose fingerprint the key object must name.
void ForeignFiles(const BYTE *bytes, DWORD length) {
    if (length < 2) return;
    const DWORD maskLength = (static_cast<DWORD>(bytes[0]) << 8 | bytes[1]) % (length - 1);
    std::vector<BYTE> keyFile(bytes + 2 + maskLength, bytes + length);
    static BYTE fingerprint[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    current_params params{};
    params.keys[0].key.alg_id = CALG_AES_256;
    params.keys[0].key.fp = fingerprint;
    params.keys[0].key.fp_len = sizeof fingerprint;
    params.auth_source = 1;
    zt::carrier::ForeignKeysFromBytes(&ctx, &container, &params, keyFile.data(), static_cast<DWORD>(keyFile.size()),
                                      bytes + 2, maskLength);
    clear_unmasked_keys_info(&ctx, &params);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static char base[] = "/tmp/zt-container-files-fuzz-XXXXXX";
    if (mkdtemp(base) == nullptr) abort();
    setenv(SUPPORT_BASE_DIR_ENV, base, 1);
    fuzz_support::RequireProvider();
    static KvDefaultCSP owner;
    KvC_CONFIG_ config{};
    config.size = KVC_CONFIG_DEFAULT_SIZE;
    KvCGetDefaultConfig(&config, 0);
    if (KvCCreateProvider(&owner, &config) != 0 || owner.provider.load() == nullptr) abort();
    rInitCallCtx(&ctx, owner.provider.load());
    container.generator = ctx.provider->generator;
    container.callbacks[KVC_CALLBACK_PBKDF2] = reinterpret_cast<KvCCarrierCallback>(&PBKDF2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const BYTE *bytes = data + 1;
    const DWORD length = static_cast<DWORD>(size - 1);
    ASN1ScopedContext codec;
    if (!codec.ready()) return 0;
    switch (data[0] % 8) {
    case 0:
    case 1: {
        void *header = nullptr;
        DWORD total = 0, signedLength = 0, offset = 0, kind = 0;
        if (parse_header_universal(data[0] % 7, codec.get(), bytes, length, &header, &total, &signedLength, &offset,
                                   &kind) == 0 &&
            (offset + signedLength > length || header == nullptr))
            abort();
        break;
    }
    case 2: {
        ASN1T_GostKeyContainerName name{};
        zt::carrier::NameFromBytes(codec.get(), bytes, length, &name);
        break;
    }
    case 3: {
        ASN1T_GostPrivateKeys keys{};
        zt::carrier::KeysFromBytes(codec.get(), bytes, length, &keys);
        break;
    }
    case 4: {
        ASN1T_GostPrivateMasks masks{};
        zt::carrier::MasksFromBytes(codec.get(), bytes, length, &masks);
        break;
    }
    case 5: {
        const char *name = nullptr;
        zt::carrier::DefaultFromBytes(codec.get(), bytes, length, &name);
        break;
    }
    case 7:
        ForeignFiles(bytes, length);
        break;
    default: {
        kcar_read_extension *entries = nullptr;
        DWORD count = 0;
        // Every record a consumer gets holds its value and a NUL-ended identifier inside its own length.
        if (parse_extensions(&ctx, bytes, length, &entries, &count) == 0) {
            for (DWORD i = 0; i < count; ++i) {
                DWORD valueLength;
                std::memcpy(&valueLength, entries[i].record + 4, 4);
                const DWORD rest = entries[i].length - 5;
                if (valueLength > rest ||
                    std::memchr(entries[i].record + 8 + valueLength, 0, rest - valueLength) == nullptr)
                    abort();
            }
        }
        delete_read_extensions(&ctx, entries, count);
        break;
    }
    }
    return 0;
}
