// The engine's one HTTP client: an object holds the settings of one request, performs it through libcurl
// when retrieve_url is called and then holds the reply's body, header text, status and error code.
//
// Only http is fetched, for the request and for every redirect; https runs through the engine's TLS back
// end once it has registered itself, and fails with 12006 before that. An object is used by one thread at
// a time; callers make one per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <winapi/export.h>
#include <winapi/types.h>

class ZT_EXPORT IUrlRetriever {
public:
    virtual bool retrieve_url(const char *url) = 0;
    virtual void set_postmessage(const std::string &body) = 0;
    virtual void set_headers(const std::vector<std::string> &headers) = 0;
    virtual const unsigned char *get_data() const = 0;
    virtual size_t get_data_len() const = 0;
    virtual DWORD get_connection_error() const = 0;
    virtual int64_t get_code() const = 0;
    virtual void context_init() = 0;
    virtual void set_verify_host(int verify) = 0;
    virtual void set_verify_server(int verify) = 0;
    virtual void set_return_error_message(int value) = 0;
    virtual void set_timeout(unsigned milliseconds) = 0;
    virtual ~IUrlRetriever();
};

class ZT_EXPORT UrlRetriever : public IUrlRetriever {
public:
    // The flag of set_flags that bounds the reply: a body (or header text) that would grow beyond
    // kReplyCap bytes stops the transfer, which then fails with 12030 and leaves nothing of that reply's
    // body behind. It lies above the retrieval flags 0x1 to 0x8 that object retrieval passes along.
    static constexpr unsigned kFlagCapReply = 0x00010000u;
    static constexpr size_t kReplyCap = size_t{64} << 20;

    using FormFields = std::vector<std::pair<std::string, std::string>>;

    UrlRetriever();
    ~UrlRetriever() override;
    UrlRetriever(const UrlRetriever &) = delete;
    UrlRetriever &operator=(const UrlRetriever &) = delete;

    // Performs the request; true on success. On failure get_error says why: a status other than 0, 200
    // and 301 as itself, a libcurl failure as a Windows HTTP client code (12002 time-out, 12006 scheme
    // refused, 12007 unknown host, 12029 no connection, 12030 broken transfer, 12169 client certificate),
    // 8 for memory, 0x80029C4A without libcurl, NTE_FAIL otherwise. A second call on the same object
    // appends to the body and header text of the first and never clears the error.
    bool retrieve_url(const char *url) override;

    void set_timeout(unsigned milliseconds) override;  // 0: no time-out
    void set_flags(unsigned flags);  // OR-ed into the flags
    void set_proxy_addr(const char *address);
    void set_proxy_auth(const char *credentials);  // "user:password"
    // Sent as a time value, never as a condition: the request carries no If-Modified-Since.
    void set_last_modified(FILETIME time);
    // The caller's vectors are referred to, not copied: they must live unchanged until retrieve_url returns.
    void set_postfields(const FormFields &fields);
    void set_headers(const std::vector<std::string> &headers) override;  // whole lines "Name: value"

    // The raw POST body (copied). A non-empty raw body makes the request a plain POST of it, even when
    // form fields are set; with an empty one, form fields make a multipart POST and no fields a GET.
    void set_postmessage(const unsigned char *bytes, size_t length);
    void set_postmessage(const char *text);  // without its NUL; null empties the body
    void set_postmessage(const std::string &body) override;
    // Non-zero: the request is a plain POST of the raw body even when that is empty (no form is sent).
    // context_init drops it together with the raw body.
    void set_raw_post(int raw);

    void set_verify_server(int verify) override;
    void set_verify_host(int verify) override;
    void set_return_error_message(int value) override;
    // The client certificate by SHA-1 thumbprint (40 hexadecimal characters), from the local machine's
    // "MY" store when machine is non-zero, else from the current user's; null stops using one.
    void set_client_cert(const char *thumbprint, int machine);

    const unsigned char *get_data() const override;
    size_t get_data_len() const override;
    const char *get_header() const;
    size_t get_header_len() const;
    int64_t get_code() const override;
    DWORD get_error() const;
    // The error when set; else 0 for status 200 and 301, 12030 for any other (also for status 0).
    DWORD get_connection_error() const override;
    int is_modified() const;  // 1 when the last retrieval delivered a fresh document (status 0 or 200)
    FILETIME last_modified() const;  // the document's time (0 when the server gave none)

    // Prepares another request: drops the raw body and the body and forgets the header lines; keeps the
    // header text, the form fields, the error, the status and every setting.
    void context_init() override;

private:
    std::vector<unsigned char> body_;
    std::string header_;
    std::string thumbprint_;
    std::string proxyAddress_;
    std::string proxyCredentials_;
    uint32_t flags_ = 0;
    uint32_t timeout_ = 0;
    FILETIME lastModified_{};
    int lastModifiedSet_ = 0;
    int modified_ = 0;
    int verifyServer_ = 1;
    int verifyHost_ = 1;
    int useClientCert_ = 0;
    int returnErrorMessage_ = 0;
    DWORD error_ = 0;
    const FormFields *postFields_ = nullptr;
    const std::vector<std::string> *headers_ = nullptr;
    int64_t code_ = 0;
    std::vector<unsigned char> rawBody_;
    int machineStore_ = 0;
    int rawPost_ = 0;

    bool Retrieve(const char *url);
    // The retriever's one refusal: the code its error answers afterwards, and false.
    bool Refuse(DWORD code);
};
