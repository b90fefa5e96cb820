// The search through configured providers for one that offers an algorithm, on which the default
// verify contexts fall back: the enumerators of provider types and providers with their growing name
// buffer, and the finders built on them.
#pragma once

#include <cstdlib>
#include <cstring>

#include <atl/atlexcept.h>
#include <winapi/crypt.h>

namespace ATL2 {

// N elements inline; a larger size moves the buffer to the heap (keeping its bytes) or grows it there.
template <class T, size_t N>
class CTempBufferEx {
public:
    CTempBufferEx() = default;
    CTempBufferEx(const CTempBufferEx &) = delete;
    CTempBufferEx &operator=(const CTempBufferEx &) = delete;
    ~CTempBufferEx() { free(heap_); }

    T *data() { return heap_ != nullptr ? heap_ : inline_; }
    size_t size() const { return size_; }
    // Throws CAtlException(E_OUTOFMEMORY) when the memory cannot be had.
    void Reallocate(size_t count) {
        if (count <= size_) return;
        T *grown = static_cast<T *>(heap_ != nullptr ? realloc(heap_, count * sizeof(T)) : malloc(count * sizeof(T)));
        if (grown == nullptr) ATL::AtlThrow(E_OUTOFMEMORY);
        if (heap_ == nullptr) memcpy(grown, inline_, sizeof inline_);
        heap_ = grown;
        size_ = count;
    }

private:
    T inline_[N] = {};
    T *heap_ = nullptr;
    size_t size_ = N;
};

template <class Char>
class CCryptProviderTypesEnumT;
template <class Char>
class CCryptProvidersEnumT;

// Calls OnType for every configured provider type until it answers false; S_OK at the end or stop,
// else the HRESULT of the failure.
template <>
class CCryptProviderTypesEnumT<char> {
public:
    virtual bool OnType(DWORD type, const char *name) = 0;
    virtual ~CCryptProviderTypesEnumT() = default;
    HRESULT Enum();

private:
    CTempBufferEx<char, 128> name_;
};

// The same over the configured providers, with OnProv.
template <>
class CCryptProvidersEnumT<char> {
public:
    virtual bool OnProv(const char *name, DWORD type) = 0;
    virtual ~CCryptProvidersEnumT() = default;
    HRESULT Enum();

private:
    CTempBufferEx<char, 256> name_;
};

}  // namespace ATL2

namespace Korvel {

// Opens candidate providers as verify contexts and tells whether one lists the wanted ALG_ID (and the
// second one, when given). The candidate open last stays held until the next try or the destruction.
class CFindAlgIdIn {
public:
    CFindAlgIdIn(ALG_ID wanted, ALG_ID second) : wanted_(wanted), second_(second) {}
    CFindAlgIdIn(const CFindAlgIdIn &) = delete;
    CFindAlgIdIn &operator=(const CFindAlgIdIn &) = delete;
    ~CFindAlgIdIn();

    // Throws ATL::CAtlException when the candidate cannot be opened or its algorithms cannot be listed.
    bool TryNextProv(DWORD type, const char *name);
    // The candidate that matched, or 0.
    HCRYPTPROV matched() const { return matched_ ? candidate_ : 0; }

private:
    ALG_ID wanted_;
    ALG_ID second_;
    HCRYPTPROV candidate_ = 0;
    bool matched_ = false;
};

class CFindAlgIdInDefaultProviders : public ATL2::CCryptProviderTypesEnumT<char> {
public:
    CFindAlgIdInDefaultProviders(ALG_ID wanted, ALG_ID second) : find_(wanted, second) {}
    bool OnType(DWORD type, const char *) override { return !find_.TryNextProv(type, nullptr); }
    HCRYPTPROV matched() const { return find_.matched(); }

private:
    CFindAlgIdIn find_;
};

class CFindAlgIdInProviders : public ATL2::CCryptProvidersEnumT<char> {
public:
    CFindAlgIdInProviders(ALG_ID wanted, ALG_ID second) : find_(wanted, second) {}
    bool OnProv(const char *name, DWORD type) override { return !find_.TryNextProv(type, name); }
    HCRYPTPROV matched() const { return find_.matched(); }

private:
    CFindAlgIdIn find_;
};

// A verify context that offers alg (and alg2 on the search path), with one reference for the caller; 0
// for ALG_ID 0 or when no provider offers it. Throws ATL::CAtlException as TryNextProv does.
HCRYPTPROV KvGetDefaultCSPThrow(ALG_ID alg, ALG_ID alg2);

}  // namespace Korvel
