// What the SDK reads of the QR payloads and how it makes them.
#pragma once

#include <quillon/VessaQRCode.h>

namespace quillon::detail {

struct QRCodeAccess {
    static VessaQRCodeKinit makeKinit(std::string kid, std::string uid, URL serviceURL, bool weakness,
                                      VessaQRCodeKinit::QRContentState content) {
        return VessaQRCodeKinit(std::move(kid), std::move(uid), std::move(serviceURL), weakness, std::move(content));
    }
    static VessaQRCodeVerification makeVerification(std::string kid, std::string uid, URL serviceURL, Data seed,
                                                    Data nonce) {
        return VessaQRCodeVerification(std::move(kid), std::move(uid), std::move(serviceURL), std::move(seed),
                                       std::move(nonce));
    }

    static const std::string &kid(const VessaQRCodeKinit &code) { return code.kid_; }
    static const std::string &uid(const VessaQRCodeKinit &code) { return code.uid_; }
    static const URL &serviceURL(const VessaQRCodeKinit &code) { return code.serviceURL_; }
    static bool weakness(const VessaQRCodeKinit &code) { return code.weakness_; }
    static const VessaQRCodeKinit::QRContentState &content(const VessaQRCodeKinit &code) { return code.content_; }

    static const std::string &kid(const VessaQRCodeVerification &code) { return code.kid_; }
    static const std::string &uid(const VessaQRCodeVerification &code) { return code.uid_; }
    static const URL &serviceURL(const VessaQRCodeVerification &code) { return code.serviceURL_; }
    static const Data &seed(const VessaQRCodeVerification &code) { return code.seed_; }
    static const Data &nonce(const VessaQRCodeVerification &code) { return code.nonce_; }
};

}  // namespace quillon::detail
