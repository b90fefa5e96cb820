// libFuzzer target over the class-codec decoders of names, algorithm identifiers, the X.400 address,
// general names and the extension values, whose attribute values and parameters are decoded through
// the object sets. The first input octet picks the type,
// the rest is the message. Whatever decodes must re-encode, that encoding must decode and re-encode
// to the same octets, and a copy into a fresh context must encode the same after the decoded value's
// heap is gone; a value that failed to decode must still free cleanly.
#include "asn1data/algorithms.h"
#include "asn1data/certext.h"
#include "asn1data/names.h"
#include "asn1data/oraddress.h"

#include <stdint.h>

#include <cstdlib>
#include <vector>

using namespace asn1data;

namespace {

constexpr size_t kHeapLimit = 64u << 20;

template <class T, auto Encode>
std::vector<uint8_t> encodeWith(T &value) {
  ASN1CTXT ctxt;
  if (rtInitContext(&ctxt) != 0) abort();
  xe_setp(&ctxt, nullptr, 0);
  int len = Encode(&ctxt, &value, ASN1EXPL);
  std::vector<uint8_t> out;
  if (len > 0) out.assign(xe_getp(&ctxt), xe_getp(&ctxt) + len);
  rtFreeContext(&ctxt);
  if (len <= 0) abort();  // a value that decoded must encode
  return out;
}

template <class T, auto Decode, auto Encode, auto Copy, auto Free>
std::vector<uint8_t> decodeAndEncode(const uint8_t *data, size_t size, bool mustDecode) {
  ASN1CTXT ctxt;
  if (rtInitContext(&ctxt) != 0) abort();
  rtMemHeapSetLimit(&ctxt, kHeapLimit);
  T value{};
  xd_setp(&ctxt, data, size);
  std::vector<uint8_t> out;
  if (Decode(&ctxt, &value, ASN1EXPL, 0) != 0) {
    if (mustDecode) abort();
    Free(&ctxt, &value);
    rtFreeContext(&ctxt);
    return out;
  }
  out = encodeWith<T, Encode>(value);
  ASN1CTXT copyCtxt;
  if (rtInitContext(&copyCtxt) != 0) abort();
  T copy{};
  Copy(&copyCtxt, &value, &copy);
  Free(&ctxt, &value);
  rtFreeContext(&ctxt);
  if (encodeWith<T, Encode>(copy) != out) abort();
  Free(&copyCtxt, &copy);
  rtFreeContext(&copyCtxt);
  return out;
}

using RoundTrip = std::vector<uint8_t> (*)(const uint8_t *, size_t, bool);

// For the types whose values are released with their heap only.
template <class T>
void heapOnly(ASN1CTXT *, T *) {}

#define CLASS_CODEC(T) \
  decodeAndEncode<VALUE_OF(T), asn1D_##T, asn1E_##T, asn1Copy_##T, asn1Free_##T>

// The value type of a generated type: the one its encoder takes.
template <class F>
struct ValueOf;
template <class V>
struct ValueOf<int (*)(ASN1CTXT *, V *, ASN1TagType)> {
  using type = V;
};
#define VALUE_OF(T) ValueOf<decltype(&asn1E_##T)>::type
#define HEAP_ONLY_CODEC(T) \
  decodeAndEncode<VALUE_OF(T), asn1D_##T, asn1E_##T, asn1Copy_##T, heapOnly<VALUE_OF(T)>>

const RoundTrip kCodecs[] = {
    CLASS_CODEC(Name),
    CLASS_CODEC(RDNSequence),
    CLASS_CODEC(RelativeDistinguishedName),
    CLASS_CODEC(AttributeTypeAndValue),
    CLASS_CODEC(AlgorithmIdentifier),
    CLASS_CODEC(DigestInfo),
    CLASS_CODEC(ORAddress),
    CLASS_CODEC(GeneralNames),
    CLASS_CODEC(GeneralName),
    CLASS_CODEC(KeyIdentifier),
    CLASS_CODEC(SubjectKeyIdentifier),
    HEAP_ONLY_CODEC(KeyUsage),
    HEAP_ONLY_CODEC(KeyPurposeId),
    HEAP_ONLY_CODEC(BaseDistance),
    CLASS_CODEC(BasicNameForms),
    HEAP_ONLY_CODEC(SkipCerts),
    HEAP_ONLY_CODEC(CRLNumber),
    HEAP_ONLY_CODEC(CRLReason),
    HEAP_ONLY_CODEC(HoldInstruction),
    CLASS_CODEC(InvalidityDate),
    HEAP_ONLY_CODEC(ReasonFlags),
    CLASS_CODEC(AuthorityKeyIdentifier),
    CLASS_CODEC(_extKeyUsage_ExtnType),
    CLASS_CODEC(PrivateKeyUsagePeriod),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  RoundTrip roundTrip = kCodecs[data[0] % (sizeof kCodecs / sizeof *kCodecs)];
  std::vector<uint8_t> first = roundTrip(data + 1, size - 1, false);
  if (!first.empty() && roundTrip(first.data(), first.size(), true) != first) abort();
  return 0;
}
