// What the signed-message sources share: OID texts, list positions, hash handles that are destroyed on
// every way out, and encodings with the message's codec context.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <asn1data/cms.h>
#include <asn1rt/asn1rt.h>
#include <winapi/crypt.h>
#include <zovivira/owned.h>

#include "CMSMessage.h"
#include "zovivira/ASN1Blob.h"

namespace zt::cms {

constexpr char kContentTypeOid[] = "1.2.840.113549.1.9.3";
constexpr char kMessageDigestOid[] = "1.2.840.113549.1.9.4";

// CryptException with the thread's last error.
[[noreturn]] void ThrowLastError();
// CAException "Can't convert ASN1OBJID to char*." when the OID has no text of at most 256 characters.
std::string OidText(const ASN1OBJID &oid);
bool OidsEqual(const ASN1OBJID &a, const ASN1OBJID &b);
// The element at a position of a list, null past its end; Unlink drops that node from the list.
void *NodeAt(const Asn1RTDList &list, unsigned index);
void Unlink(Asn1RTDList &list, unsigned index);
// The value of a hash (which finishes it), size first.
CACMPT_BLOB HashValue(HCRYPTHASH hash);
// The DER an encoder writes into the context's reusable dynamic buffer; valid until the next encoding
// there. Asn1Exception below one octet.
std::pair<const unsigned char *, size_t> EncodeInto(ASN1CTXT *ctxt, const std::function<int(ASN1CTXT *)> &encoder);

// A structured answer laid out by `blob` (its size without a buffer, else written to the buffer): the size
// written first, then the answer or 234 for a short buffer.
void AnswerBlob(MessageParameter &parameter, const std::function<size_t(unsigned char *)> &blob);

// The DER of a SignedData, bare or in a ContentInfo of type id-signedData.
int EncodeSignedData(ASN1CTXT *ctxt, asn1data::ASN1T_SignedData &data, bool bare);

// The signer structure that follows, `cbSize` bytes on: callers may pass either form of the structure.
inline const CMSG_SIGNER_ENCODE_INFO *NextSigner(const CMSG_SIGNER_ENCODE_INFO *signer) {
    return reinterpret_cast<const CMSG_SIGNER_ENCODE_INFO *>(reinterpret_cast<const unsigned char *>(signer) +
                                                             signer->cbSize);
}

using zt::capi::OwnedHash;

}  // namespace zt::cms
