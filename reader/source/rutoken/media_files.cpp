// The Rutoken modules' folders and files: the carrier layer's named files of a key container mapped onto the
// token, as numbered files in a folder of their own on the file-system applet and as the fixed files of a
// container folder on the ECP applet (on the PIN-pad behind a two-byte length); and for every applet the
// carrier's unique name, the name its owner gave it and its free space.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <winapi/errors.h>

#include "media_frame.h"
#include "support/rdr.h"
#include "support/registry.h"

namespace zt::rutoken {
namespace {

// Where the file-system applet keeps its folders, and where the name file lies.
constexpr uint16_t kFilesRoot[] = {kRutokenAppFolder, 0x1003};
constexpr uint16_t kFilesRootS[] = {0x0000, 0x0000, 0x0002};
// The name file's folder path and its own id, which is the id of the folders above it: it is selected by its whole
// path, so that a token without it cannot answer with one of them.
constexpr uint16_t kNameFile[] = {kRutokenAppFolder, kRutokenAppFolder, 0x1000};
constexpr uint16_t kNameFileS[] = {0x0000, 0x0000, 0x1000};
// Folder ids with all of these bits set lie directly under the root (the master file's neighbours).
constexpr uint16_t kRootLevelBits = 0x3F00;
constexpr size_t kFolderNameLength = 4;

// The ECP applet's files.
struct EcpFile {
    const char *name;
    uint16_t id;
    uint16_t createdSize;
    bool pinpad;  // opened on the PIN-pad only (true), or on the other models only (false)
};
constexpr uint16_t kHeaderFile = 0x0003;
constexpr uint16_t kDefaultFileSize = 384;
constexpr uint16_t kHeaderUnconfigured = 3072;
constexpr uint32_t kHeaderNumber = 3;
constexpr EcpFile kEcpFiles[] = {
    {"header.key", kHeaderFile, kHeaderUnconfigured, false},
    {"certificate_kx.key", 0x0004, 2048, true},
    {"certificate_sig.key", 0x0005, 2048, true},
    {"extensions.key", 0x0006, 4096, true},
};
constexpr char kDefaultFileName[] = "def.key";
// The PIN-pad's files begin with their length, big-endian.
constexpr uint16_t kLengthPrefix = 2;
// One READ or UPDATE BINARY of the ECP applet.
constexpr uint64_t kEcpPiece = 220;
constexpr uint64_t kLongestTransfer = 0xFFFE;
constexpr uint64_t kLastOffset = 0xFFFF;

// The user-assigned name file's layouts.
constexpr char kNameMark[] = "TN";
constexpr size_t kNameKindAt = 2;
constexpr size_t kShortLengthAt = 4, kShortNameAt = 5;
constexpr size_t kLongLengthAt = 6, kLongNameAt = 8;
constexpr uint16_t kShortLayout = 1, kLastLayout = 3;

bool IsS(const TRuTokenContext_ &c) { return c.model == kRutokenModelS; }
uint16_t Le16(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

std::vector<uint16_t> FilesRoot(const TRuTokenContext_ &c) {
    return IsS(c) ? std::vector<uint16_t>(std::begin(kFilesRootS), std::end(kFilesRootS))
                  : std::vector<uint16_t>(std::begin(kFilesRoot), std::end(kFilesRoot));
}

DWORD SelectPath(TRuTokenContext_ &c, const std::vector<uint16_t> &path) {
    return c.processor->SelectFileByPath(path.data(), path.size());
}

// The file-system applet's select: the root, a folder under it, or a file of the open folder.
DWORD SelectFiles(TRuTokenContext_ &c, uint16_t id, uint64_t *size) {
    std::vector<uint16_t> path = FilesRoot(c);
    if (id == kRutokenMasterFile) return SelectPath(c, path);
    if (id == c.selectedFolder || (id & kRootLevelBits) == kRootLevelBits) {
        path.push_back(id);
        return SelectPath(c, path);
    }
    path.push_back(c.selectedFolder);
    path.push_back(id);
    if (const DWORD status = SelectPath(c, path); status != 0 || size == nullptr) return status;
    uint32_t found = 0;
    if (const DWORD status = c.processor->SelectFile(id, &found); status != 0) return status;
    *size = found;
    return 0;
}

// The size configured for the file-system applet's file of a number; without one no such file can be made.
DWORD ConfiguredSize(const TRuTokenContext_ &c, uint32_t number, uint64_t &size) {
    std::string path;
    if (const DWORD status = c.constHandler.GetCarrierConfigPath(path); status != 0) return status;
    char name[24];
    snprintf(name, sizeof name, "\\size_%u", number);
    long value = 0;
    if (const DWORD status = support_registry_get_long((path + name).c_str(), &value); status != 0) return status;
    if (value < 0) return NTE_FAIL;
    size = static_cast<uint64_t>(value);
    return 0;
}

bool ParseFolder(const char *name, uint16_t &folder) {
    uint16_t value = 0;
    for (size_t i = 0; i < kFolderNameLength; ++i) {
        const char digit = name[i];
        uint16_t nibble = 0;
        if (digit >= '0' && digit <= '9')
            nibble = static_cast<uint16_t>(digit - '0');
        else if (digit >= 'a' && digit <= 'f')
            nibble = static_cast<uint16_t>(digit - 'a' + 10);
        else if (digit >= 'A' && digit <= 'F')
            nibble = static_cast<uint16_t>(digit - 'A' + 10);
        else
            return false;
        value = static_cast<uint16_t>(value << 4 | nibble);
    }
    folder = value;
    return true;
}

uint16_t FileOfFolder(const TRuTokenContext_ &c, uint32_t number) {
    return static_cast<uint16_t>(c.selectedFolder + number);
}

bool NameIs(const char *name, uint64_t length, const char *wanted) {
    return length == strlen(wanted) && memcmp(name, wanted, length) == 0;
}

const EcpFile *EcpFileNamed(const char *name, uint64_t length) {
    for (const EcpFile &file : kEcpFiles)
        if (NameIs(name, length, file.name)) return &file;
    return nullptr;
}

// Made when missing; a file already there is as good, and is selected for what follows.
DWORD CreateInContainer(TRuTokenContext_ &c, uint16_t id, uint16_t size) {
    const DWORD status = c.processor->CreateEF(id, size, false);
    if (status == ERROR_FILE_EXISTS) return c.processor->SelectFile(id);
    return status;
}

// Made in the current container's folder, selected first.
DWORD CreateInContainerFolder(TRuTokenContext_ &c, uint16_t id, uint16_t size) {
    if (const DWORD status = SelectCurrentContainerFolder(&c); status != 0) return status;
    return CreateInContainer(c, id, size);
}

DWORD OpenDefaultFile(TRuTokenContext_ &c, bool create) {
    if (const DWORD status = SelectRootKorvelFolder(&c); status != 0) return status;
    const DWORD status = create ? CreateInContainer(c, kRutokenDefaultKeyFile, kDefaultFileSize)
                                : c.processor->SelectFile(kRutokenDefaultKeyFile);
    if (status != 0) return status;
    c.file = kRutokenDefaultKeyFile;
    c.openFileSize = kDefaultFileSize;
    return 0;
}

const TRdrFileOpenBlock_ *EcpOpenBlock(void *block) {
    const auto *open = static_cast<const TRdrFileOpenBlock_ *>(block);
    if (open == nullptr || open->mode.bits < kLeastBlock || open->name_length == 0 || open->name == nullptr)
        return nullptr;
    return open;
}

// The opening every ECP-kind reader shares: a bad block is refused and the default file opened here; `named`
// opens the reader's own files.
template <class Named>
DWORD OpenEcpKind(void *context, void *block, Named named) {
    const TRdrFileOpenBlock_ *open = EcpOpenBlock(block);
    if (open == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    const bool create = (open->mode.mode & RDR_MODE_CREATE) != 0;
    if (NameIs(open->name, open->name_length, kDefaultFileName)) return OpenDefaultFile(c, create);
    return named(c, *open, create);
}

// The file's offset on the token: past the PIN-pad's length prefix.
uint64_t TokenOffset(const TRuTokenContext_ &c, uint64_t offset) {
    return IsPinPad(c) && c.file != kRutokenDefaultKeyFile ? offset + kLengthPrefix : offset;
}

DWORD TransferEcp(void *context, void *block, bool write) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (io == nullptr || io->length > kLongestTransfer || (io->buffer == nullptr && io->length != 0))
        return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    const uint64_t offset = TokenOffset(c, io->offset);
    const uint64_t piece = std::min(io->length, kEcpPiece);
    if (offset + piece > kLastOffset) return ERROR_INVALID_PARAMETER;
    auto *bytes = static_cast<uint8_t *>(io->buffer);
    uint32_t moved = static_cast<uint32_t>(piece);
    const DWORD status =
        write ? c.processor->WriteBinary(bytes, static_cast<uint16_t>(piece), static_cast<uint16_t>(offset))
              : c.processor->ReadBinary(&moved, bytes, static_cast<uint16_t>(offset));
    if (status != 0) return status;
    io->length -= std::min<uint64_t>(moved, piece);
    return RDR_STATUS_PARTIAL;
}

DWORD TransferFiles(void *context, void *block, bool write) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (io == nullptr || io->length > kLongestTransfer || io->offset > kLastOffset ||
        (io->buffer == nullptr && io->length != 0))
        return ERROR_INVALID_PARAMETER;
    CTokenFileAccess access(Of(context));
    const auto offset = static_cast<uint32_t>(io->offset);
    const auto length = static_cast<uint32_t>(io->length);
    const DWORD status = write ? access.UpdateFile(offset, static_cast<const uint8_t *>(io->buffer), length)
                               : access.ReadFile(offset, static_cast<uint8_t *>(io->buffer), length);
    if (status != 0) return status;
    io->length = 0;
    return RDR_STATUS_PARTIAL;
}

// The name the file holds, never read past its end: 0x80090005 for a file that is no name file.
DWORD DecodeNameFile(const std::vector<uint8_t> &file, bool shortLayout, std::string &name) {
    if (file.size() < kNameKindAt || memcmp(file.data(), kNameMark, kNameKindAt) != 0) return NTE_BAD_DATA;
    if (file.size() < kShortLengthAt) return NTE_BAD_DATA;
    const uint16_t kind = shortLayout ? kShortLayout : Le16(file.data() + kNameKindAt);
    if (kind < kShortLayout || kind > kLastLayout) return NTE_BAD_DATA;
    size_t at = 0, length = 0;
    if (kind == kShortLayout) {
        if (file.size() < kShortNameAt) return NTE_BAD_DATA;
        length = file[kShortLengthAt];
        at = kShortNameAt;
    } else {
        if (file.size() < kLongNameAt) return NTE_BAD_DATA;
        length = Le16(file.data() + kLongLengthAt);
        at = kLongNameAt;
    }
    if (length > file.size() - at) return NTE_BAD_DATA;
    name.assign(reinterpret_cast<const char *>(file.data() + at), length);
    // A name that starts with a zero byte is no name.
    if (!name.empty() && name[0] == '\0') name.clear();
    return 0;
}

}  // namespace

// ---- Folders ----

DWORD FolderOpenFiles(void *context, void *block) {
    const auto *open = static_cast<const TRdrFolderOpenBlock_ *>(block);
    if (open == nullptr || open->mode.bits < kLeastBlock) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    uint16_t folder = kRutokenMasterFile;
    if (open->name_length != 0) {
        if (open->name == nullptr || open->name_length != kFolderNameLength || !ParseFolder(open->name, folder))
            return ERROR_INVALID_PARAMETER;
    }
    // The folder is selected as the open one, and nothing is open until it is found.
    c.selectedFolder = folder;
    DWORD status = SelectFiles(c, folder, nullptr);
    c.selectedFolder = kRutokenMasterFile;
    if (status == ERROR_FILE_NOT_FOUND) {
        if ((open->mode.mode & RDR_MODE_CREATE) == 0) return status;
        if ((status = SelectFiles(c, kRutokenMasterFile, nullptr)) != 0) return status;
        if ((status = c.processor->CreateDF(folder)) != 0) return status;
        c.selectedFolder = folder;
        status = SelectFiles(c, folder, nullptr);
        c.selectedFolder = kRutokenMasterFile;
    }
    // A token that failed otherwise has not shown the folder: nothing counts as open.
    if (status != 0) return status;
    c.selectedFolder = folder;
    return 0;
}

DWORD FolderClose(void *context, void *) {
    Of(context)->selectedFolder = kRutokenMasterFile;
    return 0;
}

DWORD FolderClearFiles(void *context, void *) {
    TRuTokenContext_ &c = *Of(context);
    // Without an open folder the selected folder is the applet's root, which holds every container.
    if (c.selectedFolder == kRutokenMasterFile) return ERROR_INVALID_PARAMETER;
    // The open file, if any, is what the token has selected; the folder is what goes.
    if (const DWORD status = SelectFiles(c, c.selectedFolder, nullptr); status != 0) return status;
    if (const DWORD status = c.processor->DeleteDF(); status != 0) return status;
    c.selectedFolder = kRutokenMasterFile;
    c.file = 0;
    c.openFileSize = 0;
    return 0;
}

// ---- Opening and closing ----

DWORD FileOpenFiles(void *context, void *block) {
    const auto *open = static_cast<const TRdrFileOpenBlock_ *>(block);
    if (open == nullptr || open->mode.bits < kLeastBlock) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    const uint16_t id = FileOfFolder(c, open->flags);
    uint64_t size = 0;
    DWORD status = SelectFiles(c, id, &size);
    if (status == 0) {
        c.file = static_cast<uint8_t>(open->flags);
        c.openFileSize = size;
        return 0;
    }
    if (status != ERROR_FILE_NOT_FOUND) return status;
    if ((open->mode.mode & RDR_MODE_CREATE) == 0) {
        SelectFiles(c, c.selectedFolder, nullptr);
        return status;
    }
    if ((status = ConfiguredSize(c, open->flags, size)) != 0) return status;
    if (size > kLastOffset) return ERROR_INVALID_PARAMETER;
    if ((status = SelectFiles(c, c.selectedFolder, nullptr)) != 0) return status;
    if ((status = c.processor->CreateEF(id, static_cast<uint16_t>(size), (open->mode.mode & RDR_MODE_P) != 0)) != 0)
        return status;
    if ((status = SelectFiles(c, id, &size)) != 0) return status;
    c.file = static_cast<uint8_t>(open->flags);
    c.openFileSize = size;
    return 0;
}

DWORD FileOpenEcp(void *context, void *block) {
    return OpenEcpKind(context, block, [](TRuTokenContext_ &c, const TRdrFileOpenBlock_ &open, bool create) -> DWORD {
        if (!NameIs(open.name, open.name_length, kEcpFiles[0].name)) return ERROR_INVALID_PARAMETER;
        if (!create) {
            uint64_t size = 0;
            if (const DWORD status = SelectFileInContainer(&c, kHeaderFile, &size); status != 0) return status;
            c.file = kHeaderFile;
            c.openFileSize = size;
            return 0;
        }
        uint64_t size = kHeaderUnconfigured;
        if (const DWORD status = ConfiguredSize(c, kHeaderNumber, size); status != 0 && status != ERROR_FILE_NOT_FOUND)
            return status;
        if (size > kLastOffset) return ERROR_INVALID_PARAMETER;
        if (const DWORD status = CreateInContainerFolder(c, kHeaderFile, static_cast<uint16_t>(size)); status != 0)
            return status;
        c.file = kHeaderFile;
        c.openFileSize = size;
        return 0;
    });
}

DWORD FileOpenPinPad(void *context, void *block) {
    return OpenEcpKind(context, block, [](TRuTokenContext_ &c, const TRdrFileOpenBlock_ &open, bool create) -> DWORD {
        const EcpFile *file = EcpFileNamed(open.name, open.name_length);
        if (file == nullptr || !file->pinpad) return ERROR_INVALID_PARAMETER;
        const uint16_t capacity = static_cast<uint16_t>(file->createdSize - kLengthPrefix);
        if (create) {
            if (const DWORD status = CreateInContainerFolder(c, file->id, file->createdSize); status != 0)
                return status;
            const uint8_t prefix[kLengthPrefix] = {static_cast<uint8_t>(capacity >> 8), static_cast<uint8_t>(capacity)};
            if (const DWORD status = c.processor->WriteBinary(prefix, kLengthPrefix, 0); status != 0) return status;
        } else if (const DWORD status = SelectFileInContainer(&c, file->id); status != 0) {
            return status;
        }
        c.file = file->id;
        c.openFileSize = capacity;
        return 0;
    });
}

DWORD FileClose(void *context, void *) {
    Of(context)->file = 0;
    Of(context)->openFileSize = 0;
    return 0;
}

// ---- Contents ----

DWORD FileReadFiles(void *context, void *block) { return TransferFiles(context, block, false); }
DWORD FileWriteFiles(void *context, void *block) { return TransferFiles(context, block, true); }
DWORD FileReadEcp(void *context, void *block) { return TransferEcp(context, block, false); }
DWORD FileWriteEcp(void *context, void *block) { return TransferEcp(context, block, true); }

// A file never shrinks: a size it already holds is answered with its own. A larger one is made afresh at that
// size by `remake`, which gets the new size.
template <class Remake>
DWORD Grow(void *context, void *block, Remake remake) {
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    if (c.openFileSize >= size->size) {
        size->size = c.openFileSize;
        return 0;
    }
    if (size->size > kLastOffset) return ERROR_INVALID_PARAMETER;
    if (const DWORD status = remake(c, static_cast<uint16_t>(size->size)); status != 0) return status;
    c.openFileSize = size->size;
    return 0;
}

DWORD FileChsizeFiles(void *context, void *block) {
    return Grow(context, block, [](TRuTokenContext_ &c, uint16_t size) -> DWORD {
        const uint16_t id = FileOfFolder(c, c.file);
        if (const DWORD status = SelectFiles(c, id, nullptr); status != 0) return status;
        uint32_t old = 0;
        uint8_t security = 0;
        if (const DWORD status = c.processor->SelectFile(id, &old, &security); status != 0) return status;
        if (const DWORD status = c.processor->DeleteEF(); status != 0) return status;
        return c.processor->CreateEF(id, size, (security & 0x01) != 0);
    });
}

DWORD FileChsizeEcp(void *context, void *block) {
    return Grow(context, block, [](TRuTokenContext_ &c, uint16_t size) -> DWORD {
        if (const DWORD status = c.processor->SelectFile(c.file); status != 0) return status;
        if (const DWORD status = c.processor->DeleteEF(); status != 0) return status;
        return c.processor->CreateEF(c.file, size, false);
    });
}

DWORD FileChsizePinPad(void *context, void *block) {
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    if (size->size > c.openFileSize || c.file == kRutokenDefaultKeyFile || c.applet != kAppletEcp) {
        const bool tooLarge = size->size > c.openFileSize;
        size->size = c.openFileSize;
        return tooLarge ? NTE_TOKEN_KEYSET_STORAGE_FULL : 0;
    }
    const uint8_t prefix[kLengthPrefix] = {static_cast<uint8_t>(size->size >> 8), static_cast<uint8_t>(size->size)};
    return c.processor->WriteBinary(prefix, kLengthPrefix, 0);
}

DWORD FileSizeFiles(void *context, void *block) {
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    size->size = Of(context)->openFileSize;
    return 0;
}

DWORD FileSizeEcp(void *context, void *block) {
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    const TRuTokenContext_ &c = *Of(context);
    uint64_t found = 0;
    if (const DWORD status = c.dynamicHandler.GetFileSize(c.file, c.openFileSize, &found); status != 0) return status;
    size->size = found;
    return 0;
}

DWORD FileUnlinkFiles(void *context, void *block) {
    const auto *unlink = static_cast<const TRdrFileUnlinkBlock_ *>(block);
    if (unlink == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    if (const DWORD status = SelectFiles(c, FileOfFolder(c, unlink->flags), nullptr); status != 0) return status;
    if (const DWORD status = c.processor->DeleteEF(); status != 0) {
        SelectFiles(c, c.selectedFolder, nullptr);
        return status;
    }
    c.file = 0;
    return 0;
}

DWORD FileUnlinkEcp(void *context, void *block) {
    const auto *unlink = static_cast<const TRdrFileUnlinkBlock_ *>(block);
    if (unlink == nullptr || unlink->name == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    uint16_t id = 0;
    if (NameIs(unlink->name, unlink->name_length, kDefaultFileName)) {
        id = kRutokenDefaultKeyFile;
    } else if (const EcpFile *file = EcpFileNamed(unlink->name, unlink->name_length); file != nullptr) {
        id = file->id;
    } else {
        return ERROR_NOT_SUPPORTED;
    }
    const DWORD status = SelectFileInContainer(&c, id);
    if (status == ERROR_FILE_NOT_FOUND) return 0;
    if (status != 0) return status;
    return c.processor->DeleteEFByPath(id);
}

// ---- The carrier's names and room ----

DWORD UniqueGet(void *context, void *block) {
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (text == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    std::string prefix;
    if (const DWORD status = c.constHandler.GetUniquePrefix(c.applet, prefix); status != 0) return status;
    constexpr size_t kIdDigits = 8;
    const uint64_t full = prefix.size() + kIdDigits;
    if (text->buffer == nullptr || text->length == 0) {
        text->length = full;
        return 0;
    }
    if (text->length < full) {
        text->length = full;
        return ERROR_MORE_DATA;
    }
    uint8_t id[kRutokenIdRoom] = {};
    if (const DWORD status = c.processor->GetID(id); status != 0) return status;
    char digits[kIdDigits + 1];
    snprintf(digits, sizeof digits, "%02x%02x%02x%02x", id[0], id[1], id[2], id[3]);
    const std::string name = prefix + digits;
    memcpy(text->buffer, name.c_str(), name.size() + 1);
    return 0;
}

DWORD UserDefinedNameGet(void *context, void *block) {
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (text == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    const uint16_t *path = IsS(c) ? kNameFileS : kNameFile;
    uint32_t size = 0;
    DWORD status = c.processor->SelectFileByPath(path, std::size(kNameFile), &size);
    // No name file: the owner never named the carrier.
    if (status == ERROR_FILE_NOT_FOUND) return ERROR_NOT_SUPPORTED;
    if (status != 0) return status;
    std::vector<uint8_t> file(size);
    if (size != 0) {
        if ((status = CTokenFileAccess(&c).ReadFile(0, file.data(), size)) != 0) return status;
    }
    std::string stored, name;
    if ((status = DecodeNameFile(file, IsS(c) && c.applet == kAppletFiles, stored)) != 0) return status;
    if ((status = LocaleName(stored, name)) != 0) return status;
    if (text->buffer == nullptr || text->length == 0) {
        text->length = name.size();
        return 0;
    }
    if (text->length < name.size()) {
        text->length = name.size();
        return ERROR_MORE_DATA;
    }
    memcpy(text->buffer, name.c_str(), name.size() + 1);
    return 0;
}

DWORD GetFreeSpace(void *context, void *block) {
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    uint64_t free = 0;
    if (const DWORD status = c.processor->GetTokenFreeSpace(!IsS(c), &free); status != 0) return status;
    size->size = free;
    return 0;
}

}  // namespace zt::rutoken
