// The standard Windows CA client: the form posts of "certfnsh.asp", the reading of the pages it answers with and
// the downloads of the CA certificate, its chain and its CRLs.
#include <enroll/mscastd_request.h>

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <http/url_retriever.h>
#include <winapi/errors.h>

#include "enroll_text.h"

namespace {

using zt::enroll::Narrow;
using zt::enroll::WithoutTrailingSlash;

std::atomic<unsigned> g_timeoutMs{MSCAstdRequest::kTimeoutMs};

constexpr char kFriendlyTypePrefix[] = "CryptKv%3A";
constexpr int kFriendlyLetters = 20;
constexpr char kSubmitPage[] = "/certfnsh.asp";

// Hands the text out as a new BSTR; NTE_FAIL when the code page cannot hold it.
HRESULT OutText(const std::string &text, BSTR *out) {
    *out = ConvertStringToBSTR(text.c_str());
    return *out ? S_OK : static_cast<HRESULT>(NTE_FAIL);
}

// One exchange with the CA through a retriever of its own, which keeps its server and host-name checks. S_OK with
// the page for status 200; NTE_FAIL for any other status the CA answered with; the retriever's error when no
// answer came.
HRESULT Fetch(const std::string &url, const std::string *form, std::string *page, std::string *header) {
    UrlRetriever retriever;
    retriever.set_timeout(g_timeoutMs.load());
    if (form) {
        retriever.set_postmessage(*form);
        retriever.set_raw_post(1);
    }
    const bool retrieved = retriever.retrieve_url(url.c_str());
    if (retriever.get_code() != 0 && retriever.get_code() != 200) return static_cast<HRESULT>(NTE_FAIL);
    if (!retrieved) return static_cast<HRESULT>(retriever.get_error());
    if (retriever.get_code() != 200) return static_cast<HRESULT>(NTE_FAIL);
    page->assign(reinterpret_cast<const char *>(retriever.get_data()), retriever.get_data_len());
    if (header) header->assign(retriever.get_header(), retriever.get_header_len());
    return S_OK;
}

// The friendly type the pending request is found by in the CA's cookie: the prefix and 20 letters 'A' to 'Y' from
// the operating system's random source (the process-wide C generator is other code's to seed). Empty when the
// source fails.
std::string FriendlyType() {
    std::string text = kFriendlyTypePrefix;
    unsigned char pool[32];
    while (text.size() < sizeof kFriendlyTypePrefix - 1 + kFriendlyLetters) {
        const ssize_t got = getrandom(pool, sizeof pool, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return {};
        for (ssize_t i = 0; i < got && text.size() < sizeof kFriendlyTypePrefix - 1 + kFriendlyLetters; ++i) {
            // 250 is the largest multiple of 25 a byte holds: bytes above it are drawn again, so no letter is likelier.
            if (pool[i] < 250) text.push_back(static_cast<char>('A' + pool[i] % 25));
        }
    }
    return text;
}

// The request id of a pending submission: the number behind the last "%5B" before the friendly type in the
// header text; 0 when either is missing.
long PendingRequestId(const std::string &header, const std::string &friendlyType) {
    const size_t at = header.find(friendlyType);
    if (at == std::string::npos) return 0;
    const size_t open = header.rfind("%5B", at);
    if (open == std::string::npos) return 0;
    return std::strtol(header.c_str() + open + 3, nullptr, 10);
}

}  // namespace

void MSCAstdRequest::SetTimeoutForTesting(unsigned milliseconds) {
    g_timeoutMs = milliseconds ? milliseconds : kTimeoutMs;
}

bool MSCAstdRequest::ExtractCertificate(const std::string &page) {
    size_t at = page.find("sPKCS7=\"\"");
    if (at == std::string::npos) return false;
    std::string collected;
    while ((at = page.find("sPKCS7=sPKCS7", at)) != std::string::npos) {
        const size_t open = page.find('"', at);
        const size_t close = open == std::string::npos ? open : page.find('"', open + 1);
        if (close == std::string::npos) return false;
        collected.append(page, open + 1, close - open - 1);
        collected.push_back('\n');
        at = close;
    }
    certificate_ = std::move(collected);
    return true;
}

MSCAstdRequest::Answer MSCAstdRequest::Analyse(const std::string &page) {
    if (page.find("locDenied") != std::string::npos) {
        disposition_ = CR_DISP_DENIED;
    } else if (page.find("locReqFailed") != std::string::npos || page.find("locIssRev") != std::string::npos) {
        disposition_ = CR_DISP_ERROR;
    } else if (page.find("locTimeoutWarning") != std::string::npos) {
        return Answer::kPending;
    } else if (ExtractCertificate(page)) {
        issued_ = true;
        disposition_ = CR_DISP_ISSUED;
    } else {
        disposition_ = CR_DISP_ERROR;
    }
    return Answer::kDisposition;
}

HRESULT MSCAstdRequest::GetRequestParams(BSTR, BSTR, BSTR *, BSTR *, unsigned int *, std::vector<AttrTriple> *) {
    return E_NOTIMPL;
}

HRESULT MSCAstdRequest::Submit(int, BSTR request, BSTR, BSTR caAddress, int *disposition) {
    if (!request || !caAddress) return static_cast<HRESULT>(NTE_FAIL);
    std::unique_ptr<char[]> narrow(ConvertBSTRToString(request));
    if (!narrow) return static_cast<HRESULT>(NTE_FAIL);
    std::string encoded;
    for (const char *p = narrow.get(); *p; ++p) {
        if (*p == '\r' || *p == '\n') continue;
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%X", static_cast<unsigned char>(*p));
        encoded += escape;
    }
    const std::string friendlyType = FriendlyType();
    if (friendlyType.empty()) return static_cast<HRESULT>(NTE_FAIL);
    const std::string form =
        "CertRequest=" + encoded + "&Mode=newreq&TargetStoreFlags=0&SaveCert=no&FriendlyType=" + friendlyType;

    std::string page;
    std::string header;
    const HRESULT fetched = Fetch(WithoutTrailingSlash(Narrow(caAddress)) + kSubmitPage, &form, &page, &header);
    if (fetched != S_OK) {
        disposition_ = CR_DISP_ERROR;
    } else if (Analyse(page) == Answer::kPending) {
        const long id = PendingRequestId(header, friendlyType);
        disposition_ = id != 0 ? CR_DISP_UNDER_SUBMISSION : CR_DISP_ERROR;
        if (id != 0) requestId_ = static_cast<int>(id);
    }
    if (disposition) *disposition = disposition_;
    return fetched;
}

HRESULT MSCAstdRequest::RetrievePending(int requestId, BSTR caAddress, int *disposition) {
    if (!caAddress) return static_cast<HRESULT>(NTE_FAIL);
    // The whole id: one cut to its first digits would ask the CA about another request.
    const std::string form = "Mode=chkpnd&TargetStoreFlags=0&SaveCert=no&ReqID=" + std::to_string(requestId);
    std::string page;
    const HRESULT fetched = Fetch(Narrow(caAddress) + kSubmitPage, &form, &page, nullptr);
    if (fetched != S_OK) {
        disposition_ = CR_DISP_ERROR;
    } else if (Analyse(page) == Answer::kPending) {
        disposition_ = CR_DISP_UNDER_SUBMISSION;
        requestId_ = requestId;
    }
    if (disposition) *disposition = disposition_;
    return fetched;
}

HRESULT MSCAstdRequest::GetRequestId(int *requestId) {
    if (requestId_ == -1) return static_cast<HRESULT>(NTE_FAIL);
    if (!requestId) return E_INVALIDARG;
    *requestId = requestId_;
    return S_OK;
}

HRESULT MSCAstdRequest::GetCertificate(int flags, BSTR *text) {
    if (!issued_) return static_cast<HRESULT>(NTE_FAIL);
    if (flags & CR_OUT_CRLS) return E_NOTIMPL;
    if (!text) return E_INVALIDARG;
    *text = nullptr;
    switch (flags & CR_OUT_BASE64REQUESTHEADER) {
    case CR_OUT_BASE64HEADER:
        return OutText(szBeginCert + certificate_ + szEndCert, text);
    case CR_OUT_BASE64:
        return OutText(certificate_, text);
    case CR_OUT_BINARY:
        return E_NOTIMPL;
    default:
        return static_cast<HRESULT>(NTE_FAIL);
    }
}

HRESULT MSCAstdRequest::GetCACertificate(int, BSTR caAddress, int flags, BSTR *text) {
    const int form = flags & CR_OUT_BASE64REQUESTHEADER;
    if (form == CR_OUT_BINARY) return E_NOTIMPL;
    if (!caAddress) return static_cast<HRESULT>(NTE_FAIL);
    if (!text) return E_INVALIDARG;
    *text = nullptr;
    const char *page = (flags & CR_OUT_CHAIN) ? "/certnew.p7b" : "/certnew.cer";
    std::string answer;
    const HRESULT fetched =
        Fetch(WithoutTrailingSlash(Narrow(caAddress)) + page + "?ReqID=CACert&enc=b64", nullptr, &answer, nullptr);
    if (fetched != S_OK) return fetched;
    if (form == CR_OUT_BASE64HEADER) return OutText(answer, text);
    const size_t begin = answer.find(szBeginCert);
    const size_t end = answer.find(szEndCert);
    if (begin == std::string::npos || end == std::string::npos) return static_cast<HRESULT>(NTE_FAIL);
    const size_t from = begin + sizeof szBeginCert - 1;
    return OutText(end > from ? answer.substr(from, end - from) : std::string(), text);
}

HRESULT MSCAstdRequest::GetCAProperty(BSTR caAddress, int propertyId, int propertyIndex, int propertyType, int flags,
                                      void **value) {
    if (!value) return E_INVALIDARG;
    if (propertyId == CR_PROP_CASIGCERTCOUNT) {
        if (propertyType != PROPTYPE_LONG) return static_cast<HRESULT>(NTE_INVALID_PARAMETER);
        *reinterpret_cast<int *>(value) = 1;
        return S_OK;
    }
    char index[7];
    std::snprintf(index, sizeof index, "%d", propertyIndex);
    std::string target;
    const char *begin = szBeginCert;
    const char *end = szEndCert;
    const bool crl = propertyId == CR_PROP_BASECRL || propertyId == CR_PROP_DELTACRL;
    if (crl) {
        target = std::string("/certcrl.crl?Type=") + (propertyId == CR_PROP_BASECRL ? "base" : "delta") +
                 "&Renewal=" + index;
        begin = szBeginCRL;
        end = szEndCRL;
    } else if (propertyId == CR_PROP_CASIGCERTCHAIN) {
        target = std::string("/certnew.p7b?ReqID=CACert&Renewal=") + index;
    } else {
        return E_NOTIMPL;
    }
    target += "&enc=b64";
    if (propertyType != PROPTYPE_BINARY) return static_cast<HRESULT>(NTE_INVALID_PARAMETER);
    switch (flags) {
    case CR_OUT_BASE64X509CRLHEADER:
        if (!crl) return static_cast<HRESULT>(NTE_INVALID_PARAMETER);
        break;
    case CR_OUT_BASE64:
        break;
    case CR_OUT_BASE64HEADER:
        if (crl) return static_cast<HRESULT>(NTE_INVALID_PARAMETER);
        break;
    default:
        return E_NOTIMPL;
    }
    if (!caAddress) return static_cast<HRESULT>(NTE_FAIL);

    std::string answer;
    const HRESULT fetched = Fetch(WithoutTrailingSlash(Narrow(caAddress)) + target, nullptr, &answer, nullptr);
    if (fetched != S_OK) return fetched;
    const size_t at = answer.find(begin);
    if (at == std::string::npos) return static_cast<HRESULT>(NTE_BAD_DATA);
    BSTR *out = reinterpret_cast<BSTR *>(value);
    *out = nullptr;
    if (flags != CR_OUT_BASE64) return OutText(answer, out);
    const size_t from = at + std::char_traits<char>::length(begin);
    const size_t to = answer.find(end, from);
    return OutText(answer.substr(from, to == std::string::npos ? std::string::npos : to - from), out);
}
