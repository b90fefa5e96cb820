// What a host application sees of the SDK's models: a device record from the service, the error
// texts it may show to its user, and a network error looked up by its code.
#include <quillon/Coding.h>
#include <quillon/VessaDevice.h>
#include <quillon/VessaError.h>

#include <cstdio>

int main() {
    using namespace quillon;

    const VessaDevice device = decodeJson<VessaDevice>(
        R"({"kid":"k-17","uid":"u-42","notBefore":1700000000,"notAfter":1731536000,"state":"Active",)"
        R"("deviceName":"Рабочий телефон","serviceUrl":"https://vessa.example/api/","unknownKey":1})");
    std::printf("device %s of user %s: %s, state %s\n", device.QuillonKeyId.c_str(), device.vessaUserId.c_str(),
                device.deviceName.value_or("-").c_str(), std::string(rawValue(device.state)).c_str());
    std::printf("encoded again: %s\n", encodeJson(device).c_str());

    try {
        decodeJson<VessaDevice>(R"({"kid":"k","uid":"u","notBefore":1,"notAfter":2,"state":"active"})");
    } catch (const DecodingError &e) {
        std::printf("a lower-case state does not decode: %s\n", e.what());
    }

    try {
        validateState(device.state, {VessaDevice::State::created});
    } catch (const VessaError &e) {
        std::printf("error %d: %s\n", e.code(), e.what());
    }
    if (const auto timeout = VessaError::errorFromWinCode(12002))
        std::printf("error %d: %s\n", timeout->code(), timeout->what());
    std::printf("error %d: %s\n", VessaError::handleInvalid().code(), VessaError::handleInvalid().what());
    return 0;
}
