// The CA 2.0 client's address builders and its Basic credentials line.
#include <enroll/kvca20_addresses.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace kvca20_test {

TEST(KvCA20Addresses, BuildersTrimSlashesAndPlaceFoldersAndIdentifiers) {
    struct Case {
        std::string (*build)(const std::string &, const char *);
        const char *address;
        const char *segment;
        const char *url;
    };
    const Case cases[] = {
        {kvca20::makeURL, "https://ca.example/ui", kvca20::optionsControllerURL, "https://ca.example/ui/api/userattr"},
        {kvca20::makeURL, "https://ca.example/ui///", kvca20::optionsControllerURL,
         "https://ca.example/ui/api/userattr"},
        {kvca20::makeSecureURL, "https://ca.example/ui/", kvca20::certificateTemplateControllerURL,
         "https://ca.example/ui/2/api/certtemplate"},
        {kvca20::makeURLwithFolder, "https://ca.example/ui", kvca20::optionsControllerURL,
         "https://ca.example/api/ui/userattr"},
        {kvca20::makeURLwithFolder, "https://ca.example/ui//", kvca20::registrationRequestControllerURL,
         "https://ca.example/api/ui/regrequest"},
        {kvca20::makeURLwithFolder, "https://ca.example/ra", kvca20::optionsControllerURL,
         "https://ca.example/api/ra/userattr"},
        {kvca20::makeCertRequestURL, "https://ca.example/ui/1234", kvca20::certificateRequestControllerURL,
         "https://ca.example/ui/api/certrequest/1234"},
        {kvca20::makeCertRequestURL, "https://ca.example/ui/", kvca20::certificateRequestControllerURL,
         "https://ca.example/ui/api/certrequest/"},
        {kvca20::makeSecureCertRequestURL, "https://ca.example/ui/77", kvca20::certificateGetControllerURL,
         "https://ca.example/ui/2/api/certificate/77"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.build(c.address, c.segment), c.url) << c.address << ' ' << c.segment;
    EXPECT_STREQ(kvca20::CACertificateControllerURL, "cacertificate");
    EXPECT_EQ(kvca20::removeBackSlashFromUrl("///"), "");
}

TEST(KvCA20Addresses, BasicLineIsTheStandardBase64OfLoginColonPassword) {
    // RFC 7617's example.
    CSecureBufferT<char> password("open sesame", 12);
    EXPECT_EQ(kvca20::makeBasicAuth("Aladdin", password), "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // An empty password still sends the login and the colon; a password ends at its first zero.
    EXPECT_EQ(kvca20::makeBasicAuth("Aladdin", CSecureBufferT<char>()), "Authorization: Basic QWxhZGRpbjo=");
    CSecureBufferT<char> cut("ab\0cd", 6);
    EXPECT_EQ(kvca20::makeBasicAuth("u", cut), "Authorization: Basic dTphYg==");
    // A long pair stays on one line.
    const std::string login(100, 'x');
    EXPECT_EQ(kvca20::makeBasicAuth(login, password).find('\n'), std::string::npos);
}

}  // namespace kvca20_test
