// The Rutoken carrier context: its life, its duplication, and the helpers that reach the token's fixed folders,
// key directories and folder listings through the context's processor.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include <winapi/errors.h>

#include "rutoken/apdu_processor.h"
#include "rutoken/micron.h"
#include "rutoken/token_context.h"

namespace {

template <size_t N>
DWORD SelectPath(TRuTokenContext_ *context, const uint16_t (&path)[N]) {
    if (context == nullptr || context->processor == nullptr) return ERROR_INVALID_PARAMETER;
    return context->processor->SelectFileByPath(path, N);
}

DWORD SelectCrypto(TRuTokenContext_ *context, ruCryptoFileType kind, bool directory, uint8_t id) {
    if (context == nullptr || context->processor == nullptr) return ERROR_INVALID_PARAMETER;
    return context->processor->SelectCryptoObjectOrDir(kind, directory, id, nullptr, nullptr);
}

// Appends the current folder's children to the list.
DWORD ListInto(TRuTokenContext_ *context, std::vector<uint16_t> &ids) {
    uint16_t listed[kRutokenMaxListing];
    size_t count = kRutokenMaxListing;
    if (const DWORD result = EnumFilesInCurrentFolder(context, listed, &count); result != 0) return result;
    ids.insert(ids.end(), listed, listed + count);
    return 0;
}

// The FID of a child that a first or next select answered, and whether it is a folder.
DWORD ChildOf(const uint8_t *fcp, size_t length, uint16_t *id, bool *folder) {
    if (!GetFileIDFromFCPStruct(fcp, length, id) || !IsFileDF(fcp, length, folder)) return RUTOKEN_E_BAD_ANSWER;
    return 0;
}

char *CopyText(const char *text) {
    if (text == nullptr) return nullptr;
    const size_t length = strlen(text) + 1;
    char *copy = static_cast<char *>(malloc(length));
    if (copy != nullptr) memcpy(copy, text, length);
    return copy;
}

uint8_t *CopyBytes(const uint8_t *bytes, size_t length) {
    if (bytes == nullptr || length == 0) return nullptr;
    uint8_t *copy = static_cast<uint8_t *>(malloc(length));
    if (copy != nullptr) memcpy(copy, bytes, length);
    return copy;
}

}  // namespace

void freeFileStruct(filestruct *records, size_t count) {
    if (records == nullptr) return;
    for (size_t i = 0; i < count; ++i) {
        free(records[i].name);
        free(records[i].certificate);
        free(records[i].identifier);
        records[i].name = nullptr;
        records[i].certificate = nullptr;
        records[i].identifier = nullptr;
    }
}

filestruct *copyFileStruct(const filestruct *records, size_t count) {
    if (records == nullptr || count == 0) return nullptr;
    filestruct *copies = static_cast<filestruct *>(calloc(count, sizeof(filestruct)));
    if (copies == nullptr) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        copies[i] = records[i];
        copies[i].name = CopyText(records[i].name);
        copies[i].certificate = CopyBytes(records[i].certificate, records[i].certificateLength);
        copies[i].identifier = CopyBytes(records[i].identifier, records[i].identifierLength);
        if ((records[i].name != nullptr && copies[i].name == nullptr) ||
            (records[i].certificate != nullptr && records[i].certificateLength != 0 &&
             copies[i].certificate == nullptr) ||
            (records[i].identifier != nullptr && records[i].identifierLength != 0 && copies[i].identifier == nullptr)) {
            freeFileStruct(copies, i + 1);
            free(copies);
            return nullptr;
        }
    }
    return copies;
}

TRuTokenContext_::TRuTokenContext_(int32_t modelNumber)
    : constHandler(createTokenConstHandler(modelNumber)),
      dynamicHandler(createTSpecificTokenDynamicHandler(this, modelNumber)) {}

TRuTokenContext_::~TRuTokenContext_() {
    freeFileStruct(fileDescriptions, fileDescriptionCount);
    free(fileDescriptions);
    freeFileStruct(&currentFile, 1);
}

DWORD TRuTokenContext_::Status() const {
    return constHandler.status() != 0 ? constHandler.status() : dynamicHandler.status();
}

ApduProcesserBase *CreateProcessorForModel(TRuTokenContext_ *context, int32_t model) {
    switch (model) {
    case kRutokenModelS:
        return new (std::nothrow) RutokenSApduProcesser(context);
    case kRutokenModelEcp:
    case kRutokenModelLite:
    case kRutokenModelEcpSc:
    case kRutokenModelLiteSc2:
    case kRutokenModelPinPad:
    case kRutokenModelFkcOld:
        return new (std::nothrow) RutokenApduProcesser(context);
    case kRutokenModelEcpM:
    case kRutokenModelEcpMSc:
        return RutokenMicronApduProcesser::Create(context);
    default:
        return nullptr;
    }
}

TRuTokenContext_ *DuplicateRuTokenContext(const TRuTokenContext_ &old) {
    TRuTokenContext_ *copy = nullptr;
    try {
        copy = new TRuTokenContext_(old.model);
        if (old.fileDescriptions != nullptr && old.fileDescriptionCount != 0) {
            copy->fileDescriptions = copyFileStruct(old.fileDescriptions, old.fileDescriptionCount);
            if (copy->fileDescriptions == nullptr) throw std::bad_alloc();
            copy->fileDescriptionCount = old.fileDescriptionCount;
        }
        copy->sendApdu = old.sendApdu;
        copy->sendSimpleApdu = old.sendSimpleApdu;
        copy->selectedFolder = old.selectedFolder;
        copy->model = old.model;
        copy->pinpadFlags = old.pinpadFlags;
        memcpy(copy->appletAvailable, old.appletAvailable, sizeof copy->appletAvailable);
        copy->applet = old.applet;
        copy->containerName = old.containerName;
        copy->pinpadLastData = old.pinpadLastData;
        copy->pinpadPreviousData = old.pinpadPreviousData;
        memcpy(copy->cryptoDirPaths, old.cryptoDirPaths, sizeof copy->cryptoDirPaths);
        copy->info = old.info;
        copy->infoValid = old.infoValid;
        copy->applet1Disabled = old.applet1Disabled;
        copy->gost512Supported = old.gost512Supported;
        copy->paramSetBSupported = old.paramSetBSupported;
        copy->propertiesValid = old.propertiesValid;
        copy->storedPinCallback = old.storedPinCallback;
        memcpy(copy->storedPinArgs, old.storedPinArgs, sizeof copy->storedPinArgs);
        copy->transportContext = nullptr;
        copy->file = 0;
        copy->reserved = 0;
        if (old.processor != nullptr) {
            copy->processor = old.processor->CreateCopyWithContext(copy);
            if (copy->processor == nullptr) throw std::bad_alloc();
        }
        return copy;
    } catch (const std::bad_alloc &) {
        delete copy;
        return nullptr;
    }
}

DWORD SelectRootKorvelFolder(TRuTokenContext_ *context) {
    return SelectPath(context, {kRutokenAppFolder, kRutokenContainerRoot});
}

DWORD SelectContainerFolderByID(TRuTokenContext_ *context, uint16_t folder) {
    return SelectPath(context, {kRutokenAppFolder, kRutokenContainerRoot, folder});
}

DWORD SelectCurrentContainerFolder(TRuTokenContext_ *context) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return SelectContainerFolderByID(context, context->selectedFolder);
}

DWORD SelectFileInContainer(TRuTokenContext_ *context, uint16_t file) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    return SelectPath(context, {kRutokenAppFolder, kRutokenContainerRoot, context->selectedFolder, file});
}

DWORD SelectFileInContainer(TRuTokenContext_ *context, uint16_t file, uint64_t *size) {
    if (context == nullptr || context->processor == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    const uint16_t path[] = {kRutokenAppFolder, kRutokenContainerRoot, context->selectedFolder, file};
    uint32_t found = 0;
    const DWORD result = context->processor->SelectFileByPath(path, 4, &found);
    if (result == 0) *size = found;
    return result;
}

DWORD SelectContainerNameFile(TRuTokenContext_ *context, uint16_t folder, uint16_t file) {
    return SelectPath(context, {kRutokenAppFolder, kRutokenContainerRoot, folder, file});
}

DWORD SelectPKCSKeysFolder(TRuTokenContext_ *context) {
    return SelectPath(context, {kRutokenAppFolder, kRutokenPkcsKeys});
}

DWORD SelectPKCSCertsFolder(TRuTokenContext_ *context) {
    return SelectPath(context, {kRutokenAppFolder, kRutokenPkcsKeys, kRutokenPkcsCerts});
}

DWORD Select_PKCS_RSF_Folder(TRuTokenContext_ *context) {
    return SelectPath(context, {kRutokenAppFolder, kRutokenAppFolder, kRutokenPkcsRsf});
}

DWORD SelectPubKey(TRuTokenContext_ *context, uint8_t id) {
    return SelectCrypto(context, RU_CRYPTO_PUBLIC_KEY, false, id);
}

DWORD SelectPrivateKey(TRuTokenContext_ *context, uint8_t id) {
    return SelectCrypto(context, RU_CRYPTO_PRIVATE_KEY, false, id);
}

DWORD SelectPubKeyDir(TRuTokenContext_ *context) { return SelectCrypto(context, RU_CRYPTO_PUBLIC_KEY, true, 0); }

DWORD SelectPrivKeyDir(TRuTokenContext_ *context) { return SelectCrypto(context, RU_CRYPTO_PRIVATE_KEY, true, 0); }

DWORD SelectSE_RSF_File(TRuTokenContext_ *context, uint8_t id) {
    return SelectCrypto(context, RU_CRYPTO_SE_RSF, false, id);
}

DWORD Get_RSF_File(TRuTokenContext_ *context, uint8_t id, uint8_t *fcp, uint32_t *length) {
    if (context == nullptr || context->processor == nullptr || fcp == nullptr || length == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return context->processor->SelectCryptoObjectOrDir(RU_CRYPTO_SE_RSF, false, id, fcp, length);
}

DWORD SelectKeyAndGetParams(TRuTokenContext_ *context, uint16_t keyFid, int *letter, bool *agreement) {
    if (context == nullptr || context->processor == nullptr) return ERROR_INVALID_PARAMETER;
    bool second = false, third = false;
    return context->processor->SelectKeyAndGetParams(keyFid, letter, agreement, &second, &third);
}

DWORD DelPrivKey(TRuTokenContext_ *context, uint8_t id) {
    if (context == nullptr || context->processor == nullptr) return ERROR_INVALID_PARAMETER;
    return context->processor->DelPrivKey(id);
}

DWORD DelPubKey(TRuTokenContext_ *context, uint8_t id) {
    if (context == nullptr || context->processor == nullptr) return ERROR_INVALID_PARAMETER;
    return context->processor->DelPubKey(id);
}

DWORD FindFreeID(TRuTokenContext_ *context, bool keys, uint16_t *id) {
    if (context == nullptr || id == nullptr) return ERROR_INVALID_PARAMETER;
    std::vector<uint16_t> taken;
    DWORD result = 0;
    if (keys) {
        if ((result = SelectPubKeyDir(context)) != 0 || (result = ListInto(context, taken)) != 0) return result;
        if ((result = SelectPrivKeyDir(context)) != 0 || (result = ListInto(context, taken)) != 0) return result;
    } else {
        if ((result = SelectRootKorvelFolder(context)) != 0 || (result = ListInto(context, taken)) != 0) return result;
    }
    std::sort(taken.begin(), taken.end());
    taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
    for (uint16_t candidate = kRutokenFirstFreeId; candidate <= kRutokenLastFreeId; ++candidate) {
        if (!std::binary_search(taken.begin(), taken.end(), candidate)) {
            *id = candidate;
            return 0;
        }
    }
    return NTE_TOKEN_KEYSET_STORAGE_FULL;
}

bool GetFreeID(TRuTokenContext_ *context, bool keys, uint16_t *id) { return FindFreeID(context, keys, id) == 0; }

DWORD EnumFilesInCurrentFolder(TRuTokenContext_ *context, uint16_t *ids, size_t *count) {
    if (context == nullptr || context->processor == nullptr || count == nullptr || (ids == nullptr && *count != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    const size_t capacity = *count;
    *count = 0;
    uint8_t fcp[kRutokenMaxListing];
    bool first = true;
    uint16_t previous = 0;
    for (;;) {
        uint32_t length = sizeof fcp;
        DWORD result = context->processor->SelectEnumFileOrDF(first, previous, fcp, &length);
        if (result == ERROR_FILE_NOT_FOUND) return 0;
        if (result != 0) return result;
        bool folder = false;
        if ((result = ChildOf(fcp, length, &previous, &folder)) != 0) return result;
        // A folder that the select entered is left again, so that the next child is looked for here.
        if (folder && (result = context->processor->SelectParentDF()) != 0) return result;
        if (*count == capacity) return ERROR_MORE_DATA;
        ids[(*count)++] = previous;
        first = false;
    }
}

void MakeAPDU_ChangeRefData_ElGamalOrDH(const TRuTokenContext_ *context, uint8_t id, const uint8_t *ukm,
                                        uint8_t command[36]) {
    uint8_t algorithm = 0x01;  // no UKM: the environment carries a zero one
    if (ukm != nullptr) algorithm = (context->dhVariant & 0x01) != 0 ? 0x00 : 0x20;
    const uint8_t head[] = {0x00, 0x24, 0x01, 0x00, 0x80, 0x02, 0x00, 0x1A, 0xA5, 0x1A, 0x7B, 0x0E,      0x80, 0x01,
                            id,   0xA6, 0x13, 0x95, 0x01, 0x40, 0x84, 0x01, id,   0x80, 0x01, algorithm, 0x87, 0x08};
    static_assert(sizeof head == 28, "the environment's UKM starts at byte 28");
    memcpy(command, head, sizeof head);
    if (ukm != nullptr) {
        memcpy(command + sizeof head, ukm, 8);
    } else {
        memset(command + sizeof head, 0, 8);
    }
}
