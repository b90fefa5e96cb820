// The service's check of the "Authorization" header: the users' raw keys, the recomputation of the
// HMAC over the GOST provider's Streebog-256, and the nonces each key id has used.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <json/json.h>
#include <openssl/types.h>

#include "transport.h"

namespace vessa_service {

// A library context with OpenSSL's default provider and its GOST provider (Streebog, the GOST ciphers and
// MACs); null when the GOST provider does not load.
OSSL_LIB_CTX *GostLibrary();

// The bytes of hexadecimal text; nothing for text that is not.
std::optional<std::string> FromHex(const std::string &hex);
std::string ToHex(const std::string &bytes);

// Which key signs a request; kAny: not checked at all (the transport's own echo, whose callers send any header).
enum class SigningKey { kNone, kAuth, kConfirm, kInit, kAny };

class Authorizer {
public:
    // {"kid", "authKey", "confirmKey" (hex, 32 bytes each), "flags", "fingerprint", "interval"}.
    bool AddUser(const Json::Value &user, std::string *error);
    // {"kid", "key" (hex, 32 bytes)}: a kInit key, whose steps are 180 s and whose input has no fingerprint.
    bool AddKInit(const Json::Value &kinit, std::string *error);
    void Reset();

    // Nothing when the request may pass; else the check it failed.
    std::optional<std::string> Check(const Request &request, SigningKey key, bool bodySigned, double now);
    // An approval's "hmac" (Base64 of 32 bytes): the HMAC under the confirmation key of the request's user
    // over kid, fingerprint when flagged, and the approved operation's bytes. Nothing when it verifies.
    std::optional<std::string> CheckApproval(const Request &request, const std::string &approved,
                                             const std::string &hmac);

    // A verification the service asks of the device under `kid` (of user `uid`): a fresh 32-byte seed and
    // nonce, and the profile (UTF-8) whose HMAC the device must send; answers the seed and the nonce. Without
    // a code, no nonce is issued and the device must send none.
    std::pair<std::string, std::string> IssueVerification(const std::string &kid, const std::string &uid,
                                                          const std::string &profile, bool withCode = true);
    // A verification body ({"nonce", "profileHmac"}, Base64) of the request's user: the nonce must be the one
    // issued for its kid and not yet used (a passing check uses it up), or absent when none was issued; the
    // HMAC that of the profile issued with it under the confirmation key. Nothing when it passes, and the uid
    // then.
    std::optional<std::string> CheckVerification(const Request &request, const Json::Value &body, std::string *uid);
    // The kid of a request that passed Check.
    static std::string KidOf(const Request &request);

private:
    struct User {
        std::string authKey, confirmKey;
        int64_t flags = 0;
        std::string fingerprint;
        double interval = 60;
    };

    std::mutex mutex_;
    std::map<std::string, User> users_;
    std::map<std::string, std::string> kinit_;
    std::map<std::string, std::set<std::string>> nonces_;
    struct Verification {
        std::string uid, nonce, profile;
    };
    std::map<std::string, Verification> verifications_;  // by kid, until used
};

}  // namespace vessa_service
