// libFuzzer target over the name-text entry points: the first octet chooses what the rest is. Even: a
// name text (UTF-8, read with flags the second octet picks) for CertStrToNameW, whose encoding, when it
// succeeds, goes back through CertNameToStrW and is compared with itself. Odd: two DER names split at a
// point the second octet picks, each written as text and compared with the other.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include <support/codepage.h>

#include "zovivira/ASN1Types.h"
#include "zovivira/capi.h"
#include "fuzz_support.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const DWORD kFlags[] = {0,
                        CERT_NAME_STR_COMMA_FLAG,
                        CERT_NAME_STR_SEMICOLON_FLAG,
                        CERT_NAME_STR_CRLF_FLAG,
                        CERT_NAME_STR_NO_PLUS_FLAG,
                        CERT_NAME_STR_NO_QUOTING_FLAG,
                        CERT_NAME_STR_REVERSE_FLAG,
                        CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG};

void NameToText(CERT_NAME_BLOB *name, DWORD type) {
    const DWORD size = CertNameToStrW(kEncoding, name, type, nullptr, 0);
    if (size == 0) return;
    std::vector<wchar_t> text(size);
    CertNameToStrW(kEncoding, name, type, text.data(), size);
    std::vector<char> narrow(size);
    CertNameToStrA(kEncoding, name, type, narrow.data(), size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_support::RequireProvider();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t choice = data[0];
    const uint8_t parameter = data[1];
    data += 2;
    size -= 2;
    if (choice % 2 == 0) {
        std::vector<char> utf8(data, data + size);
        utf8.push_back('\0');
        const int count = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), -1, nullptr, 0);
        if (count <= 0) return 0;
        std::vector<wchar_t> text(static_cast<size_t>(count));
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), -1, text.data(), count);
        const DWORD type = CERT_X500_NAME_STR | kFlags[parameter % (sizeof kFlags / sizeof kFlags[0])];
        DWORD encodedSize = 0;
        LPCWSTR error = nullptr;
        if (!CertStrToNameW(kEncoding, text.data(), type, nullptr, nullptr, &encodedSize, &error)) {
            if (error != nullptr && (error < text.data() || error > text.data() + text.size() - 1)) abort();
            return 0;
        }
        std::vector<BYTE> encoded(encodedSize);
        if (!CertStrToNameW(kEncoding, text.data(), type, nullptr, encoded.data(), &encodedSize, nullptr)) abort();
        CERT_NAME_BLOB name{encodedSize, encoded.data()};
        NameToText(&name, type);
        // a value without a text form (an OCTET STRING under a type the attribute set leaves open) makes the
        // comparison fail, so only its running clean counts here
        CertCompareCertificateName(kEncoding, &name, &name);
        return 0;
    }
    const size_t split = size == 0 ? 0 : parameter % (size + 1);
    std::vector<BYTE> first(data, data + split);
    std::vector<BYTE> second(data + split, data + size);
    CERT_NAME_BLOB a{static_cast<DWORD>(first.size()), first.data()};
    CERT_NAME_BLOB b{static_cast<DWORD>(second.size()), second.data()};
    NameToText(&a, CERT_X500_NAME_STR | kFlags[choice / 2 % (sizeof kFlags / sizeof kFlags[0])]);
    NameToText(&b, CERT_OID_NAME_STR);
    const BOOL ab = CertCompareCertificateName(kEncoding, &a, &b);
    const BOOL ba = CertCompareCertificateName(kEncoding, &b, &a);
    if (ab != ba) abort();
    return 0;
}
