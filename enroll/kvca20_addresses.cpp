// The CA 2.0 client's REST addresses and Basic credentials line.
#include <enroll/kvca20_addresses.h>

#include <cstring>

#include <atl/atlenc.h>
#include <secmem/secret_string.h>

namespace kvca20 {
namespace {

// text split at its last "/": what comes before it and what comes after it (all of it before when none).
void SplitAtLastSlash(const std::string &text, std::string &head, std::string &last) {
    const size_t slash = text.rfind('/');
    head = slash == std::string::npos ? text : text.substr(0, slash);
    last = slash == std::string::npos ? std::string() : text.substr(slash + 1);
}

}  // namespace

const char *const optionsControllerURL = "userattr";
const char *const registrationRequestControllerURL = "regrequest";
const char *const certificateGetControllerURL = "certificate";
const char *const certificateRequestControllerURL = "certrequest";
const char *const certificateTemplateControllerURL = "certtemplate";
const char *const CACertificateControllerURL = "cacertificate";

std::string removeBackSlashFromUrl(const std::string &address) {
    const size_t end = address.find_last_not_of('/');
    return end == std::string::npos ? std::string() : address.substr(0, end + 1);
}

std::string makeURL(const std::string &address, const char *segment) {
    return removeBackSlashFromUrl(address) + "/api/" + segment;
}

std::string makeSecureURL(const std::string &address, const char *segment) {
    return removeBackSlashFromUrl(address) + "/2/api/" + segment;
}

std::string makeURLwithFolder(const std::string &address, const char *segment) {
    std::string head, last;
    SplitAtLastSlash(removeBackSlashFromUrl(address), head, last);
    return head + "/api/" + last + "/" + segment;
}

std::string makeCertRequestURL(const std::string &text, const char *segment) {
    std::string head, last;
    SplitAtLastSlash(text, head, last);
    return head + "/api/" + segment + "/" + last;
}

std::string makeSecureCertRequestURL(const std::string &text, const char *segment) {
    std::string head, last;
    SplitAtLastSlash(text, head, last);
    return head + "/2/api/" + segment + "/" + last;
}

std::string makeBasicAuth(const std::string &login, const CSecureBufferT<char> &password) {
    const char *secret = password.data();
    const size_t secretLength = secret ? strnlen(secret, password.size()) : 0;
    // Every buffer that holds the password is sized once and wiped: none is left behind by growth.
    std::string joined;
    joined.reserve(login.size() + 1 + secretLength);
    joined += login;
    joined += ':';
    joined.append(secret ? secret : "", secretLength);
    const int length = static_cast<int>(joined.size());
    int room = ATL::Base64EncodeGetRequiredLength(length, ATL::ATL_BASE64_FLAG_NOCRLF);
    std::string encoded(static_cast<size_t>(room), '\0');
    const bool done = ATL::Base64Encode(reinterpret_cast<const BYTE *>(joined.data()), length, encoded.data(), &room,
                                        ATL::ATL_BASE64_FLAG_NOCRLF) != FALSE;
    zt::SecretString::Wipe(joined);
    static const char kPrefix[] = "Authorization: Basic ";
    std::string line;
    if (done) {
        line.reserve(sizeof kPrefix - 1 + static_cast<size_t>(room));
        line += kPrefix;
        line.append(encoded, 0, static_cast<size_t>(room));
    }
    zt::SecretString::Wipe(encoded);
    return line;
}

}  // namespace kvca20
