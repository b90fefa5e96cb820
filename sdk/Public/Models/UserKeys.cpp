// The user operations that reach the engine: a user from the registration reply, the stored
// authentication key unlocked per request, and whether the PIN has been submitted.
#include <models/UserKeys.h>

#include <bridge/libvessa.h>
#include <coding/Base64.h>
#include <logging/Logger.h>
#include <models/Access.h>
#include <quillon/VessaError.h>
#include <security/Cryptor.h>
#include <security/FixedKeyPassword.h>
#include <security/HandlesManager.h>
#include <storing/StorageManager.h>
#include <system/Clock.h>

#include <cstdio>

#include <sys/random.h>

namespace quillon {
namespace {

constexpr double kDefaultCodeExpirationInterval = 180;
// The engine's entropy input takes exactly this many bytes of the seed.
constexpr std::size_t kSeedLength = 32;

// A random (version 4) UUID in upper-case text.
std::string newUUID() {
    std::uint8_t bytes[16] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    char text[37] = {};
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

}  // namespace

bool VessaUser::isReadyToSign() const {
    return HandlesManager::main().value(HandlesManager::HandleType::hmac, *this).has_value();
}

namespace detail {

VessaUser makeUser(const VessaDevice &device, std::optional<std::int64_t> transportKeyHandle,
                   std::optional<std::string> externalId) {
    if (device.state != VessaDevice::State::created) throw VessaError::keyStatusInvalid();
    if (Clock::now() > device.notAfter) throw VessaError::keyStatusInvalid();
    if (!device.serviceURL || !device.publicKey || !device.encryptedBlobs) throw VessaError::missingRequiredData();
    const std::optional<Data> publicKey = coding::base64Decode(*device.publicKey);
    if (!publicKey) throw VessaError::missingRequiredData();
    const std::optional<Data> blob = coding::base64Decode(*device.encryptedBlobs);
    if (!blob) throw VessaError::missingRequiredData();
    if (!transportKeyHandle) throw VessaError::missingRequiredData();

    if (device.seed) {
        // The engine reads 32 bytes whatever it is given; a shorter seed would make it read past the end.
        if (device.seed->size() >= kSeedLength)
            Cryptor::addEntropy(*device.seed);
        else
            Logger::error(Logger::security(), "The registration seed is too short and is not used");
    }

    const std::shared_ptr<VessaKeysBlobs> keys = Cryptor::decrypt(*blob, *transportKeyHandle, *publicKey);
    if (!keys) throw VessaError::decryptionError();
    const std::optional<SecretText> password = fixedKeyPassword();
    if (!password) throw VessaError::wrongPassword();
    const auto [authKey, confirmKey] =
        Cryptor::activate(keys->authKeyBlob, keys->confirmKeyBlob, device.QuillonKeyId, password->value());

    return UserAccess::make(std::move(externalId), device.alias, std::nullopt, device.vessaUserId, device.QuillonKeyId,
                            device.notBefore, device.notAfter, *device.serviceURL, confirmKey.flags,
                            VessaUser::Keys::activated(authKey, confirmKey), device.state,
                            kDefaultCodeExpirationInterval, device.profile, VessaUser::VerificationType::notRequired,
                            newUUID());
}

KeyDataHandle getAuthKeyHandle(const VessaUser &user) {
    const std::optional<UserEntity> entity = StorageManager::entity(user);
    if (!entity) throw VessaError::userDoesNotExist();
    Logger::standard(Logger::security(), "Getting authentication key handle");
    const std::optional<SecretText> password = fixedKeyPassword();
    if (!password) throw VessaError::wrongPassword();
    return Cryptor::decrypt(entity->authKey, user.QuillonKeyId(), password->value());
}

}  // namespace detail
}  // namespace quillon
