// Name constraints of the CAs of a path and the check of every later certificate's names against them.
#pragma once

#include <string>
#include <vector>

#include <winapi/cert_chain.h>

#include "cert_items.h"

// The names of the forms the check reads, and one CA's permitted and excluded subtrees.
struct GeneralNames {
    std::vector<std::string> dns = {}, email = {}, uri = {};
    std::vector<std::vector<BYTE>> ip = {};  // address, or address and mask in constraints
    std::vector<std::vector<BYTE>> directory = {};  // encoded Names
    // Name forms present that the check cannot read (otherName, X.400, EDI party, registered ID), by tag.
    std::vector<BYTE> unreadable = {};
};

struct NameConstraints {
    GeneralNames permitted, excluded;
};

// Decodes a nameConstraints value; false when it is malformed.
bool DecodeNameConstraints(const BYTE *der, size_t n, NameConstraints &out);

// The names a certificate is checked by: subject and alternative names, the subject's emailAddress, and,
// for an end certificate without DNS names, its first commonName when it has a host name's form (read in
// every string type, as the server-name check reads it).
// False when the alternative-name extension does not decode.
bool CertificateNames(const CertificateItem &certificate, bool end, GeneralNames &out);

// 0 when the names pass every constraint set, else the trust bit of the first failure: 0x8000 excluded,
// 0x4000 not permitted, 0x1000 a constrained form that cannot be read.
DWORD CheckNameConstraints(const GeneralNames &names, const std::vector<NameConstraints> &constraints);

// The constraint sets of a built chain's CAs (every element but the end certificate); false when one does not
// decode.
bool IssuerNameConstraints(const CERT_SIMPLE_CHAIN &chain, std::vector<NameConstraints> &out);

// Whether a host name passes the sets as a DNS name would.
bool HostWithinConstraints(const std::wstring &host, const std::vector<NameConstraints> &constraints);
