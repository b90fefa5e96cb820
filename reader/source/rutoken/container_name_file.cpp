// The container directory of the ECP applet: one folder per container under the container root, each with a name
// file that gives the container's name and the ids of its two key pairs on the token. Read when containers are
// listed or opened, written when a container gets a name or a key pair.
#include <langinfo.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <vector>

#include <winapi/errors.h>

#include "rutoken/apdu_processor.h"
#include "rutoken/token_context.h"
#include "support/codepage.h"

namespace {

constexpr uint16_t kNameFile = 0x0001;
constexpr size_t kLongestName = 260;
// The record's bytes besides the name: the length mark and length, the key flags and the two key ids.
constexpr size_t kRecordOverhead = 8;
// The key flags and the two key ids behind the name.
constexpr size_t kTrailer = 5;
// Another application's file in a container folder: this first byte and a length byte that covers the rest.
constexpr uint8_t kForeignMark = 0x0C;
constexpr uint16_t kPiece = 220;

void PutLittle16(std::vector<uint8_t> &out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

uint16_t Le16(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

bool LocaleIsUtf8() {
    // The process locale is read, never set: other threads format with it.
    const char *codeset = nl_langinfo(CODESET);
    return codeset != nullptr && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);
}

struct NameRecord {
    std::string utf8;
    uint8_t keyFlags = 0;
    uint16_t exchangeKey = 0, signatureKey = 0;
};

// The record a name file holds, or false for a file that is none: its stated length must end exactly at the file's
// end, so nothing is read past it.
bool ParseNameFile(const std::vector<uint8_t> &file, NameRecord &record) {
    const size_t size = file.size();
    if (size < 2 || (file[0] == kForeignMark && file[1] + 2u == size)) return false;
    size_t at = 1, length = file[0];
    if (file[0] == 0) {
        if (size < 3) return false;
        at = 3;
        length = Le16(file.data() + 1);
    }
    // A container without a name cannot be asked for.
    if (length == 0 || size != at + length + kTrailer) return false;
    record.utf8.assign(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + length));
    const uint8_t *trailer = file.data() + at + length;
    record.keyFlags = trailer[0];
    record.exchangeKey = Le16(trailer + 1);
    record.signatureKey = Le16(trailer + 3);
    return true;
}

}  // namespace

DWORD ReadWholeFile(TRuTokenContext_ *context, const uint16_t *path, size_t count, std::vector<uint8_t> &file) {
    if (context == nullptr || context->processor == nullptr) return ERROR_INVALID_PARAMETER;
    ApduProcesserBase *processor = context->processor;
    uint32_t size = 0;
    if (const DWORD result = processor->SelectFileByPath(path, count, &size); result != 0) return result;
    file.assign(size, 0);
    for (uint32_t at = 0; at < size; at += kPiece) {
        uint32_t piece = std::min<uint32_t>(size - at, kPiece);
        const uint32_t wanted = piece;
        if (const DWORD result = processor->ReadBinary(&piece, file.data() + at, static_cast<uint16_t>(at));
            result != 0)
            return result;
        if (piece != wanted) return RUTOKEN_E_BAD_ANSWER;
    }
    return 0;
}

DWORD LocaleName(const std::string &utf8, std::string &out) {
    if (LocaleIsUtf8() || utf8.empty()) {
        out = utf8;
        return 0;
    }
    const int length = static_cast<int>(utf8.size());
    const int wide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
    if (wide <= 0) return SCARD_E_CARD_UNSUPPORTED;
    std::vector<WCHAR> characters(static_cast<size_t>(wide));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, characters.data(), wide) != wide)
        return SCARD_E_CARD_UNSUPPORTED;
    const int narrow = WideCharToMultiByte(CP_ACP, 0, characters.data(), wide, nullptr, 0, nullptr, nullptr);
    if (narrow <= 0) return SCARD_E_CARD_UNSUPPORTED;
    out.assign(static_cast<size_t>(narrow), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, characters.data(), wide, out.data(), narrow, nullptr, nullptr) != narrow)
        return SCARD_E_CARD_UNSUPPORTED;
    return 0;
}

DWORD Utf8Name(const std::string &local, std::string &out) {
    if (LocaleIsUtf8() || local.empty()) {
        out = local;
        return 0;
    }
    const int length = static_cast<int>(local.size());
    const int wide = MultiByteToWideChar(CP_ACP, 0, local.data(), length, nullptr, 0);
    if (wide <= 0) return SCARD_E_CARD_UNSUPPORTED;
    std::vector<WCHAR> characters(static_cast<size_t>(wide));
    if (MultiByteToWideChar(CP_ACP, 0, local.data(), length, characters.data(), wide) != wide)
        return SCARD_E_CARD_UNSUPPORTED;
    const int narrow = WideCharToMultiByte(CP_UTF8, 0, characters.data(), wide, nullptr, 0, nullptr, nullptr);
    if (narrow <= 0) return SCARD_E_CARD_UNSUPPORTED;
    out.assign(static_cast<size_t>(narrow), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, characters.data(), wide, out.data(), narrow, nullptr, nullptr) != narrow)
        return SCARD_E_CARD_UNSUPPORTED;
    return 0;
}

DWORD ReadContainers2Struct(TRuTokenContext_ *context, std::vector<MapFileElt> *list, const char *name, uint16_t *id,
                            uint16_t *exchangeKey, uint16_t *signatureKey, uint8_t *keyFlags) {
    if (context == nullptr || context->processor == nullptr) return ERROR_INVALID_PARAMETER;
    if (name != nullptr && id == nullptr) return ERROR_INVALID_PARAMETER;
    if (id != nullptr) *id = 0;
    if (const DWORD result = SelectRootKorvelFolder(context); result != 0) return result;
    uint16_t folders[kRutokenMaxListing];
    size_t count = kRutokenMaxListing;
    if (const DWORD result = EnumFilesInCurrentFolder(context, folders, &count); result != 0) return result;
    std::vector<uint8_t> file;
    for (size_t i = 0; i < count; ++i) {
        NameRecord record;
        std::string local;
        const uint16_t path[] = {kRutokenAppFolder, kRutokenContainerRoot, folders[i], kNameFile};
        if (ReadWholeFile(context, path, 4, file) != 0 || !ParseNameFile(file, record)) continue;
        if (LocaleName(record.utf8, local) != 0 || local.size() > kLongestName) continue;
        if (list != nullptr) {
            MapFileElt element = {};
            memcpy(element.name, local.data(), local.size());
            element.id = folders[i];
            list->push_back(element);
        }
        if (name != nullptr && local == name) {
            *id = folders[i];
            if (exchangeKey != nullptr) *exchangeKey = record.exchangeKey;
            if (signatureKey != nullptr) *signatureKey = record.signatureKey;
            if (keyFlags != nullptr) *keyFlags = record.keyFlags;
            return 0;
        }
    }
    return 0;
}

DWORD GetIDFromContainerName(TRuTokenContext_ *context, const char *name, uint16_t *id, uint16_t *exchangeKey,
                             uint16_t *signatureKey, uint8_t *keyFlags) {
    if (name == nullptr || id == nullptr) return E_POINTER;
    if (const DWORD result = ReadContainers2Struct(context, nullptr, name, id, exchangeKey, signatureKey, keyFlags);
        result != 0)
        return result;
    return *id != 0 ? 0 : ERROR_FILE_NOT_FOUND;
}

DWORD AddContainerName(TRuTokenContext_ *context, const char *name, uint16_t *id) {
    if (name == nullptr || id == nullptr) return ERROR_INVALID_PARAMETER;
    uint16_t found = 0;
    const DWORD lookup = GetIDFromContainerName(context, name, &found, nullptr, nullptr, nullptr);
    if (lookup == 0) return NTE_EXISTS;
    if (lookup != ERROR_FILE_NOT_FOUND) return lookup;
    uint16_t free = 0;
    if (const DWORD result = FindFreeID(context, false, &free); result != 0) return result;
    if (const DWORD result = RewriteContainerNameFile(context, name, free, 0, 0, 0); result != 0) return result;
    *id = free;
    return 0;
}

DWORD DeleteContainerNameFile(TRuTokenContext_ *context) {
    if (context == nullptr || context->processor == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD result = SelectCurrentContainerFolder(context); result != 0) return result;
    return context->processor->DeleteEFByPath(kNameFile);
}

DWORD RewriteContainerNameFile(TRuTokenContext_ *context, const std::string &name, uint16_t folder,
                               uint16_t exchangeKey, uint16_t signatureKey, uint8_t keyFlags) {
    if (context == nullptr || context->processor == nullptr) return ERROR_INVALID_PARAMETER;
    if (name.empty() || name.size() > kLongestName) return SCARD_E_CARD_UNSUPPORTED;
    std::string utf8;
    if (const DWORD result = Utf8Name(name, utf8); result != 0) return result;
    if (utf8.empty() || utf8.size() > UINT16_MAX - kRecordOverhead) return SCARD_E_CARD_UNSUPPORTED;
    std::vector<uint8_t> record;
    record.reserve(utf8.size() + kRecordOverhead);
    record.push_back(0x00);
    PutLittle16(record, static_cast<uint16_t>(utf8.size()));
    record.insert(record.end(), utf8.begin(), utf8.end());
    record.push_back(keyFlags);
    PutLittle16(record, exchangeKey);
    PutLittle16(record, signatureKey);

    ApduProcesserBase *processor = context->processor;
    DWORD result = SelectContainerFolderByID(context, folder);
    if (result == ERROR_FILE_NOT_FOUND) {
        if ((result = SelectRootKorvelFolder(context)) != 0 || (result = processor->CreateDF(folder)) != 0 ||
            (result = processor->CreateEF(kNameFile, static_cast<uint16_t>(record.size()), false)) != 0) {
            return result;
        }
    } else if (result != 0) {
        return result;
    } else {
        const uint16_t path[] = {kRutokenAppFolder, kRutokenContainerRoot, folder, kNameFile};
        uint32_t size = 0;
        if ((result = processor->SelectFileByPath(path, 4, &size)) != 0) return result;
        // Another name's record would not fit the file: the container belongs to someone else.
        if (size != record.size()) return NTE_EXISTS;
    }
    for (size_t at = 0; at < record.size(); at += kPiece) {
        const uint16_t piece = static_cast<uint16_t>(std::min<size_t>(record.size() - at, kPiece));
        if ((result = processor->WriteBinary(record.data() + at, piece, static_cast<uint16_t>(at))) != 0) return result;
    }
    return 0;
}
