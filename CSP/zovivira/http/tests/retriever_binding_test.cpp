// The retriever through its binding table: a failed binding, every libcurl code through a perform that
// answers it, and the options as a recording table sees them on their way to libcurl.
// The form option and codes are libcurl's deprecated ones, as in the retriever: naming them is no fault.
#define CURL_DISABLE_DEPRECATION
#include <gtest/gtest.h>

#include <cstdarg>
#include <map>

#include <http/url_retriever.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "curl_binding.h"
#include "loopback_server.h"

using loopback_http::LoopbackServer;
using loopback_http::Reply;
namespace internal = UrlRetrieverInternal;

namespace {

constexpr const char *kUseSignals = "\\config\\Parameters\\CurlUseSignals";
constexpr const char *kThumbprint = "0123456789abcdef0123456789ABCDEF01234567";

// What the recording entries saw and how they answer. One test at a time uses them.
struct Recorder {
    std::vector<std::pair<CURLoption, std::string>> options;  // the option and its value as text
    CURLoption refused = CURLOPT_LASTENTRY;
    CURLcode refusal = CURLE_OK;
    bool answer = false;  // perform answers `answered` without a transfer
    CURLcode answered = CURLE_OK;
    int performed = 0;
    internal::EasyEntries libcurl{};
};
Recorder recorder;

bool IsText(CURLoption option) {
    switch (option) {
    case CURLOPT_URL:
    case CURLOPT_PROXY:
    case CURLOPT_PROXYUSERPWD:
    case CURLOPT_SSLCERTTYPE:
    case CURLOPT_SSLCERT:
    case CURLOPT_USERAGENT:
    case CURLOPT_PROTOCOLS_STR:
    case CURLOPT_REDIR_PROTOCOLS_STR:
        return true;
    default:
        return false;
    }
}

CURLcode RecordingSetopt(CURL *handle, long option, ...) {
    va_list arguments;
    va_start(arguments, option);
    const internal::SetoptValue value = internal::TakeSetoptValue(option, arguments);
    va_end(arguments);
    std::string text;
    switch (value.kind) {
    case internal::SetoptValue::kNumber:
        text = std::to_string(value.number);
        break;
    case internal::SetoptValue::kOffset:
        text = std::to_string(value.offset);
        break;
    case internal::SetoptValue::kPointer:
        // Objects, strings and functions all pass as one pointer.
        if (IsText(static_cast<CURLoption>(option)) && value.pointer != nullptr)
            text = static_cast<const char *>(value.pointer);
        break;
    }
    const CURLcode code = option == recorder.refused
                              ? recorder.refusal
                              : internal::PassSetopt(recorder.libcurl.setopt, handle, option, value);
    recorder.options.emplace_back(static_cast<CURLoption>(option), text);
    return code;
}

CURLcode RecordingPerform(CURL *handle) {
    ++recorder.performed;
    return recorder.answer ? recorder.answered : recorder.libcurl.perform(handle);
}

// Puts the recording entries in for one test and libcurl's back after it.
class RecordingTable : public testing::Test {
protected:
    void SetUp() override {
        recorder = Recorder{};
        internal::EasyEntries entries{nullptr, nullptr, &RecordingSetopt, &RecordingPerform};
        internal::EasyEntries current{};
        ASSERT_TRUE(internal::ReplaceEasyEntries(entries, &current));
        recorder.libcurl = current;
        entries.init = current.init;
        entries.cleanup = current.cleanup;
        ASSERT_TRUE(internal::ReplaceEasyEntries(entries, nullptr));
        support_registry_delete_param(kUseSignals, nullptr);
    }
    void TearDown() override {
        internal::ReplaceEasyEntries(recorder.libcurl, nullptr);
        support_registry_delete_param(kUseSignals, nullptr);
    }

    std::vector<CURLoption> Options() const {
        std::vector<CURLoption> options;
        for (const auto &[option, value] : recorder.options) options.push_back(option);
        return options;
    }
    std::string ValueOf(CURLoption wanted) const {
        for (const auto &[option, value] : recorder.options) {
            if (option == wanted) return value;
        }
        return "<not set>";
    }
};

}  // namespace

TEST(RetrieverBinding, AFailedBindingRefusesEveryRetrievalWithoutNetworkWork) {
    LoopbackServer server;
    server.Script("/doc", Reply::Text(200, "x"));
    internal::ResetBindingForTesting(true);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UrlRetriever retriever;
        EXPECT_FALSE(retriever.retrieve_url(server.Url("/doc").c_str()));
        EXPECT_EQ(retriever.get_error(), 0x80029C4Au);
    }
    EXPECT_FALSE(internal::curl_global_handle.CURLAvailable());
    EXPECT_FALSE(internal::ReplaceEasyEntries({}, nullptr));
    EXPECT_EQ(server.Accepted(), 0u);

    internal::ResetBindingForTesting(false);
    UrlRetriever retriever;
    EXPECT_TRUE(retriever.retrieve_url(server.Url("/doc").c_str()));
    EXPECT_NE(internal::curl_global_handle.handle, nullptr);
}

TEST_F(RecordingTable, EveryLibcurlCodeGivesItsError) {
    const std::map<int, DWORD> listed = {
        {1, 12006},  {2, 12004},  {3, 12005},  {5, 12178},  {6, 12007},  {7, 12029},  {18, 12030},
        {22, 12030}, {23, 12030}, {26, 12030}, {27, 8},     {28, 12002}, {35, 12175}, {37, 12030},
        {42, 12004}, {43, 12004}, {45, 12004}, {52, 12030}, {53, 12004}, {55, 12030}, {56, 12030},
        {58, 12169}, {59, 12004}, {60, 12045}, {61, 12152},
    };
    recorder.answer = true;
    for (int code = 1; code <= 100; ++code) {
        SCOPED_TRACE(code);
        recorder.answered = static_cast<CURLcode>(code);
        UrlRetriever retriever;
        EXPECT_FALSE(retriever.retrieve_url("http://127.0.0.1:9/"));
        auto found = listed.find(code);
        EXPECT_EQ(retriever.get_error(), found != listed.end() ? found->second : 0x80090020u);
        EXPECT_EQ(retriever.get_connection_error(), retriever.get_error());
    }
    // A transfer without any HTTP status (nothing performed) succeeds as a fresh document.
    recorder.answered = CURLE_OK;
    UrlRetriever retriever;
    EXPECT_TRUE(retriever.retrieve_url("http://127.0.0.1:9/"));
    EXPECT_EQ(retriever.get_code(), 0);
    EXPECT_EQ(retriever.is_modified(), 1);
    EXPECT_EQ(retriever.get_connection_error(), 12030u);
}

TEST_F(RecordingTable, AFreshObjectSetsOnlyTheFixedOptions) {
    recorder.answer = true;
    UrlRetriever retriever;
    ASSERT_TRUE(retriever.retrieve_url("http://127.0.0.1:9/doc"));
    EXPECT_EQ(Options(), (std::vector<CURLoption>{CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_URL,
                                                  CURLOPT_FOLLOWLOCATION, CURLOPT_MAXREDIRS, CURLOPT_WRITEFUNCTION,
                                                  CURLOPT_WRITEDATA, CURLOPT_PROXY, CURLOPT_FILETIME,
                                                  CURLOPT_USERAGENT, CURLOPT_WRITEHEADER, CURLOPT_HEADERFUNCTION}));
    // No proxy named: none, not one from the environment.
    EXPECT_EQ(ValueOf(CURLOPT_PROXY), "");
    EXPECT_EQ(ValueOf(CURLOPT_PROTOCOLS_STR), "http");
    EXPECT_EQ(ValueOf(CURLOPT_REDIR_PROTOCOLS_STR), "http");
    EXPECT_EQ(ValueOf(CURLOPT_URL), "http://127.0.0.1:9/doc");
    EXPECT_EQ(ValueOf(CURLOPT_FOLLOWLOCATION), "1");
    EXPECT_EQ(ValueOf(CURLOPT_MAXREDIRS), "10");
    EXPECT_EQ(ValueOf(CURLOPT_USERAGENT), "UrlRetriever (Mozilla MSIE 6 Win 2000)");
    EXPECT_EQ(recorder.performed, 1);
}

TEST_F(RecordingTable, EverySettingSetsItsOptionsInOrder) {
    recorder.answer = true;
    std::vector<std::string> headers = {"X-A: 1"};
    UrlRetriever::FormFields fields = {{"CURLOPT_POST", "1"}};
    UrlRetriever retriever;
    retriever.set_timeout(15000);
    retriever.set_proxy_addr("127.0.0.1:3128");
    retriever.set_proxy_auth("user:password");
    FILETIME time{};
    uint64_t ticks = 116444736000000000ull + 1445412480ull * 10000000ull;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    retriever.set_last_modified(time);
    retriever.set_verify_server(0);
    retriever.set_verify_host(0);
    retriever.set_client_cert(kThumbprint, 0);
    retriever.set_headers(headers);
    retriever.set_postfields(fields);
    retriever.set_postmessage("raw");
    ASSERT_TRUE(retriever.retrieve_url("http://127.0.0.1:9/doc"));
    EXPECT_EQ(Options(),
              (std::vector<CURLoption>{CURLOPT_PROTOCOLS_STR,  CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_URL,
                                       CURLOPT_FOLLOWLOCATION, CURLOPT_MAXREDIRS,           CURLOPT_WRITEFUNCTION,
                                       CURLOPT_WRITEDATA,      CURLOPT_TIMEOUT_MS,          CURLOPT_PROXY,
                                       CURLOPT_PROXYUSERPWD,   CURLOPT_TIMEVALUE,           CURLOPT_FILETIME,
                                       CURLOPT_SSL_VERIFYPEER, CURLOPT_SSL_VERIFYHOST,      CURLOPT_SSLCERTTYPE,
                                       CURLOPT_SSLCERT,        CURLOPT_HTTPHEADER,          CURLOPT_HTTPPOST,
                                       CURLOPT_POSTFIELDSIZE,  CURLOPT_POSTFIELDS,          CURLOPT_USERAGENT,
                                       CURLOPT_WRITEHEADER,    CURLOPT_HEADERFUNCTION}));
    EXPECT_EQ(ValueOf(CURLOPT_TIMEOUT_MS), "15000");
    EXPECT_EQ(ValueOf(CURLOPT_TIMEVALUE), "1445412480");
    EXPECT_EQ(ValueOf(CURLOPT_SSL_VERIFYPEER), "0");
    EXPECT_EQ(ValueOf(CURLOPT_SSL_VERIFYHOST), "0");
    EXPECT_EQ(ValueOf(CURLOPT_POSTFIELDSIZE), "3");
}

TEST_F(RecordingTable, TheFirstRefusedOptionEndsTheRetrieval) {
    recorder.answer = true;
    for (CURLoption option :
         {CURLOPT_PROTOCOLS_STR, CURLOPT_URL, CURLOPT_MAXREDIRS, CURLOPT_WRITEDATA, CURLOPT_TIMEOUT_MS, CURLOPT_PROXY,
          CURLOPT_TIMEVALUE, CURLOPT_SSLCERT, CURLOPT_HTTPHEADER, CURLOPT_USERAGENT, CURLOPT_HEADERFUNCTION}) {
        SCOPED_TRACE(option);
        recorder.options.clear();
        recorder.performed = 0;
        recorder.refused = option;
        recorder.refusal = CURLE_BAD_FUNCTION_ARGUMENT;
        std::vector<std::string> headers = {"X-A: 1"};
        UrlRetriever retriever;
        retriever.set_timeout(1000);
        retriever.set_proxy_addr("127.0.0.1:3128");
        retriever.set_last_modified(FILETIME{});
        retriever.set_client_cert(kThumbprint, 1);
        retriever.set_headers(headers);
        EXPECT_FALSE(retriever.retrieve_url("http://127.0.0.1:9/"));
        EXPECT_EQ(retriever.get_error(), 12004u);
        EXPECT_EQ(recorder.options.back().first, option);
        EXPECT_EQ(recorder.performed, 0);
    }
    // Only the document time may be refused: the transfer goes on without it.
    recorder.options.clear();
    recorder.refused = CURLOPT_FILETIME;
    UrlRetriever retriever;
    EXPECT_TRUE(retriever.retrieve_url("http://127.0.0.1:9/"));
    EXPECT_EQ(recorder.options.back().first, CURLOPT_HEADERFUNCTION);
}

TEST_F(RecordingTable, ARefusedPeerSwitchIsPrintedWithItsCode) {
    recorder.answer = true;
    recorder.refused = CURLOPT_SSL_VERIFYPEER;
    recorder.refusal = CURLE_NOT_BUILT_IN;
    UrlRetriever retriever;
    retriever.set_verify_server(0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(retriever.retrieve_url("http://127.0.0.1:9/"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "4 \n");
    EXPECT_EQ(retriever.get_error(), NTE_FAIL);
}

TEST_F(RecordingTable, SignalsAreSwitchedOffOnlyWhenTheConfigurationSaysSo) {
    recorder.answer = true;
    struct Case {
        int value;  // -1: no value
        bool noSignal;
    };
    for (Case c : {Case{-1, false}, Case{1, false}, Case{0, true}}) {
        SCOPED_TRACE(c.value);
        if (c.value < 0) {
            support_registry_delete_param(kUseSignals, nullptr);
        } else {
            ASSERT_EQ(support_registry_put_bool(kUseSignals, static_cast<DWORD>(c.value)), 0u);
        }
        recorder.options.clear();
        UrlRetriever retriever;
        ASSERT_TRUE(retriever.retrieve_url("http://127.0.0.1:9/"));
        EXPECT_EQ(ValueOf(CURLOPT_NOSIGNAL), c.noSignal ? "1" : "<not set>");
        if (c.noSignal) {
            EXPECT_EQ(recorder.options.front().first, CURLOPT_NOSIGNAL);
        }
    }
}

TEST_F(RecordingTable, TheStoreTextNamesTheMachineStoreExactlyWhenAskedTo) {
    recorder.answer = true;
    struct Case {
        int machine;
        const char *type;
    };
    for (Case c : {Case{0, "CERT_SHA1_HASH_PROP_ID:CERT_SYSTEM_STORE_CURRENT_USER:MY"},
                   Case{1, "CERT_SHA1_HASH_PROP_ID:CERT_SYSTEM_STORE_LOCAL_MACHINE:MY"},
                   Case{-7, "CERT_SHA1_HASH_PROP_ID:CERT_SYSTEM_STORE_LOCAL_MACHINE:MY"}}) {
        SCOPED_TRACE(c.machine);
        recorder.options.clear();
        UrlRetriever retriever;
        retriever.set_client_cert(kThumbprint, c.machine);
        ASSERT_TRUE(retriever.retrieve_url("http://127.0.0.1:9/"));
        EXPECT_EQ(ValueOf(CURLOPT_SSLCERTTYPE), c.type);
        EXPECT_EQ(ValueOf(CURLOPT_SSLCERT), kThumbprint);
    }
    // Clearing the thumbprint keeps the store choice but sends no certificate.
    recorder.options.clear();
    UrlRetriever cleared;
    cleared.set_client_cert(kThumbprint, 1);
    cleared.set_client_cert(nullptr, 0);
    ASSERT_TRUE(cleared.retrieve_url("http://127.0.0.1:9/"));
    EXPECT_EQ(ValueOf(CURLOPT_SSLCERTTYPE), "<not set>");
}

namespace {

int appends_left = 0;
curl_slist *FailingAppend(curl_slist *list, const char *line) {
    if (appends_left-- <= 0) return nullptr;
    return curl_slist_append(list, line);
}
CURLFORMcode FailingFormAdd(curl_httppost **, curl_httppost **, ...) { return CURL_FORMADD_MEMORY; }

}  // namespace

TEST_F(RecordingTable, AHeaderListOrFormThatCannotBeBuiltFailsTheRetrieval) {
    internal::CURLGlobalInit &table = internal::curl_global_handle;
    std::vector<std::string> headers = {"X-A: 1", "X-B: 2"};
    UrlRetriever::FormFields fields = {{"a", "1"}};

    internal::SlistAppend append = table.curl_slist_append;
    table.curl_slist_append = &FailingAppend;
    appends_left = 1;
    UrlRetriever withHeaders;
    withHeaders.set_headers(headers);
    EXPECT_FALSE(withHeaders.retrieve_url("http://127.0.0.1:9/"));
    table.curl_slist_append = append;
    EXPECT_EQ(withHeaders.get_error(), ERROR_NOT_ENOUGH_MEMORY);

    internal::FormAdd formadd = table.curl_formadd;
    table.curl_formadd = &FailingFormAdd;
    UrlRetriever withForm;
    withForm.set_postfields(fields);
    EXPECT_FALSE(withForm.retrieve_url("http://127.0.0.1:9/"));
    table.curl_formadd = formadd;
    EXPECT_EQ(withForm.get_error(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(recorder.performed, 0);
}
