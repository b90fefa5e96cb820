// The Rutoken PIN-pad's confirmed signing: the data the provider hashes through the carrier is collected and hashed
// on the token, and a signature with a key that needs its owner's confirmation runs as a macro transaction in
// which the device receives the data itself, hashes and shows it, and signs once the owner confirms on the device.
// Every command after the transaction's begin follows a marker command whose checksum binds it to the transaction
// the token opened. Also the PIN-pad's flags: keys made without confirmation, and visual password entry.
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include <winapi/alg_id.h>
#include <winapi/crypt.h>
#include <winapi/errors.h>

#include "media_frame.h"
#include "support/rdr.h"

namespace zt::rutoken {
namespace {

constexpr uint32_t kPinPadFlagBits = 0x03;
constexpr uint16_t kNoVisualSign = 0x01;
constexpr size_t kHashRoom = 8192;
constexpr size_t kValueRoom = 64;
constexpr size_t kMarkerLength = 16;
constexpr uint32_t kCheckSumPolynomial = 0x5EBB20E3;
// Transaction modes: text, signed attributes with their document, a certificate request, other data.
constexpr uint8_t kModeText = 1, kModeSignedAttributes = 2, kModeRequest = 3, kModeOther = 5;
constexpr uint8_t kDerSequence = 0x30, kDerSet = 0x31, kDerInteger = 0x02;
// Data prepared for the device begins with this little header: an OCTET STRING of our product tag and an OCTET
// STRING of eight bytes. The tag is our own neutral constant.
constexpr uint8_t kLittleHeader[] = {0x30, 0x16, 0x04, 0x0A, 'Z', 'e', 'n',  't',
                                     'a',  'r',  'o',  ' ',  'P', 'P', 0x04, 0x08};
constexpr size_t kLittleHeaderData = 24;
// Data of the form 30 82 xx xx 04 08 and eight zero bytes is another kind the device takes as other data.
constexpr size_t kZeroNonceForm = 14;
constexpr size_t kLongestDerLength = 8;
// Hash pieces: 255 bytes chained, the last (up to 256) closing with Le.
constexpr size_t kChainedPiece = 255, kLastPiece = 256;
constexpr uint8_t kClaChained = 0x10;
// Room for an answer of the raw exchange: 256 data bytes and the status word.
constexpr size_t kAnswerRoom = 258;

// The hash state behind a handle: the data collected, and the value once it was computed on the token.
struct PinPadHash {
    uint16_t reserved;
    uint16_t finished;
    uint8_t data[kHashRoom];
    uint32_t length;
    uint8_t value[kValueRoom];
    uint32_t algid;
};

bool NeedsConfirmation(const TRuTokenKeyPair_ &pair) { return pair.keyId != 0 && pair.pinpadConfirm != 0; }

// One command through the raw exchange: 0 and the answer's data, or the token's status mapped.
DWORD Exchange(TRuTokenContext_ &c, const std::vector<uint8_t> &command, std::vector<uint8_t> &data) {
    if (c.sendApdu == nullptr) return ERROR_INVALID_PARAMETER;
    uint8_t answer[kAnswerRoom];
    uint64_t length = sizeof answer;
    if (const DWORD status = c.sendApdu(c.transportContext, command.data(), command.size(), answer, &length);
        status != 0)
        return status;
    if (length < 2 || length > sizeof answer) return RUTOKEN_E_BAD_ANSWER;
    const uint8_t sw1 = answer[length - 2], sw2 = answer[length - 1];
    if (sw1 != 0x90 || sw2 != 0x00) return ApduProcesserBase::GetRutokenError(sw1, sw2);
    data.assign(answer, answer + length - 2);
    return 0;
}

std::vector<uint8_t> EndCommand(uint8_t mode) { return {0x80, 0x65, mode, 0x00}; }

// The marker and then the command itself.
DWORD MarkedExchange(TRuTokenContext_ &c, const uint8_t *marker, const std::vector<uint8_t> &command,
                     std::vector<uint8_t> &data) {
    if (const DWORD status = Marker(c, marker, command.data(), command.size()); status != 0) return status;
    return Exchange(c, command, data);
}

// A DER length at `at` (the byte after the tag) that keeps the element inside the data; the element's end out.
bool DerElement(const uint8_t *data, size_t length, size_t at, size_t &contents, size_t &end) {
    if (at >= length) return false;
    size_t size = data[at++];
    if ((size & 0x80) != 0) {
        const size_t bytes = size & 0x7F;
        if (bytes == 0 || bytes > kLongestDerLength || bytes > length - at) return false;
        size = 0;
        for (size_t i = 0; i < bytes; ++i) {
            if (size > (SIZE_MAX >> 8)) return false;
            size = size << 8 | data[at++];
        }
    }
    if (size > length - at) return false;
    contents = at;
    end = at + size;
    return true;
}

// A certificate request: a SEQUENCE whose first element is an INTEGER and whose second a SEQUENCE of SETs.
bool IsRequest(const uint8_t *data, size_t length) {
    size_t contents = 0, end = 0;
    if (length < 2 || data[0] != kDerSequence || !DerElement(data, length, 1, contents, end)) return false;
    if (contents >= end || data[contents] != kDerInteger) return false;
    size_t inner = 0, next = 0;
    if (!DerElement(data, end, contents + 1, inner, next)) return false;
    if (next >= end || data[next] != kDerSequence) return false;
    size_t sets = 0, setsEnd = 0;
    if (!DerElement(data, end, next + 1, sets, setsEnd)) return false;
    for (size_t at = sets; at < setsEnd;) {
        size_t setContents = 0, setEnd = 0;
        if (data[at] != kDerSet || !DerElement(data, setsEnd, at + 1, setContents, setEnd)) return false;
        at = setEnd;
    }
    return true;
}

uint8_t ModeOf(const std::vector<uint8_t> &first) {
    if (first.empty()) return kModeText;
    if (first[0] == kDerSet) return kModeSignedAttributes;
    if (first[0] != kDerSequence) return kModeText;
    if (first.size() >= kLittleHeaderData && memcmp(first.data(), kLittleHeader, sizeof kLittleHeader) == 0)
        return kModeOther;
    static constexpr uint8_t kZeros[8] = {};
    if (first.size() >= kZeroNonceForm && first[1] == 0x82 && first[4] == 0x04 && first[5] == 0x08 &&
        memcmp(first.data() + 6, kZeros, sizeof kZeros) == 0)
        return kModeOther;
    return IsRequest(first.data(), first.size()) ? kModeRequest : kModeOther;
}

}  // namespace

uint32_t CheckSum(uint32_t seed, const uint8_t *data, size_t length) {
    uint32_t sum = seed;
    for (size_t i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            if ((sum & 0x80000000u) != 0) sum ^= kCheckSumPolynomial;
            sum = sum << 1 | ((data[i] >> bit) & 1u);
        }
    }
    return sum;
}

DWORD Marker(TRuTokenContext_ &c, const uint8_t *marker, const uint8_t *command, size_t length) {
    const uint32_t sum = CheckSum(CheckSum(0, marker, kMarkerLength), command, length);
    std::vector<uint8_t> bytes{0x80, 0x66, 0x00, 0x00, static_cast<uint8_t>(kMarkerLength + 4)};
    bytes.insert(bytes.end(), marker, marker + kMarkerLength);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(sum >> shift));
    std::vector<uint8_t> data;
    return Exchange(c, bytes, data);
}

DWORD MacroHash(TRuTokenContext_ &c, const uint8_t *marker, const uint8_t *data, size_t length, uint8_t *value,
                size_t *valueSize) {
    bool valueCame = false;
    for (size_t at = 0; at < length;) {
        const bool chained = length - at > kLastPiece;
        const size_t piece = chained ? kChainedPiece : length - at;
        std::vector<uint8_t> command{chained ? kClaChained : uint8_t{0x00}, 0x2A, 0x90, 0x80,
                                     static_cast<uint8_t>(piece % 256)};
        command.insert(command.end(), data + at, data + at + piece);
        if (!chained) command.push_back(0x00);
        std::vector<uint8_t> answer;
        if (const DWORD status = MarkedExchange(c, marker, command, answer); status != 0) return status;
        at += piece;
        if (answer.empty() || value == nullptr || valueSize == nullptr) continue;
        // A value ends the data: one that comes early, or is longer than asked for, is not this data's.
        if (valueCame || answer.size() > *valueSize || at < length) return NTE_FAIL;
        memcpy(value, answer.data(), answer.size());
        *valueSize = answer.size();
        valueCame = true;
    }
    return 0;
}

DWORD SignInTransaction(TRuTokenContext_ &c, uint8_t key, const std::vector<uint8_t> &first,
                        const std::vector<uint8_t> &second, std::vector<uint8_t> &signature, size_t hashLength) {
    if (const DWORD status = SelectPubKeyDir(&c); status != 0) return status;
    int letter = 0;
    bool agreement = false, confirm = false, bit4 = false;
    if (const DWORD status = c.processor->SelectKeyAndGetParams(key, &letter, &agreement, &confirm, &bit4); status != 0)
        return status;
    if (first.empty()) return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> answer;
    if (const DWORD status = Exchange(c, {0x00, 0x22, 0x41, 0xB6, 0x06, 0x95, 0x01, 0x40, 0x84, 0x01, key}, answer);
        status != 0)
        return status;
    const uint8_t mode = ModeOf(first);
    if (mode == kModeSignedAttributes && second.empty()) return ERROR_INVALID_PARAMETER;
    // The document is shown and hashed before the signed attributes that name its hash.
    const std::vector<uint8_t> &shown = mode == kModeSignedAttributes ? second : first;
    const size_t hashSize = ConvParamSet2PriKeySize(letter);
    if (hashSize == 0 || hashLength != hashSize) return ERROR_INVALID_PARAMETER;
    const uint8_t algorithm = (c.dhVariant & 1) != 0 ? 0 : hashSize == 32 ? 2 : 1;
    if (const DWORD status =
            Exchange(c, {0x80, 0x64, mode, 0x00, 0x06, 0x80, 0x01, algorithm, 0x84, 0x01, key, 0x00}, answer);
        status != 0)
        return status;
    uint8_t marker[kMarkerLength];
    const bool begun = answer.size() == kMarkerLength;
    if (begun) memcpy(marker, answer.data(), kMarkerLength);
    DWORD status = begun ? 0 : NTE_FAIL;
    uint8_t value[kValueRoom];
    size_t valueSize = hashSize;
    if (status == 0) status = MacroHash(c, marker, shown.data(), shown.size(), value, &valueSize);
    if (status == 0 && mode == kModeSignedAttributes) {
        valueSize = hashSize;
        status = MacroHash(c, marker, first.data(), first.size(), value, &valueSize);
    }
    if (status == 0) status = MarkedExchange(c, marker, {0x00, 0x2A, 0x9E, 0x9A, 0x00}, signature);
    // The signature is the pair of halves of the hash's size, and nothing else.
    if (status == 0 && signature.size() != 2 * hashSize) status = NTE_FAIL;
    if (status != 0) {
        // The token is asked to close what it opened; its answers change nothing of the failure.
        const std::vector<uint8_t> end = EndCommand(mode);
        std::vector<uint8_t> ignored;
        if (begun) Marker(c, marker, end.data(), end.size());
        Exchange(c, end, ignored);
        signature.clear();
    }
    return status;
}

DWORD GetPinPadFlags(void *context, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    const TRuTokenContext_ &c = *Of(context);
    if (!IsPinPad(c)) return ERROR_NOT_SUPPORTED;
    *static_cast<uint32_t *>(block) = c.pinpadFlags & kPinPadFlagBits;
    return 0;
}

DWORD SetPinPadFlags(void *context, void *block) {
    const auto *flags = static_cast<const TSupSysFlagWord_ *>(block);
    if (flags == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    if (!IsPinPad(c)) return ERROR_NOT_SUPPORTED;
    c.pinpadFlags = static_cast<uint16_t>((c.pinpadFlags & ~kPinPadFlagBits) | (flags->value & kPinPadFlagBits));
    return 0;
}

DWORD PinPadHashInit(void *context, void *block) {
    auto *init = static_cast<TRdrHashInitBlock_ *>(block);
    if (init == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    // Without a key that needs the data itself the provider hashes in software.
    if (!NeedsConfirmation(c.keyPairs[0]) && !NeedsConfirmation(c.keyPairs[1])) return NTE_NOT_SUPPORTED;
    if (init->algid != CALG_GR3411 && init->algid != CALG_GR3411_2012_256 && init->algid != CALG_GR3411_2012_512)
        return NTE_NOT_SUPPORTED;
    auto *hash = new (std::nothrow) PinPadHash{};
    if (hash == nullptr) return NTE_NO_MEMORY;
    hash->algid = init->algid;
    init->handle = hash;
    if (!c.pinpadLastData.empty()) {
        c.pinpadPreviousData = std::move(c.pinpadLastData);
        c.pinpadLastData.clear();
    }
    return 0;
}

DWORD PinPadHashData(void *, void *block) {
    auto *feed = static_cast<TRdrHashDataBlock_ *>(block);
    if (feed == nullptr || feed->handle == nullptr || (feed->data == nullptr && feed->length != 0))
        return ERROR_INVALID_PARAMETER;
    auto *hash = static_cast<PinPadHash *>(feed->handle);
    if (hash->finished != 0) return ERROR_INVALID_PARAMETER;
    if (feed->length > kHashRoom - hash->length) {
        feed->taken = 0;
        return RUTOKEN_E_6FB6;
    }
    memcpy(hash->data + hash->length, feed->data, feed->length);
    hash->length += static_cast<uint32_t>(feed->length);
    feed->taken = feed->length;
    return 0;
}

DWORD PinPadHashValue(void *context, void *block) {
    auto *query = static_cast<TRdrHashValueBlock_ *>(block);
    if (query == nullptr || query->handle == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    auto *hash = static_cast<PinPadHash *>(query->handle);
    int letter = 0;
    uint32_t bits = 256;
    switch (hash->algid) {
    case CALG_GR3411:
        letter = 'H';
        break;
    case CALG_GR3411_2012_256:
        break;
    case CALG_GR3411_2012_512:
        bits = 512;
        break;
    default:
        return ERROR_NOT_SUPPORTED;
    }
    const size_t size = bits / 8;
    if (query->length < size) return ERROR_INVALID_PARAMETER;
    if (hash->finished == 0) {
        auto *processor = static_cast<RutokenApduProcesser *>(c.processor);
        if (const DWORD status = processor->HashGostOnToken(hash->data, hash->length, letter, bits, hash->value);
            status != 0)
            return status;
        hash->finished = 1;
    }
    memcpy(query->value, hash->value, size);
    query->length = size;
    c.pinpadLastData.insert(c.pinpadLastData.begin(), hash->data, hash->data + hash->length);
    return 0;
}

DWORD PinPadHashDestroy(void *, void *block) {
    auto *hash = static_cast<PinPadHash *>(block);
    if (hash == nullptr) return ERROR_INVALID_PARAMETER;
    SecureWipe(hash->data, sizeof hash->data);
    delete hash;
    return 0;
}

DWORD PinPadSignature(void *context, void *block) {
    auto *sign = static_cast<TRdrSignatureBlock_ *>(block);
    if (sign == nullptr || sign->a2 > 1) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    const TRuTokenKeyPair_ &pair = c.keyPairs[sign->a3 == AT_KEYEXCHANGE ? 0 : 1];
    if (!NeedsConfirmation(pair)) return SignOnEcp(c, *sign);
    if (sign->a7 == nullptr || sign->a9 == nullptr) return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> first, second;
    size_t hashLength = sign->a6;
    if (sign->hash != nullptr) {
        const auto *hash = static_cast<const PinPadHash *>(sign->hash);
        first.assign(hash->data, hash->data + hash->length);
        hashLength = hash->algid == CALG_GR3411_2012_512 ? 64 : 32;
    } else if (!c.pinpadLastData.empty()) {
        first = c.pinpadLastData;
        second = c.pinpadPreviousData;
    } else if (!c.pinpadPreviousData.empty()) {
        first = c.pinpadPreviousData;
    } else {
        return CRYPT_E_HASH_VALUE;
    }
    const size_t n = sign->a6;
    if (n != hashLength) return NTE_BAD_LEN;
    if (sign->a8 < n || sign->a10 < n) {
        sign->a8 = sign->a10 = n;
        return ERROR_MORE_DATA;
    }
    std::vector<uint8_t> signature;
    if (const DWORD status =
            SignInTransaction(c, static_cast<uint8_t>(pair.keyId), first, second, signature, hashLength);
        status != 0)
        return status;
    ReverseInto(static_cast<uint8_t *>(sign->a7), signature.data(), n);
    ReverseInto(static_cast<uint8_t *>(sign->a9), signature.data() + n, n);
    sign->a8 = sign->a10 = n;
    return 0;
}

}  // namespace zt::rutoken
