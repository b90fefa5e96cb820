// Calls into a provider through the entry table the outside caller hands over: every slot is cast to the
// entry's own signature and given the table itself as its provider object.
#pragma once

#include <ctime>

#include "provider/entries.h"
#include "ssp/gost_ike.h"

namespace zt::ssp::ike {

#define ZT_IKE_CALL(table, entry, ...) \
    (reinterpret_cast<decltype(&::entry)>((table)->entry)((table), __VA_ARGS__) == 0)

// A hash object of the caller's provider, destroyed on every path.
class ProviderHash {
public:
    ProviderHash(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov) : table_(table), prov_(prov) {}
    ~ProviderHash() {
        if (hash_ != 0) static_cast<void>(ZT_IKE_CALL(table_, KvCDestroyHash, prov_, hash_));
    }
    ProviderHash(const ProviderHash &) = delete;
    ProviderHash &operator=(const ProviderHash &) = delete;
    bool Create(ALG_ID alg, HCRYPTKEY key = 0) { return ZT_IKE_CALL(table_, KvCCreateHash, prov_, alg, key, 0, &hash_); }
    bool Data(const BYTE *data, DWORD length) { return ZT_IKE_CALL(table_, KvCHashData, prov_, hash_, data, length, 0); }
    bool Set(DWORD param, const void *data) {
        return ZT_IKE_CALL(table_, KvCSetHashParam, prov_, hash_, param, static_cast<const BYTE *>(data), 0);
    }
    bool Value(BYTE *out, DWORD *length) {
        return ZT_IKE_CALL(table_, KvCGetHashParam, prov_, hash_, HP_HASHVAL, out, length, 0);
    }
    HCRYPTHASH handle() const { return hash_; }

private:
    KvC_FUNCTION_TABLE_ *table_;
    HCRYPTPROV prov_;
    HCRYPTHASH hash_ = 0;
};

// A key handle destroyed at the end of its scope unless released to the caller.
class ProviderKey {
public:
    ProviderKey(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov) : table_(table), prov_(prov) {}
    ~ProviderKey() {
        if (key_ != 0) static_cast<void>(ZT_IKE_CALL(table_, KvCDestroyKey, prov_, key_));
    }
    ProviderKey(const ProviderKey &) = delete;
    ProviderKey &operator=(const ProviderKey &) = delete;
    HCRYPTKEY *out() { return &key_; }
    HCRYPTKEY get() const { return key_; }
    HCRYPTKEY release() {
        const HCRYPTKEY key = key_;
        key_ = 0;
        return key;
    }
    bool Set(DWORD param, const void *data) {
        return ZT_IKE_CALL(table_, KvCSetKeyParam, prov_, key_, param, static_cast<const BYTE *>(data), 0);
    }

private:
    KvC_FUNCTION_TABLE_ *table_;
    HCRYPTPROV prov_;
    HCRYPTKEY key_ = 0;
};

inline constexpr DWORD kPregenExportable = 0x41;  // CRYPT_EXPORTABLE with CRYPT_PREGEN

// The size rule of the key-making callbacks: a null blob asks for the size, a short buffer gives 1. True when
// the call is answered with *code.
bool SizeAnswered(BYTE *blob, DWORD *size, DWORD *code);

// The alphabet of pre-shared-key texts, by digit value.
inline constexpr char kPskAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A pre-shared-key text checked against its identifiers and today's UTC date; on success the 34 upper-case
// digits of the accepted key (and a zero). A callback code (7 bad digits, 5 not accepted, 6 expired).
DWORD ReadPskText(KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, const vblob &text, const vblob &network,
                  const vblob &peer, const struct tm &today, char digits[35]);

// The public key of the record's key written as the 195-byte network blob with its check; a callback code.
DWORD WriteNetworkBlob(const privkey &key, BYTE *blob);

}  // namespace zt::ssp::ike
