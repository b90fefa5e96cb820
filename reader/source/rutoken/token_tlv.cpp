// The simple-TLV helpers over the token's file control parameters, the byte-order helpers and the piecewise
// access to a selected transparent file. Card answers are outside input: nothing here reads past the length the
// transport reported.
#include <string.h>

#include <algorithm>

#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "rutoken/apdu_processor.h"
#include "rutoken/token_context.h"

namespace {

constexpr uint8_t kFcpTemplate = 0x62;
constexpr uint8_t kTagFileId = 0x83;
constexpr uint8_t kTagDescriptor = 0x82;
constexpr uint8_t kFolderDescriptor = 0x38;
constexpr size_t kReadPiece = 256;
constexpr size_t kWritePiece = 255;
// Offsets travel as 16 bits in P1 P2.
constexpr uint32_t kLastOffset = 0xFFFF;

}  // namespace

const uint8_t *FindTlVElement(uint8_t tag, const uint8_t *data, size_t length) {
    if (data == nullptr) return nullptr;
    size_t at = 0;
    // An element whose length byte or value would run past the data ends the walk: what follows it is not
    // known to be an element at all.
    while (length - at >= 2) {
        const size_t valueLength = data[at + 1];
        if (valueLength > length - at - 2) return nullptr;
        if (data[at] == tag) return data + at;
        at += 2 + valueLength;
    }
    return nullptr;
}

const uint8_t *FindFcpElement(const uint8_t *fcp, size_t length, uint8_t tag, size_t minimum) {
    if (fcp == nullptr || length < 2 || fcp[0] != kFcpTemplate) return nullptr;
    const size_t inner = fcp[1];
    if (inner > length - 2) return nullptr;
    const uint8_t *element = FindTlVElement(tag, fcp + 2, inner);
    if (element == nullptr || GetLenFieldOfTlV(element) < minimum) return nullptr;
    return element;
}

int GetFileIDFromFCPStruct(const uint8_t *fcp, size_t length, uint16_t *id) {
    const uint8_t *element = FindFcpElement(fcp, length, kTagFileId, 2);
    if (element == nullptr || id == nullptr) return 0;
    const uint8_t *value = GetPtr2ValueFieldOfTlV(element);
    *id = static_cast<uint16_t>(value[0] << 8 | value[1]);
    return 1;
}

int IsFileDF(const uint8_t *fcp, size_t length, bool *folder) {
    const uint8_t *element = FindFcpElement(fcp, length, kTagDescriptor, 1);
    if (element == nullptr || folder == nullptr) return 0;
    *folder = GetPtr2ValueFieldOfTlV(element)[0] == kFolderDescriptor;
    return 1;
}

void ConvertPath2BigEndian(uint16_t *fids, size_t count) {
    count = std::min(count, kRutokenMaxListing);
    for (size_t i = 0; i < count; ++i) fids[i] = static_cast<uint16_t>(fids[i] << 8 | fids[i] >> 8);
}

void be2le(uint8_t *destination, const uint8_t *source, size_t length) {
    for (size_t i = 0; i < length; ++i) destination[i] = source[length - 1 - i];
}

void ReverseBuffer(uint8_t *buffer, size_t length) { std::reverse(buffer, buffer + length); }

void ReverseInto(uint8_t *out, const uint8_t *in, size_t length) { std::reverse_copy(in, in + length, out); }

uint8_t ConvParamSet2RSFTempl(int letter) {
    switch (letter) {
    case 'T':
        return 0x10;
    case 'A':
    case 'F':
        return 0x20;
    case 'B':
    case 'G':
        return 0x30;
    case 'C':
        return 0x40;
    case 'E':
        return 0xF0;
    default:
        return 0;
    }
}

uint8_t ConvParamSet2PriKeySize(int letter) {
    switch (letter) {
    case 'A':
    case 'B':
    case 'C':
    case 'T':
        return 32;
    case 'F':
    case 'G':
        return 64;
    default:
        return 0;
    }
}

DWORD CTokenFileAccess::ReadFile(uint32_t offset, uint8_t *buffer, uint32_t length) {
    if (length == 0) return 0;
    // A 16-bit offset would wrap and read the file's start again.
    if (buffer == nullptr || offset > kLastOffset || length > kLastOffset - offset) return ERROR_INVALID_PARAMETER;
    uint8_t piece[kReadPiece];
    zt::WipeOnExit wipe(piece, sizeof piece);
    for (uint32_t done = 0; done < length;) {
        const uint32_t wanted = std::min<uint32_t>(length - done, kReadPiece);
        uint32_t received = wanted;
        if (const DWORD result =
                context_->processor->ReadBinary(&received, piece, static_cast<uint16_t>(offset + done));
            result != 0) {
            return result;
        }
        if (received != wanted) return RUTOKEN_E_BAD_ANSWER;
        memcpy(buffer + done, piece, wanted);
        done += wanted;
    }
    return 0;
}

DWORD CTokenFileAccess::UpdateFile(uint32_t offset, const uint8_t *data, uint32_t length) {
    if (length == 0) return 0;
    if (data == nullptr || offset > kLastOffset || length > kLastOffset - offset) return ERROR_INVALID_PARAMETER;
    for (uint32_t done = 0; done < length;) {
        const uint32_t piece = std::min<uint32_t>(length - done, kWritePiece);
        if (const DWORD result = context_->processor->WriteBinary(data + done, static_cast<uint16_t>(piece),
                                                                  static_cast<uint16_t>(offset + done));
            result != 0) {
            return result;
        }
        done += piece;
    }
    return 0;
}
