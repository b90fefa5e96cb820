// The keychain calls over one SQLite file: add, match, update and delete of passwords and keys.
#include "keychain/SecItem.h"

#include "Sealing.h"
#include "Statement.h"

#include <secmem/secmem.h>
#include <host/HostEnvironment.h>
#include <securekey/internal/KeyMaterial.h>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <mutex>

namespace keychain {
namespace {

using securekey::errSecAllocate;
using securekey::errSecDecode;
using securekey::errSecDuplicateItem;
using securekey::errSecIO;
using securekey::errSecItemNotFound;
using securekey::errSecNotAvailable;
using securekey::errSecParam;
using securekey::errSecSuccess;
using securekey::errSecUnimplemented;

constexpr const char *schema = R"sql(
CREATE TABLE IF NOT EXISTS generic_passwords (
    id INTEGER PRIMARY KEY,
    service TEXT NOT NULL,
    account TEXT NOT NULL,
    generic BLOB,
    accessible TEXT,
    value BLOB NOT NULL,
    UNIQUE (service, account)
) STRICT;
CREATE TABLE IF NOT EXISTS keys (
    id INTEGER PRIMARY KEY,
    application_tag BLOB NOT NULL,
    application_label BLOB NOT NULL,
    key_type TEXT NOT NULL,
    key_size INTEGER NOT NULL,
    key_class TEXT NOT NULL,
    access_control TEXT,
    token TEXT,
    private_key BLOB NOT NULL,
    UNIQUE (application_tag, application_label, key_type, key_size, key_class)
) STRICT;
)sql";

// Stored texts of the typed attributes.
std::string keyTypeName(KeyType) { return "ecSecPrimeRandom"; }
std::string keyClassName(KeyClass keyClass) { return keyClass == KeyClass::privateKey ? "private" : "public"; }
std::string tokenName(TokenID) { return "secureEnclave"; }
std::string accessControlText(const AccessControl &control) {
    return std::string(securekey::accessibilityName(control.protection)) + ";" + std::to_string(control.flags);
}
std::optional<AccessControl> accessControlFromText(const std::string &text) {
    const std::size_t separator = text.find(';');
    const auto protection = securekey::accessibilityFromName(std::string_view(text).substr(0, separator));
    std::uint64_t flags = 0;
    if (separator == std::string::npos || !protection ||
        std::from_chars(text.data() + separator + 1, text.data() + text.size(), flags).ec != std::errc())
        return std::nullopt;
    return AccessControl{*protection, flags};
}

bool hasKeyAttributes(const Attributes &a) {
    return a.applicationTag || a.applicationLabel || a.keyType || a.keySizeInBits || a.keyClass || a.accessControl ||
           a.tokenID || a.valueRef;
}
bool hasPasswordAttributes(const Attributes &a) { return a.service || a.account || a.generic || a.accessible; }

// The conditions of a search over one table: fixed column names, every value bound.
struct Conditions {
    std::string where;
    std::vector<Statement::Value> values;

    void add(const char *column, Statement::Value value) {
        where += where.empty() ? " WHERE " : " AND ";
        where += column;
        where += " = ?";
        values.push_back(std::move(value));
    }
};

Conditions passwordConditions(const Attributes &q) {
    Conditions c;
    if (q.service) c.add("service", *q.service);
    if (q.account) c.add("account", *q.account);
    if (q.generic) c.add("generic", *q.generic);
    if (q.accessible) c.add("accessible", std::string(securekey::accessibilityName(*q.accessible)));
    return c;
}

Conditions keyConditions(const Attributes &q) {
    Conditions c;
    if (q.applicationTag) c.add("application_tag", *q.applicationTag);
    if (q.applicationLabel) c.add("application_label", *q.applicationLabel);
    if (q.keyType) c.add("key_type", keyTypeName(*q.keyType));
    if (q.keySizeInBits) c.add("key_size", std::int64_t{*q.keySizeInBits});
    if (q.keyClass) c.add("key_class", keyClassName(*q.keyClass));
    if (q.tokenID) c.add("token", tokenName(*q.tokenID));
    return c;
}

// The row's class and identity: what its sealed value is bound to.
Bytes passwordIdentity(const std::string &service, const std::string &account) {
    IdentityWriter identity("generic password");
    identity.add(service).add(account);
    return identity.bytes();
}
Bytes keyIdentity(const Bytes &tag, const Bytes &label, const std::string &type, std::int64_t size,
                  const std::string &keyClass) {
    IdentityWriter identity("key");
    identity.add(tag).add(label).add(type).add(std::to_string(size)).add(keyClass);
    return identity.bytes();
}

// The one connection of the process, opened on first use in the environment's private folder.
class Store {
public:
    static Store &shared() {
        static Store instance;
        return instance;
    }

    // Runs `work` under the store's lock with an open database and sealing key.
    template <class Work>
    OSStatus run(Work &&work) {
        std::lock_guard lock(mutex_);
        if (const OSStatus status = open(); status != errSecSuccess) return status;
        return work(*database_, *sealer_);
    }

private:
    OSStatus open() {
        if (database_ && openedBy_ == getpid()) return errSecSuccess;
        // A connection must not cross fork(): a child leaves its parent's alone and opens its own.
        if (database_ && openedBy_ != getpid()) {
            static std::vector<Database *> inherited;
            inherited.push_back(database_.release());
        }
        sealer_.reset();
        const std::filesystem::path folder = host::environment().privateFolder;
        std::optional<host::SecretKey> key = host::deriveInstallationKey("keychain item sealing");
        if (!key) return errSecNotAvailable;
        const std::filesystem::path path = folder / databaseFileName;
        // Made 0600 before SQLite sees it; SQLite gives its journal files the same mode.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return errSecIO;
        close(fd);
        auto database = Database::open(path);
        if (!database || !database->execute("PRAGMA journal_mode = WAL") || !database->execute(schema)) return errSecIO;
        database_ = std::move(database);
        sealer_ = std::make_unique<Sealer>(*key);
        openedBy_ = getpid();
        return errSecSuccess;
    }

    std::mutex mutex_;
    std::unique_ptr<Database> database_;
    std::unique_ptr<Sealer> sealer_;
    pid_t openedBy_ = 0;
};

OSStatus statusOf(StepResult result) {
    switch (result) {
    case StepResult::row:
    case StepResult::done:
        return errSecSuccess;
    case StepResult::constraint:
        return errSecDuplicateItem;
    case StepResult::failed:
        return errSecIO;
    }
    return errSecIO;
}

OSStatus insertPassword(Database &db, const Sealer &sealer, const Attributes &a) {
    const std::string service = a.service.value_or("");
    const std::string account = a.account.value_or("");
    Statement insert(db,
                     "INSERT INTO generic_passwords (service, account, generic, accessible, value) "
                     "VALUES (?, ?, ?, ?, ?)");
    std::optional<Bytes> sealed =
        sealer.seal(a.valueData ? std::span<const std::uint8_t>(*a.valueData) : std::span<const std::uint8_t>(),
                    passwordIdentity(service, account));
    if (!sealed) return errSecAllocate;
    insert.bind(
        {service, account, a.generic ? Statement::Value(*a.generic) : Statement::Value(),
         a.accessible ? Statement::Value(std::string(securekey::accessibilityName(*a.accessible))) : Statement::Value(),
         std::move(*sealed)});
    return statusOf(insert.step());
}

OSStatus insertKey(Database &db, const Sealer &sealer, const Attributes &a) {
    if (!a.valueRef || a.valueRef->keyClass() != KeyClass::privateKey)
        return errSecParam;  // only private keys are stored; public ones are derived from them
    const std::optional<host::SecretKey> scalar = securekey::detail::privateScalar(*a.valueRef);
    if (!scalar) return errSecParam;
    const Bytes tag = a.applicationTag.value_or(Bytes{});
    const Bytes label = a.applicationLabel.value_or(Bytes{});
    const std::string type = keyTypeName(a.valueRef->keyType());
    const std::int64_t size = a.valueRef->sizeInBits();
    const std::string keyClass = keyClassName(KeyClass::privateKey);
    Statement insert(db,
                     "INSERT INTO keys (application_tag, application_label, key_type, key_size, key_class, "
                     "access_control, token, private_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    std::optional<Bytes> sealed =
        sealer.seal(std::span(scalar->data(), scalar->size()), keyIdentity(tag, label, type, size, keyClass));
    if (!sealed) return errSecAllocate;
    insert.bind({tag, label, type, size, keyClass,
                 a.accessControl ? Statement::Value(accessControlText(*a.accessControl)) : Statement::Value(),
                 a.tokenID ? Statement::Value(tokenName(*a.tokenID)) : Statement::Value(), std::move(*sealed)});
    return statusOf(insert.step());
}

// One generic-password row as read back.
struct PasswordRow {
    std::int64_t id = 0;
    Attributes attributes;
    Bytes sealedValue;
};

std::vector<PasswordRow> selectPasswords(Database &db, const Attributes &q, bool onlyFirst, StepResult &last) {
    const Conditions c = passwordConditions(q);
    Statement select(db, "SELECT id, service, account, generic, accessible, value FROM generic_passwords" + c.where +
                             " ORDER BY id" + (onlyFirst ? " LIMIT 1" : ""));
    select.bind(c.values);
    std::vector<PasswordRow> rows;
    while ((last = select.step()) == StepResult::row) {
        PasswordRow row;
        row.id = select.integer(0);
        row.attributes.itemClass = ItemClass::genericPassword;
        row.attributes.service = select.text(1);
        row.attributes.account = select.text(2);
        if (!select.isNull(3)) row.attributes.generic = select.blob(3);
        if (!select.isNull(4)) row.attributes.accessible = securekey::accessibilityFromName(select.text(4));
        row.sealedValue = select.blob(5);
        rows.push_back(std::move(row));
    }
    return rows;
}

OSStatus copyPassword(Database &db, const Sealer &sealer, const Query &q, CopyResult *result) {
    if (q.returnRef) return errSecParam;
    StepResult last{};
    std::vector<PasswordRow> rows = selectPasswords(db, q, true, last);
    if (last != StepResult::done) return errSecIO;
    if (rows.empty()) return errSecItemNotFound;
    PasswordRow &row = rows.front();
    if (q.returnData) {
        const Bytes identity = passwordIdentity(*row.attributes.service, *row.attributes.account);
        row.attributes.valueData = sealer.open(row.sealedValue, identity);
        if (!row.attributes.valueData) return errSecDecode;
    }
    if (!result) return errSecSuccess;
    if (q.returnAttributes)
        *result = std::move(row.attributes);
    else if (q.returnData)
        *result = std::move(*row.attributes.valueData);
    else
        *result = std::monostate{};
    return errSecSuccess;
}

OSStatus copyKey(Database &db, const Sealer &sealer, const Query &q, CopyResult *result) {
    if (q.returnData) return errSecParam;  // a private key's bytes never leave the key store
    const Conditions c = keyConditions(q);
    Statement select(db,
                     "SELECT application_tag, application_label, key_type, key_size, key_class, access_control, "
                     "token, private_key FROM keys" +
                         c.where + " ORDER BY id LIMIT 1");
    select.bind(c.values);
    const StepResult step = select.step();
    if (step == StepResult::done) return errSecItemNotFound;
    if (step != StepResult::row) return errSecIO;
    Attributes found;
    found.itemClass = ItemClass::key;
    found.applicationTag = select.blob(0);
    found.applicationLabel = select.blob(1);
    found.keyType = KeyType::ecSecPrimeRandom;
    found.keySizeInBits = static_cast<int>(select.integer(3));
    found.keyClass = KeyClass::privateKey;
    if (!select.isNull(5)) found.accessControl = accessControlFromText(select.text(5));
    if (!select.isNull(6)) found.tokenID = TokenID::secureEnclave;
    if (q.returnRef) {
        const Bytes identity = keyIdentity(*found.applicationTag, *found.applicationLabel, select.text(2),
                                           select.integer(3), select.text(4));
        const std::optional<zt::SecretBytes> scalar = sealer.open(select.blob(7), identity);
        found.valueRef = scalar ? securekey::detail::privateKeyFromScalar(*scalar) : nullptr;
        if (!found.valueRef) return errSecDecode;
    }
    if (!result) return errSecSuccess;
    if (q.returnAttributes)
        *result = std::move(found);
    else if (q.returnRef)
        *result = found.valueRef;
    else
        *result = std::monostate{};
    return errSecSuccess;
}

// Checks that a record names attributes of its class only.
bool consistent(const Attributes &a) {
    return a.itemClass == ItemClass::genericPassword ? !hasKeyAttributes(a) : !hasPasswordAttributes(a);
}

OSStatus updatePasswords(Database &db, const Sealer &sealer, const Query &q, const Attributes &changes) {
    Transaction transaction(db);
    if (!transaction) return errSecIO;
    StepResult last{};
    std::vector<PasswordRow> rows = selectPasswords(db, q, false, last);
    if (last != StepResult::done) return errSecIO;
    if (rows.empty()) return errSecItemNotFound;
    for (PasswordRow &row : rows) {
        Attributes &a = row.attributes;
        std::optional<zt::SecretBytes> value = sealer.open(row.sealedValue, passwordIdentity(*a.service, *a.account));
        if (!value) return errSecDecode;
        if (changes.service) a.service = changes.service;
        if (changes.account) a.account = changes.account;
        if (changes.generic) a.generic = changes.generic;
        if (changes.accessible) a.accessible = changes.accessible;
        if (changes.valueData) value = zt::SecretBytes::copyOf(changes.valueData->data(), changes.valueData->size());
        std::optional<Bytes> sealed = sealer.seal(*value, passwordIdentity(*a.service, *a.account));
        if (!sealed) return errSecAllocate;
        Statement update(db,
                         "UPDATE generic_passwords SET service = ?, account = ?, generic = ?, accessible = ?, "
                         "value = ? WHERE id = ?");
        update.bind({*a.service, *a.account, a.generic ? Statement::Value(*a.generic) : Statement::Value(),
                     a.accessible ? Statement::Value(std::string(securekey::accessibilityName(*a.accessible)))
                                  : Statement::Value(),
                     std::move(*sealed), row.id});
        if (const OSStatus status = statusOf(update.step()); status != errSecSuccess) return status;
    }
    return transaction.commit() ? errSecSuccess : errSecIO;
}

}  // namespace

OSStatus SecItemAdd(const Attributes &attributes) {
    if (!consistent(attributes)) return errSecParam;
    return Store::shared().run([&](Database &db, const Sealer &sealer) {
        return attributes.itemClass == ItemClass::genericPassword ? insertPassword(db, sealer, attributes)
                                                                  : insertKey(db, sealer, attributes);
    });
}

OSStatus SecItemCopyMatching(const Query &query, CopyResult *result) {
    if (!consistent(query) || query.valueData || query.valueRef || query.matchLimit != MatchLimit::one)
        return errSecParam;
    if (result) *result = std::monostate{};
    return Store::shared().run([&](Database &db, const Sealer &sealer) {
        return query.itemClass == ItemClass::genericPassword ? copyPassword(db, sealer, query, result)
                                                             : copyKey(db, sealer, query, result);
    });
}

OSStatus SecItemUpdate(const Query &query, const Attributes &attributesToUpdate) {
    if (!consistent(query) || !consistent(attributesToUpdate) || attributesToUpdate.itemClass != query.itemClass)
        return errSecParam;
    if (query.itemClass == ItemClass::key) return errSecUnimplemented;
    return Store::shared().run(
        [&](Database &db, const Sealer &sealer) { return updatePasswords(db, sealer, query, attributesToUpdate); });
}

OSStatus SecItemDelete(const Query &query) {
    if (!consistent(query) || query.valueData || query.valueRef) return errSecParam;
    return Store::shared().run([&](Database &db, const Sealer &) {
        const bool passwords = query.itemClass == ItemClass::genericPassword;
        const Conditions c = passwords ? passwordConditions(query) : keyConditions(query);
        Statement remove(db, std::string("DELETE FROM ") + (passwords ? "generic_passwords" : "keys") + c.where);
        remove.bind(c.values);
        if (remove.step() != StepResult::done) return errSecIO;
        return db.changes() > 0 ? errSecSuccess : errSecItemNotFound;
    });
}

OSStatus SecKeyGeneratePair(const KeyGenerationParameters &parameters, SecKeyRef *publicKey, SecKeyRef *privateKey) {
    if (parameters.keyType != KeyType::ecSecPrimeRandom || parameters.keySizeInBits != 256) return errSecParam;
    std::optional<securekey::Error> error;
    SecKeyRef generated = securekey::SecKeyGenerateRandomPrivateKey(&error);
    if (!generated) return error ? error->code() : errSecParam;
    const PrivateKeyAttributes &attrs = parameters.privateKeyAttrs;
    if (attrs.isPermanent) {
        Attributes item;
        item.itemClass = ItemClass::key;
        item.applicationTag = attrs.applicationTag;
        item.applicationLabel = attrs.applicationLabel;
        item.accessControl = attrs.accessControl;
        item.tokenID = parameters.tokenID;
        item.valueRef = generated;
        if (const OSStatus status = SecItemAdd(item); status != errSecSuccess) return status;
    }
    if (publicKey) *publicKey = securekey::SecKeyCopyPublicKey(generated);
    if (privateKey) *privateKey = std::move(generated);
    return errSecSuccess;
}

}  // namespace keychain
