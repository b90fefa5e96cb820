// The root of the APDU processors: the exchange through the context's transport, the status-word tables, the
// free-space query, the token-property probe and the authentication policy bits.
#include <string.h>

#include <support/registry.h>
#include <winapi/errors.h>

#include "rutoken/apdu_processor.h"

namespace {

constexpr uint16_t kSuccess = 0x9000;
constexpr uint16_t kSuccessToo = 0x6F86;
constexpr uint16_t kRetriesMask = 0xFFF0;
constexpr uint16_t kRetries = 0x63C0;
constexpr uint16_t kVerifyFailed = 0x6300;
constexpr uint16_t kSecurityNotSatisfied = 0x6982;
constexpr uint16_t kPinBlocked = 0x6983;
constexpr uint16_t kConditionsFailed = 0x6996;
constexpr uint16_t kTokenFailure = 0x6F10;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kNoSpace = 0x6A84;
constexpr uint16_t kFileExists = 0x6A89;
constexpr uint16_t kBadFormat = 0x6FB1;
constexpr uint16_t kCancelled = 0x6FB3;
constexpr uint16_t kTokenRefused = 0x6FB6;

constexpr uint8_t kGetFreeSpace[] = {0x00, 0xCA, 0x01, 0x8A};
constexpr uint8_t kGetProperties[] = {0x00, 0xCA, 0x01, 0x8C};
constexpr size_t kAnswerBuffer = 256;
constexpr size_t kShortProperties = 5;
constexpr uint8_t kVersionWith512 = 19;  // tokens above this version know 512-bit keys

// The rows both tables share; 63Cx and 6FB6 are told apart by the callers.
DWORD CommonError(uint16_t statusWord) {
    switch (statusWord) {
    case kSuccess:
    case kSuccessToo:
        return 0;
    case kVerifyFailed:
        return SCARD_W_WRONG_CHV;
    case kSecurityNotSatisfied:
        return RDR_REQ_AUTH_USER;
    case kPinBlocked:
        return SCARD_W_CHV_BLOCKED;
    case kConditionsFailed:
    case kTokenFailure:
        return NTE_FAIL;
    case kFileNotFound:
        return ERROR_FILE_NOT_FOUND;
    case kNoSpace:
        return NTE_TOKEN_KEYSET_STORAGE_FULL;
    case kFileExists:
        return ERROR_FILE_EXISTS;
    case kBadFormat:
        return ERROR_BAD_FORMAT;
    case kCancelled:
        return SCARD_W_CANCELLED_BY_USER;
    default:
        return NTE_PROVIDER_DLL_FAIL;
    }
}

}  // namespace

DWORD get_rutoken_error(uint16_t statusWord, void *attempts) {
    if ((statusWord & kRetriesMask) == kRetries) {
        const uint32_t left = statusWord & 0x0F;
        if (left == 0) return SCARD_W_CHV_BLOCKED;
        if (attempts != nullptr) *static_cast<uint32_t *>(attempts) = left;
        return SCARD_W_WRONG_CHV;
    }
    if (statusWord == kTokenRefused) return NTE_PROVIDER_DLL_FAIL;
    return CommonError(statusWord);
}

DWORD ApduProcesserBase::GetRutokenError(uint8_t sw1, uint8_t sw2) {
    const uint16_t statusWord = static_cast<uint16_t>(sw1 << 8 | sw2);
    if ((statusWord & kRetriesMask) == kRetries) return NTE_PROVIDER_DLL_FAIL;
    if (statusWord == kTokenRefused) return RUTOKEN_E_6FB6;
    return CommonError(statusWord);
}

std::string ApduProcesserBase::DefaultUserPin() {
    char pin[64] = {};
    DWORD length = sizeof pin - 1;
    if (support_registry_get_string(kRutokenDefaultPinSetting, &length, pin) != 0 || pin[0] == '\0') {
        return kRutokenFactoryUserPin;
    }
    return pin;
}

DWORD ApduProcesserBase::processAPDU(const uint8_t *header, const uint8_t *data, size_t dataLength, uint8_t *answer,
                                     uint64_t *answerLength) {
    if (context == nullptr || context->sendSimpleApdu == nullptr || header == nullptr) return ERROR_INVALID_PARAMETER;
    uint32_t attempts = 0;
    const DWORD result =
        context->sendSimpleApdu(context->transportContext, 0, get_rutoken_error, header,
                                dataLength == 0 ? nullptr : data, dataLength, answer, answerLength, &attempts);
    if (result == SCARD_W_WRONG_CHV) context->triesLeft = attempts;
    return result;
}

DWORD ApduProcesserBase::Ask(const uint8_t *header, const uint8_t *data, size_t dataLength, uint8_t *answer,
                             size_t capacity, size_t *received) {
    uint64_t length = capacity;
    const DWORD result = processAPDU(header, data, dataLength, answer, &length);
    // More than the buffer holds, whether the transport refused it or copied what fits, is an answer to some other
    // question.
    if (result == ERROR_MORE_DATA || (result == 0 && length > capacity)) return RUTOKEN_E_BAD_ANSWER;
    if (result != 0) return result;
    *received = static_cast<size_t>(length);
    return 0;
}

DWORD ApduProcesserBase::GetTokenFreeSpace(bool bigEndian, uint64_t *size) {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    uint8_t answer[kAnswerBuffer] = {};
    size_t received = 0;
    if (const DWORD result = Ask(kGetFreeSpace, nullptr, 0, answer, sizeof answer, &received); result != 0) {
        return result;
    }
    if (received < 4) return RUTOKEN_E_BAD_ANSWER;
    *size = bigEndian ? static_cast<uint64_t>(answer[0]) << 24 | answer[1] << 16 | answer[2] << 8 | answer[3]
                      : static_cast<uint64_t>(answer[3]) << 24 | answer[2] << 16 | answer[1] << 8 | answer[0];
    return 0;
}

void ApduProcesserBase::InitTokenProperties() {
    if (context->propertiesValid) return;
    uint8_t answer[kAnswerBuffer] = {};
    size_t received = 0;
    if (Ask(kGetProperties, nullptr, 0, answer, sizeof answer, &received) == 0) {
        const bool full = received >= kShortProperties;
        context->gost512Supported = received > 0 && (answer[0] & 0x02) != 0;
        context->paramSetBSupported = full && (answer[4] & 0x10) != 0;
        context->applet1Disabled = full && (answer[4] & 0x20) != 0;
    } else {
        SRutokenInfo info;
        context->paramSetBSupported = false;
        context->applet1Disabled = false;
        context->gost512Supported = GetInfo(&info) == 0 && info.bytes[kRutokenInfoVersion] > kVersionWith512;
    }
    context->propertiesValid = true;
}

DWORD ApduProcesserBase::ResetAccessRights(uint8_t) { return 0; }

DWORD ApduProcesserBase::GetInfo(SRutokenInfo *) { return ERROR_NOT_SUPPORTED; }

DWORD ApduProcesserBase::CardAuthFlags(bool *userPinNotChanged, bool *adminMayChange, bool *userMayChange) {
    if (userPinNotChanged == nullptr || adminMayChange == nullptr || userMayChange == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *userPinNotChanged = false;
    SRutokenInfo info;
    if (const DWORD result = GetInfo(&info); result != 0) return result;
    const uint8_t policy = info.bytes[kRutokenInfoAuthPolicy];
    *userPinNotChanged = (policy & 0x08) == 0;
    *adminMayChange = (policy & 0x01) != 0;
    *userMayChange = (policy & 0x02) != 0;
    return 0;
}

DWORD ApduProcesserBase::CardAuthFlags(bool *userPinNotChanged) {
    bool adminMayChange = false, userMayChange = false;
    return CardAuthFlags(userPinNotChanged, &adminMayChange, &userMayChange);
}

DWORD ApduProcesserBase::CardAuthFlags(bool *adminMayChange, bool *userMayChange) {
    bool userPinNotChanged = false;
    return CardAuthFlags(&userPinNotChanged, adminMayChange, userMayChange);
}
