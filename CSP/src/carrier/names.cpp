// Carrier and container names: the grammar of the names applications pass (bare, "\\.\<reader>\<name>" and the
// unique forms), the record an open request starts from, the unique and fully qualified names reported back,
// the checksum of a container name, the reader's own names, and the length-checked copies of the provider's
// queries.
#include <strings.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <asn1rt/scoped_context.h>
#include <support/codepage.h>
#include <support/modules.h>
#include <support/rdr.h>
#include <support/rdrlist.h>
#include <support/supsys.h>
#include <support/users.h>
#include <winapi/errors.h>

#include "carrier/carrier_files.h"
#include "carrier/catalogue.h"
#include "carrier/layer.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/reader_calls.h"
#include "container/file_readers.h"
#include "container/header.h"
#include "container/open_close.h"

namespace {

constexpr char kReaderPrefix[] = "\\\\.\\";
constexpr size_t kMaxName = 260, kMaxUnique = 256, kMaxReader = 64, kMaxType = 255;
// The longest text the length-checked copies hand out, terminator included.
constexpr size_t kMaxCopy = 4096;
constexpr DWORD kFormatUnique = 0x8, kFormatQualified = 0x10;
constexpr DWORD kOpenNewKeyset = 0x8, kOpenDefaultOptional = 0x80;

using Text = std::optional<std::string>;

struct ParsedName {
    Text reader, media, folder, container;
    std::string type;
    uint16_t crc = 0;
    bool crcValid = false;
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Container names and folders become folder names on directory carriers and parts of lock-file names, and the
// unique number a part of lock-file names: none of them may step out of its place in a path.
bool PathSafe(const Text &text, bool whole) {
    if (!text) return true;
    if (text->find('/') != std::string::npos) return false;
    return !whole || (*text != "." && *text != "..");
}

// Splits off the text before the next backslash; false when there is none.
bool SplitAtBackslash(const std::string &text, std::string *head, std::string *rest) {
    const size_t at = text.find('\\');
    if (at == std::string::npos) return false;
    *head = text.substr(0, at);
    *rest = text.substr(at + 1);
    return true;
}

Text Present(const std::string &text) { return text.empty() ? Text() : Text(text); }

DWORD ParseCarrierPart(const std::string &text, DWORD openFlags, ParsedName *out) {
    std::string type, rest;
    if (!SplitAtBackslash(text, &type, &rest)) {
        out->container = text;
        return 0;
    }
    if (type.size() > kMaxType || type.find(':') != std::string::npos) return SCARD_E_CARD_UNSUPPORTED;
    out->type = type;
    std::string media, afterMedia;
    if (!SplitAtBackslash(rest, &media, &afterMedia)) {
        out->media = Present(rest);
        return 0;
    }
    out->media = Present(media);
    std::string folder, crc;
    if (!SplitAtBackslash(afterMedia, &folder, &crc)) {
        out->container = Present(afterMedia);
        return 0;
    }
    if (folder.empty() || (openFlags & kOpenNewKeyset) != 0) return SCARD_E_CARD_UNSUPPORTED;
    if (crc.size() != 4) return NTE_BAD_KEYSET_PARAM;
    int digits[4];
    for (int i = 0; i < 4; ++i)
        if ((digits[i] = HexDigit(crc[static_cast<size_t>(i)])) < 0) return SCARD_E_CARD_UNSUPPORTED;
    out->folder = folder;
    out->crc = static_cast<uint16_t>((digits[0] << 4 | digits[1]) | (digits[2] << 4 | digits[3]) << 8);
    out->crcValid = true;
    return 0;
}

DWORD ParseName(const std::string &name, DWORD openFlags, ParsedName *out) {
    Text rest = name;
    if (name.compare(0, 4, kReaderPrefix) == 0) {
        std::string reader, after;
        if (SplitAtBackslash(name.substr(4), &reader, &after)) {
            out->reader = reader;
            rest = Present(after);
        } else {
            out->reader = name.substr(4);
            rest.reset();
        }
        if (!rest &&
            (openFlags & (KCAR_OPEN_MACHINE_KEYSET | kOpenNewKeyset)) == (KCAR_OPEN_MACHINE_KEYSET | kOpenNewKeyset))
            return NTE_BAD_KEYSET;
    }
    if (rest)
        if (const DWORD rc = ParseCarrierPart(*rest, openFlags, out); rc != 0) return rc;
    out->reader = out->reader ? Present(*out->reader) : Text();
    out->container = out->container ? Present(*out->container) : Text();
    if ((out->container && out->container->size() > kMaxName) || (out->folder && out->folder->size() > kMaxName) ||
        (out->media && out->media->size() > kMaxUnique) || (out->reader && out->reader->size() > kMaxReader))
        return NTE_BAD_KEYSET_PARAM;
    if (!PathSafe(out->container, true) || !PathSafe(out->folder, true) || !PathSafe(out->media, false))
        return NTE_BAD_KEYSET_PARAM;
    return 0;
}

char *Own(_KV_CALL_CTX_ *ctx, const Text &text, bool *failed) {
    if (!text) return nullptr;
    char *copy = zt::carrier::CopyText(ctx, text->c_str());
    if (copy == nullptr) *failed = true;
    return copy;
}

void FreeTexts(_KV_CALL_CTX_ *ctx, carrier_names *names) {
    for (char **text : {&names->reader_name, &names->media_unique, &names->folder, &names->container_name}) {
        rFreeMemory(ctx, *text, KV_POOL_DATA);
        *text = nullptr;
    }
}

void SetType(carrier_names *names, const char *type) {
    const size_t length = strnlen(type, sizeof names->carrier_type - 1);
    std::memcpy(names->carrier_type, type, length);
    names->carrier_type[length] = '\0';
}

// Replaces an owned text of the record; false without memory, the old text kept.
bool Replace(_KV_CALL_CTX_ *ctx, char **field, const char *text) {
    char *copy = nullptr;
    if (text != nullptr && (copy = zt::carrier::CopyText(ctx, text)) == nullptr) return false;
    rFreeMemory(ctx, *field, KV_POOL_DATA);
    *field = copy;
    return true;
}

DWORD UserName(std::string *name) {
    DWORD length = 256;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::vector<char> buffer(length + 1);
        const DWORD rc = support_user_name(buffer.data(), &length);
        if (rc == 0) {
            name->assign(buffer.data());
            return 0;
        }
        if ((rc != NTE_NO_MEMORY && rc != ERROR_INSUFFICIENT_BUFFER) || attempt == 1) return rc;
    }
    return NTE_FAIL;
}

// Copies a text into the caller's buffer as the provider's length-checked queries do: the needed length is
// written first when writeNeeded, a missing or empty buffer only asks for it.
DWORD CopyOut(const char *text, DWORD *length, char *buffer, bool writeNeeded) {
    const size_t needed = std::strlen(text) + 1;
    if (needed > kMaxCopy) return NTE_BAD_KEY_STATE;
    if (buffer == nullptr || *length == 0) {
        *length = static_cast<DWORD>(needed);
        return 0;
    }
    if (*length < needed) {
        if (writeNeeded) *length = static_cast<DWORD>(needed);
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, text, needed);
    *length = static_cast<DWORD>(needed);
    return 0;
}

using zt::carrier::Answer;

current_params *OpenParams(_CRYPT_CONTAINER_ *container) {
    return container != nullptr ? static_cast<current_params *>(container->carrier) : nullptr;
}

}  // namespace

namespace zt::carrier {

void NameChecksum(uint16_t *checksum, const char *text) {
    if (checksum == nullptr || text == nullptr) return;
    const UINT codePage = Utf8Locale() ? CP_UTF8 : CP_ACP;
    const int wide = MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
    if (wide <= 0) return;
    std::vector<WCHAR> units(static_cast<size_t>(wide));
    if (MultiByteToWideChar(codePage, 0, text, -1, units.data(), wide) <= 0) return;
    for (WCHAR &unit : units) {
        if ((unit >= 0x41 && unit <= 0x5A) || (unit >= 0x410 && unit <= 0x42F))
            unit += 0x20;
        else if (unit == 0x401)
            unit = 0x451;
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, units.data(), -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return;
    std::vector<char> utf8(static_cast<size_t>(bytes));
    if (WideCharToMultiByte(CP_UTF8, 0, units.data(), -1, utf8.data(), bytes, nullptr, nullptr) <= 0) return;
    uint16_t crc = *checksum;
    for (const char *c = utf8.data(); *c != '\0'; ++c) crc = support::crc16_arc_step(crc, static_cast<uint8_t>(*c));
    *checksum = crc;
}

}  // namespace zt::carrier

DWORD carrier_parse_name(_KV_CALL_CTX_ *ctx, const char *name, carrier_names *names, DWORD openFlags) {
    if (names == nullptr) return ERROR_INVALID_PARAMETER;
    std::memset(names, 0, sizeof *names);
    if (name == nullptr || *name == '\0') return 0;
    ParsedName parsed;
    if (const DWORD rc = ParseName(name, openFlags, &parsed); rc != 0) return rc;
    bool failed = false;
    names->reader_name = Own(ctx, parsed.reader, &failed);
    names->media_unique = Own(ctx, parsed.media, &failed);
    names->folder = Own(ctx, parsed.folder, &failed);
    names->container_name = Own(ctx, parsed.container, &failed);
    if (failed) {
        FreeTexts(ctx, names);
        std::memset(names, 0, sizeof *names);
        return NTE_NO_MEMORY;
    }
    SetType(names, parsed.type.c_str());
    names->name_crc = parsed.crc;
    names->flags = parsed.crcValid ? NAME_CRC_VALID : 0;
    return 0;
}

DWORD carrier_name_assembler(_KV_CALL_CTX_ *ctx, const char *carrierType, const char *name, DWORD openFlags,
                             carrier_names **out) {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    carrier_names *names = carrier_names_new(ctx);
    if (names == nullptr) return NTE_NO_MEMORY;
    DWORD rc = carrier_parse_name(ctx, name, names, openFlags);
    const bool onlyContainerMissing = names->folder == nullptr && names->reader_name == nullptr &&
                                      names->media_unique == nullptr && names->carrier_type[0] == '\0';
    if (rc == 0 && names->container_name == nullptr && (openFlags & kOpenDefaultOptional) == 0 &&
        ((openFlags & kOpenNewKeyset) != 0 || onlyContainerMissing)) {
        std::string user;
        rc = UserName(&user);
        if (rc == 0 && !Replace(ctx, &names->container_name, user.c_str())) rc = NTE_NO_MEMORY;
    }
    if (rc == 0 && carrierType != nullptr) {
        if (names->carrier_type[0] == '\0')
            SetType(names, carrierType);
        else if (strcasecmp(names->carrier_type, carrierType) != 0)
            rc = NTE_BAD_KEY_STATE;
    }
    if (rc != 0) {
        carrier_names_free(ctx, names);
        return rc;
    }
    names->given_name = name;
    *out = names;
    return 0;
}

DWORD make_unique_name(_KV_CALL_CTX_ *ctx, const carrier_names *names, char **text) {
    if (names == nullptr || text == nullptr || names->container_name == nullptr) return ERROR_INVALID_PARAMETER;
    if (names->carrier_type[0] == '\0') return NTE_BAD_KEY_STATE;
    std::string unique =
        std::string(names->carrier_type) + "\\" + (names->media_unique != nullptr ? names->media_unique : "") + "\\";
    if (names->folder != nullptr) {
        uint16_t crc = 0;
        zt::carrier::NameChecksum(&crc, names->container_name);
        static const char kDigits[] = "0123456789ABCDEF";
        const char digits[] = {kDigits[(crc >> 4) & 0xF], kDigits[crc & 0xF], kDigits[(crc >> 12) & 0xF],
                               kDigits[(crc >> 8) & 0xF], '\0'};
        unique.append(names->folder).append("\\").append(digits);
    } else {
        unique.append(names->container_name);
    }
    *text = zt::carrier::CopyText(ctx, unique.c_str());
    return *text != nullptr ? 0 : NTE_NO_MEMORY;
}

DWORD get_reader_names(_KV_CALL_CTX_ *ctx, const TSupSysContext_ *reader, char *carrierType, char **readerName) {
    if (reader == nullptr || carrierType == nullptr || readerName == nullptr) return ERROR_INVALID_PARAMETER;
    *readerName = nullptr;
    size_t length = 0;
    if (const DWORD rc = supsys_connect_current(reader, &length, nullptr); rc != 0) return rc;
    std::vector<char> connect(length + 1);
    if (const DWORD rc = supsys_connect_current(reader, &length, connect.data()); rc != 0) return rc;
    char type[256] = {};
    if (const DWORD rc = rdr_info_carrier_type(reader, type); rc != 0) return rc;
    const char *given = connect[0] != '\0' ? connect.data() : nullptr;
    size_t nameLength = 0;
    if (const DWORD rc = support_default_internal_register_name(reader, &nameLength, nullptr, given); rc != 0)
        return rc;
    std::vector<char> name(nameLength + 1);
    if (const DWORD rc = support_default_internal_register_name(reader, &nameLength, name.data(), given); rc != 0)
        return rc;
    if ((*readerName = zt::carrier::CopyText(ctx, name.data())) == nullptr) return NTE_NO_MEMORY;
    std::memcpy(carrierType, type, sizeof type);
    return 0;
}

DWORD add_reader_names_2_carrier_name(_KV_CALL_CTX_ *ctx, const TSupSysContext_ *reader, carrier_names *names) {
    if (names == nullptr) return ERROR_INVALID_PARAMETER;
    if (names->reader_name != nullptr && names->carrier_type[0] != '\0') return 0;
    char type[256];
    char *readerName = nullptr;
    if (const DWORD rc = get_reader_names(ctx, reader, type, &readerName); rc != 0) return rc;
    if (names->reader_name == nullptr)
        names->reader_name = readerName;
    else
        rFreeMemory(ctx, readerName, KV_POOL_DATA);
    if (names->carrier_type[0] == '\0') SetType(names, type);
    return 0;
}

int does_rdr_match(void *ctx, void *record, const TSupSysContext_ *reader) {
    auto *call = static_cast<_KV_CALL_CTX_ *>(ctx);
    const auto *names = static_cast<const carrier_names *>(record);
    char type[256];
    char *readerName = nullptr;
    if (names == nullptr || get_reader_names(call, reader, type, &readerName) != 0) return -1;
    const bool matches = (names->carrier_type[0] == '\0' || strcasecmp(names->carrier_type, type) == 0) &&
                         (names->reader_name == nullptr || strcasecmp(names->reader_name, readerName) == 0);
    rFreeMemory(call, readerName, KV_POOL_DATA);
    return matches ? 0 : 1;
}

DWORD get_unique_number(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **text) {
    if (params == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    *text = nullptr;
    DWORD supported = 0;
    if (rdr_get_support_flag(params->reader, 1, &supported) != 0 || supported == 0) return 0;
    uint64_t length = 0;
    if (const DWORD rc = car_unique_get(ctx, container, params, &length, nullptr); rc != 0) return rc;
    auto *unique = static_cast<char *>(rAllocMemory(ctx, length + 1, KV_POOL_DATA));
    if (unique == nullptr) return NTE_NO_MEMORY;
    if (const DWORD rc = car_unique_get(ctx, container, params, &length, unique); rc != 0) {
        rFreeMemory(ctx, unique, KV_POOL_DATA);
        return rc;
    }
    *text = unique;
    return 0;
}

DWORD get_container_name_in_folder(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                   const char *folder, char **text) {
    if (text == nullptr) return ERROR_INVALID_PARAMETER;
    *text = nullptr;
    if (const DWORD rc = car_folder_open(ctx, container, params, FALSE, folder); rc != 0)
        return rc == ERROR_FILE_NOT_FOUND ? NTE_BAD_KEYSET : rc;
    char *name = nullptr;
    DWORD rc = get_carrier_name(ctx, container, params, &name);
    car_folder_close(ctx, container, params);
    if (rc == ERROR_FILE_NOT_FOUND) rc = NTE_BAD_KEYSET;
    if (rc != 0) {
        rFreeMemory(ctx, name, KV_POOL_DATA);
        return rc;
    }
    *text = name;
    return 0;
}

DWORD get_formatted_carrier_name(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD flags,
                                 char **text) {
    if (params == nullptr || params->names == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    *text = nullptr;
    carrier_names *names = params->names;
    if (const DWORD rc = add_reader_names_2_carrier_name(ctx, params->reader, names); rc != 0) return rc;
    const bool carrierOnly = (names->flags & CARRIER_ONLY) != 0;
    if (carrierOnly && flags != kFormatQualified) return NTE_BAD_FLAGS;
    DWORD unique = 0;
    if (rdr_get_support_flag(params->reader, 1, &unique) == 0 && unique != 0) {
        char *number = nullptr;
        if (const DWORD rc = get_unique_number(ctx, container, params, &number); rc != 0) return rc;
        if (!KvC_RWLOCK_WRLOCK(ctx, &params->lock)) {
            rFreeMemory(ctx, number, KV_POOL_DATA);
            return NTE_FAIL;
        }
        rFreeMemory(ctx, names->media_unique, KV_POOL_DATA);
        names->media_unique = number;
        KvC_RWLOCK_UNLOCK(ctx, &params->lock);
    }
    if (!carrierOnly && (params->state_flags & STATE_NEW) == 0 &&
        (params->universal_flags & UNIVERSAL_FOLDER_IS_NAME) == 0) {
        char *stored = nullptr;
        if (const DWORD rc = get_carrier_name(ctx, container, params, &stored); rc != 0) return rc;
        if (!KvC_RWLOCK_WRLOCK(ctx, &params->lock)) {
            rFreeMemory(ctx, stored, KV_POOL_DATA);
            return NTE_FAIL;
        }
        rFreeMemory(ctx, names->container_name, KV_POOL_DATA);
        names->container_name = stored;
        KvC_RWLOCK_UNLOCK(ctx, &params->lock);
    }
    char *name = nullptr;
    if ((flags & kFormatUnique) != 0 && !carrierOnly) {
        if (const DWORD rc = make_unique_name(ctx, names, &name); rc != 0) return rc;
    } else if (!carrierOnly && names->container_name != nullptr) {
        if ((name = zt::carrier::CopyText(ctx, names->container_name)) == nullptr) return NTE_NO_MEMORY;
    }
    if ((flags & kFormatQualified) == 0) {
        if (name == nullptr) return NTE_BAD_FLAGS;
        *text = name;
        return 0;
    }
    std::string qualified = std::string(kReaderPrefix) + (names->reader_name != nullptr ? names->reader_name : "");
    if (name != nullptr) qualified.append("\\").append(name);
    rFreeMemory(ctx, name, KV_POOL_DATA);
    *text = zt::carrier::CopyText(ctx, qualified.c_str());
    return *text != nullptr ? 0 : NTE_NO_MEMORY;
}

BOOL kcar_get_unique_name(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, void *carrier, char **text) {
    const auto *params = static_cast<const current_params *>(carrier);
    if (params == nullptr) return FALSE;
    return Answer(ctx, make_unique_name(ctx, params->names, text));
}

BOOL kcar_get_container_name(_KV_CALL_CTX_ *ctx, void *carrier, DWORD *length, char *buffer) {
    const auto *params = static_cast<const current_params *>(carrier);
    if (params == nullptr || params->names == nullptr || length == nullptr) return Answer(ctx, ERROR_INVALID_PARAMETER);
    if ((params->names->flags & CARRIER_ONLY) != 0) {
        if (buffer != nullptr && *length != 0) {
            buffer[0] = '\0';
            *length = 1;
            return TRUE;
        }
        const bool asked = buffer == nullptr;
        *length = 1;
        return asked ? TRUE : Answer(ctx, ERROR_MORE_DATA);
    }
    if (params->names->container_name == nullptr) return Answer(ctx, NTE_BAD_KEY_STATE);
    return Answer(ctx, CopyOut(params->names->container_name, length, buffer, false));
}

char *enc_get_container_name(_KV_CALL_CTX_ *ctx, current_params *params) {
    DWORD rc = ERROR_INVALID_PARAMETER;
    if (params != nullptr && params->names != nullptr) {
        const char *name = params->names->container_name;
        if ((params->names->flags & CARRIER_ONLY) != 0)
            rc = SCARD_E_NO_KEY_CONTAINER;
        else if (name == nullptr || std::strlen(name) + 1 > kMaxCopy)
            rc = NTE_BAD_KEY_STATE;
        else {
            DWORD length = static_cast<DWORD>(std::strlen(name) + 2);
            auto *copy = static_cast<char *>(rAllocMemory(ctx, length, KV_POOL_DATA));
            if (copy == nullptr) {
                rc = NTE_NO_MEMORY;
            } else if (kcar_get_container_name(ctx, params, &length, copy)) {
                return copy;
            } else {
                rFreeMemory(ctx, copy, KV_POOL_DATA);
                return nullptr;
            }
        }
    }
    rSetLastError(ctx, rc);
    return nullptr;
}

DWORD make_reader_name_ascii(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *container, DWORD *length, char *buffer) {
    const current_params *params = OpenParams(container);
    if (params == nullptr || params->names == nullptr || params->reader == nullptr || length == nullptr)
        return ERROR_INVALID_PARAMETER;
    DWORD removable = 0;
    if (rdr_get_support_flag(params->reader, 0, &removable) != 0 || removable == 0) return NTE_NOT_SUPPORTED;
    if (params->names->reader_name == nullptr) return NTE_BAD_KEY_STATE;
    return CopyOut(params->names->reader_name, length, buffer, true);
}

BOOL kcar_get_fqcn(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, char *buffer, DWORD flags) {
    current_params *params = OpenParams(container);
    if (params == nullptr || params->names == nullptr || params->reader == nullptr || length == nullptr)
        return Answer(ctx, ERROR_INVALID_PARAMETER);
    if (params->carrier_mutex == nullptr || ubi_mutex_lock(params->carrier_mutex) != 0) return Answer(ctx, NTE_FAIL);
    char *name = nullptr;
    DWORD rc = get_formatted_carrier_name(ctx, container, params, kFormatQualified | (flags & kFormatUnique), &name);
    car_release_reader(params);
    ubi_mutex_unlock(params->carrier_mutex);
    if (rc == 0) rc = name != nullptr ? CopyOut(name, length, buffer, true) : NTE_BAD_KEY_STATE;
    rFreeMemory(ctx, name, KV_POOL_DATA);
    return Answer(ctx, rc);
}

DWORD check_contname_restrictions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                  const char *folder) {
    if (params == nullptr || params->names == nullptr) return ERROR_INVALID_PARAMETER;
    const char *name = params->names->container_name;
    if (name == nullptr) return 0;
    const DWORD universal = params->universal_flags;
    const bool fits = std::strlen(name) <= kMaxName;
    if ((universal & UNIVERSAL_FOLDER_IS_NAME) != 0 && (universal & UNIVERSAL_NEW_NEEDS_PASSWORD) != 0) return 0;
    if ((universal & UNIVERSAL_NEW_NEEDS_PASSWORD) != 0) return fits ? 0 : SCARD_E_CARD_UNSUPPORTED;
    if ((universal & UNIVERSAL_FOLDER_IS_NAME) != 0) return SCARD_E_CARD_UNSUPPORTED;
    if ((universal & 0x10) != 0) {
        ASN1ScopedContext codec;
        if (!codec.ready()) return NTE_FAIL;
        BYTE buffer[448];
        DWORD encoded = 0;
        BYTE *encoding = nullptr;
        DWORD rc = format_name(params, codec.get(), buffer, sizeof buffer, &encoded, &encoding);
        uint64_t stored = 0;
        if (rc == 0) rc = car_folder_open(ctx, container, params, FALSE, folder);
        if (rc == 0) {
            rc = car_file_length_by_id(ctx, container, params, 5, &stored);
            const DWORD closed = car_folder_close(ctx, container, params);
            if (rc == 0) rc = closed;
        }
        if (rc != 0) return rc;
        return stored != 0 && stored < encoded ? SCARD_E_CARD_UNSUPPORTED : 0;
    }
    return fits ? 0 : SCARD_E_CARD_UNSUPPORTED;
}
