// The table from libcurl's codes 0 to 61 to the errors a retrieval reports: the Windows HTTP client's
// codes (12000 range) where one fits, 8 for memory, NTE_FAIL for the rest.
#include "curl_codes.h"

#include <array>

#include <winapi/errors.h>

namespace UrlRetrieverInternal {
namespace {

constexpr DWORD kOther = NTE_FAIL;

// Indexed by the libcurl code; the comment is libcurl's own message for it.
constexpr std::array<DWORD, 62> kErrors = {
    0,  // 0 No error
    12006,  // 1 Unsupported protocol
    12004,  // 2 Failed initialization
    12005,  // 3 URL using bad/illegal format or missing URL
    kOther,  // 4
    12178,  // 5 Couldn't resolve proxy name
    12007,  // 6 Couldn't resolve host name
    12029,  // 7 Couldn't connect to server
    kOther,  // 8
    kOther,  // 9
    kOther,  // 10
    kOther,  // 11
    kOther,  // 12
    kOther,  // 13
    kOther,  // 14
    kOther,  // 15
    kOther,  // 16
    kOther,  // 17
    12030,  // 18 Transferred a partial file
    kOther,  // 19
    kOther,  // 20
    kOther,  // 21
    12030,  // 22 HTTP response code said error
    12030,  // 23 Failed writing received data to disk/application
    kOther,  // 24
    kOther,  // 25
    12030,  // 26 Failed to open/read local data from file/application
    8,  // 27 Out of memory
    12002,  // 28 Timeout was reached
    kOther,  // 29
    kOther,  // 30
    kOther,  // 31
    kOther,  // 32
    kOther,  // 33
    kOther,  // 34
    12175,  // 35 SSL connect error
    kOther,  // 36
    12030,  // 37 Couldn't read a file:// file
    kOther,  // 38
    kOther,  // 39
    kOther,  // 40
    kOther,  // 41
    12004,  // 42 Operation was aborted by an application callback
    12004,  // 43 A libcurl function was given a bad argument
    kOther,  // 44
    12004,  // 45 Failed binding local connection end
    kOther,  // 46
    kOther,  // 47 Number of redirects hit maximum amount
    kOther,  // 48
    kOther,  // 49
    kOther,  // 50
    kOther,  // 51 SSL peer certificate or SSH remote key was not OK
    12030,  // 52 Server returned nothing (no headers, no data)
    12004,  // 53 SSL crypto engine not found
    kOther,  // 54
    12030,  // 55 Failed sending data to the peer
    12030,  // 56 Failure when receiving data from the peer
    kOther,  // 57
    12169,  // 58 Problem with the local SSL certificate
    12004,  // 59 Couldn't use specified SSL cipher
    12045,  // 60 Peer certificate cannot be authenticated with known CA certificates
    12152,  // 61 Unrecognized HTTP Content-Encoding
};

}  // namespace

DWORD CurlCodeToError(int code) {
    if (code < 0 || static_cast<size_t>(code) >= kErrors.size()) return kOther;
    return kErrors[static_cast<size_t>(code)];
}

}  // namespace UrlRetrieverInternal
