// The Rutoken S dialect: identifiers and sizes low byte first, 56-byte templates with 40 security-attribute
// bytes, a plain PIN change and a reversed serial number. Everything else is the ECP processor's.
#include <string.h>

#include <new>
#include <vector>

#include <winapi/errors.h>

#include "rutoken/apdu_processor.h"

namespace {

constexpr size_t kSecurityBytes = 40;
constexpr size_t kIdLength = 8;
constexpr uint8_t kGetId[] = {0x00, 0xCA, 0x01, 0x81};

std::vector<uint8_t> Template(uint16_t fid, uint16_t size, uint8_t descriptor, bool open) {
    const uint8_t head[] = {0x62,
                            0x36,
                            0x80,
                            0x02,
                            static_cast<uint8_t>(size),
                            static_cast<uint8_t>(size >> 8),
                            0x82,
                            0x02,
                            descriptor,
                            0x00,
                            0x83,
                            0x02,
                            static_cast<uint8_t>(fid),
                            static_cast<uint8_t>(fid >> 8),
                            0x86,
                            static_cast<uint8_t>(kSecurityBytes)};
    std::vector<uint8_t> fcp(sizeof head + kSecurityBytes, 0);
    memcpy(fcp.data(), head, sizeof head);
    uint8_t *security = fcp.data() + sizeof head;
    security[0] = open ? 0x43 : 0x42;
    security[1] = open ? 0x01 : 0x00;
    security[2] = 0x01;
    security[7] = 0x01;
    security[8] = open ? 0x02 : 0x00;
    security[12] = 0x02;
    security[32] = 0x02;
    return fcp;
}

}  // namespace

ApduProcesserBase *RutokenSApduProcesser::CreateCopyWithContext(TRuTokenContext_ *ctx) {
    return new (std::nothrow) RutokenSApduProcesser(ctx);
}

DWORD RutokenSApduProcesser::selectApplet() {
    return CardAuthFlags(&context->adminMayChangeUserPin, &context->userMayChangeUserPin);
}

DWORD RutokenSApduProcesser::SelectFileByPath(const uint16_t *path, size_t count, uint32_t *size, uint8_t *security) {
    if (size == nullptr || security == nullptr) return ERROR_INVALID_PARAMETER;
    return selectFileByPath(path, count, size, security, false);
}

DWORD RutokenSApduProcesser::SelectFileByPath(const uint16_t *path, size_t count, uint32_t *size) {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    return selectFileByPath(path, count, size, nullptr, false);
}

DWORD RutokenSApduProcesser::SelectFileByPath(const uint16_t *path, size_t count) {
    return selectFileByPath(path, count, nullptr, nullptr, false);
}

DWORD RutokenSApduProcesser::SelectFile(uint16_t fid, uint32_t *size, uint8_t *security) {
    if (size == nullptr || security == nullptr) return ERROR_INVALID_PARAMETER;
    return selectFile(fid, size, security, false);
}

DWORD RutokenSApduProcesser::SelectFile(uint16_t fid, uint32_t *size) {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    return selectFile(fid, size, nullptr, false);
}

DWORD RutokenSApduProcesser::SelectFile(uint16_t fid) { return selectFile(fid, nullptr, nullptr, false); }

DWORD RutokenSApduProcesser::ChangePIN(const char *, const char *newPin, uint8_t, bool, uint8_t reference, bool) {
    if (newPin == nullptr) return ERROR_INVALID_PARAMETER;
    const size_t length = strlen(newPin);
    if (length == 0 || length > 255) return ERROR_INVALID_PARAMETER;
    const uint8_t header[] = {0x00, 0x24, 0x01, reference};
    return processAPDU(header, reinterpret_cast<const uint8_t *>(newPin), length, nullptr, nullptr);
}

DWORD RutokenSApduProcesser::GetID(uint8_t *out) {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    uint8_t answer[kIdLength] = {};
    size_t received = 0;
    if (const DWORD result = Ask(kGetId, nullptr, 0, answer, sizeof answer, &received); result != 0) return result;
    be2le(out, answer, received);
    return 0;
}

DWORD RutokenSApduProcesser::CreateEF(uint16_t fid, uint16_t size, bool protectedFile) {
    const std::vector<uint8_t> fcp = Template(fid, size, 0x01, protectedFile);
    return CreateFile(fcp.data(), fcp.size());
}

DWORD RutokenSApduProcesser::CreateDF(uint16_t fid) {
    const std::vector<uint8_t> fcp = Template(fid, 0, 0x38, true);
    return CreateFile(fcp.data(), fcp.size());
}
