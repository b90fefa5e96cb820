// PEM text of a root certificate to its DER bytes.
#include <managers/Certificate.h>

#include <coding/Base64.h>
#include <extensions/Extensions.h>
#include <quillon/VessaError.h>

#include <string>
#include <string_view>

namespace quillon {
namespace {

void removeAll(std::string &text, std::string_view what) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

}  // namespace

Data Certificate::toDER(std::span<const std::uint8_t> bytes) {
    std::string text = utf8String(bytes);
    removeAll(text, "-----BEGIN CERTIFICATE-----");
    removeAll(text, "-----END CERTIFICATE-----");
    removeAll(text, "\n");
    removeAll(text, "\r");
    // Strict Base64: a blank, a second armour of another kind or the bytes of a DER file all fail here.
    std::optional<Data> der = coding::base64Decode(text);
    if (!der || der->empty()) throw VessaError::unsupportedCertificate();
    return *std::move(der);
}

}  // namespace quillon
