// The owned byte string and the text proxies of the PKI object model. Texts are made and freed inside
// the library: a caller reads a proxy with c_str() and lets it go out of scope.
#pragma once

#include <string>

#include <winapi/export.h>

namespace Korvel {

class ZT_EXPORT CStringProxy {
public:
    explicit CStringProxy(const char *text);
    CStringProxy(const CStringProxy &other);
    CStringProxy &operator=(const CStringProxy &other);
    ~CStringProxy();
    const char *c_str() const;

private:
    std::string *text_;
};

class ZT_EXPORT CBlob {
public:
    CBlob();
    CBlob(const unsigned char *data, unsigned long length);
    CBlob(const CBlob &other);
    ~CBlob();
    CBlob &operator=(const CBlob &other);
    // Copies first and frees after, so a range of the blob's own bytes can be assigned.
    void assign(const unsigned char *data, unsigned long length);
    unsigned long cbData() const { return static_cast<unsigned long>(length_); }
    unsigned char *pbData() const { return data_; }
    bool operator==(const CBlob &other) const;
    bool operator!=(const CBlob &other) const { return !(*this == other); }

private:
    unsigned long long length_ = 0;
    unsigned char *data_ = nullptr;
};

}  // namespace Korvel
