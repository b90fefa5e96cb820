// The "libssp" capture and the configuration helpers of the package's tests.
#include "ssp_testing.h"

#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include <support/registry.h>
#include <support/supporttime.h>
#include <zovivira/capi.h>

#include "provider/provider.h"
#include "records.h"
#include "ssp/ssp.h"
#include "test_tree.h"
#include "trace.h"

namespace ssp_testing {
namespace {

std::mutex trace_mutex;
std::vector<std::string> *captured = nullptr;

void capture_line(void *, const char *text) {
    std::lock_guard lock(trace_mutex);
    if (captured != nullptr) captured->push_back(text);
}

// The GR 34.12 ciphers are switched on for every test (the provider reads the switch as contexts are acquired).
class GR3412Environment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(support_registry_put_long("\\config\\parameters\\enable_gr3412", 1), 0u); }
};
[[maybe_unused]] ::testing::Environment *const gr3412Environment =
    test_tree::add_environment_in_tree(new GR3412Environment);

}  // namespace

TraceCapture::TraceCapture() {
    std::lock_guard lock(trace_mutex);
    captured = new std::vector<std::string>;
    TSupportDbContext_ *context = zt::ssp::TraceContext();
    context->configured = 1;
    context->level = (DB_ERROR | DB_LOG) << 12;  // the c sink only
    context->format = SUPPORT_DB_FMT_MESSAGE;
    context->c_emitter = capture_line;
}

TraceCapture::~TraceCapture() {
    std::lock_guard lock(trace_mutex);
    zt::ssp::TraceContext()->level = 0;
    delete captured;
    captured = nullptr;
}

std::vector<std::string> TraceCapture::lines() const {
    std::lock_guard lock(trace_mutex);
    return *captured;
}

bool TraceCapture::contains(const std::string &text) const {
    for (const std::string &line : lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

void SetParameter(const std::string &name, long value) {
    ASSERT_EQ(support_registry_put_long(("\\config\\Parameters\\" + name).c_str(), value), 0u) << name;
}

void RemoveParameter(const std::string &name) { support_registry_delete_param("\\config\\Parameters", name.c_str()); }

void SetProtocol(const std::string &version, const std::string &role, long value) {
    const std::string path = "\\config\\parameters\\Protocols\\" + version + "\\" + role + "\\Enabled";
    ASSERT_EQ(support_registry_put_long(path.c_str(), value), 0u) << path;
}

void UseEnginesProvider() { ASSERT_NE(KvCSP_GetFunctionTable(), nullptr); }

PSecurityFunctionTableA Table() { return InitSecurityInterfaceA(); }

SECURITY_STATUS SendInRecords(CtxtHandle &context, const unsigned char *data, size_t size, bool emptyRecord,
                              const std::function<bool(const std::vector<unsigned char> &)> &send) {
    std::vector<unsigned char> wire;
    return zt::ssp::SealInRecords(Table(), &context, data, size, emptyRecord, [&](std::span<const SecBuffer> written) {
        wire.clear();
        zt::ssp::AppendBuffers(written, &wire);
        return send(wire);
    });
}

std::vector<unsigned char> AlpnProtocols(const std::string &list, uint32_t extension) {
    const uint64_t listsSize = 8 + list.size();
    std::vector<unsigned char> out(8 + listsSize);
    std::memcpy(out.data(), &listsSize, 8);
    const uint16_t listSize = static_cast<uint16_t>(list.size());
    std::memcpy(out.data() + 8, &extension, 4);
    std::memcpy(out.data() + 12, &listSize, 2);
    std::memcpy(out.data() + 14, list.data(), list.size());
    return out;
}

std::vector<unsigned> EnabledSuites(const CredHandle &handle) {
    const auto *credentials = reinterpret_cast<const zt::ssp::KvSSPCredentials *>(handle.dwUpper);
    std::vector<unsigned> ids;
    for (BYTE i = 0; i < credentials->enabled[0]; ++i)
        ids.push_back(zt::ssp::g_ciphers[credentials->enabled[i + 1]].id);
    return ids;
}

namespace {

std::vector<unsigned char> EncodedName(const std::string &text) {
    constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD size = 0;
    if (!CertStrToNameA(kEncoding, text.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr)) return {};
    std::vector<unsigned char> out(size);
    if (!CertStrToNameA(kEncoding, text.c_str(), CERT_X500_NAME_STR, nullptr, out.data(), &size, nullptr)) return {};
    return out;
}

}  // namespace

std::vector<unsigned char> SignContainerCertificate(HCRYPTPROV subject, DWORD subjectKeySpec, HCRYPTPROV signer,
                                                    DWORD signerKeySpec, const char *signatureOid,
                                                    const std::string &subjectName, const std::string &issuerName,
                                                    const std::vector<unsigned char> &serial, unsigned days,
                                                    const CertificateExtensions &extensions, bool critical) {
    constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD size = 0;
    CryptExportPublicKeyInfo(subject, subjectKeySpec, kEncoding, nullptr, &size);
    std::vector<unsigned char> info(size);
    auto *publicKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(info.data());
    if (size == 0 || !CryptExportPublicKeyInfo(subject, subjectKeySpec, kEncoding, publicKey, &size)) return {};
    const std::vector<unsigned char> subjectDer = EncodedName(subjectName), issuerDer = EncodedName(issuerName);
    CERT_INFO cert{};
    cert.dwVersion = CERT_V3;
    cert.SerialNumber = {static_cast<DWORD>(serial.size()), const_cast<BYTE *>(serial.data())};
    cert.SignatureAlgorithm = {const_cast<char *>(signatureOid), {0, nullptr}};
    cert.Subject = {static_cast<DWORD>(subjectDer.size()), const_cast<BYTE *>(subjectDer.data())};
    cert.Issuer = {static_cast<DWORD>(issuerDer.size()), const_cast<BYTE *>(issuerDer.data())};
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t day = 864000000000ull;
    const uint64_t start = (static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) - day;
    const uint64_t end = start + day * days;
    cert.NotBefore = {static_cast<DWORD>(start), static_cast<DWORD>(start >> 32)};
    cert.NotAfter = {static_cast<DWORD>(end), static_cast<DWORD>(end >> 32)};
    cert.SubjectPublicKeyInfo = *publicKey;
    std::vector<CERT_EXTENSION> list;
    for (const auto &extension : extensions)
        list.push_back({const_cast<char *>(extension.first),
                        critical ? TRUE : FALSE,
                        {static_cast<DWORD>(extension.second.size()), const_cast<BYTE *>(extension.second.data())}});
    cert.cExtension = static_cast<DWORD>(list.size());
    cert.rgExtension = list.empty() ? nullptr : list.data();
    CRYPT_ALGORITHM_IDENTIFIER algorithm{const_cast<char *>(signatureOid), {0, nullptr}};
    size = 0;
    if (!CryptSignAndEncodeCertificate(signer, signerKeySpec, kEncoding, X509_CERT_TO_BE_SIGNED, &cert, &algorithm,
                                       nullptr, nullptr, &size))
        return {};
    std::vector<unsigned char> encoded(size);
    if (!CryptSignAndEncodeCertificate(signer, signerKeySpec, kEncoding, X509_CERT_TO_BE_SIGNED, &cert, &algorithm,
                                       nullptr, encoded.data(), &size))
        return {};
    encoded.resize(size);
    return encoded;
}

}  // namespace ssp_testing
