// A user's C++20 program built against the installed tree through find_package(Zentaro) and
// find_package(Quillon): every installed engine header, the SDK's entry header, one call into each library.
#include <chain/chain.h>
#include <cms/messages.h>
#include <ssp/ssp.h>
#include <zovivira/capi.h>

#include <quillon/Quillon.h>
#include <quillon/VessaError.h>

#include <cstdio>
#include <string>

int main() {
    const BYTE bytes[] = {'G', 'O', 'S', 'T'};
    char text[16];
    DWORD size = sizeof text;
    if (!CryptBinaryToString(bytes, sizeof bytes, CRYPT_STRING_BASE64, text, &size) ||
        std::string(text).substr(0, 8) != "R09TVA==") {
        std::fprintf(stderr, "CryptBinaryToString: 0x%08X\n", GetLastError());
        return 1;
    }
    const std::string root = quillon::fileName(quillon::RootCertificateType::production);
    if (root != "production_root_cert.crt") {
        std::fprintf(stderr, "quillon::fileName gave %s\n", root.c_str());
        return 1;
    }
    const quillon::VessaError error = quillon::VessaError::qrTypeInvalid();
    std::printf("base64 %.8s, root certificate %s, error %d\n", text, root.c_str(), error.code());
    return 0;
}
