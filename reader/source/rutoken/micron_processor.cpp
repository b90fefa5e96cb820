// The processor of the micron models: the Rutoken application's files and information as on every Rutoken, and
// keys, signatures and PINs in the micron application, each in a scope of its own.
#include <string.h>

#include <new>

#include <winapi/errors.h>

#include "rutoken/micron.h"

namespace {

using micron::ByteVector;

constexpr size_t kGostCoordinate = 32;  // the application's keys are 256-bit
constexpr uint8_t kPairFlagExchange = 0x02;
constexpr uint8_t kPairFlagSignature = 0x04;

const uint8_t *Bytes(const char *text) { return reinterpret_cast<const uint8_t *>(text); }

uint8_t SanctionOf(uint8_t reference) {
    return reference == kRutokenAdminPin ? micron::kAdminSanction : micron::kUserSanction;
}

}  // namespace

RutokenMicronApduProcesser *RutokenMicronApduProcesser::Create(TRuTokenContext_ *context) {
    auto *processor = new (std::nothrow) RutokenMicronApduProcesser(context);
    // Without its command layer the processor could not reach the keys.
    if (processor != nullptr && processor->funcs_.apdu() == nullptr) {
        delete processor;
        return nullptr;
    }
    return processor;
}

ApduProcesserBase *RutokenMicronApduProcesser::CreateCopyWithContext(TRuTokenContext_ *ctx) { return Create(ctx); }

DWORD RutokenMicronApduProcesser::Authenticate(const char *pin, bool, uint8_t reference) {
    if (pin == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD micronResult = funcs_.LoginMicronByPin(
        reference == kRutokenAdminPin ? micron::kTokenAdmin : micron::kTokenUser, Bytes(pin), strlen(pin));
    const DWORD rutokenResult = RutokenApduProcesser::Authenticate(pin, false, reference);
    return micronResult != 0 ? micronResult : rutokenResult;
}

DWORD RutokenMicronApduProcesser::ChangePIN(const char *oldPin, const char *newPin, uint8_t oldReference, bool variant,
                                            uint8_t reference, bool keep) {
    // The micron PIN can only be changed under its old value.
    if (oldReference == 0 || oldPin == nullptr) return ERROR_NOT_SUPPORTED;
    if (newPin == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD result = RutokenApduProcesser::ChangePIN(oldPin, newPin, oldReference, variant, reference, keep);
        result != 0) {
        return result;
    }
    return funcs_.ChangePinOnMicron(Bytes(oldPin), strlen(oldPin), SanctionOf(oldReference), Bytes(newPin),
                                    strlen(newPin), SanctionOf(reference));
}

DWORD RutokenMicronApduProcesser::ClearTries(const char *pin, size_t length) {
    if (pin == nullptr || length == 0) return ERROR_NOT_SUPPORTED;
    if (const DWORD result = funcs_.UnblockUserPinOnMicron(Bytes(pin), length); result != 0) return result;
    if (const DWORD result = RutokenApduProcesser::Authenticate(pin, false, kRutokenAdminPin); result != 0) {
        return result;
    }
    return RutokenApduProcesser::ClearTries(pin, length);
}

DWORD RutokenMicronApduProcesser::VKO_DH(uint8_t, const uint8_t *, const uint8_t *, uint32_t, uint8_t *) {
    return ERROR_NOT_SUPPORTED;
}

DWORD RutokenMicronApduProcesser::GenGost3410KeyPairOnToken(uint32_t pair, int letter, bool rsf, bool, bool,
                                                            const uint8_t *privateKey, const uint8_t *publicKey,
                                                            uint8_t *x, uint8_t *y, uint8_t, uint8_t keyFlags) {
    const bool generated = privateKey == nullptr && publicKey == nullptr;
    if (pair > 1 || (generated && (x == nullptr || y == nullptr))) return ERROR_INVALID_PARAMETER;
    uint16_t id = 0;
    if (const DWORD result = funcs_.GetFreeId4KeyOnMicron(id); result != 0) return result;
    // The application makes its keys itself: values passed in are never written.
    ByteVector point;
    if (const DWORD result =
            funcs_.GenGostKeyPairOnMicron(static_cast<char>(letter), rsf, static_cast<uint8_t>(id), point);
        result != 0) {
        return result;
    }
    if (point.size() != 2 * kGostCoordinate) return RUTOKEN_E_BAD_ANSWER;
    context->keyPairs[pair].keyId = id;
    uint8_t flags = keyFlags;
    if (rsf) flags |= pair == 1 ? kPairFlagSignature : kPairFlagExchange;
    if (const DWORD result = RewriteContainerNameFile(context, context->containerName, context->selectedFolder,
                                                      context->keyPairs[0].keyId, context->keyPairs[1].keyId, flags);
        result != 0) {
        return result;
    }
    context->keyPairs[pair].exchangeOid = rsf ? 1 : 0;
    if (generated) {
        ReverseInto(x, point.data(), kGostCoordinate);
        ReverseInto(y, point.data() + kGostCoordinate, kGostCoordinate);
    }
    return 0;
}

DWORD RutokenMicronApduProcesser::GetGost3410KeyPairPubKey(uint8_t id, uint32_t size, uint8_t *x, uint8_t *y) {
    if (size != kGostCoordinate) return ERROR_INVALID_PARAMETER;
    ByteVector point;
    if (const DWORD result =
            funcs_.SelectKeyAndGetParamsOnMicron(id, nullptr, nullptr, nullptr, &point, micron::kPublicKeyDir);
        result != 0) {
        return result;
    }
    if (x == nullptr || y == nullptr) return 0;
    // Split only a point of the size asked for.
    if (point.size() != 2u * size) return RUTOKEN_E_BAD_ANSWER;
    ReverseInto(x, point.data(), size);
    ReverseInto(y, point.data() + size, size);
    return 0;
}

DWORD RutokenMicronApduProcesser::SignOnToken(uint8_t id, const uint8_t *hash, uint8_t *signature, uint32_t length) {
    if (hash == nullptr || signature == nullptr || length != kGostCoordinate) return ERROR_INVALID_PARAMETER;
    ByteVector answer;
    if (const DWORD result = funcs_.SignGostOnTokenMicron(id, hash, length, answer); result != 0) return result;
    if (answer.size() < 2u * length) return RUTOKEN_E_BAD_ANSWER;
    memcpy(signature, answer.data(), 2u * length);
    return 0;
}

DWORD RutokenMicronApduProcesser::SelectKeyAndGetParams(uint16_t keyFid, int *letter, bool *f1, bool *f2, bool *f3) {
    if (f2 != nullptr) *f2 = false;
    if (f3 != nullptr) *f3 = false;
    if (letter == nullptr || f1 == nullptr) return ERROR_INVALID_PARAMETER;
    uint32_t kind = 0;
    uint8_t rsf = 0, paramset = 0;
    if (const DWORD result = funcs_.SelectKeyAndGetParamsOnMicron(static_cast<uint8_t>(keyFid), &kind, &rsf, &paramset,
                                                                  nullptr, micron::kPublicKeyDir);
        result != 0) {
        return result;
    }
    *letter = micron::gostParamsetToChar(paramset);
    *f1 = true;
    return 0;
}

DWORD RutokenMicronApduProcesser::DelPrivKey(uint8_t id) {
    return funcs_.DelKeyOnMicron(micron::kDeletePrivateKey, id);
}

DWORD RutokenMicronApduProcesser::DelPubKey(uint8_t id) { return funcs_.DelKeyOnMicron(micron::kDeletePublicKey, id); }
