// The bridge class methods over the exported key interface: each engine call's code goes to the system log,
// a failure comes back as a missing object.
#include "bridge/libvessa.h"

#include <climits>
#include <cstdio>
#include <new>

#include <support/syslog.h>

#include "bridge/key_interface.h"

namespace {

constexpr size_t kSeedLength = 32;
constexpr size_t kHmacLength = 32;

void LogResult(const char *format, uint32_t code) {
    char line[96];
    std::snprintf(line, sizeof line, format, static_cast<int>(static_cast<int32_t>(code)));
    support_syslog_write(SUPPORT_SYSLOG_INFO, line);
}

const uint8_t *Bytes(const std::string &text) { return reinterpret_cast<const uint8_t *>(text.data()); }

}  // namespace

int64_t libvessa::importTransportKey() {
    uint64_t key = 0;
    const uint32_t result = ::getTransportKey(&key);
    LogResult("[libvessa] Transport Key result: %d", result);
    return result == BRIDGE_OK ? static_cast<int64_t>(key) : 0;
}

std::optional<libvessa::Data> libvessa::getPublicKeyInfo(int64_t key) {
    int32_t length = 0;
    if (::getPublicKeyInfo(static_cast<uint64_t>(key), nullptr, &length) != BRIDGE_OK || length <= 0) return {};
    Data blob(static_cast<size_t>(length), 0);
    const uint32_t result = ::getPublicKeyInfo(static_cast<uint64_t>(key), blob.data(), &length);
    LogResult("[libvessa] PubKey result: %d", result);
    if (result != BRIDGE_OK) return {};
    blob.resize(static_cast<size_t>(length));
    return blob;
}

std::optional<libvessa::Data> libvessa::genNonce() {
    Data nonce(kSeedLength, 0);
    if (::genNonce(nonce.data()) != BRIDGE_OK) return {};
    return nonce;
}

void libvessa::addEntropy(const Data &data) {
    // The engine reads 32 bytes whatever it is given: shorter seed material is refused here.
    const uint32_t result = data.size() < kSeedLength ? BRIDGE_BAD_ARGUMENT : ::addEntropy(data.data());
    LogResult("[libvessa] Entropy result: %d", result);
}

std::shared_ptr<VessaKeysBlobs> libvessa::decryptEncryptedBlob(const Data &blob, int64_t transportKey,
                                                               const Data &publicKey) {
    int32_t half = 0;
    const auto call = [&](uint8_t *first, uint8_t *second) {
        return ::decryptEncryptedKey(static_cast<uint64_t>(transportKey), publicKey.data(),
                                     static_cast<int32_t>(publicKey.size()), blob.data(),
                                     static_cast<int32_t>(blob.size()), first, second, &half);
    };
    if (blob.size() > INT32_MAX || publicKey.size() > INT32_MAX || call(nullptr, nullptr) != BRIDGE_OK) return {};
    auto blobs = std::make_shared<VessaKeysBlobs>();
    blobs->authKeyBlob.assign(static_cast<size_t>(half), 0);
    blobs->confirmKeyBlob.assign(static_cast<size_t>(half), 0);
    const uint32_t result = call(blobs->authKeyBlob.data(), blobs->confirmKeyBlob.data());
    LogResult("[libvessa] Decrypting result: %d:", result);
    if (result != BRIDGE_OK) return {};
    blobs->authKeyBlob.resize(static_cast<size_t>(half));
    blobs->confirmKeyBlob.resize(static_cast<size_t>(half));
    return blobs;
}

std::shared_ptr<VessaHandle> libvessa::importEncryptedKey(const Data &blob, const std::string &kid,
                                                          const std::string &password) {
    uint64_t key = 0;
    uint32_t flags = 0;
    // The engine reads a whole single-key blob from the pointer it is given; nothing shorter or longer is one.
    const uint32_t result =
        blob.size() != BRIDGE_SINGLE_KEY_BLOB_SIZE
            ? BRIDGE_BAD_ARGUMENT
            : ::importEncryptedKey(Bytes(kid), static_cast<int32_t>(kid.size()), blob.data(), Bytes(password),
                                   static_cast<int32_t>(password.size()), &key, &flags);
    LogResult("[libvessa] Importing result: %d", result);
    if (result != BRIDGE_OK) return {};
    auto handle = std::make_shared<VessaHandle>();
    handle->handle = static_cast<int64_t>(key);
    handle->flags = static_cast<int64_t>(flags);  // the whole word, zero-extended
    return handle;
}

std::optional<libvessa::Data> libvessa::exportKey(const VessaHandle &handle, const std::string &kid,
                                                  const std::string &password) {
    const uint32_t flags = static_cast<uint32_t>(handle.flags);  // the low 32 bits travel whole
    int32_t size = 0;
    uint32_t result =
        ::exportKey(static_cast<uint64_t>(handle.handle), Bytes(kid), static_cast<int32_t>(kid.size()), Bytes(password),
                    static_cast<int32_t>(password.size()), BRIDGE_DERIVE_STREEBOG_HMAC, &flags, nullptr, &size);
    LogResult("[libvessa] Key length result: %d", result);
    if (result != BRIDGE_OK || size <= 0) return {};
    Data blob(static_cast<size_t>(size), 0);
    result =
        ::exportKey(static_cast<uint64_t>(handle.handle), Bytes(kid), static_cast<int32_t>(kid.size()), Bytes(password),
                    static_cast<int32_t>(password.size()), BRIDGE_DERIVE_STREEBOG_HMAC, &flags, blob.data(), &size);
    LogResult("[libvessa] Exporting result: %d", result);
    if (result != BRIDGE_OK) return {};
    return blob;
}

std::optional<libvessa::Data> libvessa::generateHMAC(const VessaHandle &handle, const Data &data, int32_t length) {
    if (data.size() > INT32_MAX) return {};
    Data out;
    uint32_t result = BRIDGE_BAD_ARGUMENT;
    if (length >= 0) {
        try {
            // The fold writes max(1, 2n/3) bytes, never more than the n bytes asked for.
            out.assign(length == 0 ? kHmacLength : static_cast<size_t>(length), 0);
            result = ::generateHMAC(static_cast<uint64_t>(handle.handle), data.data(),
                                    static_cast<int32_t>(data.size()), length, out.data());
        } catch (const std::bad_alloc &) {
            result = BRIDGE_NO_MEMORY;
        }
    }
    LogResult("[libvessa] Generating result: %d:", result);
    if (result != BRIDGE_OK) return {};
    return out;
}

std::optional<libvessa::Data> libvessa::generateHMAC(const VessaHandle &handle, const Data &data) {
    return generateHMAC(handle, data, 0);
}

void libvessa::freeHandle(const VessaHandle &handle) { ::freeHandle(static_cast<uint64_t>(handle.handle)); }

std::string hexadecimalString(const uint8_t *bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    if (bytes == nullptr) return text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

std::string hexadecimalString(const std::vector<uint8_t> &bytes) {
    return hexadecimalString(bytes.empty() ? nullptr : bytes.data(), bytes.size());
}
