// The PC/SC calls of the engine, in the published argument order, over pcsc-lite.
//
// They are the engine's own internal functions, not exports: a program that links pcsc-lite beside the engine
// keeps pcsc-lite's `SCard*` symbols to itself. The header uses fixed-width types only, because pcsc-lite's
// `DWORD` (unsigned long) and the engine's (32 bits) cannot meet in one translation unit. Handles are 64-bit;
// lengths are 32-bit, and a length pcsc-lite answers that does not fit 32 bits is refused with 87 rather than
// cut. Results are pcsc-lite's own codes. No output is written unless the call succeeds; a length query that
// answers SCARD_E_INSUFFICIENT_BUFFER also writes the length it needs, as PC/SC publishes.
#pragma once

#include <stdint.h>

namespace zt::pcsc {

using ScardContext = uint64_t;
using ScardHandle = uint64_t;

// pcsc-lite's own protocol-control records for T=0, T=1 and raw exchanges, passed through untouched.
const void *T0Pci();
const void *T1Pci();
const void *RawPci();

// One reader of SCardGetStatusChange; the ATR holds at most 36 bytes, as pcsc-lite's record does.
struct ReaderState {
    const char *reader = nullptr;
    void *userData = nullptr;
    uint32_t currentState = 0;
    uint32_t eventState = 0;
    uint32_t atrLength = 0;
    uint8_t atr[36] = {};
};

uint32_t SCardEstablishContext(uint32_t scope, const void *reserved1, const void *reserved2, ScardContext *context);
uint32_t SCardReleaseContext(ScardContext context);
uint32_t SCardListReaders(ScardContext context, const char *groups, char *readers, uint32_t *readersLength);
uint32_t SCardConnect(ScardContext context, const char *reader, uint32_t shareMode, uint32_t preferredProtocols,
                      ScardHandle *card, uint32_t *activeProtocol);
uint32_t SCardReconnect(ScardHandle card, uint32_t shareMode, uint32_t preferredProtocols, uint32_t initialization,
                        uint32_t *activeProtocol);
uint32_t SCardDisconnect(ScardHandle card, uint32_t disposition);
uint32_t SCardBeginTransaction(ScardHandle card);
uint32_t SCardEndTransaction(ScardHandle card, uint32_t disposition);
uint32_t SCardStatus(ScardHandle card, char *readerName, uint32_t *readerLength, uint32_t *state, uint32_t *protocol,
                     uint8_t *atr, uint32_t *atrLength);
uint32_t SCardGetStatusChange(ScardContext context, uint32_t timeout, ReaderState *readers, uint32_t count);
uint32_t SCardControl(ScardHandle card, uint32_t controlCode, const void *input, uint32_t inputLength, void *output,
                      uint32_t outputSize, uint32_t *returned);
uint32_t SCardTransmit(ScardHandle card, const void *sendPci, const uint8_t *command, uint32_t commandLength,
                       void *receivePci, uint8_t *answer, uint32_t *answerLength);
uint32_t SCardGetAttrib(ScardHandle card, uint32_t attributeId, uint8_t *attribute, uint32_t *attributeLength);

}  // namespace zt::pcsc
