// The payloads of the service's two QR codes: a kInit code, which registers a user and carries the
// user's key, and a verification code, which confirms a change of the user's account. Their fields
// are read by the SDK only; a host decodes them (through Quillon::analyzeQR) and passes them on.
#pragma once

#include "Coding.h"
#include "Foundation.h"
#include "VessaUser.h"

#include <winapi/export.h>

#include <concepts>
#include <string>
#include <string_view>
#include <variant>

namespace quillon {

namespace detail {
struct QRCodeAccess;
}

class ZT_EXPORT VessaQRCodeKinit {
public:
    static constexpr std::string_view associatedType = "Kinit";

    // The key of the code: imported into the engine, or still encrypted under the activation code.
    class QRContentState {
    public:
        enum class Case { activated, notActivated };

        static QRContentState activated(KeyDataHandle handle) { return QRContentState(handle); }
        static QRContentState notActivated(Data data) { return QRContentState(std::move(data)); }

        Case kind() const { return static_cast<Case>(value_.index()); }
        const KeyDataHandle *asActivated() const { return std::get_if<KeyDataHandle>(&value_); }
        const Data *asNotActivated() const { return std::get_if<Data>(&value_); }
        bool isActivated() const { return kind() == Case::activated; }

        bool operator==(const QRContentState &) const = default;

    private:
        explicit QRContentState(KeyDataHandle handle) : value_(handle) {}
        explicit QRContentState(Data data) : value_(std::move(data)) {}
        std::variant<KeyDataHandle, Data> value_;
    };

    bool isActivated() const { return content_.isActivated(); }

    bool operator==(const VessaQRCodeKinit &) const = default;

private:
    friend struct detail::QRCodeAccess;
    VessaQRCodeKinit(std::string kid, std::string uid, URL serviceURL, bool weakness, QRContentState content)
        : kid_(std::move(kid)),
          uid_(std::move(uid)),
          serviceURL_(std::move(serviceURL)),
          weakness_(weakness),
          content_(std::move(content)) {}

    std::string kid_;
    std::string uid_;
    URL serviceURL_;
    bool weakness_ = false;
    QRContentState content_;
};

class ZT_EXPORT VessaQRCodeVerification {
public:
    static constexpr std::string_view associatedType = "Verification";

    bool operator==(const VessaQRCodeVerification &) const = default;

private:
    friend struct detail::QRCodeAccess;
    VessaQRCodeVerification(std::string kid, std::string uid, URL serviceURL, Data seed, Data nonce)
        : kid_(std::move(kid)),
          uid_(std::move(uid)),
          serviceURL_(std::move(serviceURL)),
          seed_(std::move(seed)),
          nonce_(std::move(nonce)) {}

    std::string kid_;
    std::string uid_;
    URL serviceURL_;
    Data seed_;
    Data nonce_;
};

// A payload of either kind, as the untyped analysis gives it.
using VessaQRCode = std::variant<VessaQRCodeKinit, VessaQRCodeVerification>;

template <class T>
concept VessaQRCodeType = std::same_as<T, VessaQRCodeKinit> || std::same_as<T, VessaQRCodeVerification>;

// Decoding the "data" object of a code: the decoder's error for a missing or mistyped member; for a kInit
// code that needs no activation code the key is imported at once (VessaError::wrongPassword when the
// engine refuses it), and the caller owns that engine key.
// (Instances of decodeJson, exported with it.)
template <>
VessaQRCodeKinit decodeJson<VessaQRCodeKinit>(std::string_view json);
template <>
VessaQRCodeVerification decodeJson<VessaQRCodeVerification>(std::string_view json);

}  // namespace quillon
