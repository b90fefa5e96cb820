// Starting, commanding and stopping the Vessa test service.
#include "vessa_service.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace vessa_testing {
namespace {

void Check(const Json::Value &answer, const char *what) {
    if (!answer["ok"].asBool()) {
        ADD_FAILURE() << what << ": " << answer["error"].asString();
    }
}

}  // namespace

VessaService::VessaService() : process_(ZT_VESSA_TEST_SERVICE, "Vessa test service") {}

void VessaService::reset() {
    Json::Value request;
    request["command"] = "reset";
    Check(command(request), "reset");
}

void VessaService::script(const Json::Value &reply) {
    Json::Value request;
    request["command"] = "script";
    request["reply"] = reply;
    Check(command(request), "script");
}

uint16_t VessaService::listenTls(const std::string &chain, const std::string &end, const std::string &ciphers) {
    const std::string stem = std::string(ZT_TEST_VECTORS) + "/chains/policy/tls-" + chain + "-";
    Json::Value request;
    request["command"] = "tls";
    for (const std::string &name : {end, std::string("ca"), std::string("root")})
        request["certificates"].append(stem + name + ".pem");
    request["key"] = stem + "ee.key";
    request["ciphers"] = ciphers;
    const Json::Value answer = command(request);
    Check(answer, "tls");
    return static_cast<uint16_t>(answer["port"].asUInt());
}

std::vector<uint8_t> VessaService::root(const std::string &chain) {
    std::ifstream file(std::string(ZT_TEST_VECTORS) + "/chains/policy/tls-" + chain + "-root.der", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

Json::Value VessaService::journal() {
    Json::Value request;
    request["command"] = "journal";
    Json::Value answer = command(request);
    Check(answer, "journal");
    return answer["journal"];
}

std::string VessaService::generatedBody(uint64_t length) {
    std::string out(length, '\0');
    for (uint64_t p = 0; p < length; ++p) out[p] = static_cast<char>(((p ^ (p >> 8) ^ (p >> 16)) * 31 + 7) & 0xff);
    return out;
}

std::string VessaService::body(const Json::Value &entry) {
    std::string text = entry["body"].asString();
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                 reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (length < 0) return {};
    out.resize(entry["bodyLength"].asUInt64());
    return out;
}

}  // namespace vessa_testing
