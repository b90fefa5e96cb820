// The entry class of the SDK: the set-up a host does at start-up (log level, device key pair, device
// properties, the service's root certificate, the random generator) and the QR analysis and kInit
// activation that belong to no manager.
#pragma once

#include "LogLevels.h"
#include "VessaQRCode.h"

#include <winapi/export.h>

#include <filesystem>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

enum class RootCertificateType { production, development };

// "production_root_cert.crt" or "development_root_cert.crt".
ZT_EXPORT std::string fileName(RootCertificateType type);
// The file in the host's resources folder, which stands for the application's main bundle.
ZT_EXPORT std::filesystem::path url(RootCertificateType type);

class ZT_EXPORT Quillon {
public:
    Quillon() = delete;

    static void setLogLevel(LogLevels levels);
    // Makes the device's key pair unless it exists; failures surface later, in the operations that need it.
    static void initialize();
    // Records the four values and clears the notification-service parameters.
    static void setDeviceProperties(std::string deviceName, std::string pushId, std::optional<std::string> phoneNumber,
                                    std::optional<std::string> email);
    static void setDeviceProperties(std::string deviceName, std::string pushId, std::string userSecurityHash,
                                    std::string deviceUid, std::string providerUid,
                                    std::optional<std::string> phoneNumber, std::optional<std::string> email);
    // Empties the engine's Root store, then installs the type's certificate. A failure is only logged and
    // leaves the store empty: roots the host asked to replace are not trusted after a failed switch.
    static void setRootCertificateType(RootCertificateType type);

    // The payload that the code's type word names. Throws qrTypeInvalid for anything that is no payload
    // of a known type, and the payload's own decoding errors unchanged.
    static VessaQRCode analyzeQR(std::string_view text);
    // The payload of type T; every failure is qrTypeInvalid.
    template <VessaQRCodeType T>
    static T analyzeQR(std::string_view text) {
        // One exported function per payload type: instances of a member template would not be exported.
        if constexpr (std::same_as<T, VessaQRCodeKinit>)
            return analyzeKinitQR(text);
        else
            return analyzeVerificationQR(text);
    }

    // Imports the key of a code that needs activation with the entered code (wrongPassword when refused);
    // an activated payload comes back as it is. The caller owns the engine key.
    static VessaQRCodeKinit activate(const VessaQRCodeKinit &qrCodeKinit, const std::string &code);

    // Starts the engine's random generator, whose work runs later on the main queue.
    static void initRNG();

    // The theming of the SDK's screens; the type and this accessor come with the screen library
    // (quillon/ui/Appearance.h, libquillon-ui). The process's one value, made on first access from any
    // thread; read and changed on the GUI thread, before the screens that should show a change are built.
    class Appearance;
    static Appearance &appearance();

    // "2.0" until a host sets it; nothing in the SDK reads it.
    static std::string version();
    static void setVersion(std::string version);

private:
    static VessaQRCodeKinit analyzeKinitQR(std::string_view text);
    static VessaQRCodeVerification analyzeVerificationQR(std::string_view text);
};

}  // namespace quillon
