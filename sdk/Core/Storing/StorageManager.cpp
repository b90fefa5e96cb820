// The user store's operations and the mapping of a record to a user.
#include <storing/StorageManager.h>

#include <storing/CoreDataManager.h>

#include <logging/Logger.h>
#include <models/Access.h>
#include <quillon/StoreError.h>
#include <quillon/VessaError.h>
#include <security/Cryptor.h>
#include <security/FixedKeyPassword.h>
#include <security/HandlesManager.h>

namespace quillon {
namespace {

using Kind = StoreTransaction::Kind;

constexpr double kDefaultCodeExpirationInterval = 180;

constexpr const char *kSelect =
    "SELECT name, storageId, externalId, alias, vessaUserId, QuillonKeyId, serviceURL, codeExpirationInterval, "
    "keyFlags, notBefore, notAfter, state, profile, verification, confirmKey, authKey FROM UserEntity";
// Listing maps users only: the wrapped keys are left in the file.
constexpr const char *kSelectWithoutKeys =
    "SELECT name, storageId, externalId, alias, vessaUserId, QuillonKeyId, serviceURL, codeExpirationInterval, "
    "keyFlags, notBefore, notAfter, state, profile, verification FROM UserEntity ORDER BY rowid";

UserEntity readEntity(const StoreStatement &row, bool withKeys = true) {
    UserEntity entity;
    entity.name = row.optionalText(0);
    entity.storageId = row.text(1);
    entity.externalId = row.optionalText(2);
    entity.alias = row.optionalText(3);
    entity.vessaUserId = row.text(4);
    entity.QuillonKeyId = row.text(5);
    entity.serviceURL = row.text(6);
    entity.codeExpirationInterval = row.real(7);
    entity.keyFlags = row.integer(8);
    entity.notBefore = row.real(9);
    entity.notAfter = row.real(10);
    entity.state = row.text(11);
    entity.profile = row.optionalText(12);
    entity.verification = row.text(13);
    if (withKeys) {
        entity.confirmKey = row.bytes(14);
        entity.authKey = row.bytes(15);
    }
    return entity;
}

// The first record of the storage id, inside the caller's transaction.
std::optional<UserEntity> find(StoreTransaction &transaction, const std::string &storageId) {
    StoreStatement select(transaction, (std::string(kSelect) + " WHERE storageId = ?1 ORDER BY rowid LIMIT 1").c_str());
    select.bind(1, storageId);
    if (!select.step()) return std::nullopt;
    return readEntity(select);
}

UserEntity require(StoreTransaction &transaction, const VessaUser &user) {
    std::optional<UserEntity> found = find(transaction, detail::UserAccess::storageId(user));
    if (!found) throw VessaError::userDoesNotExist();
    return *std::move(found);
}

std::string stateText(VessaDevice::State state) { return std::string(rawValue(state)); }

}  // namespace

VessaUser UserEntity::user() const {
    std::optional<URL> url = URL::make(serviceURL);
    if (!url) throw VessaError::internalError();
    const std::optional<VessaDevice::State> mappedState = fromRawValue<VessaDevice::State>(state);
    if (!mappedState) throw VessaError::internalError();
    const std::optional<VessaUser::VerificationType> mappedVerification =
        fromRawValue<VessaUser::VerificationType>(verification);
    if (!mappedVerification) throw VessaError::internalError();
    return detail::UserAccess::make(externalId, alias, name, vessaUserId, QuillonKeyId, notBefore, notAfter,
                                    *std::move(url), KeyFlags(keyFlags), VessaUser::Keys::stored(), *mappedState,
                                    codeExpirationInterval, profile, *mappedVerification, storageId);
}

VessaUser StorageManager::store(const VessaUser &user, const std::string &name, const std::string &password) {
    StoreTransaction transaction(Kind::write);
    if (find(transaction, detail::UserAccess::storageId(user))) throw VessaError::userExists();
    const VessaUser::Keys::Activated *keys = detail::UserAccess::keys(user).asActivated();
    if (keys == nullptr) throw VessaError::userIsNotActivated();

    Logger::standard(Logger::storage(), [&] { return "Storing user using name: " + name; });
    Logger::sensitive(Logger::storage(), [&] { return "Password: " + password; });

    Logger::standard(Logger::security(), "Encrypting confirmation key");
    const Data confirmKey = Cryptor::encrypt(keys->confirmKey, user.QuillonKeyId(), password);
    Logger::standard(Logger::security(), "Encrypting authentication key");
    const std::optional<SecretText> fixedPassword = fixedKeyPassword();
    if (!fixedPassword) throw VessaError::encryptionError();
    const Data authKey = Cryptor::encrypt(keys->authKey, user.QuillonKeyId(), fixedPassword->value());

    StoreStatement insert(transaction,
                          "INSERT INTO UserEntity (name, storageId, externalId, alias, vessaUserId, QuillonKeyId, "
                          "serviceURL, codeExpirationInterval, keyFlags, notBefore, notAfter, state, profile, "
                          "verification, confirmKey, authKey) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
    insert.bind(1, name)
        .bind(2, detail::UserAccess::storageId(user))
        .bind(3, user.externalId())
        .bind(4, user.alias())
        .bind(5, user.vessaUserId())
        .bind(6, user.QuillonKeyId())
        .bind(7, user.serviceURL().absoluteString())
        .bind(8, user.codeExpirationInterval())
        .bind(9, user.keyFlags().rawValue)
        .bind(10, user.notBefore())
        .bind(11, user.notAfter())
        .bind(12, stateText(user.state()))
        .bind(13, user.profile())
        .bind(14, std::string(rawValue(user.verification())))
        .bind(15, confirmKey)
        .bind(16, authKey);
    insert.run();
    transaction.commit();

    const KeyDataHandle released[] = {keys->authKey, keys->confirmKey};
    Cryptor::freeHandles(released);
    return detail::UserAccess::make(user.externalId(), user.alias(), name, user.vessaUserId(), user.QuillonKeyId(),
                                    user.notBefore(), user.notAfter(), user.serviceURL(), keys->confirmKey.flags,
                                    VessaUser::Keys::stored(), user.state(), kDefaultCodeExpirationInterval,
                                    user.profile(), user.verification(), detail::UserAccess::storageId(user));
}

VessaUser StorageManager::updateState(const VessaUser &user, VessaDevice::State state) {
    StoreTransaction transaction(Kind::write);
    UserEntity entity = require(transaction, user);
    StoreStatement update(transaction, "UPDATE UserEntity SET state = ?1 WHERE storageId = ?2");
    update.bind(1, stateText(state)).bind(2, entity.storageId).run();
    transaction.commit();
    entity.state = stateText(state);
    return entity.user();
}

VessaUser StorageManager::update(const VessaUser &user, const VessaDevice &device) {
    StoreTransaction transaction(Kind::write);
    UserEntity entity = require(transaction, user);
    VessaUser::VerificationType verification = VessaUser::VerificationType::notRequired;
    if (device.state == VessaDevice::State::notVerified && device.nonceRequired)
        verification =
            *device.nonceRequired ? VessaUser::VerificationType::qrRequired : VessaUser::VerificationType::required;
    entity.vessaUserId = device.vessaUserId;
    entity.state = stateText(device.state);
    entity.profile = device.profile;
    entity.verification = std::string(rawValue(verification));
    StoreStatement update(transaction,
                          "UPDATE UserEntity SET vessaUserId = ?1, state = ?2, profile = ?3, "
                          "verification = ?4 WHERE storageId = ?5");
    update.bind(1, entity.vessaUserId)
        .bind(2, entity.state)
        .bind(3, entity.profile)
        .bind(4, entity.verification)
        .bind(5, entity.storageId)
        .run();
    transaction.commit();
    return entity.user();
}

std::optional<UserEntity> StorageManager::entity(const VessaUser &user) {
    try {
        StoreTransaction transaction(Kind::read);
        return find(transaction, detail::UserAccess::storageId(user));
    } catch (const StoreError &) {
        return std::nullopt;
    }
}

void StorageManager::changePassword(const VessaUser &user, const std::string &newPassword) {
    StoreTransaction transaction(Kind::write);
    const UserEntity entity = require(transaction, user);
    const std::optional<KeyDataHandle> cached = HandlesManager::main().value(HandlesManager::HandleType::hmac, user);
    if (!cached) throw VessaError::handleInvalid();
    Logger::standard(Logger::storage(), "Changing user's password");
    Logger::standard(Logger::security(), "Encrypting confirmation key");
    const Data confirmKey = Cryptor::encrypt(*cached, user.QuillonKeyId(), newPassword);
    StoreStatement update(transaction, "UPDATE UserEntity SET confirmKey = ?1 WHERE storageId = ?2");
    update.bind(1, confirmKey).bind(2, entity.storageId).run();
    transaction.commit();
    // Only a committed wrapping drops the cached key: a failed save leaves the user as it was.
    HandlesManager::main().remove(HandlesManager::HandleType::hmac, user);
}

std::vector<VessaUser> StorageManager::users() {
    std::vector<VessaUser> found;
    try {
        StoreTransaction transaction(Kind::read);
        // Sized once: growing a list of users copies every user already in it.
        StoreStatement count(transaction, "SELECT count(*) FROM UserEntity");
        if (count.step()) found.reserve(static_cast<std::size_t>(count.integer(0)));
        StoreStatement select(transaction, kSelectWithoutKeys);
        while (select.step()) {
            try {
                found.push_back(readEntity(select, false).user());
            } catch (const VessaError &) {
                // A record that does not map is left out.
            }
        }
    } catch (const StoreError &) {
        return {};
    }
    return found;
}

void StorageManager::delete_(const VessaUser &user) {
    Logger::standard(Logger::storage(), [&] {
        return "Deleting user\nExternalId: " + user.externalId().value_or("not set") +
               "\nvessaUserId: " + user.vessaUserId() + "\nQuillonKeyId: " + user.QuillonKeyId();
    });
    StoreTransaction transaction(Kind::write);
    StoreStatement remove(transaction, "DELETE FROM UserEntity WHERE storageId = ?1");
    remove.bind(1, detail::UserAccess::storageId(user)).run();
    transaction.commit();
}

void StorageManager::rename(const VessaUser &user, const std::string &newName) {
    StoreTransaction transaction(Kind::write);
    const UserEntity entity = require(transaction, user);
    Logger::standard(Logger::storage(),
                     [&] { return "Renaming user\nOld name: " + user.name().value_or("") + "\nNew name: " + newName; });
    StoreStatement update(transaction, "UPDATE UserEntity SET name = ?1 WHERE storageId = ?2");
    update.bind(1, newName).bind(2, entity.storageId).run();
    transaction.commit();
}

}  // namespace quillon
