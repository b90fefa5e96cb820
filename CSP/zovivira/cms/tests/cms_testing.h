// What the message tests share: parameters read through the entry points, data messages made and read
// whole, and the OpenSSL command line as a peer.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <cms/messages.h>
#include <support/lasterror.h>

#include "gost_engine.h"
#include "hex.h"
#include "test_tree.h"

namespace zt::cms::testing {

using zt::testing::Bytes;
using zt::testing::FromHex;

// A handle closed when the scope ends.
class Message {
public:
    explicit Message(HCRYPTMSG handle) : handle_(handle) {}
    ~Message() {
        if (handle_) CryptMsgClose(handle_);
    }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    HCRYPTMSG get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HCRYPTMSG handle_;
};

// The last error of a call that must fail, or 0 when it succeeded.
template <class Call>
DWORD FailureOf(Call &&call) {
    SetLastError(0);
    return call() ? 0 : GetLastError();
}

// A parameter read by the size pass and then the bytes; empty with a failure added when either fails.
inline Bytes Param(HCRYPTMSG message, DWORD type, DWORD index = 0) {
    DWORD size = 0;
    if (!CryptMsgGetParam(message, type, index, nullptr, &size)) {
        ADD_FAILURE() << "size of parameter " << type << ": 0x" << std::hex << GetLastError();
        return {};
    }
    Bytes out(size);
    if (!CryptMsgGetParam(message, type, index, out.data(), &size)) {
        ADD_FAILURE() << "parameter " << type << ": 0x" << std::hex << GetLastError();
        return {};
    }
    out.resize(size);
    return out;
}

inline DWORD ParamFailure(HCRYPTMSG message, DWORD type, bool buffer) {
    unsigned char byte[1];
    DWORD size = buffer ? sizeof byte : 0;
    return FailureOf([&] { return CryptMsgGetParam(message, type, 0, buffer ? byte : nullptr, &size); });
}

// A data message of the content made in one final update.
inline Bytes EncodeData(const Bytes &content, bool bare = false) {
    Message message(
        CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CMSG_DATA, nullptr, nullptr, nullptr));
    EXPECT_TRUE(message);
    static const BYTE none = 0;
    EXPECT_TRUE(CryptMsgUpdate(message.get(), content.empty() ? &none : content.data(),
                               static_cast<DWORD>(content.size()), TRUE));
    return Param(message.get(), bare ? CMSG_BARE_CONTENT_PARAM : CMSG_CONTENT_PARAM);
}

// A decoder of the type given the whole message in one final update; *error is the update's failure (0 when
// it succeeded).
inline HCRYPTMSG DecodeWhole(DWORD type, const Bytes &message, DWORD &error, HCRYPTPROV provider = 0) {
    HCRYPTMSG handle = CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, type, provider, nullptr, nullptr);
    EXPECT_NE(handle, nullptr);
    static const BYTE none = 0;
    error = FailureOf([&] {
        return CryptMsgUpdate(handle, message.empty() ? &none : message.data(), static_cast<DWORD>(message.size()),
                              TRUE);
    });
    return handle;
}

// Whether OpenSSL's command line runs; when it does not and ZT_REQUIRE_PEERS=1 (as CI sets it), the calling
// test fails instead of skipping its peer part.
inline bool OpensslPeer() {
    if (std::system("openssl version >/dev/null 2>&1") == 0) return true;
    const char *required = std::getenv("ZT_REQUIRE_PEERS");
    if (required && std::string(required) == "1") ADD_FAILURE() << "ZT_REQUIRE_PEERS=1 and openssl does not run";
    return false;
}

// Tests that need OpenSSL with its GOST engine skip without it, unless the run requires every peer.
#define REQUIRE_PEERS()                                                                              \
    do {                                                                                             \
        if (!OpensslPeer() || !zt::gost::testing::GostEngineAvailable()) {                           \
            if (zt::gost::testing::PeersRequired()) FAIL() << "OpenSSL's GOST engine does not load"; \
            GTEST_SKIP() << "OpenSSL's GOST engine is not available";                                \
        }                                                                                            \
    } while (0)

// A fresh folder below the test process's working tree, removed with it.
class TempFolder {
public:
    TempFolder() : path_(test_tree::fresh_directory("cms")) {}
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteFile(const std::string &path, const Bytes &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace zt::cms::testing
