// The carrier and the container name of a new key.
#include <enroll/container_helper.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <secmem/secmem.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>
#include <zovivira/owned.h>

namespace {

constexpr DWORD kReaderProviderType = PROV_GOST_2012_256;
// The reader records with their fields, not only their names.
constexpr DWORD kRecordFields = 0x20;
constexpr int kNameAttempts = 100;
constexpr size_t kRandomDraw = 8;
constexpr char kCarrierPrefix[] = "\\\\.\\";
constexpr const char *kMarkers[] = {"NO_UNIQUE", "NO_MEDIA", "INVALID_MEDIA", "NO_FKC", "IS_FKC"};
constexpr char kNoUnique[] = "NO_UNIQUE";

// The zero-terminated fields of a record; the text after the last zero counts as one too.
std::vector<std::string> Fields(const std::vector<unsigned char> &record) {
    std::vector<std::string> fields;
    std::string field;
    for (unsigned char byte : record) {
        if (byte == 0) {
            fields.push_back(field);
            field.clear();
        } else {
            field += static_cast<char>(byte);
        }
    }
    if (!field.empty()) fields.push_back(field);
    return fields;
}

bool Carries(const std::vector<std::string> &fields, const char *marker) {
    for (const std::string &field : fields) {
        if (field == marker) return true;
    }
    return false;
}

}  // namespace

std::string ContainerHelper::ReaderOfRecord(const std::vector<unsigned char> &record, bool onCard) {
    const std::vector<std::string> fields = Fields(record);
    bool taken = false;
    if (onCard) {
        taken = true;
        for (const char *marker : kMarkers) taken = taken && !Carries(fields, marker);
    } else {
        taken = Carries(fields, kNoUnique);
    }
    if (!taken || fields.size() < 2) return std::string();
    return fields[1];
}

std::string ContainerHelper::GetReaderName(bool onCard) {
    zt::capi::OwnedProvider provider;
    if (!CryptAcquireContextA(provider.out(), nullptr, nullptr, kReaderProviderType, CRYPT_VERIFYCONTEXT)) {
        return std::string();
    }
    DWORD size = 0;
    if (!CryptGetProvParam(provider.get(), PP_ENUMREADERS, nullptr, &size, CRYPT_FIRST | kRecordFields) || size == 0) {
        return std::string();
    }
    // Every read is offered the whole buffer: a later record longer than the one before must not end the list.
    std::vector<unsigned char> record(size);
    for (DWORD flags = CRYPT_FIRST | kRecordFields;; flags = kRecordFields) {
        std::fill(record.begin(), record.end(), 0);
        DWORD length = size;
        if (!CryptGetProvParam(provider.get(), PP_ENUMREADERS, record.data(), &length, flags)) break;
        record.resize(std::min<DWORD>(length, size));
        std::string reader = ReaderOfRecord(record, onCard);
        record.resize(size);
        if (!reader.empty()) return reader;
    }
    return std::string();
}

std::string ContainerHelper::NameFor(const std::string &reader, const unsigned char random[2]) {
    char digits[5];
    std::snprintf(digits, sizeof digits, "%02x%02x", random[0], random[1]);
    return kCarrierPrefix + reader + "\\" + digits;
}

std::string ContainerHelper::PickName(const std::string &reader, const Random &random, const Create &create) {
    unsigned char bytes[kRandomDraw];
    const zt::WipeOnExit wipe(bytes);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (!random(bytes, sizeof bytes)) return std::string();
        std::string name = NameFor(reader, bytes);
        const uint32_t code = create(name);
        if (code == 0) return name;
        if (code != NTE_EXISTS) return std::string();
    }
    return std::string();
}

std::string ContainerHelper::NewValidName(bool onCard, unsigned int providerType) {
    const std::string reader = GetReaderName(onCard);
    if (reader.empty()) return std::string();
    zt::capi::OwnedProvider provider;
    if (!CryptAcquireContextA(provider.out(), nullptr, nullptr, providerType, CRYPT_VERIFYCONTEXT)) {
        return std::string();
    }
    const auto random = [&](unsigned char *bytes, unsigned int count) {
        return CryptGenRandom(provider.get(), count, bytes) != FALSE;
    };
    const auto create = [&](const std::string &name) -> uint32_t {
        zt::capi::OwnedProvider container;
        if (CryptAcquireContextA(container.out(), name.c_str(), nullptr, providerType, CRYPT_NEWKEYSET)) return 0;
        const uint32_t code = GetLastError();
        return code == 0 ? static_cast<uint32_t>(NTE_FAIL) : code;
    };
    return PickName(reader, random, create);
}

bool scard_available() { return !ContainerHelper::GetReaderName(true).empty(); }
