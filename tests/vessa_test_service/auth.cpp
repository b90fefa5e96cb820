// The Authorization check, independent of the SDK: its own parsing, Base64 and HMAC over OpenSSL.
#include "auth.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

namespace vessa_service {
namespace {

constexpr size_t kBase64Of32 = 44;
constexpr double kInitInterval = 180.0;
// How far back a signature is told apart as stale rather than wrong.
constexpr int kStaleSteps = 16;

std::optional<std::string> Hmac(const std::string &key, const std::string &data) {
    OSSL_LIB_CTX *library = GostLibrary();
    EVP_MAC *mac = library != nullptr ? EVP_MAC_fetch(library, "HMAC", nullptr) : nullptr;
    EVP_MAC_CTX *context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest[] = "md_gost12_256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t length = 0;
    const bool ok = context != nullptr &&
                    EVP_MAC_init(context, reinterpret_cast<const unsigned char *>(key.data()), key.size(), params) &&
                    EVP_MAC_update(context, reinterpret_cast<const unsigned char *>(data.data()), data.size()) &&
                    EVP_MAC_final(context, out, &length, sizeof out);
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    if (!ok) return std::nullopt;
    return std::string(reinterpret_cast<const char *>(out), length);
}

// Exactly 44 characters of the standard alphabet with one "=" giving 32 bytes; nothing otherwise.
std::optional<std::string> Decode32(const std::string &text) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() != kBase64Of32 || text[43] != '=') return std::nullopt;
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = 0; i < 43; ++i) {
        const size_t value = kAlphabet.find(text[i]);
        if (value == std::string::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    // The last character's two spare bits must be zero, so that one value has one text.
    if ((bits & ((1u << count) - 1)) != 0 || out.size() != 32) return std::nullopt;
    return out;
}

std::optional<int64_t> Step(double now, double interval) {
    const double step = std::floor(now / interval);
    if (!std::isfinite(step) || std::fabs(step) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(step);
}

bool Equal(const std::string &a, const std::string &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

OSSL_LIB_CTX *GostLibrary() {
    static OSSL_LIB_CTX *const library = [] {
        OSSL_LIB_CTX *lib = OSSL_LIB_CTX_new();
        if (lib != nullptr &&
            (OSSL_PROVIDER_load(lib, "default") == nullptr || OSSL_PROVIDER_load(lib, "gostprov") == nullptr)) {
            OSSL_LIB_CTX_free(lib);
            lib = nullptr;
        }
        return lib;
    }();
    return library;
}

std::string ToHex(const std::string &bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 15]);
    }
    return hex;
}

std::optional<std::string> FromHex(const std::string &hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high =
            std::isxdigit(static_cast<unsigned char>(hex[i])) ? std::stoi(hex.substr(i, 1), nullptr, 16) : -1;
        const int low =
            std::isxdigit(static_cast<unsigned char>(hex[i + 1])) ? std::stoi(hex.substr(i + 1, 1), nullptr, 16) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

bool Authorizer::AddUser(const Json::Value &spec, std::string *error) {
    User user;
    const auto auth = FromHex(spec.get("authKey", "").asString());
    const auto confirm = FromHex(spec.get("confirmKey", "").asString());
    if (!auth || !confirm || auth->size() != 32 || confirm->size() != 32 || !spec["kid"].isString()) {
        *error = "a user needs a kid and two 32-byte keys in hex";
        return false;
    }
    user.authKey = *auth;
    user.confirmKey = *confirm;
    user.flags = spec.get("flags", 0).asInt64();
    user.fingerprint = spec.get("fingerprint", "").asString();
    user.interval = spec.get("interval", 60.0).asDouble();
    std::lock_guard<std::mutex> lock(mutex_);
    users_[spec["kid"].asString()] = user;
    return true;
}

bool Authorizer::AddKInit(const Json::Value &spec, std::string *error) {
    const auto key = FromHex(spec.get("key", "").asString());
    if (!key || key->size() != 32 || !spec["kid"].isString()) {
        *error = "a kInit key needs a kid and a 32-byte key in hex";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    kinit_[spec["kid"].asString()] = *key;
    return true;
}

void Authorizer::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    users_.clear();
    kinit_.clear();
    nonces_.clear();
    verifications_.clear();
}

std::optional<std::string> Authorizer::Check(const Request &request, SigningKey key, bool bodySigned, double now) {
    if (key == SigningKey::kAny) return std::nullopt;
    const std::optional<std::string> header = request.header("Authorization");
    if (key == SigningKey::kNone) {
        if (header) return "authorization on an unsigned endpoint";
        return std::nullopt;
    }
    if (!header) return "missing authorization";
    // "Quillon <kid>:<44>:<44>", read from the end, since a kid may hold a colon.
    static const std::string kScheme = "Quillon ";
    const std::string &value = *header;
    const size_t tail = 2 * (kBase64Of32 + 1);
    if (value.rfind(kScheme, 0) != 0 || value.size() <= kScheme.size() + tail || value[value.size() - tail] != ':' ||
        value[value.size() - kBase64Of32 - 1] != ':')
        return "malformed authorization";
    const std::string kid = value.substr(kScheme.size(), value.size() - tail - kScheme.size());
    const auto hmac = Decode32(value.substr(value.size() - tail + 1, kBase64Of32));
    const auto nonce = Decode32(value.substr(value.size() - kBase64Of32));
    if (!hmac || !nonce) return "malformed authorization";

    std::lock_guard<std::mutex> lock(mutex_);
    std::string expectedKey, otherKey, fingerprint;
    double interval = kInitInterval;
    if (key == SigningKey::kInit) {
        const auto found = kinit_.find(kid);
        if (found == kinit_.end()) return "unknown kid";
        expectedKey = found->second;
    } else {
        const auto found = users_.find(kid);
        if (found == users_.end()) return "unknown kid";
        const User &user = found->second;
        expectedKey = key == SigningKey::kAuth ? user.authKey : user.confirmKey;
        otherKey = key == SigningKey::kAuth ? user.confirmKey : user.authKey;
        if ((user.flags & 1) != 0) fingerprint = user.fingerprint;
        interval = user.interval;
    }
    const std::optional<int64_t> step = Step(now, interval);
    if (!step) return "no time step";
    const std::string prefix = kid + fingerprint + (bodySigned ? request.body : std::string()) + *nonce;
    const auto signs = [&](const std::string &signingKey, int64_t at) {
        const auto computed = Hmac(signingKey, prefix + std::to_string(at));
        return computed && Equal(*computed, *hmac);
    };
    if (!signs(expectedKey, *step) && !signs(expectedKey, *step - 1)) {
        if (!otherKey.empty() && (signs(otherKey, *step) || signs(otherKey, *step - 1))) return "wrong key";
        for (int back = 2; back <= kStaleSteps; ++back)
            if (signs(expectedKey, *step - back)) return "stale time step";
        return "hmac mismatch";
    }
    // Checked after the HMAC, so that a forged header cannot use up a nonce.
    if (!nonces_[kid].insert(*nonce).second) return "replayed nonce";
    return std::nullopt;
}

std::string Authorizer::KidOf(const Request &request) {
    const std::string value = request.header("Authorization").value_or("");
    const size_t tail = 2 * (kBase64Of32 + 1) + 8;
    return value.size() <= tail ? std::string() : value.substr(8, value.size() - tail);
}

std::pair<std::string, std::string> Authorizer::IssueVerification(const std::string &kid, const std::string &uid,
                                                                  const std::string &profile, bool withCode) {
    std::string seed(32, '\0'), nonce(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(seed.data()), static_cast<int>(seed.size()));
    RAND_bytes(reinterpret_cast<unsigned char *>(nonce.data()), static_cast<int>(nonce.size()));
    std::lock_guard<std::mutex> lock(mutex_);
    verifications_[kid] = {uid, withCode ? nonce : std::string(), profile};
    return {seed, nonce};
}

std::optional<std::string> Authorizer::CheckVerification(const Request &request, const Json::Value &body,
                                                         std::string *uid) {
    const std::string kid = KidOf(request);
    for (const std::string &name : body.getMemberNames()) {
        if ((name != "nonce" && name != "profileHmac") || !body[name].isString()) return "bad verification members";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto issued = verifications_.find(kid);
    const auto user = users_.find(kid);
    if (issued == verifications_.end() || user == users_.end()) return "no verification asked";
    if (issued->second.nonce.empty()) {
        if (body.isMember("nonce")) return "nonce not issued or used";
    } else {
        const std::optional<std::string> nonce =
            body.isMember("nonce") ? Decode32(body["nonce"].asString()) : std::nullopt;
        if (!nonce || !Equal(*nonce, issued->second.nonce)) return "nonce not issued or used";
    }
    const std::optional<std::string> hmac =
        body.isMember("profileHmac") ? Decode32(body["profileHmac"].asString()) : std::nullopt;
    const std::optional<std::string> expected = Hmac(user->second.confirmKey, issued->second.profile);
    if (!hmac || !expected || !Equal(*hmac, *expected)) return "profile hmac mismatch";
    *uid = issued->second.uid;
    verifications_.erase(issued);
    return std::nullopt;
}

std::optional<std::string> Authorizer::CheckApproval(const Request &request, const std::string &approved,
                                                     const std::string &hmac) {
    // Called after Check, so the header is well formed.
    const std::string kid = KidOf(request);
    if (kid.empty()) return "malformed authorization";
    const auto expected = Decode32(hmac);
    if (!expected) return "malformed approval hmac";
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = users_.find(kid);
    if (found == users_.end()) return "unknown kid";
    const User &user = found->second;
    const std::string input = kid + ((user.flags & 1) != 0 ? user.fingerprint : std::string()) + approved;
    const auto computed = Hmac(user.confirmKey, input);
    if (!computed || !Equal(*computed, *expected)) return "approval hmac mismatch";
    return std::nullopt;
}

}  // namespace vessa_service
