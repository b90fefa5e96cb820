// The Rutoken modules' password functions: login and logout, PIN change and the default-PIN reset, the tries
// reset, the password kind and limits, the carrier parameters of each applet, and the stored PIN of the provider.
// The processor does the work on the token; here are the checks before it and the mapping of its results into
// the requests that drive the carrier layer's retry loop. Every PIN text passes through a wiped copy.
#include <string.h>

#include <string>

#include <winapi/errors.h>

#include "media_frame.h"
#include "support/rdr.h"

namespace zt::rutoken {
namespace {

// Password kinds and types of the carrier interface.
constexpr uint32_t kPasswordKindPin = 3;
constexpr uint32_t kPasswordTypeAdmin = 0x12;
constexpr uint32_t kPasswordTypeUser = 0x22;
// Password flags: the roles the token has, and what its policy allows.
constexpr uint32_t kPasswordFlagsBase = 0x8023;
constexpr uint32_t kAdminChangesUserPin = 0x0200;
constexpr uint32_t kUserMayNotChangePin = 0x10000;
// The universal flags' own bits, by applet: folders of numbered files, or containers with keys on the token.
constexpr uint32_t kUniversalMask = 0x1F;
constexpr uint32_t kUniversalFiles = 0x05;
constexpr uint32_t kUniversalKeys = 0x0F;
// The PKCS view has no container files of its own and hashes on the token.
constexpr uint16_t kFkcPkcsCleared = 0x0002;
constexpr uint16_t kFkcPkcsSet = 0x0100;
// Who authorises a PIN change.
constexpr uint8_t kAuthorityNone = 0;

bool ReferenceOf(uint32_t kind, uint8_t &reference) {
    switch (RoleOf(kind)) {
    case kRoleUser:
        reference = kRutokenUserPin;
        return true;
    case kRoleAdmin:
        reference = kRutokenAdminPin;
        return true;
    default:
        return false;
    }
}

DWORD CheckLength(uint64_t length, uint32_t minimum, uint32_t maximum) {
    return length > kPinLimit || length < minimum || length > maximum ? SCARD_E_INVALID_CHV : 0;
}

// The text as the processor reads it, ended by a zero after the given length.
SecretBytes PinText(const char *text, uint64_t length) {
    SecretBytes pin(static_cast<size_t>(length) + 1);
    if (pin && length != 0) memcpy(pin.data(), text, static_cast<size_t>(length));
    return pin;
}
const char *TextOf(const SecretBytes &pin) { return reinterpret_cast<const char *>(pin.data()); }

// The change shared by the PIN change and the default-PIN reset.
DWORD ChangeWith(TRuTokenContext_ &c, const char *authorising, uint64_t authorisingLength, uint8_t authority,
                 const char *wanted, uint64_t wantedLength, uint8_t reference) {
    bool utf8 = false;
    uint32_t minimum = 0, maximum = 0;
    if (const DWORD status = c.dynamicHandler.GetPinInfo(reference, utf8, minimum, maximum); status != 0) return status;
    if (wanted == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD status = CheckLength(wantedLength, minimum, maximum); status != 0) return status;
    if (authorising != nullptr) {
        if (const DWORD status = CheckLength(authorisingLength, minimum, maximum); status != 0) return status;
    }
    const SecretBytes old = authorising != nullptr ? PinText(authorising, authorisingLength) : SecretBytes();
    const SecretBytes fresh = PinText(wanted, wantedLength);
    if (!fresh || (authorising != nullptr && !old)) return NTE_NO_MEMORY;
    // A micron model unblocks with the authorising PIN as the administrator's: only the administrator's is offered,
    // or every change the user makes would cost the administrator PIN a try.
    if (!IsMicron(c) || authority == kRutokenAdminPin)
        c.processor->ClearTries(old ? TextOf(old) : nullptr, old ? static_cast<size_t>(authorisingLength) : 0);
    const DWORD status =
        c.processor->ChangePIN(old ? TextOf(old) : nullptr, TextOf(fresh), authority, utf8, reference, false);
    const bool userPin = reference == kRutokenUserPin;
    if (status == SCARD_W_CHV_BLOCKED)
        return userPin && authority == kAuthorityNone && c.adminMayChangeUserPin ? RDR_REQ_AUTH_ADMIN : status;
    if (status == RDR_REQ_AUTH_USER) return userPin && c.userMayChangeUserPin ? RDR_REQ_AUTH_USER : RDR_REQ_AUTH_ADMIN;
    return status;
}

DWORD AuthState(TRuTokenContext_ &c, uint32_t kind) {
    uint8_t reference = 0;
    if (!ReferenceOf(kind, reference)) return ERROR_NOT_SUPPORTED;
    uint8_t tries = 0;
    const DWORD status = c.processor->getRetryCounter(&tries, false, reference);
    const bool user = reference == kRutokenUserPin;
    if (status == SCARD_W_WRONG_CHV) return user ? RDR_REQ_AUTH_USER : RDR_REQ_AUTH_ADMIN;
    if (status == SCARD_W_CHV_BLOCKED) return user && c.adminMayChangeUserPin ? RDR_REQ_AUTH_ADMIN : status;
    return status;
}

// VERIFY without data: the token tells the count and spends no try.
DWORD TriesLeft(TRuTokenContext_ &c, TRdrParamBlock_ &param) {
    uint8_t reference = 0;
    if (!ReferenceOf(param.value, reference)) return ERROR_NOT_SUPPORTED;
    uint8_t tries = 0;
    const DWORD status = c.processor->getRetryCounter(&tries, false, reference);
    if (status != 0 && status != SCARD_W_WRONG_CHV && status != SCARD_W_CHV_BLOCKED) return status;
    param.value = tries;
    return 0;
}

DWORD DefaultPassword(TRuTokenContext_ &c, TRdrDefaultPasswordBlock_ &asked) {
    if (RoleOf(asked.kind) != kRoleUser || asked.buffer == nullptr) return ERROR_INVALID_PARAMETER;
    bool stillDefault = false;
    if (const DWORD status = c.processor->CardAuthFlags(&stillDefault); status != 0) return status;
    if (!stillDefault) return ERROR_INVALID_PARAMETER;
    std::string pin = ApduProcesserBase::DefaultUserPin();
    const WipeOnExit wipe(pin.data(), pin.size());
    // The text and its zero must both fit.
    if (asked.capacity < pin.size() + 1) return ERROR_MORE_DATA;
    memcpy(asked.buffer, pin.c_str(), pin.size() + 1);
    return 0;
}

enum class Variant { kFiles, kEcp, kPkcs };

DWORD GetParam(void *context, void *block, Variant variant) {
    auto *param = static_cast<TRdrParamBlock_ *>(block);
    if (param == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    switch (param->param) {
    case RDR_PARAM_FKC_FLAGS: {
        if (variant == Variant::kFiles) return NTE_NOT_SUPPORTED;
        uint16_t flags = static_cast<uint16_t>(param->value);
        if (const DWORD status = c.dynamicHandler.GetFkcFlags(c.gost512Supported, flags); status != 0) return status;
        if (variant == Variant::kPkcs) flags = static_cast<uint16_t>((flags & ~kFkcPkcsCleared) | kFkcPkcsSet);
        param->value = (param->value & 0xFFFF0000u) | flags;
        return 0;
    }
    case RDR_PARAM_PASSWORD_FLAGS: {
        uint32_t flags = kPasswordFlagsBase | (c.adminMayChangeUserPin ? kAdminChangesUserPin : 0) |
                         (c.userMayChangeUserPin ? 0 : kUserMayNotChangePin);
        if (const DWORD status = c.dynamicHandler.AddAuthTypes(flags); status != 0) return status;
        param->value = flags;
        return 0;
    }
    case RDR_PARAM_UNIVERSAL_FLAGS:
        param->value =
            (param->value & ~kUniversalMask) | (variant == Variant::kFiles ? kUniversalFiles : kUniversalKeys);
        return 0;
    case RDR_PARAM_AUTH_STATE:
        return AuthState(c, param->value);
    case RDR_PARAM_TRIES_LEFT:
        return TriesLeft(c, *param);
    case RDR_PARAM_DEFAULT_PASSWORD_INTO:
        return DefaultPassword(c, *static_cast<TRdrDefaultPasswordBlock_ *>(block));
    default:
        return NTE_NOT_SUPPORTED;
    }
}

// The provider's {length, buffer} pair of the cached-password callback.
struct StoredPinBuffer {
    uint64_t length;
    char *text;
};

}  // namespace

DWORD Login(void *context, void *block) {
    auto *login = static_cast<TRdrLoginBlock_ *>(block);
    if (login == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ &c = *Of(context);
    uint8_t reference = 0;
    if (!ReferenceOf(login->kind, reference)) return ERROR_NOT_SUPPORTED;
    // No question to the token for a PIN no token takes.
    if (login->length > kPinLimit) return SCARD_E_INVALID_CHV;
    bool utf8 = false;
    uint32_t minimum = 0, maximum = 0;
    if (const DWORD status = c.dynamicHandler.GetPinInfo(reference, utf8, minimum, maximum); status != 0) return status;
    if (login->password == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD status = CheckLength(login->length, minimum, maximum); status != 0) return status;
    const SecretBytes pin = PinText(login->password, login->length);
    if (!pin) return NTE_NO_MEMORY;
    c.processor->ResetAccessRights(reference);
    const DWORD status = c.processor->Authenticate(TextOf(pin), false, reference);
    if (status == SCARD_W_CHV_BLOCKED) login->word = 0;
    if (status != SCARD_W_WRONG_CHV) return status;
    uint8_t tries = 0;
    const DWORD counted = c.processor->getRetryCounter(&tries, false, reference);
    login->word = tries;
    return counted;
}

DWORD Logout(void *context, void *) {
    const DWORD status = Of(context)->processor->ResetAccessRights(0);
    return status == SCARD_W_REMOVED_CARD ? 0 : status;
}

DWORD ChangePin(void *context, void *block) {
    const auto *change = static_cast<const TRdrChangeBlock_ *>(block);
    if (change == nullptr) return ERROR_INVALID_PARAMETER;
    uint8_t reference = 0;
    if (!ReferenceOf(change->kind, reference)) return ERROR_NOT_SUPPORTED;
    uint8_t authority = kAuthorityNone;
    if (RoleOf(change->word) == kRoleAdmin) authority = kRutokenAdminPin;
    if (RoleOf(change->word) == kRoleUser) {
        // The user never authorises a new administrator PIN: ask for the administrator before the token sees it.
        if (reference == kRutokenAdminPin) return RDR_REQ_AUTH_ADMIN;
        authority = kRutokenUserPin;
    }
    return ChangeWith(*Of(context), change->old_password, change->old_length, authority, change->new_password,
                      change->new_length, reference);
}

DWORD ResetDefaultPin(void *context, void *) {
    std::string pin = ApduProcesserBase::DefaultUserPin();
    const WipeOnExit wipe(pin.data(), pin.size());
    return ChangeWith(*Of(context), nullptr, 0, kAuthorityNone, pin.c_str(), pin.size(), kRutokenUserPin);
}

DWORD ClearTries(void *context, void *block) {
    const auto *kind = static_cast<const TSupSysFlagWord_ *>(block);
    if (context == nullptr || kind == nullptr) return ERROR_INVALID_PARAMETER;
    if (RoleOf(kind->value) != kRoleUser) return ERROR_NOT_SUPPORTED;
    ApduProcesserBase *processor = Of(context)->processor;
    if (processor == nullptr) return ERROR_INVALID_PARAMETER;
    return processor->ClearTries(nullptr, 0);
}

DWORD PasswordType(void *, void *block) {
    auto *type = static_cast<TSupSysPasswordTypeBlock_ *>(block);
    if (type == nullptr) return ERROR_INVALID_PARAMETER;
    switch (RoleOf(type->kind_in_type_out)) {
    case kRoleUser:
        type->kind_in_type_out = kPasswordTypeUser;
        return 0;
    case kRoleAdmin:
        type->kind_in_type_out = kPasswordTypeAdmin;
        return 0;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

DWORD GetAuthInfo(void *context, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    if (auth == nullptr) return ERROR_INVALID_PARAMETER;
    uint8_t reference = 0;
    if (!ReferenceOf(auth->kind, reference)) return ERROR_INVALID_PARAMETER;
    bool utf8 = false;
    uint32_t minimum = 0, maximum = 0;
    if (const DWORD status = Of(context)->dynamicHandler.GetPinInfo(reference, utf8, minimum, maximum); status != 0)
        return status;
    auth->selector = kPasswordKindPin;
    auth->data = reinterpret_cast<void *>(static_cast<uintptr_t>(maximum));
    auth->value = minimum;
    if (utf8) auth->last.state = 1;
    return 0;
}

DWORD GetParamFiles(void *context, void *block) { return GetParam(context, block, Variant::kFiles); }
DWORD GetParamEcp(void *context, void *block) { return GetParam(context, block, Variant::kEcp); }
DWORD GetParamPkcs(void *context, void *block) { return GetParam(context, block, Variant::kPkcs); }

DWORD getStoredPin(TRuTokenContext_ *context, uint32_t role, SecretBytes &pin) {
    if (context == nullptr || context->storedPinCallback == nullptr) return ERROR_INVALID_PARAMETER;
    TRdrProviderContext_ words{};
    memcpy(words.words, context->storedPinArgs, sizeof words.words);
    StoredPinBuffer asked{0, nullptr};
    const BYTE kind = static_cast<BYTE>(role);
    if (const DWORD status = context->storedPinCallback(kind, &asked, words); status != 0) return status;
    SecretBytes text(static_cast<size_t>(asked.length) + 1);
    if (!text) return NTE_NO_MEMORY;
    asked.text = reinterpret_cast<char *>(text.data());
    if (const DWORD status = context->storedPinCallback(kind, &asked, words); status != 0) return status;
    pin = SecretBytes::copyOf(text.data(), static_cast<size_t>(asked.length));
    return pin || asked.length == 0 ? 0 : NTE_NO_MEMORY;
}

}  // namespace zt::rutoken
