// The bridge classes through which the SDK reaches the engine's key interface: key handles with their
// protection flags, the halves of the service's key blob, and the class methods over the exported functions.
// Data objects are byte vectors; a missing object (nil) is an empty optional or a null pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <winapi/export.h>

// An engine key held by the SDK: the key handle and the protection flags word of its single-key blob.
class ZT_EXPORT VessaHandle {
public:
    int64_t handle = 0;
    int64_t flags = 0;
};

// The two halves of the service's key blob.
class ZT_EXPORT VessaKeysBlobs {
public:
    std::vector<uint8_t> authKeyBlob;
    std::vector<uint8_t> confirmKeyBlob;
};

// A bridge failure with the name and reason it was raised with.
class ZT_EXPORT CSPException : public std::runtime_error {
public:
    CSPException(std::string name, const std::string &reason) : std::runtime_error(reason), name_(std::move(name)) {}
    const std::string &name() const { return name_; }

private:
    std::string name_;
};

class ZT_EXPORT libvessa {
public:
    using Data = std::vector<uint8_t>;

    static int64_t importTransportKey();
    static std::optional<Data> getPublicKeyInfo(int64_t key);
    static std::optional<Data> genNonce();
    static void addEntropy(const Data &data);
    static std::shared_ptr<VessaKeysBlobs> decryptEncryptedBlob(const Data &blob, int64_t transportKey,
                                                                const Data &publicKey);
    static std::shared_ptr<VessaHandle> importEncryptedKey(const Data &blob, const std::string &kid,
                                                           const std::string &password);
    static std::optional<Data> exportKey(const VessaHandle &handle, const std::string &kid,
                                         const std::string &password);
    static std::optional<Data> generateHMAC(const VessaHandle &handle, const Data &data, int32_t length);
    static std::optional<Data> generateHMAC(const VessaHandle &handle, const Data &data);
    static void freeHandle(const VessaHandle &handle);
};

// The engine's random generator for the SDK.
class ZT_EXPORT CSPRNG {
public:
    // Returns at once; the generator starts later on the main queue, where the provider may ask the user for
    // entropy. A failure is written to the system log as "[CSPRNG] RNG Error: <reason>".
    static void initRNG();
};

// The service's root certificates in the engine's machine-wide "Root" store.
class ZT_EXPORT CSPCertificatesManager {
public:
    // Adds one DER certificate, replacing a copy already there.
    static void addCertificate(const std::vector<uint8_t> &certificate);
    // Deletes every certificate of the store; true when at least one went.
    static bool removeCertificates();
};

// The bytes as lower-case hexadecimal digits, two per byte in byte order; empty without bytes.
ZT_EXPORT std::string hexadecimalString(const uint8_t *bytes, size_t length);
ZT_EXPORT std::string hexadecimalString(const std::vector<uint8_t> &bytes);
