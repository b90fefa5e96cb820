// libFuzzer target over the SDK's JSON decoding, which reads what the service sends. The first input
// octet picks the model type, the rest is the JSON text. Every failure must be a DecodingError; a type
// that also encodes must encode what it decoded, and that text must decode and encode to the same text.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include <quillon/Coding.h>
#include <quillon/VessaApproveRequest.h>
#include <quillon/VessaCertificate.h>
#include <quillon/VessaDevice.h>
#include <quillon/VessaOperation.h>
#include <quillon/VessaPolicy.h>

using namespace quillon;

namespace {

template <class T>
void decode_only(std::string_view json) {
    try {
        decodeJson<T>(json);
    } catch (const DecodingError &) {}
}

template <class T>
void round_trip(std::string_view json) {
    std::string first;
    try {
        first = encodeJson(decodeJson<T>(json));
    } catch (const DecodingError &) {
        return;
    }
    // What was decoded is a valid value: it encodes, and its text decodes and encodes alike.
    std::string second;
    try {
        second = encodeJson(decodeJson<T>(first));
    } catch (const std::exception &e) {
        fprintf(stderr, "json_fuzz: the encoding of a decoded value does not decode: %s\n%s\n", e.what(),
                first.c_str());
        abort();
    }
    if (second != first) {
        fprintf(stderr, "json_fuzz: encoding differs after a round trip\n%s\n%s\n", first.c_str(), second.c_str());
        abort();
    }
}

// Every decodable model, in the order of the public instantiations.
void (*const kTypes[])(std::string_view) = {
    round_trip<VessaDevice>,
    decode_only<VessaOperation>,
    decode_only<VessaOperation::Description>,
    decode_only<VessaDocument>,
    round_trip<VessaSignParams>,
    decode_only<VessaSignResult>,
    decode_only<VessaSignResult::OperationStatus>,
    decode_only<VessaOperationsHistory>,
    decode_only<VessaOperationsHistory::AuditRecord>,
    round_trip<VessaApproveRequest::ApprovedOperation>,
    round_trip<VessaApproveRequest::ProcessedDocument>,
    decode_only<VessaParams>,
    decode_only<VessaSignServerParams>,
    decode_only<VessaCertificate>,
    round_trip<CertificateRevokingReason>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::string_view json(reinterpret_cast<const char *>(data) + 1, size - 1);
    kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])](json);
    return 0;
}
