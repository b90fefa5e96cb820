// The entry class: QR analysis of both kinds and its failures, kInit activation, the root certificate
// in the engine's Root store, and the small set-up calls.
#include <quillon/Quillon.h>

#include <managers/Certificate.h>

#include <coding/Base64.h>
#include <dispatch/dispatch_queue.h>
#include <extensions/Extensions.h>
#include <keychain/SecItem.h>
#include <logging/Logger.h>
#include <models/QRCodeAccess.h>
#include <quillon/VessaError.h>
#include <security/Cryptor.h>
#include <security/FixedKeyPassword.h>
#include <security/SecureEnclave.h>
#include <system/Device.h>
#include <zovivira/capi.h>

#include <DeviceTesting.h>
#include <HostTesting.h>
#include <gost_engine.h>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <fstream>
#include <functional>

namespace quillon {
namespace {

using testing::RecordingBridge;

const std::string kKid = "kid-qr";
const std::string kCode = "654321";

Data randomBytes(std::size_t length) {
    Data out(length);
    RAND_bytes(out.data(), static_cast<int>(out.size()));
    return out;
}

// The test environment with a resources folder, which stands for the host's bundle.
const host::HostEnvironment &environment() {
    static const bool once = [] {
        host::HostEnvironment environment;
        environment.bundleIdentifier = "org.quillon.tests";
        environment.documents = host::testing::testRoot() / "Documents";
        environment.privateFolder = host::testing::testRoot() / "Private";
        environment.resources = host::testing::testRoot() / "Resources";
        std::filesystem::create_directories(environment.resources);
        host::setEnvironment(environment);
        return true;
    }();
    (void)once;
    return host::environment();
}

void expectError(const std::function<void()> &operation, VessaError::Case expected, const std::string &what = "") {
    try {
        operation();
        ADD_FAILURE() << "no error: " << what;
    } catch (const VessaError &error) {
        EXPECT_EQ(error.kind(), expected) << what << ": " << error.what();
    }
}

std::string kinit(bool activationRequired, const std::string &key, const std::string &extra = "") {
    return R"({"type":"Kinit","data":{"kid":")" + kKid +
           R"(","uid":"u-1","service_url":"https://vessa.test","weakness":true,"activation_required":)" +
           (activationRequired ? "true" : "false") + R"(,"key_content":")" + key + "\"" + extra + "}}";
}

std::string verification(const std::string &seed, const std::string &nonce) {
    return R"({"type":"Verification","data":{"kid":"k","uid":"u","service_url":"https://vessa.test","seed":")" + seed +
           R"(","nonce":")" + nonce + R"("}})";
}

class QuillonTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment();
        const std::optional<SecretText> password = fixedKeyPassword();
        ASSERT_TRUE(password);
        keyValue_ = randomBytes(32);
        underFixed_ = coding::base64Encode(testing::singleKeyBlob(keyValue_, 0x200, kKid, password->value()));
        underCode_ = coding::base64Encode(testing::singleKeyBlob(keyValue_, 0x200, kKid, kCode));
        bridge_.clear();
    }
    void TearDown() override {
        Logger::setLevel(LogLevels());
        for (const KeyDataHandle &key : bridge_.made()) owned_.push_back(key);
        Cryptor::freeHandles(owned_);
    }
    void expectKeyValue(const KeyDataHandle &key) {
        const Data data = randomBytes(50);
        EXPECT_EQ(Cryptor::calculateHMAC(data, key), testing::hmacStreebog256(keyValue_, data));
    }

    RecordingBridge bridge_;
    Data keyValue_;
    std::string underFixed_, underCode_;
    std::vector<KeyDataHandle> owned_;
};

TEST_F(QuillonTest, KinitCodesDecodeAndImportOnlyWhenNoCodeIsNeeded) {
    ZT_NEED_GOST_ENGINE();
    const VessaQRCode waiting = Quillon::analyzeQR(kinit(true, underCode_));
    ASSERT_TRUE(std::holds_alternative<VessaQRCodeKinit>(waiting));
    const VessaQRCodeKinit &pending = std::get<VessaQRCodeKinit>(waiting);
    EXPECT_FALSE(pending.isActivated());
    EXPECT_TRUE(bridge_.calls().empty());
    EXPECT_EQ(*detail::QRCodeAccess::content(pending).asNotActivated(), *coding::base64Decode(underCode_));
    EXPECT_TRUE(detail::QRCodeAccess::weakness(pending));
    EXPECT_EQ(detail::QRCodeAccess::serviceURL(pending).absoluteString(), "https://vessa.test");

    // Extra members are ignored; the key opens under the fixed password at once.
    const auto ready = Quillon::analyzeQR<VessaQRCodeKinit>(kinit(false, underFixed_, R"(,"extra":[1,{"a":2}])"));
    ASSERT_TRUE(ready.isActivated());
    expectKeyValue(*detail::QRCodeAccess::content(ready).asActivated());
    EXPECT_EQ(detail::QRCodeAccess::content(ready).asActivated()->flags, KeyFlags(0x200));

    expectError([&] { Quillon::analyzeQR(kinit(false, underCode_)); }, VessaError::Case::wrongPassword);

    // Activation: an activated payload never reaches the engine; a wrong code is refused; the right one opens.
    bridge_.clear();
    EXPECT_EQ(Quillon::activate(ready, "anything"), ready);
    EXPECT_TRUE(bridge_.calls().empty());
    expectError([&] { Quillon::activate(pending, "000000"); }, VessaError::Case::wrongPassword);
    const VessaQRCodeKinit activated = Quillon::activate(pending, kCode);
    ASSERT_TRUE(activated.isActivated());
    expectKeyValue(*detail::QRCodeAccess::content(activated).asActivated());
    EXPECT_EQ(detail::QRCodeAccess::kid(activated), kKid);
    EXPECT_EQ(detail::QRCodeAccess::uid(activated), "u-1");
}

TEST_F(QuillonTest, TextsThatAreNoPayloadOfTheRightKindAreRefused) {
    struct Row {
        std::string text;
        bool typedKinit;  // through the typed form for kInit codes, else the untyped one
    };
    const Row invalid[] = {
        {R"({"type":"kinit","data":{}})", false},
        {R"({"type":"KINIT","data":{}})", true},
        {R"([{"type":"Kinit","data":{}}])", false},
        {R"({"type":"Kinit"})", false},
        {R"({"type":"Kinit","data":"{}"})", false},
        {R"({"type":7,"data":{}})", false},
        {"not json", false},
        {"", true},
        {verification("AAAA", "AAAA"), true},
        {kinit(true, "%%%"), true},
    };
    for (const Row &row : invalid)
        expectError(
            [&] {
                if (row.typedKinit)
                    Quillon::analyzeQR<VessaQRCodeKinit>(row.text);
                else
                    Quillon::analyzeQR(row.text);
            },
            VessaError::Case::qrTypeInvalid, row.text);

    // The typed form turns the payload's own decoding errors into qrTypeInvalid; the untyped one passes them on.
    const std::string badSeed = verification("not base64!", "");
    expectError([&] { Quillon::analyzeQR<VessaQRCodeVerification>(badSeed); }, VessaError::Case::qrTypeInvalid);
    expectError([&] { Quillon::analyzeQR<VessaQRCodeVerification>(kinit(true, underCode_)); },
                VessaError::Case::qrTypeInvalid);
    EXPECT_THROW(Quillon::analyzeQR(badSeed), DecodingError);
    const std::string noWeakness = R"({"type":"Kinit","data":{"kid":"k","uid":"u","service_url":"https://vessa.test",)"
                                   R"("activation_required":true,"key_content":"AAAA"}})";
    try {
        Quillon::analyzeQR(noWeakness);
        ADD_FAILURE();
    } catch (const DecodingError &error) {
        EXPECT_EQ(error.codingPath(), "weakness");
    }

    const auto code = Quillon::analyzeQR<VessaQRCodeVerification>(verification("AQID", ""));
    EXPECT_EQ(detail::QRCodeAccess::seed(code), (Data{1, 2, 3}));
    EXPECT_EQ(detail::QRCodeAccess::nonce(code), Data{});
    EXPECT_EQ(std::get<VessaQRCodeVerification>(Quillon::analyzeQR(verification("AQID", ""))), code);
}

TEST_F(QuillonTest, TheQrTextIsLoggedOnlyWithKeys) {
    oslog::Capture capture;
    const std::string text = kinit(true, underCode_);
    for (const LogLevels &levels : {LogLevels::debug, LogLevels::debug | LogLevels::keys}) {
        Quillon::setLogLevel(levels);
        Quillon::analyzeQR(text);
    }
    std::vector<std::string> analyzing;
    for (const oslog::Record &record : capture.records())
        if (record.message.starts_with("Analyzing QR: ")) analyzing.push_back(record.message);
    EXPECT_EQ(analyzing, std::vector<std::string>{"Analyzing QR: " + text});
}

TEST(Certificate, PemBecomesDerWhateverTheLineEnds) {
    const Data der = randomBytes(300);
    std::string body = coding::base64Encode(der);
    std::string lf = "-----BEGIN CERTIFICATE-----\n", crlf = "-----BEGIN CERTIFICATE-----\r\n";
    for (std::size_t at = 0; at < body.size(); at += 64) {
        lf += body.substr(at, 64) + "\n";
        crlf += body.substr(at, 64) + "\r\n";
    }
    lf += "-----END CERTIFICATE-----\n";
    crlf += "-----END CERTIFICATE-----\r\n";
    EXPECT_EQ(Certificate::toDER(utf8Data(lf)), der);
    EXPECT_EQ(Certificate::toDER(utf8Data(crlf)), der);
    EXPECT_EQ(Certificate::toDER(utf8Data(lf + lf)), [&] {
        Data twice = der;
        twice.insert(twice.end(), der.begin(), der.end());
        return twice;
    }());
    for (const Data &bad : {utf8Data(lf + " "), der, Data{}})
        expectError([&] { Certificate::toDER(bad); }, VessaError::Case::unsupportedCertificate);
}

// The encodings in the engine's machine-wide Root store, one hexadecimal line each, as a fresh process sees them.
QL_CHILD_BODY(ListRootStore) {
    environment();
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (store == nullptr) return 1;
    for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store, nullptr); certificate != nullptr;
         certificate = CertEnumCertificatesInStore(store, certificate))
        std::printf("%s\n", host::testing::hex({certificate->pbCertEncoded, certificate->cbCertEncoded}).c_str());
    CertCloseStore(store, 0);
    return 0;
}

TEST_F(QuillonTest, TheRootCertificateOfTheChosenTypeReplacesTheRootStore) {
    const std::filesystem::path folder = host::testing::freshFolder("pem");
    const std::string pem = (environment().resources / fileName(RootCertificateType::production)).string();
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=root "
                           "-days 2 -keyout '" +
                           (folder / "key.pem").string() + "' -out '" + pem + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::string der =
        host::testing::shellOutput("openssl x509 -in '" + pem + "' -outform DER | od -An -v -tx1 | tr -d ' \\n'");
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(url(RootCertificateType::development), environment().resources / "development_root_cert.crt");

    // A fresh process of the test tree sees the engine's store as the SDK left it.
    const host::testing::EnvironmentVariables tree{{"ZT_FRESH_PROCESS_TEST", "1"}};
    Quillon::setRootCertificateType(RootCertificateType::production);
    EXPECT_EQ(host::testing::runChild("ListRootStore", tree).output, der + "\n");

    oslog::Capture capture;
    Quillon::setLogLevel(LogLevels::debug);
    Quillon::setRootCertificateType(RootCertificateType::development);
    EXPECT_EQ(host::testing::runChild("ListRootStore", tree).output, "");
    bool logged = false;
    for (const oslog::Record &record : capture.records())
        logged =
            logged || (record.type == oslog::LogType::error &&
                       record.message.starts_with("Не удалось установить сертификат для взаимодействия с сервером. "));
    EXPECT_TRUE(logged);
}

TEST_F(QuillonTest, SetUpCallsReachTheirPlaces) {
    Quillon::initialize();
    Quillon::initialize();
    const std::filesystem::path keychain = environment().privateFolder / keychain::databaseFileName;
    EXPECT_EQ(host::testing::shellOutput("sqlite3 '" + keychain.string() + "' 'SELECT count(*) FROM keys;'"), "1\n");
    EXPECT_TRUE(SecureEnclave::local().localKeyPair());

    Quillon::setDeviceProperties("dev", "push", "hash", "device-uid", "provider-uid", "+100", std::nullopt);
    EXPECT_EQ(Device::notificationService(), (Device::NotificationService{"hash", "device-uid", "provider-uid"}));
    Quillon::setDeviceProperties("dev2", "push2", std::nullopt, "a@b.c");
    EXPECT_EQ(Device::notificationService(), std::nullopt);
    EXPECT_EQ(Device::name(), "dev2");
    EXPECT_EQ(Device::deviceToken(), "push2");
    EXPECT_EQ(Device::phoneNumber(), std::nullopt);
    EXPECT_EQ(Device::email(), "a@b.c");

    EXPECT_EQ(Quillon::version(), "2.0");
    Quillon::setVersion("2.1");
    EXPECT_EQ(Quillon::version(), "2.1");

    // The generator starts on the main queue, after the call has returned.
    DispatchQueue::drainMainManually();
    Quillon::initRNG();
    EXPECT_GE(DispatchQueue::main().drain(), 1u);
}

}  // namespace
}  // namespace quillon
