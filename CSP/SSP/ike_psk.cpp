// Keys of the GOST key callbacks made from pre-shared keys: the 28-character text, encrypted under a key of the
// network and peer identifiers and checked by an imitation, or a session key held by a second provider.
#include <cctype>
#include <cstring>
#include <ctime>
#include <utility>

#include <secmem/secmem.h>
#include <support/registry.h>

#include "ike_provider.h"

namespace zt::ssp::ike {
namespace {

constexpr char kHashSet[] = "1.2.643.2.2.30.1";
constexpr char kCipherSet[] = "1.2.643.2.2.31.2";
constexpr DWORD kZeroPadding = 3;
constexpr size_t kGroup = 14;
constexpr size_t kHalf = 17;
constexpr size_t kDigits = 2 * kHalf;
constexpr DWORD kMaxIdentifier = 255;

// Built-in labels; a site and its key generator may set others in the configuration.
constexpr char kKeyLabelPath[] = "\\config\\Parameters\\IkePskKeyLabel";
constexpr char kCheckLabelPath[] = "\\config\\Parameters\\IkePskCheckLabel";
constexpr char kKeyLabel[] = "zentaro IKE pre-shared key: network and peer transport.";
constexpr char kCheckLabel[] = "zentaro IKE pre-shared key check";
static_assert(sizeof kKeyLabel == 56 && sizeof kCheckLabel == 33, "labels of 55 and 32 bytes");

bool Label(const char *path, const char *builtIn, DWORD length, BYTE *out) {
    DWORD type = 0;
    DWORD size = 0;
    if (support_registry_type(path, &type, &size) != 0) {
        std::memcpy(out, builtIn, length);
        return true;
    }
    size = length;
    return support_registry_get_hex(path, &size, out) == 0 && size == length;
}

// The text of a value blob of the type, its zero byte inside the blob; its length, or -1.
long TextOf(const vblob *blob, uint32_t type) {
    if (blob == nullptr || !vis_valid(blob) || vdtype(blob) != type || blob->data == nullptr) return -1;
    const void *zero = std::memchr(blob->data, 0, blob->size);
    return zero == nullptr ? -1 : static_cast<const BYTE *>(zero) - blob->data;
}

// A GOST 28147-89 key in ECB from the hash of the parts, under the text cipher set.
bool TextKey(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, std::initializer_list<std::pair<const BYTE *, DWORD>> parts,
             ProviderKey &key) {
    ProviderHash hash(table, prov);
    if (!hash.Create(CALG_GR3411) || !hash.Set(HP_OID, kHashSet)) return false;
    for (const auto &[data, length] : parts)
        if (!hash.Data(data, length)) return false;
    const DWORD mode = CRYPT_MODE_ECB;
    return ZT_IKE_CALL(table, KvCDeriveKey, prov, CALG_G28147, hash.handle(), 0, key.out()) &&
           key.Set(KP_CIPHEROID, kCipherSet) && key.Set(KP_MODE, &mode) && key.Set(KP_PADDING, &kZeroPadding);
}

// One group of 14 characters: 13 of 5 bits and one of 7, least significant first, as 17 nibbles.
bool ReadGroup(const char *text, BYTE nibbles[kHalf]) {
    unsigned __int128 value = 0;
    for (size_t i = 0; i < kGroup; ++i) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        const char *at = c == 0 ? nullptr : std::strchr(kPskAlphabet, c);
        if (at == nullptr) return false;
        value |= static_cast<unsigned __int128>(at - kPskAlphabet) << (5 * i);
    }
    for (size_t k = 0; k < kHalf; ++k) nibbles[k] = static_cast<BYTE>((value >> (4 * k)) & 0xF);
    return true;
}

// The 16 key bytes and the check byte of the digits, low nibble first.
void Unpack(const BYTE digits[kDigits], BYTE bytes[16], BYTE *check) {
    for (size_t i = 0; i < 8; ++i) {
        bytes[i] = static_cast<BYTE>(digits[2 * i] | digits[2 * i + 1] << 4);
        bytes[8 + i] = static_cast<BYTE>(digits[kHalf + 2 * i] | digits[kHalf + 2 * i + 1] << 4);
    }
    *check = static_cast<BYTE>(digits[16] | digits[kDigits - 1] << 4);
}

bool Accepted(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, HCRYPTKEY cipher, HCRYPTKEY checkKey, BYTE bytes[16],
              BYTE check, DWORD *code) {
    DWORD length = 16;
    if (!ZT_IKE_CALL(table, KvCDecrypt, prov, cipher, 0, TRUE, 0, bytes, &length) || length != 16) {
        *code = KV_IKE_KEY_FAILED;
        return false;
    }
    ProviderHash imit(table, prov);
    BYTE value[8] = {};
    DWORD valueLength = sizeof value;
    if (!imit.Create(CALG_G28147_IMIT, checkKey) || !imit.Data(bytes, 16) || !imit.Value(value, &valueLength)) {
        *code = KV_IKE_KEY_FAILED;
        return false;
    }
    *code = KV_IKE_PSK_NOT_ACCEPTED;
    return value[0] == check && (bytes[7] & 1) == 0 && (bytes[15] & 1) == 1;
}

DWORD Verify(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, BYTE digits[kDigits], const vblob &network, DWORD networkLength,
             const vblob &peer, DWORD peerLength, const struct tm &today, char out[kDigits + 1]) {
    BYTE keyLabel[sizeof kKeyLabel - 1];
    BYTE checkLabel[sizeof kCheckLabel - 1];
    if (!Label(kKeyLabelPath, kKeyLabel, sizeof keyLabel, keyLabel) ||
        !Label(kCheckLabelPath, kCheckLabel, sizeof checkLabel, checkLabel))
        return KV_IKE_KEY_FAILED;
    ProviderKey cipher(table, prov);
    ProviderKey checkKey(table, prov);
    if (!TextKey(table, prov, {{network.data, networkLength}, {peer.data, peerLength}, {keyLabel, sizeof keyLabel}},
                 cipher) ||
        !TextKey(table, prov, {{checkLabel, sizeof checkLabel}}, checkKey))
        return KV_IKE_KEY_FAILED;
    BYTE bytes[16];
    BYTE check = 0;
    DWORD code = KV_IKE_OK;
    bool passed = false;
    for (int pass = 0; pass < 2 && !passed; ++pass) {
        if (pass == 1) {
            // A key written in the other side's order: its halves change places once.
            if (code != KV_IKE_PSK_NOT_ACCEPTED || (bytes[7] & 1) == 0 || (bytes[15] & 1) != 0) break;
            for (size_t i = 0; i < kHalf; ++i) std::swap(digits[i], digits[kHalf + i]);
        }
        Unpack(digits, bytes, &check);
        passed = Accepted(table, prov, cipher.get(), checkKey.get(), bytes, check, &code);
    }
    if (passed) {
        const int month = bytes[7] >> 4;
        const int yearNibble = bytes[15] >> 4;
        const int year = today.tm_year + 1900;
        if (month > 11)
            code = KV_IKE_PSK_NOT_ACCEPTED;
        else if ((yearNibble == year % 16 && month >= today.tm_mon) || yearNibble == (year + 1) % 16)
            code = KV_IKE_OK;
        else
            code = KV_IKE_PSK_EXPIRED;
    }
    if (code == KV_IKE_OK) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        for (size_t i = 0; i < 8; ++i) {
            out[2 * i] = kHex[bytes[i] & 0xF];
            out[2 * i + 1] = kHex[bytes[i] >> 4];
            out[kHalf + 2 * i] = kHex[bytes[8 + i] & 0xF];
            out[kHalf + 2 * i + 1] = kHex[bytes[8 + i] >> 4];
        }
        out[16] = kHex[check & 0xF];
        out[kDigits - 1] = kHex[check >> 4];
        out[kDigits] = 0;
    }
    zt::SecureWipe(bytes, sizeof bytes);
    zt::SecureWipe(&check, sizeof check);
    return code;
}

// A key-agreement pair whose private key is the 32 bytes given.
bool PairOfValue(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, BYTE value[32], ProviderKey &key) {
    CRYPT_DATA_BLOB blob{32, value};
    return ZT_IKE_CALL(table, KvCGenKey, prov, CALG_DH_EL_EPHEM, kPregenExportable, key.out()) &&
           key.Set(KP_X, &blob);
}

bool Today(KvIkeContext *context, struct tm *today) {
    int64_t now = 0;
    if (context->time_source(&now, context->time_argument) != 0) return false;
    const time_t seconds = static_cast<time_t>(now);
    return gmtime_r(&seconds, today) != nullptr;
}

DWORD FromText(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, const vblob *text, const vblob *network, const vblob *peer,
               const struct tm &today, ProviderKey &key) {
    char digits[kDigits + 1];
    DWORD code = ReadPskText(table, prov, *text, *network, *peer, today, digits);
    if (code != KV_IKE_OK) return code == KV_IKE_PSK_EXPIRED ? KV_IKE_PSK_NOT_ACCEPTED : code;
    BYTE value[32];
    DWORD length = sizeof value;
    {
        ProviderHash hash(table, prov);
        if (!hash.Create(CALG_GR3411) || !hash.Data(reinterpret_cast<const BYTE *>(digits), kDigits) ||
            !hash.Value(value, &length) || length != sizeof value || !PairOfValue(table, prov, value, key))
            code = KV_IKE_PSK_NOT_ACCEPTED;
    }
    zt::SecureWipe(digits, sizeof digits);
    zt::SecureWipe(value, sizeof value);
    return code;
}

DWORD FromSessionKey(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, HCRYPTKEY sessionKey, HCRYPTPROV otherProv,
                     KvC_FUNCTION_TABLE_ *otherTable, ProviderKey &key) {
    if (otherTable == nullptr || sessionKey == 0) return KV_IKE_BAD_ARGUMENT;
    ProviderHash hash(otherTable, otherProv);
    if (!hash.Create(CALG_GR3411)) return KV_IKE_CONVERSION_FAILED;
    BYTE value[32];
    DWORD length = sizeof value;
    DWORD code = KV_IKE_OK;
    if (!ZT_IKE_CALL(otherTable, KvCHashSessionKey, otherProv, hash.handle(), sessionKey, 0) ||
        !hash.Value(value, &length) || length != sizeof value || !PairOfValue(table, prov, value, key))
        code = KV_IKE_PSK_NOT_ACCEPTED;
    zt::SecureWipe(value, sizeof value);
    return code;
}

}  // namespace

DWORD ReadPskText(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, const vblob &text, const vblob &network,
                  const vblob &peer, const struct tm &today, char out[kDigits + 1]) {
    const long textLength = TextOf(&text, KV_VBLOB_PSK_TEXT);
    const long networkLength = TextOf(&network, KV_VBLOB_NETWORK_ID);
    const long peerLength = TextOf(&peer, KV_VBLOB_PEER_ID);
    if (textLength < 0 || networkLength < 0 || peerLength < 0 || networkLength > long{kMaxIdentifier} ||
        peerLength > long{kMaxIdentifier})
        return KV_IKE_BAD_ARGUMENT;
    if (textLength != 2 * kGroup && textLength != 4 * kGroup) return KV_IKE_PSK_BAD_DIGITS;
    const char *chars = reinterpret_cast<const char *>(text.ref());
    BYTE digits[kDigits];
    DWORD code = KV_IKE_PSK_BAD_DIGITS;
    if (ReadGroup(chars, digits) && ReadGroup(chars + kGroup, digits + kHalf))
        code = Verify(table, prov, digits, network, static_cast<DWORD>(networkLength), peer,
                      static_cast<DWORD>(peerLength), today, out);
    zt::SecureWipe(digits, sizeof digits);
    return code;
}

DWORD CreatePSK(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, const void *first, const void *second, const void *third,
                DWORD mode, privkey *key, BYTE *blob, DWORD *size, KvIkeContext *context) {
    DWORD answer = 0;
    if (SizeAnswered(blob, size, &answer)) return answer;
    if (table == nullptr || key == nullptr || context == nullptr || context->time_source == nullptr ||
        (mode != KV_IKE_PSK_TEXT && mode != KV_IKE_PSK_SESSION_KEY))
        return KV_IKE_BAD_ARGUMENT;
    *key = privkey{};
    try {
        struct tm today = {};
        if (mode == KV_IKE_PSK_TEXT &&
            (first == nullptr || second == nullptr || third == nullptr ||
             TextOf(static_cast<const vblob *>(first), KV_VBLOB_PSK_TEXT) < 0 ||
             TextOf(static_cast<const vblob *>(second), KV_VBLOB_NETWORK_ID) < 0 ||
             TextOf(static_cast<const vblob *>(third), KV_VBLOB_PEER_ID) < 0))
            return KV_IKE_BAD_ARGUMENT;
        if (!Today(context, &today)) return KV_IKE_BAD_ARGUMENT;
        ProviderKey made(table, prov);
        const DWORD code =
            mode == KV_IKE_PSK_TEXT
                ? FromText(table, prov, static_cast<const vblob *>(first), static_cast<const vblob *>(second),
                           static_cast<const vblob *>(third), today, made)
                : FromSessionKey(table, prov, reinterpret_cast<HCRYPTKEY>(first), reinterpret_cast<HCRYPTPROV>(second),
                                 static_cast<KvC_FUNCTION_TABLE_ *>(const_cast<void *>(third)), made);
        if (code != KV_IKE_OK) return code;
        privkey made_key{table, prov, made.get()};
        if (WriteNetworkBlob(made_key, blob) != KV_IKE_OK) return KV_IKE_CONVERSION_FAILED;
        *size = KV_SADB_BLOB_SIZE;
        made.release();
        *key = made_key;
        return KV_IKE_OK;
    } catch (...) {
        return KV_IKE_CONVERSION_FAILED;
    }
}

}  // namespace zt::ssp::ike
