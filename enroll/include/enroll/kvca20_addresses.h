// How the client of the vendor's CA of version 2.0 forms its REST addresses and its Basic credentials line: the
// six path segments of the CA's resources, the builders of "/api/" and "/2/api/" (client-certificate) addresses,
// and the "Authorization: Basic" header line. No exchange happens here.
#pragma once

#include <string>

#include <SecureBuffer.h>
#include <winapi/export.h>

namespace kvca20 {

// The CA's resources.
extern ZT_EXPORT const char *const optionsControllerURL;  // registration form fields
extern ZT_EXPORT const char *const registrationRequestControllerURL;  // registration requests
extern ZT_EXPORT const char *const certificateGetControllerURL;  // issued certificates
extern ZT_EXPORT const char *const certificateRequestControllerURL;  // certificate requests
extern ZT_EXPORT const char *const certificateTemplateControllerURL;  // certificate templates
extern ZT_EXPORT const char *const CACertificateControllerURL;  // the CA's own certificate

// The address without any trailing "/".
ZT_EXPORT std::string removeBackSlashFromUrl(const std::string &address);
// The trimmed address + "/api/" + segment; the secure form with "/2/api/" (client-certificate users).
ZT_EXPORT std::string makeURL(const std::string &address, const char *segment);
ZT_EXPORT std::string makeSecureURL(const std::string &address, const char *segment);
// The trimmed address's last path component moved behind "/api/": ".../ui" gives ".../api/ui/<segment>".
ZT_EXPORT std::string makeURLwithFolder(const std::string &address, const char *segment);
// text is an address, "/" and an identifier (or "/" alone): the identifier becomes the last component,
// "<address>/api/<segment>/<identifier>"; the secure form with "/2/api/".
ZT_EXPORT std::string makeCertRequestURL(const std::string &text, const char *segment);
ZT_EXPORT std::string makeSecureCertRequestURL(const std::string &text, const char *segment);

// "Authorization: Basic " and the Base64 (RFC 4648, padded, one line) of login ":" password, the password taken
// up to its first zero. The line holds the password: the caller wipes it once the exchange is over. Empty when
// the encoding fails.
ZT_EXPORT std::string makeBasicAuth(const std::string &login, const CSecureBufferT<char> &password);

}  // namespace kvca20
