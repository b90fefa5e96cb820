// What the message tests share: parameters read through the entry points, data messages made and read
// whole, and the OpenSSL command line as a peer.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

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

// What a streamed context hands to its output function, piece by piece; one call can be made to fail.
struct StreamPieces {
    std::vector<std::pair<Bytes, bool>> pieces;
    int failAt = -1;     // the call (counted from 0) that answers FALSE
    DWORD failCode = 0;  // set as the last error by that call when not 0

    CMSG_STREAM_INFO info(DWORD cbContent = CMSG_INDEFINITE_LENGTH) { return {cbContent, &Output, this}; }
    Bytes joined() const {
        Bytes all;
        for (const auto &[bytes, final] : pieces) all.insert(all.end(), bytes.begin(), bytes.end());
        return all;
    }
    // Whether exactly one piece is final and it is the last.
    bool endsOnce() const {
        size_t finals = 0;
        for (const auto &piece : pieces) finals += piece.second ? 1 : 0;
        return finals == 1 && pieces.back().second;
    }
    static BOOL Output(const void *argument, BYTE *data, DWORD n, BOOL final) {
        auto *self = static_cast<StreamPieces *>(const_cast<void *>(argument));
        if (static_cast<int>(self->pieces.size()) == self->failAt) {
            if (self->failCode != 0) SetLastError(self->failCode);
            self->failAt = -2;  // so later calls show up as pieces
            return FALSE;
        }
        self->pieces.emplace_back(Bytes(data, data + n), final != FALSE);
        return TRUE;
    }
};

// A streamed decoder of the type fed the input cut at the offsets (ascending), the last update final; *error
// is the first failing update's code (0 when all succeeded).
inline HCRYPTMSG DecodeStreamed(DWORD type, const Bytes &input, const std::vector<size_t> &cuts, StreamPieces &out,
                                DWORD &error, DWORD flags = 0) {
    CMSG_STREAM_INFO stream = out.info();
    HCRYPTMSG handle = CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, flags, type, 0, nullptr, &stream);
    EXPECT_NE(handle, nullptr);
    error = 0;
    size_t at = 0;
    for (size_t i = 0; i <= cuts.size() && error == 0; ++i) {
        const size_t end = i < cuts.size() ? cuts[i] : input.size();
        static const BYTE none = 0;
        error = FailureOf([&] {
            return CryptMsgUpdate(handle, end > at ? input.data() + at : &none, static_cast<DWORD>(end - at),
                                  i == cuts.size());
        });
        at = end;
    }
    return handle;
}

// Cut points that feed one byte per update.
inline std::vector<size_t> EveryByte(size_t size) {
    std::vector<size_t> cuts;
    for (size_t i = 1; i < size; ++i) cuts.push_back(i);
    return cuts;
}

}  // namespace zt::cms::testing
