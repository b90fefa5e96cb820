// Whether a certificate names the host a client connected to: DNS names by label, with a wildcard only as
// the whole left-most label of a name that has at least two labels after it, and addresses by their bytes.
#pragma once

#include <string>

#include <winapi/crypt.h>

namespace zt::chain {

// Server name S against certificate name P, both lower-cased wide strings.
bool match_common_name(const wchar_t *server, const wchar_t *pattern);

// Lower-cases ASCII letters, as names are compared.
std::wstring LowerName(const wchar_t *name);

// The first commonName of a certificate's subject as text; empty when there is none or the subject does
// not decode.
std::wstring FirstCommonName(PCCERT_CONTEXT certificate);

enum class NameCheck { Matched, NoMatch };
// The SSL policy's name step for a lower-cased server name. The subject's common name is consulted when the
// alternative names held nothing comparable, or when notStrict says so; an address matches only address
// entries. The notStrict reader is called only when it matters. A host name is matched by a name of the DNS
// kind (a DNS name, a URL entry or the common name) only when it lies within the DNS constraints of the
// chain's CAs (`hostAllowed`): the constraints judge each entry as its own kind, and a URL entry or a common
// name that the check honours as a host must not escape the DNS constraints that way.
NameCheck CheckServerName(PCCERT_CONTEXT certificate, const std::wstring &server, bool (*notStrict)(),
                          bool hostAllowed);

}  // namespace zt::chain
