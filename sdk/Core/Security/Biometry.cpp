// The biometry-held PIN: its keychain item, the evaluation that releases it, and what the device offers.
#include "security/Biometry.h"

#include <dispatch/dispatch_queue.h>
#include <extensions/Extensions.h>
#include <keychain/SecItem.h>
#include <localauth/LAContext.h>
#include <host/HostEnvironment.h>
#include <logging/Logger.h>

#include <memory>

namespace quillon {
namespace {

namespace LAErrorCode = localauth::LAErrorCode;

constexpr std::string_view kReason = "Получение доступа к пин-коду";

std::string statusText(keychain::OSStatus status) { return std::string(osStatusDescription(status)); }

// The item's identity: every query and the added item carry these four attributes.
keychain::Query itemQuery(const std::string &account) {
    keychain::Query query;
    query.itemClass = keychain::ItemClass::genericPassword;
    query.service = Biometry::service();
    query.account = account;
    query.generic = utf8Data(account);
    return query;
}

void reportStored(std::function<void(bool)> callback, bool stored) {
    if (!callback) return;
    DispatchQueue::main().async([callback = std::move(callback), stored] { callback(stored); });
}

}  // namespace

namespace detail {

std::optional<Biometry::Kind> biometryKeychainOutcome(std::int32_t status, bool hasData) {
    switch (status) {
    case securekey::errSecItemNotFound:
        return Biometry::Kind::missing;
    case securekey::errSecUserCanceled:
        return Biometry::Kind::canceled;
    case securekey::errSecSuccess:
        if (hasData) return std::nullopt;
        return Biometry::Kind::error;
    default:
        return Biometry::Kind::error;
    }
}

Biometry::Kind biometryEvaluationOutcome(bool success, const std::optional<localauth::LAError> &error) {
    if (error) {
        switch (error->code) {
        case LAErrorCode::userCancel:
        case LAErrorCode::systemCancel:
        case LAErrorCode::appCancel:
            return Biometry::Kind::canceled;
        default:
            return Biometry::Kind::error;
        }
    }
    return success ? Biometry::Kind::retrieved : Biometry::Kind::error;
}

}  // namespace detail

const std::string &Biometry::service() {
    static const std::string name = std::string(Logger::subsystem) + ".biometry";
    return name;
}

BiometryType Biometry::availableType() {
    localauth::LAContext context;
    if (!context.canEvaluatePolicy(localauth::LAPolicy::deviceOwnerAuthenticationWithBiometrics))
        return BiometryType::none;
    if (host::systemMajorVersion() < 11) return BiometryType::touchID;
    switch (context.biometryType().value_or(localauth::LABiometryType::none)) {
    case localauth::LABiometryType::touchID:
        return BiometryType::touchID;
    case localauth::LABiometryType::faceID:
        return BiometryType::faceID;
    case localauth::LABiometryType::none:
        break;
    }
    return BiometryType::none;
}

std::string Biometry::account(const VessaUser &user) { return user.vessaUserId() + user.QuillonKeyId(); }

void Biometry::store(const zt::SecretString &password, const std::string &account,
                     std::function<void(bool stored)> callback) {
    const auto &log = Logger::keychain();
    Logger::standard(log, "Storing a password using biometry context");
    const keychain::Query query = itemQuery(account);
    zt::SecretBytes value = zt::SecretBytes::copyOf(password.value().data(), password.value().size());

    if (keychain::SecItemCopyMatching(query, nullptr) == securekey::errSecSuccess) {
        Logger::standard(log, "Updating current item");
        keychain::Attributes update;
        update.valueData = std::move(value);
        const keychain::OSStatus status = keychain::SecItemUpdate(query, update);
        if (status != securekey::errSecSuccess)
            Logger::error(log, [&] { return "Could not update the item. OSStatus: " + statusText(status); });
        reportStored(std::move(callback), status == securekey::errSecSuccess);
        return;
    }
    Logger::standard(log, "Creating new item");
    keychain::Attributes item = itemQuery(account);
    item.valueData = std::move(value);
    const keychain::OSStatus status = keychain::SecItemAdd(item);
    if (status != securekey::errSecSuccess)
        Logger::error(log, [&] { return "Could not save the item. OSStatus: " + statusText(status); });
    reportStored(std::move(callback), status == securekey::errSecSuccess);
}

void Biometry::retrievePassword(const std::string &account, std::function<void(BiometryResult)> callback) {
    const auto &log = Logger::keychain();
    Logger::standard(log, "Checking a password with biometry context");
    keychain::Query query = itemQuery(account);
    query.matchLimit = keychain::MatchLimit::one;
    query.returnAttributes = false;
    query.returnData = true;
    keychain::CopyResult result;
    const keychain::OSStatus status = keychain::SecItemCopyMatching(query, &result);
    // The status only: the item's bytes never reach a log line.
    Logger::standard(log, [&] { return "Result: " + statusText(status); });

    auto *bytes = std::get_if<zt::SecretBytes>(&result);
    if (const auto decided = detail::biometryKeychainOutcome(status, bytes != nullptr)) {
        if (status == securekey::errSecSuccess)
            Logger::standard(log, [&] { return "Could't get the password. Reason: " + statusText(status); });
        if (callback) callback(BiometryResult{*decided, {}});
        return;
    }
    // Held where it is wiped until the evaluation has answered, and dropped (wiped) unless it succeeded.
    auto held = std::make_shared<zt::SecretBytes>(std::move(*bytes));
    localauth::LAContext context;
    context.evaluatePolicy(localauth::LAPolicy::deviceOwnerAuthenticationWithBiometrics, std::string(kReason),
                           [held, callback = std::move(callback)](bool success,
                                                                  std::optional<localauth::LAError> error) {
                               BiometryResult answer{detail::biometryEvaluationOutcome(success, error), {}};
                               if (answer.kind == Kind::retrieved)
                                   answer.password = zt::SecretString(utf8String(*held));
                               held->reset();
                               if (callback) callback(std::move(answer));
                           });
}

void Biometry::removePassword(const std::string &account) {
    const auto &log = Logger::keychain();
    Logger::standard(log, "Removing existing password with biometry context");
    const keychain::OSStatus status = keychain::SecItemDelete(itemQuery(account));
    if (status != securekey::errSecSuccess)
        Logger::standard(log, [&] { return "Could't remove the password. Reason: " + statusText(status); });
}

}  // namespace quillon
