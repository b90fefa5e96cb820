// The containers the Rutoken modules offer: on the ECP applet the container directory's folders, listed and opened
// by the names their name files give; on the PKCS applet the private keys that PKCS#11 software keeps on the token,
// each paired with its certificate by their common identifier and offered as a read-only container named by that
// identifier in hexadecimal.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <winapi/crypt.h>
#include <winapi/errors.h>

#include "media_frame.h"
#include "support/rdr.h"

namespace zt::rutoken {
namespace {

constexpr uint64_t kLongestContainerName = 260;
// PKCS objects: private keys and certificates are told apart by their id's high byte.
constexpr uint16_t kPkcsKeyObject = 0x0200, kPkcsCertObject = 0x0300, kObjectKindMask = 0xFF00;
// A private-key object: the key's id on the token at bytes 8 and 9, then the attributes.
constexpr size_t kObjectKeyIdAt = 8, kAttributesAt = 10, kLeastKeyObject = 11;
constexpr uint16_t kAttributeIdentifier = 2, kAttributeValue = 8;
constexpr size_t kAttributeHeader = 4;
constexpr char kExchangeCertificate[] = "certificate_kx.key";
constexpr char kSignatureCertificate[] = "certificate_sig.key";
constexpr uint64_t kLongestTransfer = 0xFFFE;

uint16_t Le16(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

std::string NameOf(const TRdrFolderOpenBlock_ &open) {
    return open.name != nullptr ? std::string(open.name, strnlen(open.name, open.name_length)) : std::string();
}

// The identifier and value attributes of a PKCS object; false when an attribute runs past the object.
bool WalkAttributes(const std::vector<uint8_t> &object, std::vector<uint8_t> &identifier, std::vector<uint8_t> *value) {
    for (size_t at = kAttributesAt; at < object.size();) {
        if (object.size() - at < kAttributeHeader) return false;
        const uint16_t type = Le16(object.data() + at), length = Le16(object.data() + at + 2);
        at += kAttributeHeader;
        if (length > object.size() - at) return false;
        const auto begin = object.begin() + static_cast<long>(at);
        if (type == kAttributeIdentifier) identifier.assign(begin, begin + length);
        if (type == kAttributeValue && value != nullptr) value->assign(begin, begin + length);
        at += length;
    }
    return true;
}

// The ids of the objects of a kind in the current folder.
DWORD ObjectsOfKind(TRuTokenContext_ &c, uint16_t kind, std::vector<uint16_t> &objects) {
    uint16_t ids[kRutokenMaxListing];
    size_t count = kRutokenMaxListing;
    if (const DWORD status = EnumFilesInCurrentFolder(&c, ids, &count); status != 0) return status;
    for (size_t i = 0; i < count; ++i)
        if ((ids[i] & kObjectKindMask) == kind) objects.push_back(ids[i]);
    return 0;
}

struct KeyObject {
    uint16_t keyId;
    int letter;
    bool agreement, confirm, bit4;
    std::vector<uint8_t> identifier;
};
struct CertObject {
    uint16_t id;
    std::vector<uint8_t> identifier, certificate;
};

DWORD ReadKeyObjects(TRuTokenContext_ &c, std::vector<KeyObject> &keys) {
    std::vector<uint16_t> ids;
    if (const DWORD status = SelectPKCSKeysFolder(&c); status != 0) return status;
    if (const DWORD status = ObjectsOfKind(c, kPkcsKeyObject, ids); status != 0) return status;
    std::vector<uint8_t> object;
    for (const uint16_t id : ids) {
        const uint16_t path[] = {kRutokenAppFolder, kRutokenPkcsKeys, id};
        KeyObject key{};
        if (ReadWholeFile(&c, path, 3, object) != 0 || object.size() < kLeastKeyObject) continue;
        key.keyId = Le16(object.data() + kObjectKeyIdAt);
        if (!WalkAttributes(object, key.identifier, nullptr) || key.identifier.empty()) continue;
        if (Select_PKCS_RSF_Folder(&c) != 0 ||
            c.processor->SelectKeyAndGetParams(key.keyId, &key.letter, &key.agreement, &key.confirm, &key.bit4) != 0)
            continue;
        keys.push_back(std::move(key));
    }
    return 0;
}

DWORD ReadCertObjects(TRuTokenContext_ &c, std::vector<CertObject> &certificates) {
    std::vector<uint16_t> ids;
    if (const DWORD status = SelectPKCSCertsFolder(&c); status != 0) return status;
    if (const DWORD status = ObjectsOfKind(c, kPkcsCertObject, ids); status != 0) return status;
    std::vector<uint8_t> object;
    for (const uint16_t id : ids) {
        CertObject certificate{id, {}, {}};
        // Certificates do not change under a key pair: the previous scan's copy saves reading it again.
        const filestruct *known = nullptr;
        for (uint16_t i = 0; i < c.fileDescriptionCount && known == nullptr; ++i)
            if (c.fileDescriptions[i].certificateId == id) known = &c.fileDescriptions[i];
        if (known != nullptr) {
            certificate.identifier.assign(known->identifier, known->identifier + known->identifierLength);
            certificate.certificate.assign(known->certificate, known->certificate + known->certificateLength);
        } else {
            const uint16_t path[] = {kRutokenAppFolder, kRutokenPkcsKeys, kRutokenPkcsCerts, id};
            if (ReadWholeFile(&c, path, 4, object) != 0 ||
                !WalkAttributes(object, certificate.identifier, &certificate.certificate))
                continue;
        }
        if (certificate.identifier.empty() || certificate.certificate.empty() ||
            certificate.certificate.size() > UINT16_MAX || certificate.identifier.size() > UINT16_MAX)
            continue;
        certificates.push_back(std::move(certificate));
    }
    return 0;
}

uint8_t *HeapCopy(const std::vector<uint8_t> &bytes) {
    auto *copy = static_cast<uint8_t *>(malloc(bytes.size()));
    if (copy != nullptr) memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

char *HexName(const std::vector<uint8_t> &identifier) {
    static constexpr char kDigits[] = "0123456789abcdef";
    auto *name = static_cast<char *>(malloc(2 * identifier.size() + 1));
    if (name == nullptr) return nullptr;
    for (size_t i = 0; i < identifier.size(); ++i) {
        name[2 * i] = kDigits[identifier[i] >> 4];
        name[2 * i + 1] = kDigits[identifier[i] & 0x0F];
    }
    name[2 * identifier.size()] = '\0';
    return name;
}

void FreeRecords(filestruct *records, size_t count) {
    freeFileStruct(records, count);
    free(records);
}

// The pair's key in the slot of its kind: exchange when it may agree keys, signature otherwise.
uint32_t SlotOfPair(const filestruct &pair) { return pair.agreementAllowed ? 0 : 1; }

// The open pair of the PKCS applet; null when no pair is open.
const filestruct *OpenPair(const TRuTokenContext_ &c) {
    return c.currentFile.name != nullptr ? &c.currentFile : nullptr;
}

// The enumeration state of the PKCS applet, owned from enumeration open to close.
struct PkcsListing {
    filestruct *records;
    size_t count;
    size_t next;
};

}  // namespace

uint32_t ParamSetOfLetter(int letter) {
    switch (letter) {
    case 'A':
        return 2;
    case 'B':
        return 1;
    case 'C':
        return 3;
    case 'F':
        return 9;
    case 'G':
        return 10;
    default:
        return 0;
    }
}

int LetterOfParamSet(uint32_t paramSet) {
    static constexpr char kLetters[] = {0, 'B', 'A', 'C', 0, 0, 0, 0, 0, 'F', 'G'};
    return paramSet < sizeof kLetters ? kLetters[paramSet] : 0;
}

uint32_t SlotOf(const TRuTokenContext_ &c, uint32_t keyIndex, uint32_t selector) {
    if (IsPinPad(c) || c.applet == kAppletPkcs) return selector == AT_KEYEXCHANGE ? 0 : 1;
    return keyIndex;
}

// ---- ECP applet ----

DWORD FolderEnumOpenEcp(void *context, void *block) {
    auto *handle = static_cast<TRdrFolderEnum_ *>(block);
    if (handle == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    c.containerEnumIndex = 0;
    // A second open without a close starts the list again rather than listing every container twice.
    c.containers.clear();
    if (const DWORD status = ReadContainers2Struct(&c, &c.containers, nullptr, nullptr, nullptr, nullptr, nullptr);
        status != 0)
        return status;
    handle->name_capacity = kLongestContainerName;
    return 0;
}

DWORD FolderEnumNextEcp(void *context, void *block) {
    auto *handle = static_cast<TRdrFolderEnum_ *>(block);
    if (handle == nullptr || handle->name == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    if (c.containerEnumIndex >= c.containers.size()) return ERROR_FILE_NOT_FOUND;
    const MapFileElt &element = c.containers[c.containerEnumIndex];
    const size_t length = strnlen(element.name, sizeof element.name);
    if (length > handle->name_capacity) return ERROR_MORE_DATA;
    memcpy(handle->name, element.name, length + 1);
    handle->name_capacity = length;
    ++c.containerEnumIndex;
    return 0;
}

DWORD FolderEnumCloseEcp(void *context, void *) {
    TRuTokenContext_ &c = *Of(context);
    c.containerEnumIndex = 0;
    c.containers.clear();
    return 0;
}

DWORD FolderOpenEcp(void *context, void *block) {
    const auto *open = static_cast<const TRdrFolderOpenBlock_ *>(block);
    if (open == nullptr || open->mode.bits < kLeastBlock) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    const std::string name = NameOf(*open);
    TRuTokenKeyPair_ pairs[2] = {};
    if ((open->mode.mode & RDR_MODE_CREATE) != 0) {
        if (name.empty()) return ERROR_INVALID_PARAMETER;
        uint16_t id = 0;
        if (const DWORD status = AddContainerName(&c, name.c_str(), &id); status != 0) return status;
        memcpy(c.keyPairs, pairs, sizeof pairs);
        c.dhVariant = 0;
        c.containerName = name;
        c.selectedFolder = id;
        return 0;
    }
    if (name.empty()) return 0;
    uint16_t id = 0;
    uint8_t flags = 0;
    if (const DWORD status = GetIDFromContainerName(&c, name.c_str(), &id, &pairs[0].keyId, &pairs[1].keyId, &flags);
        status != 0)
        return status;
    for (uint32_t slot = 0; slot < 2; ++slot) {
        TRuTokenKeyPair_ &pair = pairs[slot];
        pair.exchangeOid = (flags >> (1 + slot)) & 1;
        pair.permissionMark = (flags >> (3 + slot)) & 1;
        if (pair.keyId == 0) continue;
        if (!IsMicron(c))
            if (const DWORD status = SelectPrivKeyDir(&c); status != 0) return status;
        int letter = 0;
        bool agreement = false, confirm = false, bit4 = false;
        if (const DWORD status = c.processor->SelectKeyAndGetParams(pair.keyId, &letter, &agreement, &confirm, &bit4);
            status != 0)
            return status;
        pair.paramSet = ParamSetOfLetter(letter);
        if (pair.paramSet == 0) return ERROR_INVALID_PARAMETER;
        pair.agreementAllowed = agreement;
        pair.pinpadConfirm = confirm;
    }
    memcpy(c.keyPairs, pairs, sizeof pairs);
    c.dhVariant = flags & 1;
    c.containerName = name;
    c.selectedFolder = id;
    return 0;
}

// ---- PKCS applet ----

}  // namespace zt::rutoken

DWORD GetPairs(TRuTokenContext_ *context, filestruct **records, size_t *count) {
    using namespace zt::rutoken;
    if (context == nullptr || context->processor == nullptr || records == nullptr || count == nullptr)
        return ERROR_INVALID_PARAMETER;
    *records = nullptr;
    *count = 0;
    TRuTokenContext_ &c = *context;
    std::vector<KeyObject> keys;
    std::vector<CertObject> certificates;
    if (const DWORD status = ReadKeyObjects(c, keys); status != 0) return status;
    if (const DWORD status = ReadCertObjects(c, certificates); status != 0) return status;

    filestruct *made = static_cast<filestruct *>(calloc(std::max<size_t>(keys.size(), 1), sizeof(filestruct)));
    if (made == nullptr) return NTE_NO_MEMORY;
    size_t pairs = 0;
    for (const KeyObject &key : keys) {
        const auto match = std::find_if(certificates.begin(), certificates.end(),
                                        [&](const CertObject &each) { return each.identifier == key.identifier; });
        if (match == certificates.end()) continue;
        filestruct &record = made[pairs++];
        record.certificateId = match->id;
        record.name = HexName(key.identifier);
        record.certificate = HeapCopy(match->certificate);
        record.certificateLength = static_cast<uint16_t>(match->certificate.size());
        record.identifier = HeapCopy(key.identifier);
        record.identifierLength = static_cast<uint16_t>(key.identifier.size());
        record.keyId = key.keyId;
        record.letter = static_cast<uint32_t>(key.letter);
        record.agreementAllowed = key.agreement;
        record.pinpadConfirm = key.confirm;
        record.attributeBit4 = key.bit4;
        if (record.name == nullptr || record.certificate == nullptr || record.identifier == nullptr) {
            FreeRecords(made, pairs);
            return NTE_NO_MEMORY;
        }
    }
    filestruct *cache = pairs != 0 ? copyFileStruct(made, pairs) : nullptr;
    if (pairs != 0 && cache == nullptr) {
        FreeRecords(made, pairs);
        return NTE_NO_MEMORY;
    }
    FreeRecords(c.fileDescriptions, c.fileDescriptionCount);
    c.fileDescriptions = cache;
    c.fileDescriptionCount = static_cast<uint16_t>(pairs);
    *records = made;
    *count = pairs;
    return 0;
}

namespace zt::rutoken {

DWORD FolderEnumOpenPkcs(void *context, void *block) {
    auto *handle = static_cast<TRdrFolderEnum_ *>(block);
    if (handle == nullptr) return ERROR_INVALID_PARAMETER;
    auto *listing = static_cast<PkcsListing *>(calloc(1, sizeof(PkcsListing)));
    if (listing == nullptr) return NTE_NO_MEMORY;
    if (const DWORD status = GetPairs(Of(context), &listing->records, &listing->count); status != 0) {
        free(listing);
        return status;
    }
    uint64_t longest = 0;
    for (size_t i = 0; i < listing->count; ++i) longest = std::max<uint64_t>(longest, strlen(listing->records[i].name));
    handle->name_capacity = longest;
    handle->private_part = listing;
    handle->private_size = sizeof(PkcsListing);
    return 0;
}

DWORD FolderEnumNextPkcs(void *, void *block) {
    auto *handle = static_cast<TRdrFolderEnum_ *>(block);
    if (handle == nullptr || handle->name == nullptr || handle->private_part == nullptr) return ERROR_INVALID_PARAMETER;
    auto *listing = static_cast<PkcsListing *>(handle->private_part);
    if (listing->next >= listing->count) return ERROR_FILE_NOT_FOUND;
    const char *name = listing->records[listing->next].name;
    const size_t length = strlen(name);
    if (length > handle->name_capacity) return ERROR_MORE_DATA;
    memcpy(handle->name, name, length + 1);
    handle->name_capacity = length;
    ++listing->next;
    return 0;
}

DWORD FolderEnumClosePkcs(void *, void *block) {
    auto *handle = static_cast<TRdrFolderEnum_ *>(block);
    if (handle == nullptr) return ERROR_INVALID_PARAMETER;
    auto *listing = static_cast<PkcsListing *>(handle->private_part);
    if (listing != nullptr) FreeRecords(listing->records, listing->count);
    free(listing);
    handle->private_part = nullptr;
    handle->private_size = 0;
    return 0;
}

DWORD FolderOpenPkcs(void *context, void *block) {
    const auto *open = static_cast<const TRdrFolderOpenBlock_ *>(block);
    if (open == nullptr || open->mode.bits < kLeastBlock) return ERROR_INVALID_PARAMETER;
    const std::string name = NameOf(*open);
    // The pairs are PKCS#11 software's: this module makes none.
    if ((open->mode.mode & RDR_MODE_CREATE) != 0)
        return name.empty() ? ERROR_INVALID_PARAMETER : NTE_TOKEN_KEYSET_STORAGE_FULL;
    if (name.empty()) return ERROR_FILE_NOT_FOUND;
    TRuTokenContext_ &c = *Of(context);
    filestruct *records = nullptr;
    size_t count = 0;
    if (const DWORD status = GetPairs(&c, &records, &count); status != 0) return status;
    size_t found = count;
    for (size_t i = 0; i < count && found == count; ++i)
        if (name == records[i].name) found = i;
    if (found == count) {
        FreeRecords(records, count);
        return ERROR_FILE_NOT_FOUND;
    }
    const uint32_t paramSet = ParamSetOfLetter(static_cast<int>(records[found].letter));
    if (paramSet == 0) {
        FreeRecords(records, count);
        return ERROR_INVALID_PARAMETER;
    }
    freeFileStruct(&c.currentFile, 1);
    c.currentFile = records[found];
    records[found] = filestruct{};
    FreeRecords(records, count);
    memset(c.keyPairs, 0, sizeof c.keyPairs);
    TRuTokenKeyPair_ &pair = c.keyPairs[SlotOfPair(c.currentFile)];
    pair.paramSet = paramSet;
    pair.agreementAllowed = c.currentFile.agreementAllowed;
    pair.pinpadConfirm = c.currentFile.pinpadConfirm;
    pair.keyId = c.currentFile.keyId;
    c.containerName = name;
    return 0;
}

DWORD FolderClosePkcs(void *context, void *) {
    TRuTokenContext_ &c = *Of(context);
    c.selectedFolder = kRutokenMasterFile;
    if (OpenPair(c) != nullptr) c.keyPairs[SlotOfPair(c.currentFile)] = TRuTokenKeyPair_{};
    freeFileStruct(&c.currentFile, 1);
    c.currentFile = filestruct{};
    return 0;
}

DWORD FileOpenPkcs(void *context, void *block) {
    const auto *open = static_cast<const TRdrFileOpenBlock_ *>(block);
    if (open == nullptr || open->mode.bits < kLeastBlock || open->name_length == 0 || open->name == nullptr)
        return ERROR_INVALID_PARAMETER;
    if ((open->mode.mode & RDR_MODE_CREATE) != 0) return ERROR_NOT_SUPPORTED;
    const filestruct *pair = OpenPair(*Of(context));
    if (pair == nullptr) return ERROR_FILE_NOT_FOUND;
    const std::string name(open->name, strnlen(open->name, open->name_length));
    // The one certificate of the pair, under the file name of its key's kind.
    const char *own = pair->agreementAllowed ? kExchangeCertificate : kSignatureCertificate;
    return name == own ? 0 : ERROR_FILE_NOT_FOUND;
}

DWORD FileReadPkcs(void *context, void *block) {
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (io == nullptr || io->length > kLongestTransfer || (io->buffer == nullptr && io->length != 0))
        return ERROR_INVALID_PARAMETER;
    const filestruct *pair = OpenPair(*Of(context));
    if (pair == nullptr || io->offset > pair->certificateLength || io->length > pair->certificateLength - io->offset)
        return NTE_FAIL;
    if (io->length != 0) memcpy(io->buffer, pair->certificate + io->offset, io->length);
    io->length = 0;
    return RDR_STATUS_PARTIAL;
}

DWORD FileSizePkcs(void *context, void *block) {
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    const filestruct *pair = OpenPair(*Of(context));
    size->size = pair != nullptr ? pair->certificateLength : 0;
    return 0;
}

DWORD PubKeyParamsPkcs(void *context, void *block) {
    const auto *key = static_cast<const TRdrPubKeyBlock_ *>(block);
    if (key == nullptr || (key->key_number != 1 && key->key_number != 2)) return ERROR_INVALID_PARAMETER;
    if (Of(context)->keyPairs[key->key_number - 1].keyId == 0) return NTE_NO_KEY;
    // The carrier layer takes the key's parameters from the pair's certificate.
    return ERROR_NOT_SUPPORTED;
}

}  // namespace zt::rutoken
