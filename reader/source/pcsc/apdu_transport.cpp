// The APDU transport that the PC/SC reader hands to card modules: raw exchanges on the reader's card, APDUs
// built from a header with their 61xx and 6Cxx rules and the module's status-word mapper, the card status and
// the TLV searches.
//
// Answers may carry key shares and PIN-protected data, so every buffer that holds one is wiped, and the trace
// shows the shape of an exchange (header, lengths, status word), never its data.
#include <secmem/secmem.h>
#include <string.h>
#include <winapi/errors.h>

#include <algorithm>

#include "pcsc/scard.h"
#include "pcsc/secure_messaging.h"
#include "pcsc/smartcard_manager.h"
#include "pcsc_trace.h"

namespace zt::pcsc {
namespace {

constexpr uint64_t kMinAnswer = 2;
constexpr uint64_t kMaxAnswer = 65536;
constexpr uint64_t kMaxData = 65536;  // data of one answer, and of a whole GET RESPONSE chain
constexpr uint64_t kHeader = 4;
// Header, three-byte Lc, 65,535 data bytes and at most three Le bytes.
constexpr uint64_t kMaxCommand = kHeader + 3 + 65535 + 3;
// A whole answer of the largest size with its status word.
constexpr size_t kScratch = kMaxData + 2;
constexpr uint8_t kMoreData = 0x61;
constexpr uint8_t kWrongLe = 0x6C;
constexpr uint8_t kGetResponse = 0xC0;
constexpr uint16_t kSuccess = 0x9000;
constexpr uint8_t kNoTlv = 0xFF;
constexpr uint8_t kLongTag = 0x1F;
constexpr uint8_t kMoreTagBytes = 0x80;
constexpr uint8_t kLongLength = 0x80;
constexpr uint8_t kLongestLength = 0x88;

// The shape of an APDU for the trace: a command's header and Lc or Le, an answer's length and status word.
void TraceCommand(const BYTE *command, uint64_t length) {
    if (length < kHeader) return;
    Trace(DB_CALL, "SendAPDU", "CSP->Card APDU: %02X %02X %02X %02X, %llu bytes after the header", command[0],
          command[1], command[2], command[3], static_cast<unsigned long long>(length - kHeader));
}

void TraceAnswer(const BYTE *answer, uint64_t length) {
    if (length < 2) {
        Trace(DB_CALL, "SendAPDU", "Card->CSP APDU: %llu bytes", static_cast<unsigned long long>(length));
        return;
    }
    Trace(DB_CALL, "SendAPDU", "Card->CSP APDU: %llu data bytes, status %02X %02X",
          static_cast<unsigned long long>(length - 2), answer[length - 2], answer[length - 1]);
}

// The card through pcscd: the reader's transaction opened on the first exchange after a lock.
DWORD SharedCardExchange(void *, TPCSCContext_ *reader, const BYTE *command, DWORD commandLength, BYTE *answer,
                         DWORD *answerLength) {
    if (reader->shared_card == nullptr) return ERROR_INVALID_PARAMETER;
    if (!reader->transaction_open) {
        if (const DWORD result = start_transaction(reader, reader->shared_card); result != 0) return result;
        reader->transaction_open = 1;
    }
    const void *pci = reader->protocol == READER_PROTOCOL_T0 ? T0Pci() : T1Pci();
    const DWORD result = transmit(reader->shared_card, pci, command, commandLength, nullptr, answer, answerLength);
    if (result != 0) Trace(DB_ERROR, __func__, "PCSC error during APDU exchange: 0x%x", result);
    // A card pulled out mid-command cuts the exchange (an error, or an answer without status word) before
    // pcscd marks the handle: the card module must hear that the card is gone, not that it answered badly.
    if (result != SCARD_W_REMOVED_CARD && (result != 0 || *answerLength < kMinAnswer) &&
        card_left_reader(reader->shared_card)) {
        Trace(DB_ERROR, __func__, "the card left the reader during an APDU exchange");
        return SCARD_W_REMOVED_CARD;
    }
    return result;
}

DWORD SharedCardStatus(void *, TPCSCContext_ *reader) {
    if (reader->shared_card == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD state = 0, protocol = 0;
    return get_card_info_by_handle(reader->shared_card, &state, &protocol, nullptr, nullptr);
}

constexpr TPcscCardLink_ kSharedCardLink{SharedCardExchange, SharedCardStatus, nullptr};

const TPcscCardLink_ &LinkOf(const TPCSCContext_ *reader) {
    return reader->link != nullptr ? *reader->link : kSharedCardLink;
}

uint16_t StatusWord(const SecretBytes &answer, uint64_t length) {
    return static_cast<uint16_t>(answer.data()[length - 2] << 8 | answer.data()[length - 1]);
}

// Fetches what the card announces with 61xx, each part with GET RESPONSE, dropping every intermediate status
// word; the answer grows to exactly what was announced and its data never past 64 KiB (the chain then stops
// with the 61xx still in place, for the caller's mapper). `capacity` counts data bytes; the buffer holds two
// more for the status word.
DWORD ReadAllRemainingAvailableData61(TReaderSendApdu_ send, TPCSCContext_ *reader, SecretBytes &answer,
                                      uint64_t &capacity, uint64_t &length) {
    while (answer.data()[length - 2] == kMoreData) {
        const uint8_t announced = answer.data()[length - 1];
        const uint64_t wanted = announced == 0 ? 256 : announced;
        const uint64_t kept = length - 2;
        if (kept + wanted > kMaxData) break;
        if (capacity < kept + wanted) {
            SecretBytes grown(kept + wanted + 2);
            if (!grown) return NTE_NO_MEMORY;
            memcpy(grown.data(), answer.data(), kept);
            answer = std::move(grown);
            capacity = kept + wanted;
        }
        const BYTE getResponse[] = {0x00, kGetResponse, 0x00, 0x00, announced};
        uint64_t received = wanted + 2;
        if (const DWORD result = send(reader, getResponse, sizeof(getResponse), answer.data() + kept, &received);
            result != 0) {
            return result;
        }
        if (received < kMinAnswer) return NTE_FAIL;
        length = kept + received;
    }
    return 0;
}

// One element after another of tag, length and value from the data; the first of the tag is copied when it
// fits the value buffer.
DWORD SimpleTlvWalk(const BYTE *data, uint64_t length, uint8_t tag, TTlvSearch_ *search) {
    uint64_t at = 0;
    while (length - at >= 2) {
        const uint8_t elementTag = data[at], elementLength = data[at + 1];
        if (elementTag == kNoTlv || elementLength == kNoTlv) break;
        at += 2;
        if (elementLength > length - at) break;
        if (elementTag == tag) {
            if (search->value_length < elementLength || (elementLength > 0 && search->value == nullptr)) break;
            if (elementLength > 0) memcpy(search->value, data + at, elementLength);
            search->value_length = elementLength;
            return READER_TLV_FOUND;
        }
        at += elementLength;
    }
    return READER_TLV_NOT_FOUND;
}

DWORD SendAPDU(TPCSCContext_ *reader, const BYTE *command, uint64_t commandLength, BYTE *answer,
               uint64_t *answerLength) {
    if (reader == nullptr || (reader->link == nullptr && reader->shared_card == nullptr)) return ERROR_INVALID_PARAMETER;
    if (answerLength == nullptr || *answerLength < kMinAnswer || *answerLength > kMaxAnswer ||
        commandLength < kHeader || commandLength > kMaxCommand || command == nullptr || answer == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    TraceCommand(command, commandLength);
    // The card's answer is taken whole, so that one longer than the caller's buffer is told by its size.
    SecretBytes scratch(kScratch);
    if (!scratch) return NTE_NO_MEMORY;
    DWORD received = kScratch;
    const TPcscCardLink_ &link = LinkOf(reader);
    if (const DWORD result = link.exchange(link.user, reader, command, static_cast<DWORD>(commandLength),
                                           scratch.data(), &received);
        result != 0) {
        return result;
    }
    received = std::min<DWORD>(received, kScratch);
    TraceAnswer(scratch.data(), received);
    if (*answerLength < received) {
        *answerLength = received;
        return ERROR_MORE_DATA;
    }
    memcpy(answer, scratch.data(), received);
    *answerLength = received;
    return 0;
}

DWORD SendSimpleAPDU(TPCSCContext_ *reader, int32_t secure, TReaderStatusMapper_ mapper, const BYTE *header,
                     const BYTE *data, uint64_t dataLength, BYTE *answer, uint64_t *answerLength,
                     void *mapperArgument) {
    if (reader == nullptr || header == nullptr || (data == nullptr) != (dataLength == 0) || dataLength >= 65536 ||
        (answer == nullptr) != (answerLength == nullptr) || (answerLength != nullptr && *answerLength > kMaxAnswer)) {
        return ERROR_INVALID_PARAMETER;
    }
    const bool expected = answerLength != nullptr;
    // The caller's buffer holds this many bytes (0 asks for 256), whatever the card says about Le later.
    const uint64_t callerCapacity = expected ? (*answerLength == 0 ? 256 : *answerLength) : 0;
    const BYTE le = static_cast<BYTE>(callerCapacity);  // one byte only: 00 for 256, never an extended Le

    SecretBytes command(kHeader + 3 + dataLength + 1);
    if (!command) return NTE_NO_MEMORY;
    uint64_t commandLength = kHeader;
    memcpy(command.data(), header, kHeader);
    if (dataLength > 0) {
        if (dataLength < 256) {
            command.data()[commandLength++] = static_cast<BYTE>(dataLength);
        } else {
            command.data()[commandLength++] = 0x00;
            command.data()[commandLength++] = static_cast<BYTE>(dataLength >> 8);
            command.data()[commandLength++] = static_cast<BYTE>(dataLength);
        }
        memcpy(command.data() + commandLength, data, dataLength);
        commandLength += dataLength;
    }
    switch (reader->protocol) {
    case READER_PROTOCOL_T0:
        if (dataLength == 0 && expected) command.data()[commandLength++] = le;
        break;
    case READER_PROTOCOL_T1:
        if (expected) command.data()[commandLength++] = le;
        break;
    default:
        Trace(DB_ERROR, __func__, "SendSimpleAPDU unknown protocol type: 0x%x", reader->protocol);
        return SCARD_E_COMM_ERROR;
    }

    const TReaderSendApdu_ send = secure != 0 ? SendSecureAPDU : SendAPDU;
    uint64_t capacity = callerCapacity;
    SecretBytes buffer(capacity + 2);
    if (!buffer) return NTE_NO_MEMORY;
    uint64_t length = capacity + 2;
    if (const DWORD result = send(reader, command.data(), commandLength, buffer.data(), &length); result != 0)
        return result;
    if (length < kMinAnswer) return NTE_FAIL;
    if (buffer.data()[length - 2] == kMoreData) {
        if (const DWORD result = ReadAllRemainingAvailableData61(send, reader, buffer, capacity, length); result != 0)
            return result;
    }
    if (buffer.data()[length - 2] == kWrongLe) {
        const uint8_t right = buffer.data()[length - 1];
        capacity = right == 0 ? 256 : right;
        buffer.resize(capacity + 2);
        if (!buffer) return NTE_NO_MEMORY;
        // The header alone, with the length the card asked for in P3.
        command.data()[kHeader] = right;
        length = capacity + 2;
        if (const DWORD result = send(reader, command.data(), kHeader + 1, buffer.data(), &length); result != 0)
            return result;
        if (length < kMinAnswer) return NTE_FAIL;
    }

    if (mapper != nullptr) {
        // A status word alone reports no data too, so that no caller reads a buffer the card never filled.
        if (answer != nullptr) {
            memcpy(answer, buffer.data(), std::min(length - 2, callerCapacity));
            *answerLength = length - 2;
        }
        const uint16_t status = StatusWord(buffer, length);
        return status == kSuccess ? 0 : mapper(status, mapperArgument);
    }
    if (answer == nullptr) return SCARD_W_UNSUPPORTED_CARD;
    const uint64_t copied = std::min(length, callerCapacity);
    memcpy(answer, buffer.data(), copied);
    *answerLength = copied;
    return 0;
}

DWORD GetCardStatus(TPCSCContext_ *reader) {
    if (reader == nullptr || (reader->link == nullptr && reader->shared_card == nullptr)) return ERROR_INVALID_PARAMETER;
    const TPcscCardLink_ &link = LinkOf(reader);
    return link.status(link.user, reader);
}

DWORD simple_tlv_search(TTlvSearch_ *search) {
    if (search == nullptr || (search->data == nullptr && search->data_length > 0)) return READER_TLV_NOT_FOUND;
    return SimpleTlvWalk(search->data, search->data_length, search->tag, search);
}

DWORD ber_tlv_search(TTlvSearch_ *search) {
    if (search == nullptr || search->data == nullptr || search->data_length == 0) return READER_TLV_NOT_FOUND;
    const BYTE *data = search->data;
    const uint64_t length = search->data_length;
    uint64_t at = 0;
    const uint8_t first = data[at++];
    uint8_t number = first & kLongTag;
    if (number == kLongTag) {
        // Two-byte tags only: a second byte that announces a third ends the search.
        if (at == length || (data[at] & kMoreTagBytes) != 0) return READER_TLV_NOT_FOUND;
        number = data[at++];
    }
    if ((first >> 5) != search->tag || number != search->ber_tag_number) return READER_TLV_NOT_FOUND;
    if (at == length) return READER_TLV_NOT_FOUND;
    const uint8_t lengthByte = data[at++];
    if (lengthByte > kLongestLength || lengthByte == kLongLength) return READER_TLV_NOT_FOUND;
    if (lengthByte > kLongLength) {
        const uint64_t lengthBytes = lengthByte - kLongLength;
        if (length - at < lengthBytes) return READER_TLV_NOT_FOUND;
        at += lengthBytes;
    }
    return SimpleTlvWalk(data + at, length - at, search->inner_tag, search);
}

}  // namespace
}  // namespace zt::pcsc

using namespace zt::pcsc;

void pcsc_fill_transport(TPCSCContext_ *reader, const char *connect, TReaderTransport_ *transport) {
    *transport = TReaderTransport_{};
    transport->SendAPDU = SendAPDU;
    transport->SendSecureAPDU = SendSecureAPDU;
    transport->protocol = reader->protocol;
    transport->atr_len = reader->atr_len;
    transport->atr = reader->atr;
    transport->reader = reader;
    transport->ber_tlv_search = ber_tlv_search;
    transport->simple_tlv_search = simple_tlv_search;
    transport->connect = connect;
    transport->carrier_count = 1;
    transport->SendSimpleAPDU = SendSimpleAPDU;
    transport->GetCardStatus = GetCardStatus;
}
