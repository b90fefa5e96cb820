// The name file of a key container: the container's name and the ids of its two key pairs on the token, written
// when a container gets a name or a key pair.
#include <algorithm>
#include <vector>

#include <winapi/errors.h>

#include "rutoken/apdu_processor.h"
#include "rutoken/token_context.h"

namespace {

constexpr uint16_t kNameFile = 0x0001;
constexpr size_t kLongestName = 260;
// The record's bytes besides the name: the length mark and length, the key flags and the two key ids.
constexpr size_t kRecordOverhead = 8;
constexpr uint16_t kWritePiece = 220;

void PutLittle16(std::vector<uint8_t> &out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

}  // namespace

DWORD RewriteContainerNameFile(TRuTokenContext_ *context, const std::string &name, uint16_t folder,
                               uint16_t exchangeKey, uint16_t signatureKey, uint8_t keyFlags) {
    if (context == nullptr || context->processor == nullptr) return ERROR_INVALID_PARAMETER;
    // The name is kept as the caller gives it, in UTF-8.
    if (name.empty() || name.size() > kLongestName) return SCARD_E_CARD_UNSUPPORTED;
    std::vector<uint8_t> record;
    record.reserve(name.size() + kRecordOverhead);
    record.push_back(0x00);
    PutLittle16(record, static_cast<uint16_t>(name.size()));
    record.insert(record.end(), name.begin(), name.end());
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
    for (size_t at = 0; at < record.size(); at += kWritePiece) {
        const uint16_t piece = static_cast<uint16_t>(std::min<size_t>(record.size() - at, kWritePiece));
        if ((result = processor->WriteBinary(record.data() + at, piece, static_cast<uint16_t>(at))) != 0) return result;
    }
    return 0;
}
