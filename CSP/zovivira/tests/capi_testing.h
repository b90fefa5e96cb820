// What the CryptoAPI layer's tests share: a temporary working tree for the process, configuration of
// test providers bound to the test provider library, a capture of the layer's error traces, and a
// runner for bodies that need process-wide tables of their own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <winapi/crypt.h>

#include "test_provider.h"

namespace capi_testing {

// The test provider library's state (the library is loaded on first use).
TestProviderState &provider();

// Configures a provider name bound to the test provider library, and optionally the type's default.
void configure_provider(const std::string &name, DWORD type, const char *getter = TEST_PROVIDER_GETTER);
void set_default_provider(DWORD type, const std::string &name);

// A provider handle on a configured test provider; released by the holder unless released before.
class Context {
public:
    explicit Context(DWORD type = PROV_GOST_2012_256);
    ~Context();
    HCRYPTPROV handle() const { return handle_; }
    void released() { handle_ = 0; }

private:
    HCRYPTPROV handle_ = 0;
};
constexpr char kProviderName[] = "Zentaro Test Provider";

// The layer's error lines while it lives ("<function>!<message>").
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string &text) const;
};

// The bytes of a fixture of tests/vectors/x509 (empty when it cannot be read), and the names of those
// whose names end in a suffix.
std::vector<BYTE> read_x509_vector(const std::string &name);
std::vector<std::string> x509_vectors(const std::string &suffix);

// The bytes of any fixture of tests/vectors by its path there (empty when it cannot be read).
std::vector<BYTE> read_vector(const std::string &path);

// The DER that OpenSSL's ASN.1 generator (as `openssl asn1parse -genconf`) makes of a configuration
// whose value is named "asn1" (empty, with a test failure, when it does not parse).
std::vector<BYTE> generate_der(const std::string &conf);

// A structure decoded by CryptDecodeObject (both encodings) into a buffer of the size it asked for; `code`
// is the last error when decoding failed.
struct Decoded {
    std::vector<BYTE> block;
    DWORD code = 0;
    template <class T>
    const T &as() const {
        return *reinterpret_cast<const T *>(block.data());
    }
};
Decoded decode(LPCSTR type, const std::vector<BYTE> &der);
// The encoding by CryptEncodeObject through the size query; empty with *code set when it fails.
std::vector<BYTE> encode(LPCSTR type, const void *info, DWORD *code = nullptr);

// A property of a certificate context through the size query (empty when it cannot be read).
std::vector<BYTE> certificate_property(PCCERT_CONTEXT context, DWORD id);

// Runs a body in a forked child, so that the tables it fills stay out of this process (the working tree
// is shared: what it writes there stays); the child's failures fail the test.
void in_child(const std::function<void()> &body);

// The message of what a body throws as E, or "" when it throws nothing.
template <class E, class Body>
std::string Thrown(Body &&body) {
    try {
        body();
    } catch (const E &e) {
        return e.what();
    }
    return "";
}

// Whether a layer exception's message carries `text` as its quoted text.
inline bool Mentions(const std::string &message, const std::string &text) {
    return message.find("'" + text + "'") != std::string::npos;
}

}  // namespace capi_testing
