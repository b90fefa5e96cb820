// The SDK's keychain items: stored, read, updated and removed with their logging.
#include "storing/Keychain.h"

#include <extensions/Extensions.h>
#include <keychain/SecItem.h>
#include <logging/Logger.h>

namespace quillon {
namespace {

keychain::Query itemQuery(std::string_view service, std::string_view account) {
    keychain::Query query;
    query.itemClass = keychain::ItemClass::genericPassword;
    query.service = std::string(service);
    query.account = std::string(account);
    return query;
}

std::string statusText(OSStatus status) { return std::string(osStatusDescription(status)); }

}  // namespace

Keychain &Keychain::shared() {
    static Keychain instance;
    return instance;
}

void Keychain::savePassword(std::string_view service, std::string_view account, std::string_view value,
                            bool thisDeviceOnly) const {
    const auto &log = Logger::unmanaged();
    Logger::standard(log, [&] { return "Saving the item into the \"" + std::string(account) + "\" account"; });
    const keychain::Query query = itemQuery(service, account);
    keychain::Attributes values;
    // The text's bytes are its UTF-8 encoding; they go straight into the wiping holder.
    values.valueData = zt::SecretBytes::copyOf(value.data(), value.size());
    if (thisDeviceOnly) values.accessible = keychain::Accessibility::whenUnlockedThisDeviceOnly;

    if (keychain::SecItemCopyMatching(query, nullptr) == 0) {
        const OSStatus status = keychain::SecItemUpdate(query, values);
        if (status == 0)
            Logger::standard(log, "The item has been successfully updated");
        else
            Logger::error(log, [&] { return "Could not update the item. OSStatus: " + statusText(status); });
        return;
    }
    keychain::Attributes item = itemQuery(service, account);
    item.valueData = std::move(values.valueData);
    item.accessible = values.accessible;
    const OSStatus status = keychain::SecItemAdd(item);
    if (status == 0)
        Logger::standard(log, "The item has been successfully created and saved");
    else
        Logger::error(log, [&] { return "Could not save the item. OSStatus: " + statusText(status); });
}

std::optional<std::string> Keychain::retrievePassword(std::string_view service, std::string_view account) const {
    const auto &log = Logger::unmanaged();
    Logger::standard(log, [&] { return "Retrieving the item from the \"" + std::string(account) + "\" account"; });
    keychain::Query query = itemQuery(service, account);
    query.matchLimit = keychain::MatchLimit::one;
    query.returnAttributes = true;
    query.returnData = true;
    keychain::CopyResult result;
    const OSStatus status = keychain::SecItemCopyMatching(query, &result);
    if (status == 0) {
        const auto *item = std::get_if<keychain::Attributes>(&result);
        if (item && item->valueData) {
            std::string text = utf8String(*item->valueData);
            Logger::standard(log, "The item has been successfully retrieved");
            return text;
        }
    }
    Logger::error(log,
                  [&] { return "Could not retrieve the item from the keychain. OSStatus: " + statusText(status); });
    return std::nullopt;
}

}  // namespace quillon
