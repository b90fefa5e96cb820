// libFuzzer target over the function-codec decoders, which see outside input. The first input octet
// picks the type (in the order of the generated lists), the rest is the message. Whatever decodes must re-encode, and that encoding must
// decode and re-encode to the same octets; a copy into a fresh context must encode the same too.
#include "eckey.h"
#include "gost.h"
#include "korvel.h"
#include "korvelblob.h"
#include "qualified.h"
#include "gostkeymask.h"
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

template <class T>
Codec codec(int (*d)(ASN1CTXT *, T *, ASN1TagType, int), int (*e)(ASN1CTXT *, T *, ASN1TagType),
            void (*c)(ASN1CTXT *, T *, T *)) {
  return {sizeof(T), reinterpret_cast<int (*)(ASN1CTXT *, void *, ASN1TagType, int)>(d),
          reinterpret_cast<int (*)(ASN1CTXT *, void *, ASN1TagType)>(e),
          reinterpret_cast<void (*)(ASN1CTXT *, void *, void *)>(c)};
}

// Every type of every function-codec module; a new module adds its generated list here.
const Codec kCodecs[] = {
#define ASN1_CODEC(T) codec(asn1D_##T, asn1E_##T, asn1Copy_##T),
#include "eckey_codecs.inc"
#include "gost_codecs.inc"
#include "korvel_codecs.inc"
#include "korvelblob_codecs.inc"
#include "qualified_codecs.inc"
    codec(asn1D_Certificate, asn1E_Certificate, asn1Copy_Certificate),
    codec(asn1D_CertificateList, asn1E_CertificateList, asn1Copy_CertificateList),
    codec(asn1D_SignedOpenType, asn1E_SignedOpenType, asn1Copy_SignedOpenType),
    codec(asn1D_Name, asn1E_Name, asn1Copy_Name),
    codec(asn1D_ORAddress, asn1E_ORAddress, asn1Copy_ORAddress),
    codec(asn1D_GostR3410_PrivateKey, asn1E_GostR3410_PrivateKey, asn1Copy_GostR3410_PrivateKey),
    codec(asn1D_SigningCertificateV2, asn1E_SigningCertificateV2, asn1Copy_SigningCertificateV2),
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
  if (size < 1) return 0;
  const Codec &c = kCodecs[data[0] % (sizeof kCodecs / sizeof *kCodecs)];
  std::vector<uint8_t> first = decodeAndEncode(c, data + 1, size - 1, false);
  if (!first.empty() && decodeAndEncode(c, first.data(), first.size(), true) != first) abort();
  return 0;
}
