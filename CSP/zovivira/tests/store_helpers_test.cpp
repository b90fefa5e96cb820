// The store helpers: store_handle on "Root" and "root" and its misuse, CertificateStore's texts and order,
// ATL2::CCertStore closing its store with the last copy, and ATL2::CertReadPKIObject on every form a
// downloaded certificate comes in.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "capi_testing.h"
#include "fresh_process.h"
#include "store_testing.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"
#include "zovivira/store_helpers.h"

namespace store_helpers_test {

using capi_testing::Mentions;
using capi_testing::Thrown;
using store_testing::Bytes;
using zt::provider::testing::RunInFreshProcess;

namespace {

std::string run(const std::string &command) {
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    pclose(pipe);
    return output;
}

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

}  // namespace

TEST(StoreHelpers, StoreHandlesOpenSystemStoresOnce) {
    RunInFreshProcess([] {
        store_handle root, lower;
        ASSERT_TRUE(root.open(L"Root", false, 0)) << std::hex << GetLastError();
        EXPECT_TRUE(root.isRoot());
        ASSERT_TRUE(lower.open(L"root", false, 0));
        EXPECT_FALSE(lower.isRoot());
        EXPECT_TRUE(Mentions(Thrown<CAException>([&] { root.open(L"My", false, 0); }), "Store already opened."));
        store_handle copy(root);
        EXPECT_EQ(copy.get(), root.get());
        EXPECT_TRUE(copy.isRoot());
        const store_handle empty;
        EXPECT_TRUE(Mentions(Thrown<CAException>([&] { store_handle again(empty); }), "Store handle is NULL."));
        EXPECT_NE(Thrown<CAException>([&] { store_handle again(empty); }).find("StoreUtil"), std::string::npos);

        // A wrapper's copies share the store, closed when the last of them goes.
        HCERTSTORE memory = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        {
            ATL2::CCertStore first(memory);
            {
                ATL2::CCertStore second = first;
                EXPECT_EQ(second.handle(), memory);
            }
            HCERTSTORE probe = CertDuplicateStore(memory);
            EXPECT_EQ(probe, memory) << "still open while a copy lives";
            CertCloseStore(probe, 0);
        }
        EXPECT_EQ(CertDuplicateStore(memory), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    });
}

TEST(StoreHelpers, CertificateStoresAreNamedUserOrSystem) {
    const CertificateStore my(L"system.My");
    EXPECT_STREQ(my.name(), L"My");
    EXPECT_TRUE(my.system());
    EXPECT_TRUE(Mentions(Thrown<CAException>([] { CertificateStore bad(L"User.My"); }),
                         "Store should be EITHER user or system"));
    const CertificateStore user(L"user.Zzz"), same(L"Zzz", false);
    EXPECT_TRUE(user < my) << "a user store sorts before a system store of any name";
    EXPECT_FALSE(my < user);
    EXPECT_TRUE(user == same);
    EXPECT_TRUE(CertificateStore(L"A", true) < CertificateStore(L"B", true));
    CertificateStore assigned = my;
    assigned = user;
    EXPECT_TRUE(assigned == user);
}

TEST(StoreHelpers, PkiObjectsAreReadInEveryForm) {
    const Bytes der = capi_testing::read_x509_vector("store-rsa-ca-cert.der");
    ASSERT_FALSE(der.empty());
    const std::string path = ::testing::TempDir() + "pki-object.der";
    {
        FILE *file = fopen(path.c_str(), "wb");
        fwrite(der.data(), 1, der.size(), file);
        fclose(file);
    }
    const std::string pem = run("openssl x509 -inform DER -in " + path + " -outform PEM");
    ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    std::string bare = pem.substr(pem.find('\n') + 1);
    bare = bare.substr(0, bare.find("-----END"));
    ASSERT_EQ(bare.rfind("MII", 0), 0u);
    const std::string pemPath = path + ".pem";
    {
        FILE *file = fopen(pemPath.c_str(), "wb");
        fwrite(pem.data(), 1, pem.size(), file);
        fclose(file);
    }
    const std::string utf16 = run("iconv -f UTF-8 -t UTF-16 " + pemPath);
    ASSERT_GT(utf16.size(), pem.size());
    const std::string utf16be = run("iconv -f UTF-8 -t UTF-16BE " + pemPath);

    const struct {
        const char *name;
        Bytes input;
    } forms[] = {
        {"DER", der},
        {"PEM", bytes_of(pem)},
        {"base64 starting MII", bytes_of("\n " + bare)},
        {"UTF-8 byte-order mark", bytes_of("\xEF\xBB\xBF" + pem)},
        {"UTF-16 from iconv", bytes_of(utf16)},
        {"UTF-16BE with a mark", bytes_of("\xFE\xFF" + utf16be)},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        DWORD size = 0;
        ASSERT_EQ(ATL2::CertReadPKIObject(form.input.data(), static_cast<DWORD>(form.input.size()), nullptr, &size),
                  S_OK);
        EXPECT_EQ(size, der.size());
        Bytes out(size);
        DWORD small = size - 1;
        EXPECT_EQ(ATL2::CertReadPKIObject(form.input.data(), static_cast<DWORD>(form.input.size()), out.data(), &small),
                  static_cast<HRESULT>(0x800700EAu));
        EXPECT_EQ(small, der.size());
        ASSERT_EQ(ATL2::CertReadPKIObject(form.input.data(), static_cast<DWORD>(form.input.size()), out.data(), &size),
                  S_OK);
        EXPECT_EQ(out, der);
    }

    // Nothing to decode, armour without its footer and no input are refused (white space alone is no
    // base64 text, so only the decoder sees it).
    DWORD spaceSize = 0;
    EXPECT_EQ(ATL2::CertReadPKIObjectBase64ASCII(reinterpret_cast<const BYTE *>(" \n\t "), 4, nullptr, &spaceSize),
              static_cast<HRESULT>(0x8007000Du));
    const struct {
        const char *name;
        std::string input;
        HRESULT result;
    } refused[] = {
        {"no footer", pem.substr(0, pem.find("-----END")), static_cast<HRESULT>(0x8007000Du)},
        {"header only", "-----BEGIN CERTIFICATE-----", static_cast<HRESULT>(0x8007000Du)},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        DWORD size = 0;
        EXPECT_EQ(ATL2::CertReadPKIObject(reinterpret_cast<const BYTE *>(c.input.data()),
                                          static_cast<DWORD>(c.input.size()), nullptr, &size),
                  c.result);
    }
    DWORD size = 0;
    EXPECT_EQ(ATL2::CertReadPKIObject(nullptr, 4, nullptr, &size), E_INVALIDARG);
    EXPECT_EQ(ATL2::CertReadPKIObject(der.data(), static_cast<DWORD>(der.size()), nullptr, nullptr), E_INVALIDARG);
}

}  // namespace store_helpers_test
