// The function codecs of the class CMS module over the content of a signed, enveloped or encrypted message:
// in a file of its own, since their records bear the class codecs' names outside the class namespace.
#include "cmstwin.h"

#include <vector>

bool functionCodecsRewriteContent(const std::vector<ASN1OCTET> &message) {
    ASN1CTXT ctxt;
    if (rtInitContext(&ctxt) != 0) return false;
    bool same = false;
    ASN1T_ContentInfo ci{};
    xd_setp(&ctxt, message.data(), message.size());
    if (asn1D_ContentInfo(&ctxt, &ci, ASN1EXPL, 0) == 0) {
        const std::vector<ASN1OCTET> content(ci.content.data, ci.content.data + ci.content.numocts);
        const ASN1OBJID signedType = {7, {1, 2, 840, 113549, 1, 7, 2}};
        const ASN1OBJID envelopedType = {7, {1, 2, 840, 113549, 1, 7, 3}};
        const bool isSigned = rtOidEqual(&ci.contentType, &signedType);
        const bool isEnveloped = rtOidEqual(&ci.contentType, &envelopedType);
        ASN1T_SignedData sd{};
        ASN1T_EnvelopedData ed{};
        ASN1T_EncryptedData encrypted{};
        xd_setp(&ctxt, content.data(), content.size());
        int stat = isSigned      ? asn1D_SignedData(&ctxt, &sd, ASN1EXPL, 0)
                   : isEnveloped ? asn1D_EnvelopedData(&ctxt, &ed, ASN1EXPL, 0)
                                 : asn1D_EncryptedData(&ctxt, &encrypted, ASN1EXPL, 0);
        if (stat == 0) {
            xe_setp(&ctxt, nullptr, 0);
            int len = isSigned      ? asn1E_SignedData(&ctxt, &sd, ASN1EXPL)
                      : isEnveloped ? asn1E_EnvelopedData(&ctxt, &ed, ASN1EXPL)
                                    : asn1E_EncryptedData(&ctxt, &encrypted, ASN1EXPL);
            same = len > 0 && std::vector<ASN1OCTET>(xe_getp(&ctxt), xe_getp(&ctxt) + len) == content;
        }
    }
    rtFreeContext(&ctxt);
    return same;
}
