// The owned byte string, the list of them and the text proxies of the PKI object model. Texts are made and
// freed inside the library: a caller reads a proxy with c_str() and lets it go out of scope.
#pragma once

#include <list>
#include <string>

#include <winapi/export.h>

namespace Korvel {

class ZT_EXPORT CStringProxy {
public:
    // A null pointer gives the empty text.
    explicit CStringProxy(const char *text);
    CStringProxy(const CStringProxy &other);
    CStringProxy &operator=(const CStringProxy &other);
    ~CStringProxy();
    const char *c_str() const;

private:
    std::string *text_;
};

class ZT_EXPORT CWStringProxy {
public:
    explicit CWStringProxy(const wchar_t *text);
    CWStringProxy(const CWStringProxy &other);
    CWStringProxy &operator=(const CWStringProxy &other);
    ~CWStringProxy();
    const wchar_t *c_str() const;

private:
    std::wstring *text_;
};

// Growth allocates exactly the new length, with no spare room; shrinking keeps the array, so the array may
// hold more than cbData() bytes.
class ZT_EXPORT CBlob {
public:
    CBlob();
    // A count of 0 does not read the address and leaves null data.
    CBlob(const unsigned char *data, unsigned long length);
    // That many zero bytes.
    explicit CBlob(unsigned long length);
    CBlob(const CBlob &other);
    ~CBlob();
    CBlob &operator=(const CBlob &other);
    // Copies first and frees after, so a range of the blob's own bytes can be assigned.
    void assign(const unsigned char *data, unsigned long length);
    unsigned long cbData() const { return static_cast<unsigned long>(length_); }
    // Non-const: callers fill a blob made by the count constructor or grown by resize_to through it.
    unsigned char *pbData() const { return data_; }
    // Growing leaves the new bytes unspecified.
    void resize_to(unsigned long length);
    void swap(CBlob &other);
    void reverse();
    // Appends the other's bytes as they were before the call, so a blob appended to itself doubles.
    CBlob &operator+=(const CBlob &other);
    // Keeps the array for the next operation that reallocates.
    void clear();

    bool operator==(const CBlob &other) const;
    bool operator!=(const CBlob &other) const { return !(*this == other); }
    // The order of unsigned byte strings: the first differing byte decides, then the shorter comes first.
    bool operator<(const CBlob &other) const { return compare(other) < 0; }
    bool operator<=(const CBlob &other) const { return compare(other) <= 0; }
    bool operator>(const CBlob &other) const { return compare(other) > 0; }
    bool operator>=(const CBlob &other) const { return compare(other) >= 0; }

    // 0x80070002 when the file cannot be opened, 0x80070570 when it cannot be read; the length is 0 after
    // either. A wide path that code page 0 cannot carry throws E_INVALIDARG before any file is touched.
    void readFromFile(const char *path);
    void readFromFile(const wchar_t *path);
    // 0x80070002 when the file cannot be opened, 0x8007001D when the bytes or the close fail.
    void writeToFile(const char *path) const;
    void writeToFile(const wchar_t *path) const;
    // Pairs of hex digits, white space allowed around pairs; the first character that cannot start or
    // complete a pair ends the text silently.
    void readFromHexString(const char *text);
    // Upper-case digits, a blank before every group of that many bytes but the first (0: no blanks).
    CStringProxy writeToHexString(unsigned long groupSize) const;

private:
    int compare(const CBlob &other) const;

    unsigned long long length_ = 0;
    unsigned char *data_ = nullptr;
};

class ZT_EXPORT CBlobList : public std::list<CBlob> {
public:
    using std::list<CBlob>::list;
};

class ZT_EXPORT CStringList : public std::list<CStringProxy> {
public:
    using std::list<CStringProxy>::list;
};

}  // namespace Korvel
