// Secure messaging of the PC/SC reader: the wrapping of plain commands into enciphered, MACed ones and the
// unwrapping of the card's answers, over the carrier layer's encrypt, decrypt and MAC callbacks.
//
// A secure answer is outside input: every length is checked before it is used, its MAC is compared in constant
// time, and every scratch buffer that held a plain command or answer is wiped when it goes. The trace shows the
// shape of the plain exchange only, as the transport's does.
#include "pcsc/secure_messaging.h"

#include <provider/compare.h>
#include <secmem/secmem.h>
#include <string.h>
#include <winapi/errors.h>

#include "pcsc/reader_context.h"
#include "pcsc_reader_internal.h"
#include "pcsc_trace.h"

namespace zt::pcsc {
namespace {

constexpr uint64_t kMacBytes = 4;
constexpr uint64_t kBlock = 8;
constexpr uint64_t kMinPadded = 16;
constexpr uint64_t kPaddingLook = 16;  // the padding lies within the last 16 bytes
constexpr BYTE kPadMark = 0x80;
constexpr uint64_t kSecureRoom = 256;  // a secure command, its Le byte included, and a secure answer
constexpr uint64_t kStatusBytes = 2;
constexpr uint64_t kHeader = 4;
// The longest plain commands whose secure command, with its Le byte, stays within 256 bytes.
constexpr uint64_t kMaxPaddedCommand = 234;
constexpr uint64_t kMaxUnpaddedCommand = 246;
// The shortest secure answers: one cipher block and the status word, or an unpadded MAC, a status word and 90 00.
constexpr uint64_t kMinPaddedAnswer = 13;
constexpr uint64_t kMinUnpaddedAnswer = 8;
constexpr BYTE kSecureHeader[kHeader] = {0x84, 0x00, 0x00, 0x00};
constexpr BYTE kMoreData = 0x61;
constexpr BYTE kWrongLe = 0x6C;
constexpr BYTE kGetResponse = 0xC0;

bool EndsWithSuccess(const BYTE *answer, uint64_t length) {
    return answer[length - 2] == 0x90 && answer[length - 1] == 0x00;
}

DWORD SendRaw(TPCSCContext_ *reader, const BYTE *command, uint64_t length, BYTE *answer, uint64_t *answerLength) {
    TReaderTransport_ transport;
    pcsc_fill_transport(reader, nullptr, &transport);
    return transport.SendAPDU(reader, command, length, answer, answerLength);
}

// The secure answer the card gives to the command, after its 61xx and 6Cxx. Under T=0 the command carries no
// Le byte, so the one the card asks for is added rather than written over the last cipher byte.
DWORD ExchangeSecure(TPCSCContext_ *reader, BYTE *command, uint64_t commandLength, bool withLe, BYTE *answer,
                     uint64_t *answerLength) {
    const uint64_t room = *answerLength;
    if (const DWORD result = SendRaw(reader, command, commandLength, answer, answerLength); result != 0) return result;
    if (*answerLength == kStatusBytes && answer[0] == kMoreData) {
        const BYTE getResponse[] = {0x00, kGetResponse, 0x00, 0x00, answer[1]};
        *answerLength = (answer[1] == 0 ? 256 : answer[1]) + kStatusBytes;
        if (const DWORD result = SendRaw(reader, getResponse, sizeof(getResponse), answer, answerLength); result != 0)
            return result;
    }
    if (*answerLength == kStatusBytes && answer[0] == kWrongLe) {
        if (withLe) {
            command[commandLength - 1] = answer[1];
        } else {
            command[commandLength++] = answer[1];
        }
        *answerLength = room;
        return SendRaw(reader, command, commandLength, answer, answerLength);
    }
    return 0;
}

void TraceShape(const char *function, const char *label, const BYTE *apdu, uint64_t length, bool command) {
    if (command) {
        Trace(DB_CALL, function, "%s%02X %02X %02X %02X, %llu bytes after the header", label, apdu[0], apdu[1], apdu[2],
              apdu[3], static_cast<unsigned long long>(length - kHeader));
    } else {
        Trace(DB_CALL, function, "%s%llu data bytes, status %02X %02X", label,
              static_cast<unsigned long long>(length - kStatusBytes), apdu[length - 2], apdu[length - 1]);
    }
}

}  // namespace

uint64_t sizeWithPadding(uint64_t length) {
    const uint64_t size = (length / kBlock + 1) * kBlock;
    return size < kMinPadded ? kMinPadded : size;
}

DWORD addPadding(BYTE *buffer, uint64_t length, uint64_t *size) {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    const uint64_t needed = sizeWithPadding(length);
    if (buffer == nullptr) {
        *size = needed;
        return 0;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    buffer[length] = kPadMark;
    memset(buffer + length + 1, 0, *size - length - 1);
    return 0;
}

uint64_t lengthWithoutPadding(const BYTE *data, uint64_t length) {
    if (data == nullptr) return 0;
    const uint64_t stop = length > kPaddingLook ? length - kPaddingLook : 0;
    for (uint64_t at = length; at > stop; --at) {
        const BYTE byte = data[at - 1];
        if (byte == kPadMark) return at - 1;
        if (byte != 0) return 0;
    }
    return 0;
}

DWORD MakeImit(TRdrSmComputeMac_ mac, const BYTE *data, uint64_t length, BYTE *out, uint64_t *outLength,
               TRdrProviderContext_ context) {
    if (out == nullptr || outLength == nullptr) return ERROR_INVALID_PARAMETER;
    if (*outLength < kMacBytes) {
        *outLength = kMacBytes;
        return ERROR_MORE_DATA;
    }
    if (mac == nullptr) return NTE_BAD_DATA;
    return mac(data, length, out, outLength, context);
}

DWORD CheckReceivedImit(TRdrSmComputeMac_ mac, const BYTE *received, const BYTE *data, uint64_t length,
                        TRdrProviderContext_ context) {
    BYTE computed[kMacBytes] = {};
    uint64_t computedLength = sizeof(computed);
    if (const DWORD result = MakeImit(mac, data, length, computed, &computedLength, context); result != 0)
        return result;
    if (computedLength != kMacBytes || CmpMemory(computed, received, kMacBytes) != CMP_MEMORY_EQUAL)
        return SCARD_W_SECURITY_VIOLATION;
    return 0;
}

DWORD MakeEncryptedDataField(TRdrSmEncrypt_ encrypt, uint32_t pad, const BYTE *command, uint64_t length,
                             const BYTE mac[4], BYTE *out, uint64_t *outLength, TRdrProviderContext_ context) {
    if (encrypt == nullptr || command == nullptr || mac == nullptr || out == nullptr || outLength == nullptr)
        return NTE_BAD_DATA;
    const uint64_t macked = length + kMacBytes;
    const uint64_t size = pad != 0 ? sizeWithPadding(macked) : macked;
    if (*outLength < size) {
        *outLength = size;
        return ERROR_MORE_DATA;
    }
    SecretBytes plain(size);
    if (!plain) return NTE_NO_MEMORY;
    memcpy(plain.data(), command, length);
    memcpy(plain.data() + length, mac, kMacBytes);
    uint64_t padded = size;
    if (pad != 0) addPadding(plain.data(), macked, &padded);
    DWORD word = 0;
    uint64_t enciphered = size;
    if (const DWORD result = encrypt(plain.data(), size, out, &enciphered, &word, context); result != 0) return result;
    // A cipher without final step keeps the length; any other answer would misstate Lc.
    if (enciphered != size) return NTE_FAIL;
    *outLength = size;
    return 0;
}

DWORD MakeSecureCommand(TRdrSmComputeMac_ mac, TRdrSmEncrypt_ encrypt, uint32_t pad, const BYTE *command,
                        uint64_t length, BYTE *out, uint64_t *outLength, TRdrProviderContext_ context) {
    if (outLength == nullptr || *outLength < kSecureRoom || out == nullptr) return NTE_FAIL;
    if (command == nullptr || length > (pad != 0 ? kMaxPaddedCommand : kMaxUnpaddedCommand)) return NTE_BAD_DATA;
    const uint64_t size = pad != 0 ? sizeWithPadding(length) : length;
    SecretBytes plain(size);
    if (!plain) return NTE_NO_MEMORY;
    memcpy(plain.data(), command, length);
    uint64_t padded = size;
    if (pad != 0) addPadding(plain.data(), length, &padded);
    BYTE imit[kMacBytes] = {};
    uint64_t imitLength = sizeof(imit);
    if (const DWORD result = MakeImit(mac, plain.data(), size, imit, &imitLength, context); result != 0) return result;
    uint64_t field = *outLength - sizeof(kSecureHeader) - 1;
    if (const DWORD result = MakeEncryptedDataField(encrypt, pad, plain.data(), size, imit,
                                                    out + sizeof(kSecureHeader) + 1, &field, context);
        result != 0) {
        return result;
    }
    memcpy(out, kSecureHeader, sizeof(kSecureHeader));
    out[sizeof(kSecureHeader)] = static_cast<BYTE>(field);
    *outLength = sizeof(kSecureHeader) + 1 + field;
    return 0;
}

DWORD GetDecryptedData(TRdrSmDecrypt_ decrypt, const BYTE *data, uint64_t length, BYTE *out, uint64_t *outLength,
                       TRdrProviderContext_ context) {
    return decrypt(nullptr, data, length, out, outLength, context);
}

DWORD MakeDecryptedAnswer(TRdrSmComputeMac_ mac, TRdrSmDecrypt_ decrypt, uint32_t pad, const BYTE *answer,
                          uint64_t length, BYTE *out, uint64_t *outLength, TRdrProviderContext_ context) {
    if (mac == nullptr || decrypt == nullptr) return NTE_BAD_DATA;
    if (outLength == nullptr || (out == nullptr && *outLength != 0)) return ERROR_INVALID_PARAMETER;
    if (answer == nullptr || length < (pad != 0 ? kMinPaddedAnswer : kMinUnpaddedAnswer) ||
        !EndsWithSuccess(answer, length)) {
        return SCARD_W_SECURITY_VIOLATION;
    }
    const uint64_t cipherLength = length - kStatusBytes;
    uint64_t size = 0;
    if (const DWORD result = GetDecryptedData(decrypt, answer, cipherLength, nullptr, &size, context); result != 0)
        return result;
    if (size != cipherLength) return SCARD_W_SECURITY_VIOLATION;
    SecretBytes plain(size);
    if (!plain) return NTE_NO_MEMORY;
    uint64_t plainLength = size;
    if (const DWORD result = GetDecryptedData(decrypt, answer, cipherLength, plain.data(), &plainLength, context);
        result != 0) {
        return result;
    }
    if (plainLength > size) return SCARD_W_SECURITY_VIOLATION;
    if (pad != 0) plainLength = lengthWithoutPadding(plain.data(), plainLength);
    // What is left holds at least a MAC and the plain answer's status word; nothing shorter is an answer.
    if (plainLength < kMacBytes + kStatusBytes) return SCARD_W_SECURITY_VIOLATION;
    uint64_t answered = plainLength - kMacBytes;
    if (const DWORD result = CheckReceivedImit(mac, plain.data() + answered, plain.data(), answered, context);
        result != 0) {
        return result;
    }
    if (pad != 0) answered = lengthWithoutPadding(plain.data(), answered);
    if (answered < kStatusBytes) return SCARD_W_SECURITY_VIOLATION;
    if (*outLength < answered) {
        *outLength = answered;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    memcpy(out, plain.data(), answered);
    *outLength = answered;
    return 0;
}

DWORD SendSecureAPDU(TPCSCContext_ *reader, const BYTE *command, uint64_t length, BYTE *answer,
                     uint64_t *answerLength) {
    if (reader == nullptr || answerLength == nullptr || answer == nullptr || command == nullptr ||
        length <= kHeader - 1 || *answerLength < kStatusBytes) {
        return ERROR_INVALID_PARAMETER;
    }
    if (reader->encrypt == nullptr || reader->decrypt == nullptr || reader->compute_mac == nullptr) return NTE_FAIL;
    TraceShape(__func__, "CSP->Card APDU (decrypted): ", command, length, true);

    // One byte more than the largest command, for the Le a T=0 card may ask for.
    BYTE secure[kSecureRoom + 1] = {};
    uint64_t secureLength = kSecureRoom;
    if (const DWORD result = MakeSecureCommand(reader->compute_mac, reader->encrypt, reader->pad, command, length,
                                               secure, &secureLength, reader->provider_context);
        result != 0) {
        return result;
    }
    const bool withLe = reader->protocol == READER_PROTOCOL_T1;
    if (withLe) secure[secureLength++] = 0x00;

    // Room for a GET RESPONSE of 256 bytes and its status word.
    BYTE received[kSecureRoom + kStatusBytes] = {};
    uint64_t receivedLength = kSecureRoom;
    if (const DWORD result = ExchangeSecure(reader, secure, secureLength, withLe, received, &receivedLength);
        result != 0) {
        return result;
    }
    if (receivedLength == kStatusBytes) {
        // A plain status word where a secure answer belongs: the card has no session (any more).
        memcpy(answer, received, kStatusBytes);
        *answerLength = kStatusBytes;
        return RDR_REQ_DROP_SM;
    }
    if (const DWORD result = MakeDecryptedAnswer(reader->compute_mac, reader->decrypt, reader->pad, received,
                                                 receivedLength, answer, answerLength, reader->provider_context);
        result != 0) {
        Trace(DB_ERROR, __func__, "MakeDecryptedAnswer error: 0x%x", result);
        return result;
    }
    TraceShape(__func__, "Card->CSP APDU (decrypted): ", answer, *answerLength, false);
    return 0;
}

bool has_padding(const TPCSCContext_ *reader) {
    const TModuleListElem_ *module = reader->selected;
    if (module == nullptr || module->module == nullptr || supsys_fun(module->module, SUPSYS_FUN_GET_PARAM) != 0)
        return true;
    TRdrParamBlock_ param{RDR_PARAM_FKC_CRYPT_FLAGS, 0};
    if (supsys_call(module->module, SUPSYS_FUN_GET_PARAM, &param) != 0) return false;
    return (static_cast<BYTE>(param.value) & RDR_FKC_CRYPT_PADDING) != 0;
}

}  // namespace zt::pcsc
