// ATL's CryptoAPI handle holders, as far as the engine's code uses them: a provider, a hash and a key
// handle, each with the empty object that stands for "none" (made once, destroyed at unload).
#pragma once

#include <winapi/crypt.h>

namespace ATL {

class CCryptProv {
public:
    CCryptProv() noexcept = default;
    explicit CCryptProv(HCRYPTPROV handle) noexcept : m_hProv(handle) {}
    HCRYPTPROV GetHandle() const noexcept { return m_hProv; }

    HCRYPTPROV m_hProv = 0;
};

class CCryptHash {
public:
    CCryptHash() noexcept = default;
    explicit CCryptHash(HCRYPTHASH handle) noexcept : m_hHash(handle) {}
    HCRYPTHASH GetHandle() const noexcept { return m_hHash; }

    HCRYPTHASH m_hHash = 0;
    static const CCryptHash EmptyHash;
};
inline const CCryptHash CCryptHash::EmptyHash{};

class CCryptKey {
public:
    CCryptKey() noexcept = default;
    explicit CCryptKey(HCRYPTKEY handle) noexcept : m_hKey(handle) {}
    HCRYPTKEY GetHandle() const noexcept { return m_hKey; }

    HCRYPTKEY m_hKey = 0;
    static const CCryptKey EmptyKey;
};
inline const CCryptKey CCryptKey::EmptyKey{};

}  // namespace ATL
