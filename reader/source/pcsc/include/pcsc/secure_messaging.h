// Secure messaging between the PC/SC reader and a card: every plain command is padded, given the session's
// 4-byte MAC and enciphered into an 84 00 00 00 command, and every answer is deciphered, its MAC checked and its
// padding removed. The keys stay with the carrier layer; the reader only calls the three callbacks it was handed.
#pragma once

#include <stdint.h>

#include <winapi/types.h>

#include "support/rdr.h"

struct TPCSCContext_;

namespace zt::pcsc {

// The padded size of n bytes: the smallest multiple of 8 above n, never below 16.
uint64_t sizeWithPadding(uint64_t length);
// Without a buffer *size gets the padded size of n; a buffer below it gets the size and 234; otherwise 0x80 at n
// and zeros up to *size.
DWORD addPadding(BYTE *buffer, uint64_t length, uint64_t *size);
// The length before the padding in the last 16 bytes (0x80 then zeros only), or 0 when they hold none.
uint64_t lengthWithoutPadding(const BYTE *data, uint64_t length);

// The session's 4-byte MAC of the data into out (*outLength at least 4, else set to 4 with 234).
DWORD MakeImit(TRdrSmComputeMac_ mac, const BYTE *data, uint64_t length, BYTE *out, uint64_t *outLength,
               TRdrProviderContext_ context);
// 0 when the received 4 bytes are the MAC of the data, compared in constant time; 0x8010006A otherwise.
DWORD CheckReceivedImit(TRdrSmComputeMac_ mac, const BYTE *received, const BYTE *data, uint64_t length,
                        TRdrProviderContext_ context);
// The enciphered data field of a secure command: the (padded) plain command and its MAC, padded again when the
// pad flag is set, enciphered into out (*outLength: its room in, the field's length out).
DWORD MakeEncryptedDataField(TRdrSmEncrypt_ encrypt, uint32_t pad, const BYTE *command, uint64_t length,
                             const BYTE mac[4], BYTE *out, uint64_t *outLength, TRdrProviderContext_ context);
// The secure command 84 00 00 00 Lc E for a plain command of at most 234 bytes (246 without padding) into out
// (at least 256 bytes).
DWORD MakeSecureCommand(TRdrSmComputeMac_ mac, TRdrSmEncrypt_ encrypt, uint32_t pad, const BYTE *command,
                        uint64_t length, BYTE *out, uint64_t *outLength, TRdrProviderContext_ context);
// The decipherment of the data: with no output, its length.
DWORD GetDecryptedData(TRdrSmDecrypt_ decrypt, const BYTE *data, uint64_t length, BYTE *out, uint64_t *outLength,
                       TRdrProviderContext_ context);
// The plain answer (data and status word) of a secure answer E' 90 00 into out; format faults give 0x8010006A,
// too little room the needed length with 0x80100008.
DWORD MakeDecryptedAnswer(TRdrSmComputeMac_ mac, TRdrSmDecrypt_ decrypt, uint32_t pad, const BYTE *answer,
                          uint64_t length, BYTE *out, uint64_t *outLength, TRdrProviderContext_ context);

// One secure exchange of the reader: the transport's SendSecureAPDU.
DWORD SendSecureAPDU(TPCSCContext_ *reader, const BYTE *command, uint64_t length, BYTE *answer, uint64_t *answerLength);

// Whether the selected card module wants padded blocks (its crypto flags); used when no module tells.
bool has_padding(const TPCSCContext_ *reader);

}  // namespace zt::pcsc
