// The function codecs of the class CMS module over the content of a signed, enveloped or encrypted message:
// in a file of its own, since their records bear the class codecs' names outside the class namespace.
#include "cmstwin.h"

#include <vector>

#include <asn1rt/scoped_context.h>

bool functionCodecsRewriteContent(const std::vector<ASN1OCTET> &message) {
    ASN1ScopedContext ctxt;
    if (!ctxt.ready()) return false;
    bool same = false;
    ASN1T_ContentInfo ci{};
    xd_setp(ctxt.get(), message.data(), message.size());
    if (asn1D_ContentInfo(ctxt.get(), &ci, ASN1EXPL, 0) == 0) {
        const std::vector<ASN1OCTET> content(ci.content.data, ci.content.data + ci.content.numocts);
        const ASN1OBJID signedType = {7, {1, 2, 840, 113549, 1, 7, 2}};
        const ASN1OBJID envelopedType = {7, {1, 2, 840, 113549, 1, 7, 3}};
        const bool isSigned = rtOidEqual(&ci.contentType, &signedType);
        const bool isEnveloped = rtOidEqual(&ci.contentType, &envelopedType);
        ASN1T_SignedData sd{};
        ASN1T_EnvelopedData ed{};
        ASN1T_EncryptedData encrypted{};
        xd_setp(ctxt.get(), content.data(), content.size());
        int stat = isSigned      ? asn1D_SignedData(ctxt.get(), &sd, ASN1EXPL, 0)
                   : isEnveloped ? asn1D_EnvelopedData(ctxt.get(), &ed, ASN1EXPL, 0)
                                 : asn1D_EncryptedData(ctxt.get(), &encrypted, ASN1EXPL, 0);
        if (stat == 0) {
            xe_setp(ctxt.get(), nullptr, 0);
            int len = isSigned      ? asn1E_SignedData(ctxt.get(), &sd, ASN1EXPL)
                      : isEnveloped ? asn1E_EnvelopedData(ctxt.get(), &ed, ASN1EXPL)
                                    : asn1E_EncryptedData(ctxt.get(), &encrypted, ASN1EXPL);
            same = len > 0 && std::vector<ASN1OCTET>(xe_getp(ctxt.get()), xe_getp(ctxt.get()) + len) == content;
        }
    }
    return same;
}
