// The CA screens' facade: its address rule, template lists, status texts and the refusals it gives before or
// without a CA.
#include <enroll/ios_kvca_communication.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <random/screen.h>
#include <winapi/errors.h>

#include "owned_bstr.h"

namespace facade_test {

constexpr long kFail = static_cast<long>(static_cast<HRESULT>(NTE_FAIL));

CAConnectionData TokenConnection(uint64_t caType) {
    CAConnectionData data;
    data.url = "https://127.0.0.1:1/ui";
    data.caType = caType;
    data.credentialKind = 2;
    data.tokenID = "token";
    data.caPassword = "a password of 25 letters!";
    return data;
}

TEST(iOSKvCACommunication, UrlWithoutFolderKeepsUiAndDropsAnyOtherLastComponentForCa20Only) {
    struct Case {
        uint64_t caType;
        const char *url;
        const char *expected;
    };
    const Case cases[] = {
        {2, "https://ca.example/ui", "https://ca.example/ui/"},
        {2, "https://ca.example/ui//", "https://ca.example/ui/"},
        {2, "https://ca.example/folder/ra", "https://ca.example/folder/"},
        {2, "https://ca.example/folder/ra/", "https://ca.example/folder/"},
        {2, "https://ca.example/folder/uix", "https://ca.example/folder/"},
        {0, "https://ca.example/ra", "https://ca.example/ra"},
        {1, "https://ca.example/ui/", "https://ca.example/ui/"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(iOSKvCACommunication::URLWithoutFolder(c.url, c.caType), c.expected) << c.url << " " << c.caType;
    }
}

TEST(iOSKvCACommunication, TemplateListsGiveNamesByKindAndRefuseAGroupWithoutItsDisplayName) {
    std::vector<std::string> names, display;
    EXPECT_EQ(iOSKvCACommunication::SplitTemplates("a\nA\nAutoApproval\n1.2\nb\nB\nAutoNotApproval\n1.3\n", 2, names,
                                                   display),
              S_OK);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(display, (std::vector<std::string>{"A", "B"}));

    names.clear();
    display.clear();
    EXPECT_EQ(iOSKvCACommunication::SplitTemplates("a\nA\nAutoApproval\n1.2\nb\n", 2, names, display), kFail);

    names.clear();
    display.clear();
    EXPECT_EQ(iOSKvCACommunication::SplitTemplates("user\n1.2.3\nserver\n1.2.4\n", 0, names, display), S_OK);
    EXPECT_EQ(names, (std::vector<std::string>{"user", "server"}));
    EXPECT_TRUE(display.empty());
}

TEST(iOSKvCACommunication, StatusTextsAreWindows1251Bytes) {
    EXPECT_STREQ(iOSKvCACommunication::StatusText(0), "\xc2 \xee\xe6\xe8\xe4\xe0\xed\xe8\xe8");
    EXPECT_STREQ(iOSKvCACommunication::StatusText(5), "\xc2 \xee\xe6\xe8\xe4\xe0\xed\xe8\xe8");
    EXPECT_STREQ(iOSKvCACommunication::StatusText(2), "\xce\xf2\xea\xeb\xee\xed\xe5\xed");
    EXPECT_STREQ(iOSKvCACommunication::StatusText(3), "\xc7\xe0\xe2\xe5\xf0\xf8\xe5\xed");
    EXPECT_STREQ(iOSKvCACommunication::StatusText(4), "\xc7\xe0\xe2\xe5\xf0\xf8\xe5\xed");
    const char *unknown = "\xd1\xf2\xe0\xf2\xf3\xf1 \xed\xe5\xe8\xe7\xe2\xe5\xf1\xf2\xe5\xed";
    EXPECT_STREQ(iOSKvCACommunication::StatusText(1), unknown);
    EXPECT_STREQ(iOSKvCACommunication::StatusText(6), unknown);
}

TEST(iOSKvCACommunication, ACa15PageViewIsHandedOutAsThePagesOwnBytes) {
    // Packed as the CA 1.5 client packs a page: its bytes in the characters, the last one padded with zeros.
    for (const std::string &page : {std::string("<p>\xc7\xe0</p>"), std::string("abcd\xff\xfe\xfd\xfc")}) {
        const size_t characters = (page.size() + sizeof(OLECHAR) - 1) / sizeof(OLECHAR);
        const Bstr view(SysAllocStringLen(nullptr, static_cast<UINT>(characters)));
        ASSERT_TRUE(view);
        std::memset(view.get(), 0, characters * sizeof(OLECHAR));
        std::memcpy(view.get(), page.data(), page.size());
        EXPECT_EQ(iOSKvCACommunication::PageBytes(view.get()), page);
    }
    EXPECT_EQ(iOSKvCACommunication::PageBytes(nullptr), "");
}

TEST(iOSKvCACommunication, RefusalsComeBeforeAnyExchange) {
    CAConnectionData certificate = TokenConnection(0);
    certificate.credentialKind = 1;
    certificate.thumbprint = std::string(40, 'A');
    int detail = 0, status = 0;
    EXPECT_EQ(iOSKvCACommunication::check_reg_status(certificate, &detail, &status), kFail);
    EXPECT_EQ(iOSKvCACommunication::confirm_cert_installation(certificate), kFail);

    CAConnectionData none = TokenConnection(2);
    none.credentialKind = 0;
    std::vector<CARequestRow> rows;
    EXPECT_EQ(iOSKvCACommunication::list_all_requests(none, false, false, false, rows), kFail);
    EXPECT_TRUE(rows.empty());

    CAConnectionData unknownKind = TokenConnection(3);
    std::vector<std::string> names, display;
    EXPECT_EQ(iOSKvCACommunication::get_templates(unknownKind, names, display), kFail);

    // The standard CA offers no template list.
    EXPECT_EQ(iOSKvCACommunication::get_templates(TokenConnection(1), names, display), E_NOTIMPL);

    // A request number that is no number is a standard exception.
    std::string html = "untouched";
    EXPECT_EQ(iOSKvCACommunication::get_cert_html(TokenConnection(1), "abc", false, html), kUnhandledException);
    EXPECT_EQ(iOSKvCACommunication::get_cert_html(TokenConnection(0), "abc", true, html), kUnhandledException);
    EXPECT_EQ(html, "untouched");
}

TEST(iOSKvCACommunication, AFailedRegistrationFormLeavesTheOutPointerNull) {
    for (uint64_t caType : {0u, 2u}) {
        CAConnectionData data = TokenConnection(caType);
        void *form = &data;
        EXPECT_NE(iOSKvCACommunication::get_reg_info(data, &form), S_OK) << caType;
        EXPECT_EQ(form, nullptr) << caType;
    }
}

std::string gAsked;
int gQuestions = 0;
int AnswerYes(const char *thumbprint) {
    gAsked = thumbprint;
    ++gQuestions;
    return 1;
}

TEST(iOSKvCACommunication, TheRootQuestionShowsTheSha1ThumbprintAndWithoutAScreenAnswersNo) {
    std::ifstream file(ZT_TEST_VECTORS "/gost-certs/gost2012-256-A-cert.der", std::ios::binary);
    const std::vector<unsigned char> der((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(der.empty());
    iOSUserCallbacks callbacks;
    const auto size = static_cast<unsigned int>(der.size());
    EXPECT_FALSE(callbacks.askPermissionToAddToRootStore(der.data(), size, false));

    ENGINE_SCREEN_ENTRIES screens{};
    screens.verify_root_cert_thumbprint = &AnswerYes;
    const ENGINE_SCREEN_ENTRIES before = KvSetEngineScreenEntries(&screens);
    gQuestions = 0;
    EXPECT_TRUE(callbacks.askPermissionToAddToRootStore(der.data(), size, false));
    // As `openssl x509 -fingerprint -sha1` prints it, without the colons.
    EXPECT_EQ(gAsked, "07383AC4D57D148CF2D9DC81D530A94213F65264");
    EXPECT_FALSE(callbacks.askPermissionToAddToRootStore(nullptr, 0, false));
    EXPECT_EQ(gQuestions, 1);
    KvSetEngineScreenEntries(&before);
}

TEST(iOSKvCACommunication, InstallationsRefuseBeforeAnyExchange) {
    CAConnectionData none = TokenConnection(0);
    none.credentialKind = 0;
    EXPECT_EQ(iOSKvCACommunication::send_request(none, "MIIB"), kFail);
    EXPECT_EQ(iOSKvCACommunication::get_and_install_cert(none, "1"), kFail);
    EXPECT_EQ(iOSKvCACommunication::get_and_install_cert(TokenConnection(1), "abc"), kUnhandledException);
    int count = -1;
    EXPECT_EQ(iOSKvCACommunication::get_and_install_ca_cert("https://127.0.0.1:1/", 3, &count), kFail);
    EXPECT_EQ(count, -1);
}

}  // namespace facade_test
