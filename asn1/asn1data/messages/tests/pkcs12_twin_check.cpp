// The function codecs of the class PKCS#12 and PKCS#8 modules over what OpenSSL wrote: in a file of its
// own, since their records bear the class codecs' names outside the class namespace.
#include "pkcs12twin.h"

#include <vector>

#include <asn1rt/scoped_context.h>

namespace {

template <class T>
bool rewrites(const std::vector<ASN1OCTET> &der, int (*dec)(ASN1CTXT *, T *, ASN1TagType, int),
              int (*enc)(ASN1CTXT *, T *, ASN1TagType)) {
    ASN1ScopedContext ctxt;
    if (!ctxt.ready()) return false;
    bool same = false;
    T value{};
    xd_setp(ctxt.get(), der.data(), der.size());
    if (dec(ctxt.get(), &value, ASN1EXPL, 0) == 0) {
        xe_setp(ctxt.get(), nullptr, 0);
        int len = enc(ctxt.get(), &value, ASN1EXPL);
        same = len > 0 && std::vector<ASN1OCTET>(xe_getp(ctxt.get()), xe_getp(ctxt.get()) + len) == der;
    }
    return same;
}

}  // namespace

// level: 0 PFX, 1 AuthenticatedSafe, 2 SafeContents, 3 PrivateKeyInfo.
bool functionCodecsRewritePkcs12(int level, const std::vector<ASN1OCTET> &der) {
    switch (level) {
    case 0:
        return rewrites<ASN1T_PFX>(der, asn1D_PFX, asn1E_PFX);
    case 1:
        return rewrites<ASN1T_AuthenticatedSafe>(der, asn1D_AuthenticatedSafe, asn1E_AuthenticatedSafe);
    case 2:
        return rewrites<ASN1T_SafeContents>(der, asn1D_SafeContents, asn1E_SafeContents);
    default:
        return rewrites<ASN1T_PrivateKeyInfo>(der, asn1D_PrivateKeyInfo, asn1E_PrivateKeyInfo);
    }
}
