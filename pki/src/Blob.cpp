#include "pki/Blob.h"

#include <cstring>
#include <memory>

namespace Korvel {

CStringProxy::CStringProxy(const char *text) : text_(new std::string(text != nullptr ? text : "")) {}
CStringProxy::CStringProxy(const CStringProxy &other) : text_(new std::string(*other.text_)) {}
CStringProxy &CStringProxy::operator=(const CStringProxy &other) {
    if (this != &other) *text_ = *other.text_;
    return *this;
}
CStringProxy::~CStringProxy() { delete text_; }
const char *CStringProxy::c_str() const { return text_->c_str(); }

CBlob::CBlob() = default;
CBlob::CBlob(const unsigned char *data, unsigned long length) { assign(data, length); }
CBlob::CBlob(const CBlob &other) { assign(other.data_, other.cbData()); }
CBlob::~CBlob() { delete[] data_; }

CBlob &CBlob::operator=(const CBlob &other) {
    assign(other.data_, other.cbData());
    return *this;
}

void CBlob::assign(const unsigned char *data, unsigned long length) {
    unsigned char *copy = nullptr;
    if (length != 0) {
        copy = new unsigned char[length];
        std::memcpy(copy, data, length);
    }
    delete[] data_;
    data_ = copy;
    length_ = length;
}

bool CBlob::operator==(const CBlob &other) const {
    return length_ == other.length_ && (length_ == 0 || std::memcmp(data_, other.data_, length_) == 0);
}

}  // namespace Korvel
