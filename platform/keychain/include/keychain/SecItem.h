// A stand-in for the platform keychain: generic passwords and keys in one SQLite file of the
// private folder ("keychain.sqlite", 0600). Every stored value and private key is sealed with
// AES-256-GCM under a key derived from the installation secret, so the file alone reveals none
// of them; but whoever can read the user's files can read the secret too. Accessibility classes
// and access control are recorded, not enforced.
//
// The calls take typed query records where the platform takes dictionaries, and answer with the
// platform's status codes: 0, errSecItemNotFound, errSecDuplicateItem, errSecParam,
// errSecDecode (a row that fails to open), errSecNotAvailable (the installation secret is
// unusable) and errSecIO (the database failed).
#pragma once

#include <securekey/SecKey.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace keychain {

using securekey::AccessControl;
using securekey::Accessibility;
using securekey::Bytes;
using securekey::KeyClass;
using securekey::KeyType;
using securekey::OSStatus;
using securekey::SecKeyRef;

enum class ItemClass { genericPassword, key };
enum class TokenID { secureEnclave };
enum class MatchLimit { one, all };

// The attributes of an item, as a query names them, as an add or update sets them, and as a
// search returns them. Generic passwords are identified by service and account; keys by
// application tag, application label, key type, key size and key class.
struct Attributes {
    ItemClass itemClass = ItemClass::genericPassword;

    // Generic passwords.
    std::optional<std::string> service;
    std::optional<std::string> account;
    std::optional<Bytes> generic;
    std::optional<Accessibility> accessible;

    // Keys.
    std::optional<Bytes> applicationTag;
    std::optional<Bytes> applicationLabel;
    std::optional<KeyType> keyType;
    std::optional<int> keySizeInBits;
    std::optional<KeyClass> keyClass;
    std::optional<AccessControl> accessControl;
    std::optional<TokenID> tokenID;

    // The value: a password's bytes (a secret, held where it is wiped), or a key reference.
    std::optional<zt::SecretBytes> valueData;
    SecKeyRef valueRef;
};

// A search: the attributes to match and what to return (at most one item is returned).
struct Query : Attributes {
    MatchLimit matchLimit = MatchLimit::one;
    bool returnData = false;
    bool returnAttributes = false;
    bool returnRef = false;
};

// What a search returns: nothing (no return flag set), the value's bytes, the attributes (with
// the value when data or a reference was also asked for), or a key reference.
using CopyResult = std::variant<std::monostate, zt::SecretBytes, Attributes, SecKeyRef>;

OSStatus SecItemAdd(const Attributes &attributes);
OSStatus SecItemCopyMatching(const Query &query, CopyResult *result);
// Changes every matching item; for generic passwords only.
OSStatus SecItemUpdate(const Query &query, const Attributes &attributesToUpdate);
// Deletes every matching item.
OSStatus SecItemDelete(const Query &query);

struct PrivateKeyAttributes {
    bool isPermanent = false;
    std::optional<Bytes> applicationTag;
    std::optional<Bytes> applicationLabel;
    std::optional<AccessControl> accessControl;
};

struct KeyGenerationParameters {
    KeyType keyType = KeyType::ecSecPrimeRandom;
    int keySizeInBits = 256;
    std::optional<TokenID> tokenID;
    PrivateKeyAttributes privateKeyAttrs;
};

// Generates a P-256 key pair; a permanent private key is stored (its identity must be new:
// errSecDuplicateItem otherwise, and nothing is returned).
OSStatus SecKeyGeneratePair(const KeyGenerationParameters &parameters, SecKeyRef *publicKey, SecKeyRef *privateKey);

// The database file inside the private folder.
inline constexpr std::string_view databaseFileName = "keychain.sqlite";

}  // namespace keychain
