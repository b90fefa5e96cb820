// The readers of a container's files: the header in either form with the place of its signed part, the name,
// key and mask files, the carrier's default container, the binary extension file, and the import of a header
// handed in from outside. They check shapes and sizes only; MACs, signatures and unmasking are the loader's.
#include <cstring>

#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "carrier/carrier_files.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "container/file_readers.h"
#include "container/file_set.h"
#include "container/header.h"
#include "container/open_close.h"
#include "keycontainer.h"
#include <asn1rt/scoped_context.h>
#include "provider/pool_secret.h"

namespace {

constexpr DWORD kMinKeyBytes = 32;
constexpr DWORD kMinRandomStatus = 12;
constexpr DWORD kMinMac = 4;
constexpr DWORD kNameBuffer = 448;
constexpr BYTE kSequence = 0x30;

bool Fkc(const current_params *params) { return (params->universal_flags & UNIVERSAL_FKC) != 0; }

// A definite DER length at *at within size bytes; the content must fit.
bool ReadLength(const BYTE *bytes, DWORD size, DWORD *at, DWORD *length) {
    if (*at >= size) return false;
    const BYTE first = bytes[(*at)++];
    if (first < 0x80) {
        *length = first;
    } else {
        const DWORD count = first & 0x7F;
        if (count == 0 || count > 4 || size - *at < count) return false;
        uint64_t value = 0;
        for (DWORD i = 0; i < count; ++i) value = value << 8 | bytes[(*at)++];
        if (value > size) return false;
        *length = static_cast<DWORD>(value);
    }
    return *length <= size - *at;
}

// The decoded value goes into codec memory, which the caller's context keeps.
template <class T>
T *DecodeInto(ASN1CTXT *codec, int (*decode)(ASN1CTXT *, T *, ASN1TagType, int), const BYTE *bytes, DWORD length) {
    auto *value = static_cast<T *>(rtMemHeapAllocZ(codec, sizeof(T)));
    if (value == nullptr || xd_setp(codec, bytes, length) != 0 || decode(codec, value, ASN1EXPL, 0) != 0) {
        rtErrReset(&codec->errInfo);
        return nullptr;
    }
    return value;
}

void FreeBuffer(_KV_CALL_CTX_ *ctx, BYTE *buffer, uint64_t length, DWORD pool) {
    zt::provider::ReleasePoolSecret(ctx, buffer, length, pool);
}

}  // namespace

namespace zt::carrier {

DWORD NameFromBytes(ASN1CTXT *codec, const BYTE *bytes, uint64_t length, ASN1T_GostKeyContainerName *name) {
    std::memset(name, 0, sizeof *name);
    return length != 0 && bytes[0] == kSequence && xd_setp(codec, bytes, length) == 0 &&
                   asn1D_GostKeyContainerName(codec, name, ASN1EXPL, 0) == 0 && name->containerName != nullptr
               ? 0
               : NTE_BAD_KEYSET;
}

DWORD KeysFromBytes(ASN1CTXT *codec, const BYTE *bytes, uint64_t length, ASN1T_GostPrivateKeys *keys) {
    std::memset(keys, 0, sizeof *keys);
    return length != 0 && bytes[0] == kSequence && xd_setp(codec, bytes, length) == 0 &&
                   asn1D_GostPrivateKeys(codec, keys, ASN1EXPL, 0) == 0 &&
                   keys->primaryPrivateKey.numocts >= kMinKeyBytes &&
                   (!keys->m.secondaryPrivateKeyPresent || keys->secondaryPrivateKey.numocts >= kMinKeyBytes) &&
                   (!keys->m.privateKeysMacPresent || keys->privateKeysMac.numocts >= kMinMac)
               ? 0
               : SCARD_W_UNSUPPORTED_CARD;
}

DWORD MasksFromBytes(ASN1CTXT *codec, const BYTE *bytes, uint64_t length, ASN1T_GostPrivateMasks *masks) {
    std::memset(masks, 0, sizeof *masks);
    return length != 0 && bytes[0] == kSequence && xd_setp(codec, bytes, length) == 0 &&
                   asn1D_GostPrivateMasks(codec, masks, ASN1EXPL, 0) == 0 && masks->mask.numocts >= kMinKeyBytes &&
                   masks->randomStatus.numocts >= kMinRandomStatus && masks->maskMac.numocts >= kMinMac
               ? 0
               : SCARD_W_UNSUPPORTED_CARD;
}

DWORD DefaultFromBytes(ASN1CTXT *codec, const BYTE *bytes, uint64_t length, const char **name) {
    ASN1T_GostPrivateDefaultContainer value{};
    // Only plain ASCII names: as many characters as bytes.
    if (length == 0 || bytes[0] != kSequence || xd_setp(codec, bytes, length) != 0 ||
        asn1D_GostPrivateDefaultContainer(codec, &value, ASN1EXPL, 0) != 0 || value.utf8String == nullptr ||
        rtUTF8Len(value.utf8String) != static_cast<int>(std::strlen(value.utf8String)))
        return NTE_BAD_KEY_STATE;
    *name = value.utf8String;
    return 0;
}

}  // namespace zt::carrier

DWORD parse_header_universal(DWORD tryVersion12, ASN1CTXT *codec, const BYTE *bytes, DWORD length, void **header,
                             DWORD *totalLength, DWORD *signedLength, DWORD *signedOffset, DWORD *kind) {
    if (codec == nullptr || bytes == nullptr || length == 0) return NTE_BAD_KEYSET;
    DWORD at = 0, outer = 0, inner = 0;
    if (bytes[at++] != kSequence || !ReadLength(bytes, length, &at, &outer)) return NTE_BAD_KEYSET;
    const DWORD offset = at;
    if (outer < 2 || bytes[at++] != kSequence || !ReadLength(bytes, length, &at, &inner)) return NTE_BAD_KEYSET;
    const DWORD signedBytes = at - offset + inner;
    if (signedBytes > outer) return NTE_BAD_KEYSET;
    void *decoded = nullptr;
    DWORD found = 0;
    if (tryVersion12 && (decoded = DecodeInto(codec, asn1D_GostKeyContainer, bytes, length)) != nullptr)
        found = HEADER_KIND_V12;
    if (found == 0) {
        if ((decoded = DecodeInto(codec, asn1D_KrvKeyHeader, bytes, length)) == nullptr) return NTE_BAD_KEYSET;
        found = HEADER_KIND_V4;
    }
    if (header != nullptr) *header = decoded;
    if (kind != nullptr) *kind = found;
    if (totalLength != nullptr) *totalLength = length;
    if (signedLength != nullptr) *signedLength = signedBytes;
    if (signedOffset != nullptr) *signedOffset = offset;
    return 0;
}

DWORD read_header_universal(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, ASN1CTXT *codec,
                            void **header, DWORD *fileLength, BYTE **raw, DWORD *signedLength, DWORD *signedOffset,
                            DWORD *kind) {
    if (params == nullptr || codec == nullptr) return ERROR_INVALID_PARAMETER;
    BYTE *buffer = nullptr;
    uint64_t length = 0;
    if (const DWORD rc =
            car_read_encoded_file(ctx, container, params, CARRIER_FILE_HEADER, codec, KV_POOL_DATA, &buffer, &length);
        rc != 0)
        return rc;
    DWORD total = 0;
    const DWORD rc = parse_header_universal(!Fkc(params), codec, buffer, static_cast<DWORD>(length), header, &total,
                                            signedLength, signedOffset, kind);
    if (rc == 0 && fileLength != nullptr) *fileLength = total;
    if (rc == 0 && raw != nullptr)
        *raw = buffer;
    else
        rFreeMemory(ctx, buffer, KV_POOL_DATA);
    return rc;
}

DWORD check_header_correctness(_KV_CALL_CTX_ *ctx, DWORD tryVersion12, const BYTE *bytes, DWORD length) {
    (void)ctx;
    ASN1ScopedContext codec;
    if (!codec.ready()) return NTE_BAD_KEY_STATE;
    return parse_header_universal(tryVersion12, codec.get(), bytes, length, nullptr, nullptr, nullptr, nullptr,
                                  nullptr);
}

DWORD read_name(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                ASN1T_GostKeyContainerName *name, ASN1CTXT *codec) {
    if (name == nullptr || codec == nullptr) return ERROR_INVALID_PARAMETER;
    BYTE *buffer = nullptr;
    uint64_t length = 0;
    if (const DWORD rc =
            car_read_encoded_file(ctx, container, params, CARRIER_FILE_NAME, codec, KV_POOL_DATA, &buffer, &length);
        rc != 0)
        return rc;
    const DWORD rc = zt::carrier::NameFromBytes(codec, buffer, length, name);
    rFreeMemory(ctx, buffer, KV_POOL_DATA);
    return rc;
}

DWORD get_carrier_name(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **text) {
    ASN1ScopedContext codec;
    if (!codec.ready()) return NTE_FAIL;
    if (text != nullptr && *text != nullptr) {
        rFreeMemory(ctx, *text, KV_POOL_DATA);
        *text = nullptr;
    }
    const char *stored = nullptr;
    ASN1T_GostKeyContainerName name{};
    if (read_name(ctx, container, params, &name, codec.get()) == 0) {
        stored = name.containerName;
    } else {
        // Without a readable name file the header names the container: a legacy one only when it carries the
        // optional name.
        void *header = nullptr;
        DWORD kind = 0;
        const DWORD rc = read_header_universal(ctx, container, params, codec.get(), &header, nullptr, nullptr, nullptr,
                                               nullptr, &kind);
        if (rc != 0) return rc == ERROR_FILE_NOT_FOUND ? NTE_BAD_KEYSET : rc;
        if (kind == HEADER_KIND_V12) {
            const ASN1T_GostKeyContainerContent &content =
                static_cast<ASN1T_GostKeyContainer *>(header)->keyContainerContent;
            if (content.m.containerNamePresent) stored = content.containerName;
        } else {
            stored = static_cast<ASN1T_KrvKeyHeader *>(header)->tbsKeyHeader.containerName;
        }
    }
    if (stored == nullptr || stored[0] == '\0') return NTE_BAD_KEYSET;
    if (text == nullptr) return 0;
    *text = asn_get_container_name(ctx, stored);
    return *text != nullptr ? 0 : NTE_BAD_KEYSET;
}

namespace {

// Key bytes as 32-bit little-endian words; a trailing part of fewer than 4 bytes forms one more word.
void ToWords(const BYTE *bytes, DWORD length, DWORD *words) {
    for (DWORD i = 0; i < (length + 3) / 4; ++i) {
        DWORD word = 0;
        for (DWORD b = 0; b < 4 && 4 * i + b < length; ++b) word |= static_cast<DWORD>(bytes[4 * i + b]) << (8 * b);
        words[i] = word;
    }
}

}  // namespace

DWORD read_master(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                  ASN1CTXT *codec, ASN1T_GostPrivateKeys *keys, DWORD *first, DWORD *second, DWORD *fileLength) {
    if ((index != CARRIER_FILE_PRIMARY && index != CARRIER_FILE_PRIMARY2) || codec == nullptr || keys == nullptr ||
        first == nullptr)
        return ERROR_INVALID_PARAMETER;
    BYTE *buffer = nullptr;
    uint64_t length = 0;
    if (const DWORD rc = car_read_linear_file(ctx, container, params, index, KV_POOL_KEY_SHARE, &buffer, &length);
        rc != 0)
        return rc;
    const bool ok = zt::carrier::KeysFromBytes(codec, buffer, length, keys) == 0 &&
                    (!keys->m.secondaryPrivateKeyPresent || second != nullptr);
    if (ok) {
        ToWords(keys->primaryPrivateKey.data, keys->primaryPrivateKey.numocts, first);
        if (keys->m.secondaryPrivateKeyPresent)
            ToWords(keys->secondaryPrivateKey.data, keys->secondaryPrivateKey.numocts, second);
        if (fileLength != nullptr) *fileLength = static_cast<DWORD>(length);
    }
    zt::SecureWipe(keys->primaryPrivateKey.data, sizeof keys->primaryPrivateKey.data);
    zt::SecureWipe(keys->secondaryPrivateKey.data, sizeof keys->secondaryPrivateKey.data);
    FreeBuffer(ctx, buffer, length, KV_POOL_KEY_SHARE);
    return ok ? 0 : SCARD_W_UNSUPPORTED_CARD;
}

DWORD read_mask(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index, ASN1CTXT *codec,
                ASN1T_GostPrivateMasks *masks, BYTE *mask, DWORD *fileLength) {
    if ((index != CARRIER_FILE_MASKS && index != CARRIER_FILE_MASKS2) || codec == nullptr || masks == nullptr ||
        mask == nullptr)
        return ERROR_INVALID_PARAMETER;
    BYTE *buffer = nullptr;
    uint64_t length = 0;
    if (const DWORD rc = car_read_linear_file(ctx, container, params, index, KV_POOL_MASK_SHARE, &buffer, &length);
        rc != 0)
        return rc;
    const bool ok = zt::carrier::MasksFromBytes(codec, buffer, length, masks) == 0;
    if (ok) {
        std::memcpy(mask, masks->mask.data, masks->mask.numocts);
        if (fileLength != nullptr) *fileLength = static_cast<DWORD>(length);
    }
    zt::SecureWipe(masks->mask.data, sizeof masks->mask.data);
    FreeBuffer(ctx, buffer, length, KV_POOL_MASK_SHARE);
    return ok ? 0 : SCARD_W_UNSUPPORTED_CARD;
}

DWORD read_default(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **name) {
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    *name = nullptr;
    ASN1ScopedContext codec;
    if (!codec.ready()) return NTE_NO_MEMORY;
    BYTE *buffer = nullptr;
    uint64_t length = 0;
    if (const DWORD rc = car_read_encoded_file(ctx, container, params, CARRIER_FILE_DEFAULT, codec.get(), KV_POOL_DATA,
                                               &buffer, &length);
        rc != 0)
        return rc;
    const char *text = nullptr;
    DWORD rc = zt::carrier::DefaultFromBytes(codec.get(), buffer, length, &text);
    if (rc == 0) {
        *name = zt::carrier::CopyText(ctx, text);
        rc = *name != nullptr ? 0 : NTE_BAD_KEY_STATE;
    }
    rFreeMemory(ctx, buffer, KV_POOL_DATA);
    return rc;
}

DWORD parse_extensions(_KV_CALL_CTX_ *ctx, const BYTE *bytes, uint64_t length, kcar_read_extension **entries,
                       DWORD *count) {
    auto u32 = [](const BYTE *p) {
        return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
               static_cast<DWORD>(p[3]) << 24;
    };
    *entries = nullptr;
    *count = 0;
    // First pass: every record must fit, carry its two fields, a value inside it and a NUL-ended identifier.
    DWORD records = 0;
    for (uint64_t at = 0; at < length;) {
        if (length - at < 4) return NTE_BAD_KEYSET;
        const DWORD R = u32(bytes + at);
        if (R > length - at - 4 || R < 5) return NTE_BAD_KEYSET;
        const DWORD V = u32(bytes + at + 5);
        if (V > R - 5 || std::memchr(bytes + at + 9 + V, 0, R - 5 - V) == nullptr) return NTE_BAD_KEYSET;
        ++records;
        at += 4 + static_cast<uint64_t>(R);
    }
    if (records == 0) return 0;
    auto *list =
        static_cast<kcar_read_extension *>(rAllocMemory(ctx, records * sizeof(kcar_read_extension), KV_POOL_DATA));
    if (list == nullptr) return NTE_NO_MEMORY;
    std::memset(list, 0, records * sizeof(kcar_read_extension));
    uint64_t at = 0;
    for (DWORD i = 0; i < records; ++i) {
        const DWORD R = u32(bytes + at);
        auto *record = static_cast<BYTE *>(rAllocMemory(ctx, static_cast<uint64_t>(R) + 12, KV_POOL_DATA));
        if (record == nullptr) {
            delete_read_extensions(ctx, list, i);
            return NTE_NO_MEMORY;
        }
        std::memset(record, 0, static_cast<size_t>(R) + 12);
        const DWORD flag = bytes[at + 4] != 0 ? 1 : 0;
        std::memcpy(record, &flag, 4);
        std::memcpy(record + 4, bytes + at + 5, 4);
        std::memcpy(record + 8, bytes + at + 9, R - 5);
        list[i].record = record;
        list[i].length = R;
        at += 4 + static_cast<uint64_t>(R);
    }
    *entries = list;
    *count = records;
    return 0;
}

DWORD read_extensions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                      kcar_read_extension **entries, DWORD *count) {
    if (entries == nullptr || count == nullptr) return ERROR_INVALID_PARAMETER;
    *entries = nullptr;
    *count = 0;
    BYTE *buffer = nullptr;
    uint64_t length = 0;
    DWORD rc = car_read_linear_file(ctx, container, params, CARRIER_FILE_EXTENSIONS, KV_POOL_DATA, &buffer, &length);
    if (rc == NTE_BAD_KEYSET) return 0;
    if (rc != 0) return rc;
    rc = parse_extensions(ctx, buffer, length, entries, count);
    rFreeMemory(ctx, buffer, KV_POOL_DATA);
    return rc;
}

void delete_read_extensions(_KV_CALL_CTX_ *ctx, kcar_read_extension *entries, DWORD count) {
    if (entries == nullptr) return;
    for (DWORD i = 0; i < count; ++i) rFreeMemory(ctx, entries[i].record, KV_POOL_DATA);
    rFreeMemory(ctx, entries, KV_POOL_DATA);
}

namespace {

// Writes one file whole: created at the new length (the old one when known), then written.
DWORD WriteWhole(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index, int64_t oldSize,
                 const BYTE *data, DWORD length, bool existsIsFine) {
    DWORD rc = create_file(ctx, container, params, index, oldSize, length, "w");
    if (rc == NTE_EXISTS && existsIsFine) rc = 0;
    if (rc != 0) return rc;
    uint64_t written = length;
    return car_file_write(ctx, container, params, index, data, &written);
}

DWORD ImportInto(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, ASN1CTXT *codec,
                 const BYTE *encoded, DWORD length, int64_t oldSize) {
    if ((params->state_flags & STATE_NEW) != 0) {
        auto *name = static_cast<BYTE *>(rAllocMemory(ctx, kNameBuffer, KV_POOL_DATA));
        if (name == nullptr) return NTE_NO_MEMORY;
        DWORD nameLength = 0;
        DWORD rc = format_name(params, codec, name, kNameBuffer, &nameLength, nullptr);
        if (rc == 0) rc = WriteWhole(ctx, container, params, CARRIER_FILE_NAME, -1, name, nameLength, true);
        rFreeMemory(ctx, name, KV_POOL_DATA);
        if (rc != 0) return rc;
    }
    if (const DWORD rc = WriteWhole(ctx, container, params, CARRIER_FILE_HEADER, oldSize, encoded, length, false);
        rc != 0)
        return rc;
    params->state_flags &= static_cast<uint16_t>(~(STATE_NEW | STATE_INFO_CURRENT));
    rSetLastError(ctx, 0);
    if (!synchronize_container_info(ctx, container, params)) {
        const DWORD code = rGetLastError(ctx);
        return code != 0 ? code : NTE_FAIL;
    }
    params->state_flags |= STATE_INFO_CURRENT;
    return 0;
}

}  // namespace

DWORD import_header(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, const void *header) {
    const auto *given = static_cast<const CRYPT_DATA_BLOB *>(header);
    if (params == nullptr || given == nullptr || given->pbData == nullptr) return ERROR_INVALID_PARAMETER;
    if (Fkc(params) || !zt::carrier::SoftwarePasswordAuth(params) || (params->state_flags & STATE_HAS_KEYS) != 0)
        return NTE_BAD_KEY_STATE;
    const int64_t oldSize = params->old_header != nullptr ? static_cast<int64_t>(params->old_header_len) : -1;
    ASN1ScopedContext codec;
    if (!codec.ready()) return NTE_BAD_KEY_STATE;
    void *decoded = nullptr;
    DWORD kind = 0;
    if (const DWORD rc = parse_header_universal(TRUE, codec.get(), given->pbData, given->cbData, &decoded, nullptr,
                                                nullptr, nullptr, &kind);
        rc != 0)
        return rc;
    // What is stored is the re-encoding, so that a header given in BER lands in DER.
    if (xe_setp(codec.get(), nullptr, 0) != 0) return NTE_BAD_KEY_STATE;
    int encoded;
    if (kind == HEADER_KIND_V12)
        encoded = asn1E_GostKeyContainer(codec.get(), static_cast<ASN1T_GostKeyContainer *>(decoded), ASN1EXPL);
    else if (kind == HEADER_KIND_V4)
        encoded = asn1E_KrvKeyHeader(codec.get(), static_cast<ASN1T_KrvKeyHeader *>(decoded), ASN1EXPL);
    else
        return NTE_BAD_KEYSET;
    if (encoded <= 0) return NTE_BAD_KEY_STATE;
    auto *der = static_cast<BYTE *>(rtMemHeapAlloc(codec.get(), static_cast<size_t>(encoded)));
    if (der == nullptr) return NTE_NO_MEMORY;
    std::memcpy(der, xe_getp(codec.get()), static_cast<size_t>(encoded));
    bool made = false;
    if ((params->state_flags & STATE_FOLDER_EXISTS) == 0) {
        if (const DWORD rc = create_container_folder(ctx, container, params); rc != 0) return rc;
        made = true;
    }
    const DWORD rc = ImportInto(ctx, container, params, codec.get(), der, static_cast<DWORD>(encoded), oldSize);
    if (rc != 0 && made) car_folder_clear(ctx, container, params);
    return rc;
}
