// The micron application's commands, one method each, and the mapping of its status words: they are first put
// in the Rutoken dialect, so that both applications report the same codes.
#include <string.h>

#include <algorithm>
#include <utility>

#include <winapi/errors.h>

#include "rutoken/micron.h"

namespace {

constexpr uint8_t kFcpTemplate = 0x62;
constexpr size_t kAnswerRoom = 256;
constexpr size_t kPathRoom = 258;  // a full path's select keeps the width it always had
constexpr size_t kShortRoom = 2;
constexpr size_t kLongestPath = 128;  // FIDs of a path in one short command
constexpr uint16_t kRealMasterFile = 0x3F00;
constexpr uint8_t kTagHash = 0x9A;
constexpr uint8_t kTagSignature = 0x9E;
constexpr uint8_t kTagKeyReference = 0x83;

constexpr uint8_t kMicronAid[] = {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
constexpr uint8_t kRutokenAid[] = {0xF0, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};

constexpr uint8_t kSelectByPath[] = {0x00, 0xA4, 0x08, 0x0C};
constexpr uint8_t kSelectRealMf[] = {0x00, 0xA4, 0x00, 0x0C};
constexpr uint8_t kSelectChild[] = {0x00, 0xA4, 0x01, 0x0C};
constexpr uint8_t kSelectRelative[] = {0x00, 0xA4, 0x09, 0x0C};
constexpr uint8_t kSelectByName[] = {0x00, 0xA4, 0x04, 0x0C};
constexpr uint8_t kSelectFirstFcp[] = {0x00, 0xA4, 0x00, 0x04};
constexpr uint8_t kSelectNextFcp[] = {0x00, 0xA4, 0x00, 0x06};
constexpr uint8_t kSelectRelativeFcp[] = {0x00, 0xA4, 0x09, 0x04};
constexpr uint8_t kSelectParent[] = {0x00, 0xA4, 0x03, 0x00};
constexpr uint8_t kCreateFile[] = {0x00, 0xE0, 0x00, 0x00};
constexpr uint8_t kActivateFile[] = {0x00, 0x44, 0x00, 0x00};
constexpr uint8_t kDeleteFile[] = {0x00, 0xE4, 0x00, 0x00};
constexpr uint8_t kGenerate[] = {0x00, 0x46, 0x00, 0x00};
constexpr uint8_t kPutPublicKey[] = {0x00, 0x24, 0x03, 0x00};
constexpr uint8_t kMseSign[] = {0x00, 0x22, 0x41, 0xB6};
constexpr uint8_t kMseVerify[] = {0x00, 0x22, 0x81, 0xB6};
constexpr uint8_t kPsoSign[] = {0x00, 0x2A, 0x9E, 0x9A};
constexpr uint8_t kPsoVerify[] = {0x00, 0x2A, 0x00, 0xA8};
constexpr uint8_t kResetRetryCounter[] = {0x00, 0x2C, 0x03, 0x09};

// The micron words that the Rutoken dialect spells otherwise; every other word is the same in both.
constexpr std::pair<uint16_t, uint16_t> kToRutokenDialect[] = {
    {0x6283, 0x6989},
    {0x6900, 0x6996},
    {0x6981, 0x6994},
    {0x6A87, 0x6A86},
};

}  // namespace

DWORD get_rutoken_micron_error(uint16_t statusWord, void *attempts) {
    for (const auto &[micronWord, rutokenWord] : kToRutokenDialect) {
        if (statusWord == micronWord) return get_rutoken_error(rutokenWord, attempts);
    }
    return get_rutoken_error(statusWord, attempts);
}

namespace micron {

ByteVector vectorFromPointer(const uint8_t *bytes, size_t length) {
    return bytes == nullptr ? ByteVector() : ByteVector(bytes, bytes + length);
}

uint32_t convertFileType(uint32_t kind) {
    return kind == RU_CRYPTO_PUBLIC_KEY || kind == RU_CRYPTO_PRIVATE_KEY ? kind : 0;
}

Path MicronAPDU::getMfPath() { return {kMicronMfParent, kMicronMf}; }

ByteVector MicronAPDU::pathToBigEndian(const Path &path) {
    ByteVector bytes;
    bytes.reserve(2 * path.size());
    for (uint16_t fid : path) {
        bytes.push_back(static_cast<uint8_t>(fid >> 8));
        bytes.push_back(static_cast<uint8_t>(fid));
    }
    return bytes;
}

DWORD MicronAPDU::exchange(const uint8_t header[4], const uint8_t *data, size_t length, uint8_t *answer,
                           uint64_t *answerLength) {
    if (context_ == nullptr || context_->sendSimpleApdu == nullptr) return ERROR_INVALID_PARAMETER;
    uint32_t attempts = 0;
    const DWORD result = context_->sendSimpleApdu(context_->transportContext, 0, get_rutoken_micron_error, header, data,
                                                  length, answer, answerLength, &attempts);
    if (result == SCARD_W_WRONG_CHV) context_->triesLeft = attempts;
    return result;
}

DWORD MicronAPDU::send(const uint8_t header[4], const uint8_t *data, size_t length, size_t expected, ByteVector *out) {
    ByteVector answer(expected);
    uint64_t answerLength = expected;
    const DWORD result = exchange(header, length == 0 ? nullptr : data, length, expected == 0 ? nullptr : answer.data(),
                                  expected == 0 ? nullptr : &answerLength);
    if (result != 0) return result;
    if (out != nullptr) {
        // The transport reports what the token sent, but copies no more than the room.
        answer.resize(static_cast<size_t>(std::min<uint64_t>(answerLength, expected)));
        *out = std::move(answer);
    }
    return 0;
}

DWORD MicronAPDU::processMicronAPDU(const uint8_t *bytes, size_t length, uint8_t *answer, uint64_t *answerLength) {
    if (bytes == nullptr || length < 4) return ERROR_INVALID_PARAMETER;
    const uint8_t *data = nullptr;
    size_t dataLength = 0;
    if (length >= 6) {
        dataLength = bytes[4];
        if (dataLength == 0 || 5 + dataLength > length) return ERROR_INVALID_PARAMETER;
        data = bytes + 5;
    }
    return exchange(bytes, data, dataLength, answer, answerLength);
}

DWORD MicronAPDU::selectByFullPath(const Path &path) {
    const ByteVector data = pathToBigEndian(path);
    return send(kSelectByPath, data.data(), data.size(), kPathRoom, nullptr);
}

DWORD MicronAPDU::selectRealMF() {
    const uint8_t data[] = {static_cast<uint8_t>(kRealMasterFile >> 8), static_cast<uint8_t>(kRealMasterFile)};
    return send(kSelectRealMf, data, sizeof data, kAnswerRoom, nullptr);
}

DWORD MicronAPDU::selectMF() { return selectByFullPath(getMfPath()); }

DWORD MicronAPDU::select(uint16_t fid) {
    const uint8_t data[] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    return send(kSelectChild, data, sizeof data, kAnswerRoom, nullptr);
}

DWORD MicronAPDU::selectFromMF(uint16_t fid) { return selectFromMF(Path{fid}); }

DWORD MicronAPDU::selectFromMF(const Path &path) {
    Path full = getMfPath();
    full.insert(full.end(), path.begin(), path.end());
    return selectByFullPath(full);
}

DWORD MicronAPDU::select(const ByteVector &relative) {
    return send(kSelectRelative, relative.data(), relative.size(), kAnswerRoom, nullptr);
}

DWORD MicronAPDU::createXF(const ByteVector &fcp) {
    return send(kCreateFile, fcp.data(), fcp.size(), kAnswerRoom, nullptr);
}

DWORD MicronAPDU::activateXF() { return send(kActivateFile, nullptr, 0, kAnswerRoom, nullptr); }

DWORD MicronAPDU::createPrivateKey(ByteVector &out) { return send(kGenerate, nullptr, 0, kAnswerRoom, &out); }

DWORD MicronAPDU::createPublicKey(const ByteVector &key) {
    return send(kPutPublicKey, key.data(), key.size(), kAnswerRoom, nullptr);
}

DWORD MicronAPDU::getFCP(const uint8_t header[4], const ByteVector &data, ByteVector &out) {
    ByteVector answer;
    if (const DWORD result = send(header, data.data(), data.size(), kAnswerRoom, &answer); result != 0) return result;
    // The template, whole, and nothing after it.
    if (answer.size() < 2 || answer[0] != kFcpTemplate || static_cast<size_t>(answer[1]) + 2 > answer.size()) {
        return RUTOKEN_E_BAD_ANSWER;
    }
    answer.resize(static_cast<size_t>(answer[1]) + 2);
    out = std::move(answer);
    return 0;
}

DWORD MicronAPDU::getFCPInCurrentDir(bool first, ByteVector &out) {
    return getFCP(first ? kSelectFirstFcp : kSelectNextFcp, {}, out);
}

DWORD MicronAPDU::getFCPByPath(const Path &path, ByteVector &out) {
    if (path.size() > kLongestPath) return MICRON_E_PATH_TOO_LONG;
    return getFCP(kSelectRelativeFcp, pathToBigEndian(path), out);
}

DWORD MicronAPDU::switchToMicron() { return send(kSelectByName, kMicronAid, sizeof kMicronAid, kAnswerRoom, nullptr); }

DWORD MicronAPDU::switchToRutoken() {
    return send(kSelectByName, kRutokenAid, sizeof kRutokenAid, kShortRoom, nullptr);
}

DWORD MicronAPDU::loginMicron(uint8_t sanction, const uint8_t *pin, size_t length) {
    const uint8_t header[] = {0x00, 0x20, 0x00, sanction};
    return send(header, pin, length, kAnswerRoom, nullptr);
}

DWORD MicronAPDU::logoutMicron(uint8_t sanction) {
    const uint8_t header[] = {0x00, 0x20, 0xFF, sanction};
    return send(header, nullptr, 0, 0, nullptr);
}

DWORD MicronAPDU::changePin(uint8_t sanction, const uint8_t *pin, size_t length) {
    const uint8_t header[] = {0x00, 0x24, 0x01, sanction};
    return send(header, pin, length, kShortRoom, nullptr);
}

DWORD MicronAPDU::deleteFile(uint16_t fid) {
    const uint8_t data[] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    return send(kDeleteFile, data, sizeof data, kAnswerRoom, nullptr);
}

DWORD MicronAPDU::deleteFolder(uint16_t fid) { return deleteFile(fid); }

DWORD MicronAPDU::getPublicKey(uint8_t id, ByteVector &out) {
    const uint8_t header[] = {0x00, 0x46, 0x81, static_cast<uint8_t>(id | kPublicKeyReference)};
    return send(header, nullptr, 0, kAnswerRoom, &out);
}

DWORD MicronAPDU::mseSign(uint8_t id) {
    const uint8_t data[] = {kTagKeyReference, 0x01, static_cast<uint8_t>(id | kPrivateKeyReference)};
    return send(kMseSign, data, sizeof data, kAnswerRoom, nullptr);
}

DWORD MicronAPDU::mseVerify(uint8_t id) {
    const uint8_t data[] = {kTagKeyReference, 0x01, static_cast<uint8_t>(id | kPublicKeyReference)};
    return send(kMseVerify, data, sizeof data, kAnswerRoom, nullptr);
}

DWORD MicronAPDU::sign(const ByteVector &hash, ByteVector &out) {
    return send(kPsoSign, hash.data(), hash.size(), kAnswerRoom, &out);
}

DWORD MicronAPDU::verify(const ByteVector &hash, const ByteVector &signature) {
    // Both lengths must fit their one-byte length fields.
    if (hash.size() > 0x7F || signature.size() > 0x7F) return ERROR_INVALID_PARAMETER;
    ByteVector data{kTagHash, static_cast<uint8_t>(hash.size())};
    data.insert(data.end(), hash.begin(), hash.end());
    data.insert(data.end(), {kTagSignature, static_cast<uint8_t>(signature.size())});
    data.insert(data.end(), signature.begin(), signature.end());
    return send(kPsoVerify, data.data(), data.size(), kAnswerRoom, nullptr);
}

DWORD MicronAPDU::selectMicronParentFolder() { return send(kSelectParent, nullptr, 0, kAnswerRoom, nullptr); }

DWORD MicronAPDU::unblockPin() {
    if (const DWORD result = selectMF(); result != 0) return result;
    return send(kResetRetryCounter, nullptr, 0, kAnswerRoom, nullptr);
}

DWORD MicronAPDU::loginRutoken(uint8_t rights, const uint8_t *pin, size_t length) {
    const uint8_t header[] = {0x00, 0x20, 0x00, rights};
    return send(header, pin, length, kShortRoom, nullptr);
}

}  // namespace micron
