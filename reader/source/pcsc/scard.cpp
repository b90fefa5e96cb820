// The engine's PC/SC calls over pcsc-lite. This is the one translation unit that includes pcsc-lite's headers:
// every length, handle and code crosses between pcsc-lite's `unsigned long`/`long` and the fixed widths of
// scard.h here, explicitly.
#include "pcsc/scard.h"

#include <winscard.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace zt::pcsc {
namespace {

// ERROR_INVALID_PARAMETER: the engine's error headers cannot be included beside pcsc-lite's.
constexpr uint32_t kLengthTooLarge = 87;

uint32_t Code(LONG result) { return static_cast<uint32_t>(static_cast<unsigned long>(result)); }

bool Fits(DWORD value) { return value <= std::numeric_limits<uint32_t>::max(); }

// Writes a length pcsc-lite answered back to the caller, or refuses one that does not fit.
uint32_t Answer(LONG result, DWORD length, uint32_t *out) {
    if (result != SCARD_S_SUCCESS && result != SCARD_E_INSUFFICIENT_BUFFER) return Code(result);
    if (!Fits(length)) return kLengthTooLarge;
    if (out) *out = static_cast<uint32_t>(length);
    return Code(result);
}

SCARDCONTEXT Context(ScardContext context) { return static_cast<SCARDCONTEXT>(context); }
SCARDHANDLE Handle(ScardHandle card) { return static_cast<SCARDHANDLE>(card); }

}  // namespace

const void *T0Pci() { return SCARD_PCI_T0; }
const void *T1Pci() { return SCARD_PCI_T1; }
const void *RawPci() { return SCARD_PCI_RAW; }

uint32_t SCardEstablishContext(uint32_t scope, const void *reserved1, const void *reserved2, ScardContext *context) {
    SCARDCONTEXT made = 0;
    LONG result = ::SCardEstablishContext(scope, reserved1, reserved2, &made);
    if (result == SCARD_S_SUCCESS && context) *context = static_cast<ScardContext>(made);
    return Code(result);
}

uint32_t SCardReleaseContext(ScardContext context) { return Code(::SCardReleaseContext(Context(context))); }

uint32_t SCardListReaders(ScardContext context, const char *groups, char *readers, uint32_t *readersLength) {
    DWORD length = readersLength ? *readersLength : 0;
    LONG result = ::SCardListReaders(Context(context), groups, readers, &length);
    return Answer(result, length, readersLength);
}

uint32_t SCardConnect(ScardContext context, const char *reader, uint32_t shareMode, uint32_t preferredProtocols,
                      ScardHandle *card, uint32_t *activeProtocol) {
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    LONG result = ::SCardConnect(Context(context), reader, shareMode, preferredProtocols, &handle, &protocol);
    if (result != SCARD_S_SUCCESS) return Code(result);
    if (!Fits(protocol)) {
        ::SCardDisconnect(handle, SCARD_LEAVE_CARD);
        return kLengthTooLarge;
    }
    if (card) *card = static_cast<ScardHandle>(handle);
    if (activeProtocol) *activeProtocol = static_cast<uint32_t>(protocol);
    return 0;
}

uint32_t SCardReconnect(ScardHandle card, uint32_t shareMode, uint32_t preferredProtocols, uint32_t initialization,
                        uint32_t *activeProtocol) {
    DWORD protocol = 0;
    LONG result = ::SCardReconnect(Handle(card), shareMode, preferredProtocols, initialization, &protocol);
    if (result != SCARD_S_SUCCESS) return Code(result);
    if (!Fits(protocol)) return kLengthTooLarge;
    if (activeProtocol) *activeProtocol = static_cast<uint32_t>(protocol);
    return 0;
}

uint32_t SCardDisconnect(ScardHandle card, uint32_t disposition) {
    return Code(::SCardDisconnect(Handle(card), disposition));
}

uint32_t SCardBeginTransaction(ScardHandle card) { return Code(::SCardBeginTransaction(Handle(card))); }

uint32_t SCardEndTransaction(ScardHandle card, uint32_t disposition) {
    return Code(::SCardEndTransaction(Handle(card), disposition));
}

uint32_t SCardStatus(ScardHandle card, char *readerName, uint32_t *readerLength, uint32_t *state, uint32_t *protocol,
                     uint8_t *atr, uint32_t *atrLength) {
    DWORD nameLength = readerLength ? *readerLength : 0;
    DWORD atrCapacity = atrLength ? *atrLength : 0;
    DWORD cardState = 0;
    DWORD cardProtocol = 0;
    // pcsc-lite answers the whole ATR or refuses a short buffer; a full-size scratch keeps the caller's
    // buffer untouched on a failure.
    BYTE scratch[MAX_ATR_SIZE] = {};
    DWORD scratchLength = sizeof(scratch);
    LONG result = ::SCardStatus(Handle(card), readerName, readerName ? &nameLength : nullptr, &cardState, &cardProtocol,
                                scratch, &scratchLength);
    if (result != SCARD_S_SUCCESS) return Code(result);
    if (!Fits(nameLength) || !Fits(cardState) || !Fits(cardProtocol)) return kLengthTooLarge;
    if (atrLength && atr && scratchLength > atrCapacity) return Code(SCARD_E_INSUFFICIENT_BUFFER);
    if (readerLength && readerName) *readerLength = static_cast<uint32_t>(nameLength);
    if (state) *state = static_cast<uint32_t>(cardState);
    if (protocol) *protocol = static_cast<uint32_t>(cardProtocol);
    if (atr && atrLength) std::memcpy(atr, scratch, scratchLength);
    if (atrLength) *atrLength = static_cast<uint32_t>(scratchLength);
    return 0;
}

uint32_t SCardGetStatusChange(ScardContext context, uint32_t timeout, ReaderState *readers, uint32_t count) {
    std::vector<SCARD_READERSTATE> states(count);
    for (uint32_t i = 0; i < count; ++i) {
        states[i].szReader = readers[i].reader;
        states[i].pvUserData = readers[i].userData;
        states[i].dwCurrentState = readers[i].currentState;
    }
    LONG result = ::SCardGetStatusChange(Context(context), timeout, states.data(), count);
    if (result != SCARD_S_SUCCESS) return Code(result);
    for (uint32_t i = 0; i < count; ++i) {
        if (!Fits(states[i].dwEventState)) return kLengthTooLarge;
    }
    for (uint32_t i = 0; i < count; ++i) {
        readers[i].eventState = static_cast<uint32_t>(states[i].dwEventState);
        DWORD length = std::min<DWORD>(states[i].cbAtr, sizeof(readers[i].atr));
        readers[i].atrLength = static_cast<uint32_t>(length);
        std::memcpy(readers[i].atr, states[i].rgbAtr, length);
    }
    return 0;
}

uint32_t SCardControl(ScardHandle card, uint32_t controlCode, const void *input, uint32_t inputLength, void *output,
                      uint32_t outputSize, uint32_t *returned) {
    DWORD length = 0;
    LONG result = ::SCardControl(Handle(card), controlCode, input, inputLength, output, outputSize, &length);
    return Answer(result, length, returned);
}

uint32_t SCardTransmit(ScardHandle card, const void *sendPci, const uint8_t *command, uint32_t commandLength,
                       void *receivePci, uint8_t *answer, uint32_t *answerLength) {
    DWORD length = answerLength ? *answerLength : 0;
    LONG result = ::SCardTransmit(Handle(card), static_cast<const SCARD_IO_REQUEST *>(sendPci), command, commandLength,
                                  static_cast<SCARD_IO_REQUEST *>(receivePci), answer, &length);
    return Answer(result, length, answerLength);
}

uint32_t SCardGetAttrib(ScardHandle card, uint32_t attributeId, uint8_t *attribute, uint32_t *attributeLength) {
    DWORD length = attributeLength ? *attributeLength : 0;
    LONG result = ::SCardGetAttrib(Handle(card), attributeId, attribute, &length);
    return Answer(result, length, attributeLength);
}

}  // namespace zt::pcsc
