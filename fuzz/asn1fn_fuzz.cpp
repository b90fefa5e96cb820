// libFuzzer target over the function-codec decoders, which see outside input. The first two input octets
// (least significant first) pick the type in the order of the generated lists, the rest is the message.
// Whatever decodes must re-encode, and that encoding must decode and re-encode to the same octets; a copy
// into a fresh context must encode the same too.
#include "attrcert.h"
#include "cms.h"
#include "eckey.h"
#include "gost.h"
#include "gostkeymask.h"
#include "korvel.h"
#include "korvelblob.h"
#include "pkcs12.h"
#include "pkcs15.h"
#include "keycontainer.h"
#include "objid.h"
#include "qualified.h"
#include "x509.h"

#include <stdint.h>
#include <string.h>

#include <cstdlib>
#include <vector>

namespace {

struct Codec {
    size_t size;
    int (*decode)(ASN1CTXT *, void *, ASN1TagType, int);
    int (*encode)(ASN1CTXT *, void *, ASN1TagType);
    void (*copy)(ASN1CTXT *, void *, void *);
};

// Calls through thunks of the right type: a codec called through a cast function pointer is
// undefined behaviour (clang's -fsanitize=function reports it).
template <class T, int (*D)(ASN1CTXT *, T *, ASN1TagType, int), int (*E)(ASN1CTXT *, T *, ASN1TagType),
          void (*C)(ASN1CTXT *, T *, T *)>
Codec codec() {
    return {sizeof(T), [](ASN1CTXT *x, void *v, ASN1TagType t, int l) { return D(x, static_cast<T *>(v), t, l); },
            [](ASN1CTXT *x, void *v, ASN1TagType t) { return E(x, static_cast<T *>(v), t); },
            [](ASN1CTXT *x, void *s, void *d) { C(x, static_cast<T *>(s), static_cast<T *>(d)); }};
}

// Every type of every function-codec module; a new module adds its generated list here.
const Codec kCodecs[] = {
#define ASN1_CODEC(T) codec<ASN1T_##T, asn1D_##T, asn1E_##T, asn1Copy_##T>(),
#include "eckey_codecs.inc"
#include "x509_codecs.inc"
#include "certext_codecs.inc"
#include "attrcert_codecs.inc"
#include "objid_codecs.inc"
#include "gostkeymask_codecs.inc"
#include "gost_codecs.inc"
#include "korvel_codecs.inc"
#include "korvelblob_codecs.inc"
#include "qualified_codecs.inc"
#include "keycontainer_codecs.inc"
#include "cms_codecs.inc"
#include "pkcs12_codecs.inc"
#include "pkcs15_codecs.inc"
#undef ASN1_CODEC
};

constexpr size_t kHeapLimit = 64u << 20;

std::vector<uint8_t> encodeWith(const Codec &c, void *value) {
    ASN1CTXT ctxt;
    if (rtInitContext(&ctxt) != 0) abort();
    xe_setp(&ctxt, nullptr, 0);
    int len = c.encode(&ctxt, value, ASN1EXPL);
    std::vector<uint8_t> out;
    if (len > 0) out.assign(xe_getp(&ctxt), xe_getp(&ctxt) + len);
    rtFreeContext(&ctxt);
    if (len <= 0) abort();  // a value that decoded must encode
    return out;
}

std::vector<uint8_t> decodeAndEncode(const Codec &c, const uint8_t *data, size_t size, bool mustDecode) {
    ASN1CTXT ctxt;
    if (rtInitContext(&ctxt) != 0) abort();
    rtMemHeapSetLimit(&ctxt, kHeapLimit);
    std::vector<unsigned char> value(c.size, 0);
    xd_setp(&ctxt, data, size);
    int stat = c.decode(&ctxt, value.data(), ASN1EXPL, 0);
    std::vector<uint8_t> out;
    if (stat == 0) {
        out = encodeWith(c, value.data());
        ASN1CTXT copyCtxt;
        if (rtInitContext(&copyCtxt) != 0) abort();
        std::vector<unsigned char> copy(c.size, 0);
        c.copy(&copyCtxt, value.data(), copy.data());
        rtFreeContext(&ctxt);  // the copy must not lean on the decoded value's heap
        if (encodeWith(c, copy.data()) != out) abort();
        rtFreeContext(&copyCtxt);
        return out;
    }
    if (mustDecode) abort();
    rtFreeContext(&ctxt);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Two octets, since the lists hold more than 256 types.
    if (size < 2) return 0;
    const size_t pick = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
    const Codec &c = kCodecs[pick % (sizeof kCodecs / sizeof *kCodecs)];
    std::vector<uint8_t> first = decodeAndEncode(c, data + 2, size - 2, false);
    if (!first.empty() && decodeAndEncode(c, first.data(), first.size(), true) != first) abort();
    return 0;
}
