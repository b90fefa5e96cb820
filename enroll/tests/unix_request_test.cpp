// The CA request interface's shared base: the checks of both SetCredential forms in their order, what a second
// call replaces and keeps, the disposition texts, the E_NOTIMPL defaults and the factory's exact keys.
#include <enroll/unix_request.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "owned_bstr.h"

namespace {

// Counts the copies made of it and those deleted, so that a test sees the client keep and drop its clones.
class CountingCallbacks : public UnixRequest::UserCallbacks {
public:
    explicit CountingCallbacks(int tag) : tag(tag) {}
    CountingCallbacks(const CountingCallbacks &other) : UserCallbacks(), tag(other.tag) { ++clones; }
    ~CountingCallbacks() override { ++deleted; }
    bool askPassword(BSTR, CSecureBufferT<char> *) override { return false; }
    UserCallbacks *clone() const override { return new CountingCallbacks(*this); }

    int tag;
    static inline int clones = 0;
    static inline int deleted = 0;
};

// The base with the pure operations answered and its state in view. The six-argument form records the call that
// the four-argument one makes through it.
class Client : public UnixRequestImpl {
public:
    using UnixRequestImpl::SetCredential;

    HRESULT SetCredential(UserCallbacks *callbacks, X509EnrollmentAuthFlags authType,
                          X509EnrollmentCheckChainFlags checkFlags, BSTR credential, CSecureBufferT<char> *password,
                          int storeFlag) override {
        ++sixArgumentCalls;
        seenCallbacks = callbacks;
        seenFlags = checkFlags;
        seenStoreFlag = storeFlag;
        seenPassword = password;
        return UnixRequestImpl::SetCredential(callbacks, authType, checkFlags, credential, password, storeFlag);
    }
    HRESULT Submit(int, BSTR, BSTR, BSTR, int *) override { return S_OK; }
    HRESULT RetrievePending(int, BSTR, int *) override { return S_OK; }
    HRESULT GetRequestId(int *) override { return S_OK; }
    HRESULT GetCACertificate(int, BSTR, int, BSTR *) override { return S_OK; }
    HRESULT GetCertificate(int, BSTR *) override { return S_OK; }
    HRESULT GetCAProperty(BSTR, int, int, int, int, void **) override { return S_OK; }

    void setDisposition(int value) { disposition_ = value; }
    const UserCallbacks *callbacks() const { return callbacks_; }
    const CSecureBufferT<char> *password() const { return password_; }
    const std::string &credential() const { return credential_; }
    int authType() const { return authType_; }
    int checkFlags() const { return checkFlags_; }
    int storeFlag() const { return storeFlag_; }

    int sixArgumentCalls = 0;
    UserCallbacks *seenCallbacks = nullptr;
    int seenFlags = 0;
    int seenStoreFlag = -1;
    CSecureBufferT<char> *seenPassword = nullptr;
};

std::string Text(const CSecureBufferT<char> *buffer) {
    return buffer ? std::string(buffer->data(), buffer->size()) : std::string("<none>");
}

TEST(UnixRequestImpl, FreshObjectHoldsTheDefaults) {
    Client client;
    EXPECT_EQ(client.callbacks(), nullptr);
    EXPECT_EQ(client.password(), nullptr);
    EXPECT_EQ(client.credential(), "");
    EXPECT_EQ(client.authType(), X509AuthAnonymous);
    EXPECT_EQ(client.checkFlags(), X509CheckChainRequired);
    EXPECT_EQ(client.storeFlag(), 0);

    OLECHAR marker[1] = {L'x'};
    BSTR text = marker;
    EXPECT_EQ(client.GetDispositionMessage(&text), static_cast<HRESULT>(NTE_INVALID_PARAMETER));
    EXPECT_EQ(text, nullptr);
}

TEST(UnixRequestImpl, DispositionMessagesCoverZeroToFive) {
    const char *texts[] = {"Request did not complete",
                           "Request failed",
                           "Request denied",
                           "Certificate issued",
                           "Certificate issued separately",
                           "Request taken under submission"};
    Client client;
    for (int disposition = CR_DISP_INCOMPLETE; disposition <= CR_DISP_UNDER_SUBMISSION; ++disposition) {
        client.setDisposition(disposition);
        BSTR raw = nullptr;
        ASSERT_EQ(client.GetDispositionMessage(&raw), S_OK) << disposition;
        Bstr text(raw);
        std::unique_ptr<char[]> narrow(ConvertBSTRToString(text.get()));
        EXPECT_STREQ(narrow.get(), texts[disposition]);
    }
    for (int disposition : {int{CR_DISP_REVOKED}, -1, 100}) {
        client.setDisposition(disposition);
        BSTR raw = nullptr;
        EXPECT_EQ(client.GetDispositionMessage(&raw), static_cast<HRESULT>(NTE_INVALID_PARAMETER)) << disposition;
        EXPECT_EQ(raw, nullptr);
    }
}

// Each check of the six-argument form, in its order: the authentication type's rule first (so Kerberos answers
// E_NOTIMPL whatever else is wrong), then bit 0x1, then the no-server-check bit against any credential.
TEST(UnixRequestImpl, SixArgumentChecksInTheirOrder) {
    enum Has { kNothing = 0, kCallbacks = 1, kCredential = 2, kPassword = 4 };
    struct Case {
        int authType;
        int checkFlags;
        int given;
        HRESULT expected;
    } cases[] = {
        {X509AuthNone, 1, kNothing, E_INVALIDARG},
        {X509AuthAnonymous, 1, kNothing, S_OK},
        {X509AuthAnonymous, 1, kPassword, E_INVALIDARG},
        {X509AuthAnonymous, 1, kCredential, E_INVALIDARG},
        {X509AuthAnonymous, 1, kCallbacks, S_OK},
        {X509AuthKerberos, 1, kNothing, E_NOTIMPL},
        {X509AuthKerberos, 0, kCallbacks | kCredential | kPassword, E_NOTIMPL},
        {X509AuthKerberos, 0x6, kCredential, E_NOTIMPL},
        {X509AuthUsername, 1, kCredential | kPassword, S_OK},
        {X509AuthUsername, 1, kCredential | kCallbacks, S_OK},
        {X509AuthUsername, 1, kCredential, E_INVALIDARG},
        {X509AuthUsername, 1, kPassword | kCallbacks, E_INVALIDARG},
        {X509AuthCertificate, 1, kCredential, S_OK},
        {X509AuthCertificate, 1, kNothing, E_INVALIDARG},
        {3, 1, kCallbacks | kCredential | kPassword, S_OK},
        {5, 1, kNothing, S_OK},
        {6, 1, kNothing, S_OK},
        {7, 1, kNothing, S_OK},
        {9, 1, kNothing, S_OK},
        {X509AuthAnonymous, 0x2, kNothing, E_INVALIDARG},
        {X509AuthAnonymous, 0x0, kNothing, E_INVALIDARG},
        {X509AuthCertificate, 0x5, kCredential, E_INVALIDARG},
        {3, 0x5, kCallbacks, E_INVALIDARG},
        {3, 0x5, kPassword, E_INVALIDARG},
        {X509AuthAnonymous, 0x5, kNothing, S_OK},
        {X509AuthUsername, 0x3, kCredential | kPassword, S_OK},
        {X509AuthUsername, 0x7, kCredential | kPassword, E_INVALIDARG},
    };
    for (const Case &c : cases) {
        Client client;
        CountingCallbacks callbacks(1);
        CSecureBufferT<char> password("pw", 3);
        Bstr credential(SysAllocString(L"user-1"));
        const HRESULT hr = client.SetCredential(
            (c.given & kCallbacks) ? &callbacks : nullptr, static_cast<X509EnrollmentAuthFlags>(c.authType),
            static_cast<X509EnrollmentCheckChainFlags>(c.checkFlags),
            (c.given & kCredential) ? credential.get() : nullptr, (c.given & kPassword) ? &password : nullptr, 1);
        EXPECT_EQ(hr, c.expected) << "type " << c.authType << " flags " << c.checkFlags << " given " << c.given;
        EXPECT_EQ(client.authType(), hr == S_OK ? c.authType : X509AuthAnonymous) << "type " << c.authType;
    }
}

TEST(UnixRequestImpl, SecondCallReplacesCallbacksPasswordAndCredential) {
    CountingCallbacks::clones = CountingCallbacks::deleted = 0;
    {
        Client client;
        CountingCallbacks first(1);
        CSecureBufferT<char> password("one", 4);
        Bstr credential(SysAllocString(L"\u0410-token"));
        ASSERT_EQ(
            client.SetCredential(&first, X509AuthUsername, X509CheckChainRequired, credential.get(), &password, 7),
            S_OK);
        // Copies are kept, not the caller's objects.
        password.data()[0] = 'X';
        EXPECT_EQ(Text(client.password()), std::string("one", 4));
        EXPECT_NE(client.callbacks(), &first);
        EXPECT_EQ(static_cast<const CountingCallbacks *>(client.callbacks())->tag, 1);
        EXPECT_EQ(client.credential(), "\xC0-token");
        EXPECT_EQ(client.storeFlag(), 7);

        // A password is held now: certificate authentication is refused and changes nothing.
        EXPECT_EQ(
            client.SetCredential(nullptr, X509AuthCertificate, X509CheckChainRequired, credential.get(), nullptr, 0),
            E_INVALIDARG);
        EXPECT_EQ(client.storeFlag(), 7);
        EXPECT_EQ(CountingCallbacks::deleted, 0);

        CountingCallbacks second(2);
        CSecureBufferT<char> other("two", 4);
        Bstr otherCredential(SysAllocString(L"user-2"));
        ASSERT_EQ(
            client.SetCredential(&second, X509AuthUsername, X509CheckChainRequired, otherCredential.get(), &other, 9),
            S_OK);
        EXPECT_EQ(CountingCallbacks::deleted, 1) << "the first clone is gone";
        EXPECT_EQ(static_cast<const CountingCallbacks *>(client.callbacks())->tag, 2);
        EXPECT_EQ(Text(client.password()), std::string("two", 4));
        EXPECT_EQ(client.credential(), "user-2");
        EXPECT_EQ(client.storeFlag(), 9);

        // Without a credential the store flag stays; callbacks and password go.
        ASSERT_EQ(client.SetCredential(nullptr, X509AuthAnonymous, X509CheckChainRequired, nullptr, nullptr, 3), S_OK);
        EXPECT_EQ(client.storeFlag(), 9);
        EXPECT_EQ(client.credential(), "");
        EXPECT_EQ(client.callbacks(), nullptr);
        EXPECT_EQ(client.password(), nullptr);
        EXPECT_EQ(CountingCallbacks::deleted, 2);

        // With the password gone, certificate authentication is taken.
        Bstr thumbprint(SysAllocString(L"00112233445566778899AABBCCDDEEFF00112233"));
        EXPECT_EQ(
            client.SetCredential(nullptr, X509AuthCertificate, X509CheckChainRequired, thumbprint.get(), nullptr, 1),
            S_OK);
        EXPECT_EQ(client.storeFlag(), 1);
        EXPECT_EQ(CountingCallbacks::deleted, 2);
    }
    EXPECT_EQ(CountingCallbacks::clones, 2);
    EXPECT_EQ(CountingCallbacks::deleted, 4) << "two clones and the two callers' objects";
}

TEST(UnixRequestImpl, CredentialOutsideTheCodePageChangesNothing) {
    Client client;
    Bstr first(SysAllocString(L"user"));
    ASSERT_EQ(client.SetCredential(nullptr, X509AuthCertificate, X509CheckChainRequired, first.get(), nullptr, 5),
              S_OK);
    Bstr han(SysAllocString(L"\u4E2D"));
    EXPECT_EQ(client.SetCredential(nullptr, X509AuthCertificate, X509CheckChainRequired, han.get(), nullptr, 6),
              E_INVALIDARG);
    EXPECT_EQ(client.credential(), "user");
    EXPECT_EQ(client.storeFlag(), 5);
}

// The four-argument form: its own password rule by type, then the six-argument form as the client overrides it,
// with no callbacks, flags 0x1 and store flag 0.
TEST(UnixRequestImpl, FourArgumentFormHandsOnThroughTheOverride) {
    struct Case {
        int authType;
        const wchar_t *credential;
        const wchar_t *password;
        HRESULT expected;
        bool reachesSixArgumentForm;
    } cases[] = {
        {X509AuthAnonymous, nullptr, nullptr, S_OK, true},
        {X509AuthAnonymous, nullptr, L"", S_OK, true},
        {X509AuthAnonymous, nullptr, L"pw", E_INVALIDARG, false},
        {X509AuthKerberos, nullptr, L"", E_NOTIMPL, true},
        {X509AuthKerberos, nullptr, L"pw", E_INVALIDARG, false},
        {X509AuthCertificate, L"00112233445566778899AABBCCDDEEFF00112233", nullptr, S_OK, true},
        {X509AuthCertificate, L"00112233445566778899AABBCCDDEEFF00112233", L"pw", E_INVALIDARG, false},
        {X509AuthUsername, L"user", nullptr, E_INVALIDARG, false},
        {X509AuthUsername, L"user", L"\u0410pw", S_OK, true},
        {X509AuthUsername, L"user", L"\u4E2D", E_INVALIDARG, false},
        {X509AuthNone, nullptr, nullptr, E_INVALIDARG, false},
        {3, nullptr, nullptr, E_INVALIDARG, false},
        {16, nullptr, nullptr, E_INVALIDARG, false},
    };
    for (const Case &c : cases) {
        Client client;
        Bstr credential(c.credential ? SysAllocString(c.credential) : nullptr);
        Bstr password(c.password ? SysAllocString(c.password) : nullptr);
        const auto type = static_cast<X509EnrollmentAuthFlags>(c.authType);
        EXPECT_EQ(client.SetCredential(0, type, credential.get(), password.get()), c.expected) << "type " << c.authType;
        EXPECT_EQ(client.sixArgumentCalls, c.reachesSixArgumentForm ? 1 : 0) << "type " << c.authType;
        if (!c.reachesSixArgumentForm) continue;
        EXPECT_EQ(client.seenCallbacks, nullptr);
        EXPECT_EQ(client.seenFlags, X509CheckChainRequired);
        EXPECT_EQ(client.seenStoreFlag, 0);
        EXPECT_EQ(client.seenPassword != nullptr, c.authType == X509AuthUsername) << "type " << c.authType;
    }

    // The password reaches the client as Windows-1251 bytes with their terminating zero.
    Client client;
    Bstr credential(SysAllocString(L"user"));
    Bstr password(SysAllocString(L"\u0410pw"));
    ASSERT_EQ(client.SetCredential(0, X509AuthUsername, credential.get(), password.get()), S_OK);
    EXPECT_EQ(Text(client.password()), std::string("\xC0pw", 4));
    EXPECT_EQ(client.credential(), "user");
}

TEST(UnixRequest, UnofferedOperationsAnswerNotImplemented) {
    Client client;
    UnixRequest &request = client;
    BSTR text = nullptr;
    int number = 0;
    unsigned short policy = 0;
    void *value = nullptr;
    std::map<std::string, int> ids;
    std::map<std::string, UnixRequest::RequestInfoEx> entries;
    const std::function<HRESULT()> operations[] = {
        [&] { return request.GetRequestParams(nullptr, nullptr, &text, &text, nullptr, nullptr); },
        [&] { return request.ListRequests(nullptr, ids); },
        [&] { return request.ListRequestsEx(nullptr, entries, UnixRequest::ReqRequests); },
        [&] { return request.GetRequest(0, &text); },
        [&] { return request.AcknowledgeInstallCert(1, nullptr); },
        [&] { return request.GetLastStatus(&number); },
        [&] { return request.GetIssuedCertificate(nullptr, 1, nullptr, &number); },
        [&] { return request.GetErrorMessageText(0, 0, &text); },
        [&] { return request.RegisterUser(nullptr, nullptr); },
        [&] { return request.GetUserRegisterInfo(nullptr, nullptr); },
        [&] { return request.GetUserRegisterStatus(nullptr, &number, &number); },
        [&] { return request.GetCAPropertyFlags(nullptr, 0, &number); },
        [&] { return request.GetCAPropertyDisplayName(nullptr, 0, &text); },
        [&] { return request.GetFullResponseProperty(0, 0, 0, 0, &value); },
        [&] { return request.GetRequestIdString(&text); },
        [&] { return request.GetIssuedCertificate2(nullptr, nullptr, nullptr, &number); },
        [&] { return request.GetRefreshPolicy(&policy); },
    };
    for (size_t i = 0; i < std::size(operations); ++i) EXPECT_EQ(operations[i](), E_NOTIMPL) << "operation " << i;
    EXPECT_EQ(text, nullptr);
}

TEST(UnixRequest, FactoryKeysAreExact) {
    for (const char *key : {"mscastd", "MSCASTD", "kvca15", "KvCa20", "", " MSCAstd", "MSCAstd ", "KvCA"}) {
        EXPECT_EQ(UnixRequest::URFactory(key), nullptr) << '"' << key << '"';
    }
    EXPECT_EQ(UnixRequest::URFactory(nullptr), nullptr);
}

TEST(UnixRequest, ListedEntriesAreToldFromOnesALookupMade) {
    std::map<std::string, UnixRequest::RequestInfoEx> entries;
    entries.emplace("12", UnixRequest::RequestInfoEx(CR_DISP_ISSUED, "sent", "approved", "note", "data"));
    EXPECT_EQ(entries["12"].kind, 1);
    EXPECT_EQ(entries["12"].status, CR_DISP_ISSUED);
    EXPECT_EQ(entries["12"].payload, "data");
    EXPECT_EQ(entries["13"].kind, 0);
}

TEST(SecureBuffer, CopyReplacesTheBytesAndIgnoresItself) {
    CSecureBufferT<char> buffer("abc", 3);
    buffer.copy(buffer);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), "abc");

    CSecureBufferT<char> longer("defgh", 5);
    buffer.copy(longer);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), "defgh");
    EXPECT_NE(buffer.data(), longer.data());

    const CSecureBufferT<char> none;
    buffer.copy(none);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);
}

}  // namespace
