// The APDU processor of the Rutoken ECP and Lite family: file selection and FCP templates, PIN commands, the
// token's information objects, on-token GOST keys, signature, key agreement and hashing.
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "rutoken/apdu_processor.h"

namespace {

constexpr size_t kAnswerBuffer = 256;
constexpr uint8_t kFcpTemplate = 0x62;
constexpr uint8_t kTagSize = 0x80;
constexpr uint8_t kTagSecurity = 0x86;
constexpr uint8_t kTagKeyAttributes = 0x85;
constexpr size_t kKeyAttributeBytes = 3;  // key kind, template byte, access byte
constexpr uint8_t kPublicKeyKind = 0x10;
constexpr uint8_t kNoLetterKinds = 0xA0;  // bits 5 and 7 of the key kind: no GOST parameter set
constexpr uint8_t kInfoTag = 0x89;
constexpr size_t kInfoLength = 12;
constexpr size_t kInfoRead = 10;  // answer bytes the mapping reads
constexpr size_t kIdLength = 8;
constexpr size_t kSplitFrom = 52;  // reads of 52, 116, 180 ... bytes go as two
constexpr uint32_t kPinMaximum = 32;
constexpr uint8_t kUtf8Version = 17;
constexpr size_t kRefDataLimit = 249;  // 6 template bytes in front of it in one short APDU
constexpr size_t kHashPiece = 210;
constexpr size_t kEnvironmentLength = 36;
constexpr size_t kAgreedKey = 32;
constexpr uint8_t kKind5Path[] = {0x10, 0x00, 0x10, 0x00, 0x60, 0x05};

constexpr uint8_t kSelectById[] = {0x00, 0xA4, 0x00, 0x04};
constexpr uint8_t kSelectNext[] = {0x00, 0xA4, 0x00, 0x06};
constexpr uint8_t kSelectByPath[] = {0x00, 0xA4, 0x08, 0x04};
constexpr uint8_t kSelectParent[] = {0x00, 0xA4, 0x03, 0x00};
constexpr uint8_t kCreateFile[] = {0x00, 0xE0, 0x00, 0x00};
constexpr uint8_t kDeleteFile[] = {0x00, 0xE4, 0x00, 0x00};
constexpr uint8_t kResetRetryCounter[] = {0x00, 0x2C, 0x03, 0x02};
constexpr uint8_t kResetAccess[] = {0x80, 0x40, 0x00, 0x00};
constexpr uint8_t kGetId[] = {0x00, 0xCA, 0x01, 0x81};
constexpr uint8_t kGetCurrentFolder[] = {0x00, 0xCA, 0x01, 0x13};
constexpr uint8_t kChangeReferenceData[] = {0x00, 0x24, 0x01, 0x00};
constexpr uint8_t kMseSetSignature[] = {0x00, 0x22, 0x41, 0xB6};
constexpr uint8_t kMseSetHash[] = {0x00, 0x22, 0x41, 0xAA};
constexpr uint8_t kPsoSign[] = {0x00, 0x2A, 0x9E, 0x9A};
constexpr uint8_t kPsoDecipher[] = {0x00, 0x2A, 0x80, 0x86};
constexpr uint8_t kPsoHashChained[] = {0x10, 0x2A, 0x90, 0x80};
constexpr uint8_t kPsoHashLast[] = {0x00, 0x2A, 0x90, 0x80};

struct CryptoDirSlot {
    ruCryptoFileType kind;
    uint8_t slot;
    uint8_t tag;  // 0: the fixed path
};
constexpr CryptoDirSlot kCryptoDirs[] = {
    {RU_CRYPTO_PUBLIC_KEY, 0, 0x22}, {RU_CRYPTO_PRIVATE_KEY, 1, 0x23}, {RU_CRYPTO_KIND_4, 2, 0x24},
    {RU_CRYPTO_KIND_3, 3, 0x25},     {RU_CRYPTO_SE_RSF, 4, 0x21},      {RU_CRYPTO_KIND_5, 5, 0},
};

const CryptoDirSlot *SlotOf(ruCryptoFileType kind) {
    const CryptoDirSlot *slot = std::find_if(std::begin(kCryptoDirs), std::end(kCryptoDirs),
                                             [kind](const CryptoDirSlot &row) { return row.kind == kind; });
    return slot == std::end(kCryptoDirs) ? nullptr : slot;
}

void PutFid(std::vector<uint8_t> &out, uint16_t fid, bool bigEndian) {
    const uint8_t high = static_cast<uint8_t>(fid >> 8), low = static_cast<uint8_t>(fid);
    out.push_back(bigEndian ? high : low);
    out.push_back(bigEndian ? low : high);
}

// CHANGE REFERENCE DATA's body: the new value behind its 6-byte template, in a wiped buffer (empty when memory
// runs out). The tag tells a PIN in the alternative form (0xA6) from a PIN or a key (0xA5).
zt::SecretBytes ReferenceData(const void *value, size_t length, uint8_t tag) {
    zt::SecretBytes data(length + 6);
    if (!data) return data;
    const uint8_t head[] = {0x80, 0x02, 0x00, static_cast<uint8_t>(length), tag, static_cast<uint8_t>(length)};
    memcpy(data.data(), head, sizeof head);
    memcpy(data.data() + sizeof head, value, length);
    return data;
}

// A key or environment file's template: 37 bytes of size, descriptor, FID, key attributes (kind, RSF template
// byte, access byte, a mark) and 15 security-attribute bytes (four given, the usage byte at position 7).
std::vector<uint8_t> KeyFileTemplate(uint8_t id, uint8_t size, uint8_t kind, uint8_t templ, uint8_t access,
                                     uint8_t mark, const uint8_t security[4], uint8_t usage) {
    std::vector<uint8_t> fcp = {kFcpTemplate, 0x25, 0x82, 0x02, 0x10, 0x00,  0x80,   0x02, 0x00, size, 0x83, 0x02,
                                0x00,         id,   0x85, 0x06, kind, templ, access, mark, 0x00, 0x00, 0x86, 0x0F};
    fcp.insert(fcp.end(), security, security + 4);
    const uint8_t tail[] = {0x00, 0x00, 0x00, usage, 0, 0, 0, 0, 0, 0, 0};
    fcp.insert(fcp.end(), tail, tail + sizeof tail);
    return fcp;
}

}  // namespace

ApduProcesserBase *RutokenApduProcesser::CreateCopyWithContext(TRuTokenContext_ *ctx) {
    return new (std::nothrow) RutokenApduProcesser(ctx);
}

DWORD RutokenApduProcesser::getRetryCounter(uint8_t *attempts, bool, uint8_t reference) {
    if (attempts == nullptr) return ERROR_INVALID_PARAMETER;
    const uint8_t header[] = {0x00, 0x20, 0x00, reference};
    const DWORD result = processAPDU(header, nullptr, 0, nullptr, nullptr);
    if (result == SCARD_W_WRONG_CHV) {
        *attempts = static_cast<uint8_t>(context->triesLeft);
        return *attempts == 0 ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV;
    }
    if (result == SCARD_W_CHV_BLOCKED) *attempts = 0;
    // A verified PIN has every try left; the token does not say how many that is.
    if (result == 0) *attempts = 15;
    return result;
}

DWORD RutokenApduProcesser::selectApplet() {
    InitTokenProperties();
    return CardAuthFlags(&context->adminMayChangeUserPin, &context->userMayChangeUserPin);
}

DWORD RutokenApduProcesser::getFileSizeByFCP(const uint8_t *fcp, size_t length, uint32_t *size, uint8_t *security,
                                             bool bigEndian) {
    if (size != nullptr) {
        const uint8_t *element = FindFcpElement(fcp, length, kTagSize, 2);
        if (element == nullptr) return RUTOKEN_E_BAD_ANSWER;
        const uint8_t *value = GetPtr2ValueFieldOfTlV(element);
        *size = bigEndian ? static_cast<uint32_t>(value[0] << 8 | value[1])
                          : static_cast<uint32_t>(value[1] << 8 | value[0]);
    }
    if (security != nullptr) {
        const uint8_t *element = FindFcpElement(fcp, length, kTagSecurity, 1);
        if (element == nullptr) return RUTOKEN_E_BAD_ANSWER;
        *security = GetPtr2ValueFieldOfTlV(element)[0];
    }
    return 0;
}

DWORD RutokenApduProcesser::selectFileAndGetFCP(uint16_t fid, uint8_t *fcp, size_t *length, bool bigEndian) {
    std::vector<uint8_t> data;
    PutFid(data, fid, bigEndian);
    return Ask(kSelectById, data.data(), data.size(), fcp, kAnswerBuffer, length);
}

DWORD RutokenApduProcesser::selectFileAndGetFCPByPath(const uint16_t *path, size_t count, uint8_t *fcp, size_t *length,
                                                      bool bigEndian) {
    // The path fits one short command.
    if (path == nullptr || count == 0 || count > kRutokenMaxListing / 2) return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> data;
    for (size_t i = 0; i < count; ++i) PutFid(data, path[i], bigEndian);
    return Ask(kSelectByPath, data.data(), data.size(), fcp, kAnswerBuffer, length);
}

DWORD RutokenApduProcesser::selectFile(uint16_t fid, uint32_t *size, uint8_t *security, bool bigEndian) {
    uint8_t fcp[kAnswerBuffer] = {};
    size_t length = 0;
    if (const DWORD result = selectFileAndGetFCP(fid, fcp, &length, bigEndian); result != 0) return result;
    return getFileSizeByFCP(fcp, length, size, security, bigEndian);
}

DWORD RutokenApduProcesser::selectFileByPath(const uint16_t *path, size_t count, uint32_t *size, uint8_t *security,
                                             bool bigEndian) {
    uint8_t fcp[kAnswerBuffer] = {};
    size_t length = 0;
    if (const DWORD result = selectFileAndGetFCPByPath(path, count, fcp, &length, bigEndian); result != 0) {
        return result;
    }
    return getFileSizeByFCP(fcp, length, size, security, bigEndian);
}

DWORD RutokenApduProcesser::SelectFileByPath(const uint16_t *path, size_t count, uint32_t *size, uint8_t *security) {
    if (size == nullptr || security == nullptr) return ERROR_INVALID_PARAMETER;
    return selectFileByPath(path, count, size, security, true);
}

DWORD RutokenApduProcesser::SelectFileByPath(const uint16_t *path, size_t count, uint32_t *size) {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    return selectFileByPath(path, count, size, nullptr, true);
}

DWORD RutokenApduProcesser::SelectFileByPath(const uint16_t *path, size_t count) {
    return selectFileByPath(path, count, nullptr, nullptr, true);
}

DWORD RutokenApduProcesser::SelectFile(uint16_t fid, uint32_t *size, uint8_t *security) {
    if (size == nullptr || security == nullptr) return ERROR_INVALID_PARAMETER;
    return selectFile(fid, size, security, true);
}

DWORD RutokenApduProcesser::SelectFile(uint16_t fid, uint32_t *size) {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    return selectFile(fid, size, nullptr, true);
}

DWORD RutokenApduProcesser::SelectFile(uint16_t fid) { return selectFile(fid, nullptr, nullptr, true); }

DWORD RutokenApduProcesser::SelectKeyAndGetParams(uint16_t keyFid, int *letter, bool *f1, bool *f2, bool *f3) {
    if (letter == nullptr || f1 == nullptr || f2 == nullptr || f3 == nullptr) return ERROR_INVALID_PARAMETER;
    uint8_t fcp[kAnswerBuffer] = {};
    if (const DWORD result = SelectAndGetFCP(keyFid, fcp); result != 0) return result;
    const size_t length = static_cast<size_t>(fcp[1]) + 2;
    const uint8_t *attributes = FindFcpElement(fcp, length, kTagKeyAttributes, kKeyAttributeBytes);
    const uint8_t *sizeElement = FindFcpElement(fcp, length, kTagSize, 2);
    if (attributes == nullptr || sizeElement == nullptr) return RUTOKEN_E_BAD_ANSWER;
    const uint8_t *b = GetPtr2ValueFieldOfTlV(attributes);
    *f1 = (b[2] & 0x01) != 0;
    *f2 = (b[2] & 0x20) != 0;
    *f3 = (b[2] & 0x10) != 0;
    if ((b[0] & kNoLetterKinds) != 0) {
        *letter = 0;
        return 0;
    }
    const uint8_t *sizeValue = GetPtr2ValueFieldOfTlV(sizeElement);
    uint32_t size = static_cast<uint32_t>(sizeValue[0] << 8 | sizeValue[1]);
    if ((b[0] & kPublicKeyKind) != 0) size /= 2;
    struct Row {
        uint32_t size;
        uint8_t templ;
        int letter;
    };
    static constexpr Row kLetters[] = {{64, 0x20, 'F'}, {64, 0x30, 'G'}, {32, 0x10, 'T'}, {32, 0x20, 'A'},
                                       {32, 0x30, 'B'}, {32, 0x40, 'C'}, {32, 0xF0, 'E'}};
    for (const Row &row : kLetters) {
        if (row.size == size && row.templ == b[1]) {
            *letter = row.letter;
            return 0;
        }
    }
    return ERROR_INVALID_PARAMETER;
}

DWORD RutokenApduProcesser::SelectParentDF() { return processAPDU(kSelectParent, nullptr, 0, nullptr, nullptr); }

DWORD RutokenApduProcesser::WriteBinary(const uint8_t *data, uint16_t length, uint16_t offset) {
    if (data == nullptr || length == 0 || length > 255) return ERROR_INVALID_PARAMETER;
    const uint8_t header[] = {0x00, 0xD6, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
    return processAPDU(header, data, length, nullptr, nullptr);
}

DWORD RutokenApduProcesser::ReadBinary(uint32_t *length, uint8_t *buffer, uint16_t offset) {
    if (length == nullptr || buffer == nullptr || *length == 0 || *length > kAnswerBuffer) {
        return ERROR_INVALID_PARAMETER;
    }
    const uint32_t wanted = *length;
    const auto read = [&](uint16_t at, uint8_t *into, size_t count, size_t *received) {
        const uint8_t header[] = {0x00, 0xB0, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)};
        return Ask(header, nullptr, 0, into, count, received);
    };
    // These lengths go as two reads, the last byte alone.
    if (wanted >= kSplitFrom && (wanted + 12) % 64 == 0) {
        size_t first = 0, second = 0;
        if (const DWORD result = read(offset, buffer, wanted - 1, &first); result != 0) return result;
        if (const DWORD result = read(static_cast<uint16_t>(offset + first), buffer + first, 1, &second); result != 0) {
            return result;
        }
        *length = static_cast<uint32_t>(first + second);
        return 0;
    }
    size_t received = 0;
    if (const DWORD result = read(offset, buffer, wanted, &received); result != 0) return result;
    *length = static_cast<uint32_t>(received);
    return 0;
}

DWORD RutokenApduProcesser::CreateFile(const uint8_t *fcp, size_t length) {
    return processAPDU(kCreateFile, fcp, length, nullptr, nullptr);
}

DWORD RutokenApduProcesser::CreateEF(uint16_t fid, uint16_t size, bool protectedFile) {
    const uint8_t fcp[] = {kFcpTemplate,
                           0x1D,
                           0x82,
                           0x02,
                           0x01,
                           0x00,
                           0x80,
                           0x02,
                           static_cast<uint8_t>(size >> 8),
                           static_cast<uint8_t>(size),
                           0x83,
                           0x02,
                           static_cast<uint8_t>(fid >> 8),
                           static_cast<uint8_t>(fid),
                           0x86,
                           0x0F,
                           static_cast<uint8_t>(protectedFile ? 0x43 : 0x42),
                           static_cast<uint8_t>(protectedFile ? 0x02 : 0x00),
                           0x02,
                           0x00,
                           0x00,
                           0x00,
                           0x00,
                           0x02,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0};
    static_assert(sizeof fcp == 31, "the transparent-file template is 31 bytes");
    return CreateFile(fcp, sizeof fcp);
}

DWORD RutokenApduProcesser::CreateDF(uint16_t fid) {
    const uint8_t fcp[] = {kFcpTemplate,
                           0x1D,
                           0x82,
                           0x02,
                           0x38,
                           0x00,
                           0x80,
                           0x02,
                           0x00,
                           0x10,
                           0x83,
                           0x02,
                           static_cast<uint8_t>(fid >> 8),
                           static_cast<uint8_t>(fid),
                           0x86,
                           0x0F,
                           0x43,
                           0x02,
                           0x02,
                           0x00,
                           0x00,
                           0x00,
                           0x00,
                           0x02,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0};
    static_assert(sizeof fcp == 31, "the folder template is 31 bytes");
    return CreateFile(fcp, sizeof fcp);
}

DWORD RutokenApduProcesser::CreateSE_RSF(uint8_t id) {
    const uint8_t fcp[] = {kFcpTemplate, 0x25, 0x82, 0x02, 0x10, 0x00, 0x80, 0x02, 0x00, 0x1A, 0x83, 0x02, 0x00,
                           id,           0x85, 0x06, 0x1F, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x86, 0x0F, 0x46, 0x00,
                           0x02,         0x00, 0x00, 0x00, 0x00, 0x02, 0,    0,    0,    0,    0,    0,    0};
    static_assert(sizeof fcp == 39, "the security-environment template is 39 bytes");
    return CreateFile(fcp, sizeof fcp);
}

DWORD RutokenApduProcesser::DeleteEF() { return processAPDU(kDeleteFile, nullptr, 0, nullptr, nullptr); }

DWORD RutokenApduProcesser::DeleteEFByPath(uint16_t fid) {
    const uint8_t data[] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    return processAPDU(kDeleteFile, data, sizeof data, nullptr, nullptr);
}

DWORD RutokenApduProcesser::DeleteDF() {
    // A folder that only a logged-in user may delete stays: the caller goes on as if it were gone.
    const DWORD result = DeleteEF();
    return result == RDR_REQ_AUTH_USER ? 0 : result;
}

DWORD RutokenApduProcesser::DelPrivKey(uint8_t id) {
    if (const DWORD result = SelectPrivateKey(context, id); result != 0) return result;
    return DeleteEFByPath(id);
}

DWORD RutokenApduProcesser::DelPubKey(uint8_t id) {
    if (const DWORD result = SelectPubKey(context, id); result != 0) return result;
    return DeleteEFByPath(id);
}

DWORD RutokenApduProcesser::Authenticate(const char *pin, bool, uint8_t reference) {
    if (pin == nullptr) return ERROR_INVALID_PARAMETER;
    const size_t length = strlen(pin);
    if (length == 0 || length > 255) return ERROR_INVALID_PARAMETER;
    const uint8_t header[] = {0x00, 0x20, 0x00, reference};
    return processAPDU(header, reinterpret_cast<const uint8_t *>(pin), length, nullptr, nullptr);
}

DWORD RutokenApduProcesser::ClearTries(const char *, size_t) {
    const DWORD result = processAPDU(kResetRetryCounter, nullptr, 0, nullptr, nullptr);
    // Only the administrator may unblock the user PIN.
    return result == RDR_REQ_AUTH_USER ? RDR_REQ_AUTH_ADMIN : result;
}

DWORD RutokenApduProcesser::ChangePIN(const char *, const char *newPin, uint8_t, bool variant, uint8_t reference,
                                      bool keep) {
    if (newPin == nullptr) return ERROR_INVALID_PARAMETER;
    const size_t length = strlen(newPin);
    if (length == 0 || length > kRefDataLimit) return ERROR_INVALID_PARAMETER;
    const uint8_t header[] = {0x00, 0x24, 0x01, static_cast<uint8_t>(keep ? 0 : reference)};
    const zt::SecretBytes data = ReferenceData(newPin, length, static_cast<uint8_t>(variant ? 0xA6 : 0xA5));
    if (!data) return NTE_NO_MEMORY;
    return processAPDU(header, data.data(), data.size(), nullptr, nullptr);
}

DWORD RutokenApduProcesser::ResetAccessRights(uint8_t) {
    return processAPDU(kResetAccess, nullptr, 0, nullptr, nullptr);
}

DWORD RutokenApduProcesser::GetID(uint8_t *out) {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    uint8_t answer[kIdLength] = {};
    size_t received = 0;
    if (const DWORD result = Ask(kGetId, nullptr, 0, answer, sizeof answer, &received); result != 0) return result;
    if (received < kIdLength) return RUTOKEN_E_BAD_ANSWER;
    memcpy(out, answer + 4, 4);
    return 0;
}

DWORD RutokenApduProcesser::GetInfoFromCard(SRutokenInfo *info) {
    if (info == nullptr) return ERROR_INVALID_PARAMETER;
    const uint8_t header[] = {0x00, 0xCA, 0x01, kInfoTag};
    uint8_t answer[kInfoLength] = {};
    size_t received = 0;
    if (const DWORD result = Ask(header, nullptr, 0, answer, sizeof answer, &received); result != 0) return result;
    if (received < kInfoRead) return RUTOKEN_E_BAD_ANSWER;
    info->bytes[0] = answer[0];
    info->bytes[1] = answer[1];
    info->bytes[2] = answer[9];
    memcpy(info->bytes + 3, answer + 2, 7);
    return 0;
}

DWORD RutokenApduProcesser::GetInfo(SRutokenInfo *info) {
    if (info == nullptr) return ERROR_INVALID_PARAMETER;
    if (!context->infoValid) {
        if (const DWORD result = GetInfoFromCard(&context->info); result != 0) return result;
        context->infoValid = true;
    }
    *info = context->info;
    return 0;
}

DWORD RutokenApduProcesser::GetPinInfo(uint8_t reference, bool *utf8, uint16_t *minimum, uint16_t *maximum) {
    if (utf8 == nullptr || minimum == nullptr || maximum == nullptr) return ERROR_INVALID_PARAMETER;
    const uint8_t header[] = {0x00, 0xCA, 0x01, reference};
    uint8_t answer[kAnswerBuffer] = {};
    size_t received = 0;
    if (const DWORD result = Ask(header, nullptr, 0, answer, sizeof answer, &received); result != 0) return result;
    const uint8_t *policy = FindFcpElement(answer, received, kTagKeyAttributes, 3);
    if (policy == nullptr) return RUTOKEN_E_BAD_ANSWER;
    SRutokenInfo info;
    if (const DWORD result = GetInfo(&info); result != 0) return result;
    const uint8_t *value = GetPtr2ValueFieldOfTlV(policy);
    *utf8 = info.bytes[kRutokenInfoVersion] >= kUtf8Version && (value[2] & 0x80) != 0;
    *minimum = value[1];
    *maximum = kPinMaximum;
    return 0;
}

DWORD RutokenApduProcesser::GetCurrentFolder(uint8_t *buffer, uint32_t *length) {
    if (length == nullptr) return ERROR_INVALID_PARAMETER;
    uint8_t answer[kAnswerBuffer] = {};
    size_t received = 0;
    if (const DWORD result = Ask(kGetCurrentFolder, nullptr, 0, answer, sizeof answer, &received); result != 0) {
        return result;
    }
    const uint32_t capacity = *length;
    *length = static_cast<uint32_t>(received);
    if (capacity < received) return buffer != nullptr ? 0xFFFFFFFFu : 0;
    if (buffer != nullptr) memcpy(buffer, answer, received);
    return 0;
}

DWORD RutokenApduProcesser::GetPathFromToken(ruCryptoFileType kind, uint8_t *path, uint8_t *length) {
    const CryptoDirSlot *slot = SlotOf(kind);
    if (slot == nullptr || path == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    if (slot->tag == 0) {
        memcpy(path, kKind5Path, sizeof kKind5Path);
        *length = sizeof kKind5Path;
        return 0;
    }
    const uint8_t header[] = {0x00, 0xCA, 0x01, slot->tag};
    uint8_t answer[kAnswerBuffer] = {};
    size_t received = 0;
    if (const DWORD result = Ask(header, nullptr, 0, answer, sizeof answer, &received); result != 0) return result;
    // A path is whole FIDs below the master file, and its length must fit the cache's length byte.
    if (received == 0 || received % 2 != 0 || received >= kAnswerBuffer) return RUTOKEN_E_BAD_ANSWER;
    memcpy(path, answer, received);
    *length = static_cast<uint8_t>(received);
    return 0;
}

DWORD RutokenApduProcesser::GetPath2CryptoDir(ruCryptoFileType kind, uint8_t *path, uint8_t *length) {
    const CryptoDirSlot *slot = SlotOf(kind);
    if (slot == nullptr || path == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenCryptoDir_ &cache = context->cryptoDirPaths[slot->slot];
    if (!cache.cached) {
        uint8_t found = 0;
        if (const DWORD result = GetPathFromToken(kind, cache.path, &found); result != 0) return result;
        cache.length = found;
        cache.cached = 1;
    }
    memcpy(path, cache.path, cache.length);
    *length = cache.length;
    return 0;
}

DWORD RutokenApduProcesser::SelectCryptoObjectOrDir(ruCryptoFileType kind, bool directory, uint8_t id, uint8_t *fcp,
                                                    uint32_t *length) {
    if (fcp != nullptr && length == nullptr) return ERROR_INVALID_PARAMETER;
    uint8_t path[kAnswerBuffer + 2] = {};
    uint8_t pathLength = 0;
    if (const DWORD result = GetPath2CryptoDir(kind, path, &pathLength); result != 0) return result;
    size_t dataLength = pathLength;
    if (!directory) {
        path[dataLength++] = 0x00;
        path[dataLength++] = id;
    }
    uint8_t answer[kAnswerBuffer] = {};
    size_t received = 0;
    if (const DWORD result = Ask(kSelectByPath, path, dataLength, answer, sizeof answer, &received); result != 0) {
        return result;
    }
    if (fcp != nullptr) {
        memcpy(fcp, answer, received);
        *length = static_cast<uint32_t>(received);
    }
    return 0;
}

DWORD RutokenApduProcesser::SelectEnumFileOrDF(bool first, uint16_t previous, uint8_t *fcp, uint32_t *length) {
    if (length == nullptr) return ERROR_INVALID_PARAMETER;
    const uint8_t data[] = {static_cast<uint8_t>(previous >> 8), static_cast<uint8_t>(previous)};
    uint8_t answer[kAnswerBuffer] = {};
    size_t received = 0;
    const DWORD result = first ? Ask(kSelectById, nullptr, 0, answer, sizeof answer, &received)
                               : Ask(kSelectNext, data, sizeof data, answer, sizeof answer, &received);
    if (result != 0) return result;
    if (received < 2 || answer[0] != kFcpTemplate || static_cast<size_t>(answer[1]) + 2 > received) {
        return RUTOKEN_E_BAD_ANSWER;
    }
    const uint32_t fcpLength = static_cast<uint32_t>(answer[1]) + 2;
    const uint32_t capacity = *length;
    *length = fcpLength;
    if (capacity < fcpLength) return ERROR_MORE_DATA;
    if (fcp != nullptr) memcpy(fcp, answer, fcpLength);
    return 0;
}

DWORD RutokenApduProcesser::SelectAndGetFCP(uint16_t fid, uint8_t *fcp) {
    if (fcp == nullptr) return ERROR_INVALID_PARAMETER;
    uint8_t answer[kAnswerBuffer] = {};
    size_t received = 0;
    if (const DWORD result = selectFileAndGetFCP(fid, answer, &received, true); result != 0) return result;
    if (received < 2 || answer[0] != kFcpTemplate || static_cast<size_t>(answer[1]) + 2 > received) {
        return RUTOKEN_E_BAD_ANSWER;
    }
    memcpy(fcp, answer, static_cast<size_t>(answer[1]) + 2);
    return 0;
}

DWORD RutokenApduProcesser::ChangeReferenceData(const uint8_t *data, uint32_t length) {
    if (data == nullptr || length == 0 || length > kRefDataLimit) return ERROR_INVALID_PARAMETER;
    const zt::SecretBytes command = ReferenceData(data, length, 0xA5);
    if (!command) return NTE_NO_MEMORY;
    return processAPDU(kChangeReferenceData, command.data(), command.size(), nullptr, nullptr);
}

DWORD RutokenApduProcesser::GetGost3410KeyPairPubKey(uint8_t id, uint32_t size, uint8_t *x, uint8_t *y) {
    if (x == nullptr || y == nullptr || (size != 32 && size != 64)) return ERROR_INVALID_PARAMETER;
    const uint8_t header[] = {0x00, 0x46, 0x81, id};
    uint8_t answer[kAnswerBuffer] = {};
    size_t received = 0;
    if (const DWORD result = Ask(header, nullptr, 0, answer, 2 * size, &received); result != 0) return result;
    if (received != 2 * size) return RUTOKEN_E_BAD_ANSWER;
    be2le(x, answer, size);
    be2le(y, answer + size, size);
    return 0;
}

DWORD RutokenApduProcesser::GenGost3410KeyPairOnToken(uint32_t pair, int letter, bool access0, bool access4,
                                                      bool access5, const uint8_t *privateKey, const uint8_t *publicKey,
                                                      uint8_t *x, uint8_t *y, uint8_t usage, uint8_t keyFlags) {
    const uint8_t templ = ConvParamSet2RSFTempl(letter);
    const uint8_t size = ConvParamSet2PriKeySize(letter);
    // Every argument is checked before the first file is made, so a refused call leaves the token as it was.
    if (templ == 0 || size == 0 || pair > 1 || (usage != 0 && usage != 2)) return ERROR_INVALID_PARAMETER;
    const bool generate = privateKey == nullptr && publicKey == nullptr;
    if (generate && (x == nullptr || y == nullptr)) return ERROR_INVALID_PARAMETER;
    const uint8_t access = static_cast<uint8_t>((access0 ? 0x01 : 0) | (access4 ? 0x10 : 0) | (access5 ? 0x20 : 0));

    uint16_t freeId = 0;
    if (const DWORD result = FindFreeID(context, true, &freeId); result != 0) return result;
    const uint8_t id = static_cast<uint8_t>(freeId);
    DWORD result = 0;
    if (SelectSE_RSF_File(context, id) == 0 && (result = DeleteEFByPath(id)) != 0) return result;
    if ((result = CreateSE_RSF(id)) != 0) return result;

    const uint8_t kind = size == 32 ? 0x03 : 0x43;
    if (privateKey != nullptr || publicKey == nullptr) {
        static constexpr uint8_t kPrivateSecurity[] = {0x47, 0x02, 0x02, 0x02};
        const std::vector<uint8_t> fcp = KeyFileTemplate(id, size, kind, templ, access, 0xAA, kPrivateSecurity, 0x02);
        if ((result = CreateFile(fcp.data(), fcp.size())) != 0) return result;
        if (privateKey != nullptr && (result = ChangeReferenceData(privateKey, size)) != 0) return result;
    }
    static constexpr uint8_t kPublicSecurity[] = {0x46, 0x00, 0x02, 0x00};
    const std::vector<uint8_t> fcp = KeyFileTemplate(id, static_cast<uint8_t>(2 * size), kind | kPublicKeyKind, templ,
                                                     access, 0xFF, kPublicSecurity, usage);
    if ((result = CreateFile(fcp.data(), fcp.size())) != 0) return result;

    uint8_t point[kAnswerBuffer] = {};
    if (publicKey != nullptr) {
        if ((result = ChangeReferenceData(publicKey, 2u * size)) != 0) return result;
    } else if (generate) {
        const uint8_t header[] = {0x00, 0x46, 0x80, id};
        size_t received = 0;
        if ((result = Ask(header, nullptr, 0, point, 2u * size, &received)) != 0) return result;
        if (received != 2u * size) return RUTOKEN_E_BAD_ANSWER;
    }

    context->keyPairs[pair].keyId = id;
    if ((result = RewriteContainerNameFile(context, context->containerName, context->selectedFolder,
                                           context->keyPairs[0].keyId, context->keyPairs[1].keyId, keyFlags)) != 0) {
        return result;
    }
    context->keyPairs[0].exchangeOid = (keyFlags >> 1) & 1;
    context->keyPairs[1].exchangeOid = (keyFlags >> 2) & 1;
    if (generate) {
        be2le(x, point, size);
        be2le(y, point + size, size);
    }
    return 0;
}

DWORD RutokenApduProcesser::SignOnToken(uint8_t id, const uint8_t *hash, uint8_t *signature, uint32_t length) {
    if (hash == nullptr || signature == nullptr || (length != 32 && length != 64)) return ERROR_INVALID_PARAMETER;
    const uint8_t environment[] = {0x95, 0x01, 0x40, 0x84, 0x01, id};
    DWORD result = processAPDU(kMseSetSignature, environment, sizeof environment, nullptr, nullptr);
    if (result != 0) return result;
    uint8_t answer[kAnswerBuffer] = {};
    size_t received = 0;
    if ((result = Ask(kPsoSign, hash, length, answer, sizeof answer, &received)) != 0) return result;
    if (received < 2u * length) return RUTOKEN_E_BAD_ANSWER;
    memcpy(signature, answer, 2u * length);
    return 0;
}

DWORD RutokenApduProcesser::VKO_DH(uint8_t id, const uint8_t *ukm, const uint8_t *peer, uint32_t length, uint8_t *out) {
    if (peer == nullptr || out == nullptr || (length != 64 && length != 128)) return ERROR_INVALID_PARAMETER;
    DWORD result = SelectSE_RSF_File(context, id);
    if (result == ERROR_FILE_NOT_FOUND) result = CreateSE_RSF(id);
    if (result != 0) return result;
    uint8_t command[kEnvironmentLength];
    MakeAPDU_ChangeRefData_ElGamalOrDH(context, id, ukm, command);
    if ((result = processAPDU(command, command + 4, sizeof command - 4, nullptr, nullptr)) != 0) return result;
    const uint8_t restore[] = {0x00, 0x22, 0xF3, id};
    if ((result = processAPDU(restore, nullptr, 0, nullptr, nullptr)) != 0) return result;
    uint8_t answer[kAnswerBuffer] = {};
    zt::WipeOnExit wipe(answer, sizeof answer);
    size_t received = 0;
    if ((result = Ask(kPsoDecipher, peer, length, answer, sizeof answer, &received)) != 0) return result;
    if (received < kAgreedKey) return RUTOKEN_E_BAD_ANSWER;
    memcpy(out, answer, kAgreedKey);
    return 0;
}

DWORD RutokenApduProcesser::MSE_Gost341194_Hash(int letter) {
    const uint8_t data[] = {0x8B, 0x01, static_cast<uint8_t>(letter == 'H' ? 0xA0 : 0x20), 0x80, 0x01, 0x00};
    return processAPDU(kMseSetHash, data, sizeof data, nullptr, nullptr);
}

DWORD RutokenApduProcesser::MSE_Gost34112012_Hash(uint32_t bits) {
    const uint8_t data[] = {0x80, 0x01, static_cast<uint8_t>(bits == 256 ? 0x02 : 0x01)};
    return processAPDU(kMseSetHash, data, sizeof data, nullptr, nullptr);
}

DWORD RutokenApduProcesser::HashGostOnToken(const uint8_t *data, size_t length, int letter, uint32_t bits,
                                            uint8_t *out) {
    if (length == 0) return ERROR_INVALID_FUNCTION;
    if (data == nullptr) return ERROR_INVALID_PARAMETER;
    size_t hashLength = 0;
    DWORD result = 0;
    if (letter == 'H' || letter == 'T') {
        hashLength = 32;
        result = MSE_Gost341194_Hash(letter);
    } else if (letter != 0 || (bits != 256 && bits != 512)) {
        return ERROR_INVALID_PARAMETER;
    } else {
        hashLength = bits / 8;
        result = MSE_Gost34112012_Hash(bits);
    }
    if (result != 0) return result;
    size_t at = 0;
    for (; length - at > kHashPiece; at += kHashPiece) {
        if ((result = processAPDU(kPsoHashChained, data + at, kHashPiece, nullptr, nullptr)) != 0) return result;
    }
    uint8_t answer[kAnswerBuffer] = {};
    size_t received = 0;
    if ((result = Ask(kPsoHashLast, data + at, length - at, answer, hashLength, &received)) != 0) return result;
    if (received != hashLength) return RUTOKEN_E_BAD_ANSWER;
    if (out != nullptr) memcpy(out, answer, hashLength);
    return 0;
}
