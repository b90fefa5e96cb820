// The shared message-context classes, the parameter requests, the context factory and the type-0 decoder.
#include "CMSMessage.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <support/lasterror.h>
#include <winapi/errors.h>
#include <zovivira/exceptions.h>

#include "CMSDataMessage.h"
#include "CMSEnvelopedMessage.h"
#include "CMSHashedMessage.h"
#include "CMSSignedMessage.h"

namespace zt::cms {

size_t GrowMessageSize(size_t used, size_t more) {
    if (used > kMaxMessageSize || more > kMaxMessageSize - used) ZT_THROW_CRYPT(static_cast<DWORD>(E_OUTOFMEMORY));
    return used + more;
}

void ByteBuffer::append(const unsigned char *bytes, size_t n) {
    if (n == 0) return;
    const size_t total = GrowMessageSize(bytes_.size(), n);
    try {
        if (total > bytes_.capacity()) {
            size_t grown = std::max<size_t>(bytes_.capacity(), 4096);
            while (grown < total) grown = grown > kMaxMessageSize / 2 ? kMaxMessageSize : grown * 2;
            bytes_.reserve(grown);
        }
        bytes_.insert(bytes_.end(), bytes, bytes + n);
    } catch (const std::bad_alloc &) {
        ZT_THROW_CRYPT(static_cast<DWORD>(E_OUTOFMEMORY));
    }
}

void ByteBuffer::assign(const unsigned char *bytes, size_t n) {
    GrowMessageSize(0, n);
    std::vector<unsigned char> copy;
    try {
        copy.assign(bytes, bytes + n);
    } catch (const std::bad_alloc &) {
        ZT_THROW_CRYPT(static_cast<DWORD>(E_OUTOFMEMORY));
    }
    bytes_.swap(copy);
}

void ByteBuffer::clear() { std::vector<unsigned char>().swap(bytes_); }

MessageParameter::MessageParameter(DWORD paramType, DWORD index, void *data, DWORD *size)
    : dwParamType(paramType), dwIndex(index), pcbData(size), pvData(data), available(size ? *size : 0) {}

unsigned char *MessageParameter::allocChunk(size_t n) {
    const size_t before = used;
    used = GrowMessageSize(used, n);
    if (pvData == nullptr) return nullptr;
    if (used > available) ZT_THROW_CRYPT(ERROR_MORE_DATA);
    return static_cast<unsigned char *>(pvData) + before;
}

void MessageParameter::answer(const void *bytes, size_t n) {
    GrowMessageSize(used, n);  // an answer 32 bits cannot tell fails before anything is written
    if (pcbData != nullptr) *pcbData = static_cast<DWORD>(used + n);
    unsigned char *place = allocChunk(n);
    if (place != nullptr && n != 0) memcpy(place, bytes, n);
}

MessageContext::~MessageContext() = default;

void MessageContext::getParam(MessageParameter &) const { ZT_THROW_CRYPT(CRYPT_E_INVALID_MSG_TYPE); }

void MessageContext::performControl(MessageControl &) { ZT_THROW_CRYPT(CRYPT_E_INVALID_MSG_TYPE); }

void MessageEncodeContext::addInputData(const unsigned char *data, unsigned long length, int final) {
    addData(data, length, final);
    if (final) dataFinished();
}

void MessageDecodeContext::addInputData(const unsigned char *data, unsigned long length, int final) {
    if (!isDecoded()) {
        setEncoded(data, length);
        return;
    }
    addData(data, length, final);
    if (final) dataFinished();
}

namespace {

std::atomic<unsigned long> created{0};

template <class Context, class... Arguments>
Context *Make(Arguments &&...arguments) {
    auto *context = new Context(std::forward<Arguments>(arguments)...);
    created.fetch_add(1, std::memory_order_relaxed);
    return context;
}

[[noreturn]] void Unsupported() { throw CAException("Unsupported dwMsgType", __FILE__, __LINE__); }

[[noreturn]] void StreamedHashed() {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    ZT_THROW_CRYPT(ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace

// The rows of the type table whose contexts are not built yet answer as unsupported types.
MessageEncodeContext *MessageContextFactory::CreateEncodeContext(unsigned dwMsgType,
                                                                 const CMSG_STREAM_INFO *pStreamInfo, bool bare) {
    switch (dwMsgType) {
    case CMSG_DATA:
        if (pStreamInfo == nullptr) return Make<DataMessageEncodeContext>();
        return Make<DataMessageStreamedEncodeContext>(pStreamInfo, bare);
    case CMSG_SIGNED:
        if (pStreamInfo == nullptr) return Make<SignedMessageEncodeContext>();
        return Make<SignedMessageStreamedEncodeContext>(pStreamInfo, bare);
    case CMSG_ENVELOPED:
        if (pStreamInfo == nullptr) return Make<EnvelopedMessageEncodeContext>();
        return Make<EnvelopedMessageStreamedEncodeContext>(pStreamInfo, bare);
    case CMSG_HASHED:
        if (pStreamInfo != nullptr) StreamedHashed();
        return Make<HashedMessageEncodeContext>();
    default:
        break;
    }
    Unsupported();
}

MessageDecodeContext *MessageContextFactory::CreateDecodeContext(unsigned dwMsgType,
                                                                 const CMSG_STREAM_INFO *pStreamInfo) {
    switch (dwMsgType) {
    case 0:
        return Make<MessageDecodeProxyContext>(pStreamInfo);
    case CMSG_DATA:
        if (pStreamInfo == nullptr) return Make<DataMessageDecodeContext>();
        return Make<DataMessageStreamedDecodeContext>(pStreamInfo);
    case CMSG_SIGNED:
        if (pStreamInfo == nullptr) return Make<SignedMessageDecodeContext>();
        return Make<SignedMessageStreamedDecodeContext>(pStreamInfo);
    case CMSG_ENVELOPED:
        if (pStreamInfo == nullptr) return Make<EnvelopedMessageDecodeContext>();
        return Make<EnvelopedMessageStreamedDecodeContext>(pStreamInfo);
    case CMSG_HASHED:
        if (pStreamInfo != nullptr) StreamedHashed();
        return Make<HashedMessageDecodeContext>();
    default:
        break;
    }
    Unsupported();
}

void MessageContextFactory::DestroyContext(MessageContext *context) {
    if (context != nullptr && context->dropReference()) DeleteContext(context);
}

void MessageContextFactory::DeleteContext(MessageContext *context) {
    const DWORD saved = GetLastError();
    delete context;
    SetLastError(saved);
}

unsigned long MessageContextFactory::CreatedContexts() { return created.load(std::memory_order_relaxed); }

MessageDecodeProxyContext::MessageDecodeProxyContext(const CMSG_STREAM_INFO *pStreamInfo) {
    if (pStreamInfo != nullptr) stream_ = std::make_unique<CMSG_STREAM_INFO>(*pStreamInfo);
}

MessageDecodeProxyContext::~MessageDecodeProxyContext() = default;

namespace {

// The OID tag, its length and the eight octets of 1.2.840.113549.1.7 that begin every PKCS#7 content type.
constexpr unsigned char kContentTypePrefix[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07};

[[noreturn]] void NotAContentInfo() { ZT_THROW_CRYPT(CRYPT_E_INVALID_MSG_TYPE); }

// The value of complete length octets; false for the indefinite form. More octets than 64 bits hold cannot
// describe a message here, so they are no header.
bool DefiniteLength(const unsigned char *octets, uint64_t &value) {
    if (octets[0] == 0x80) return false;
    if (!(octets[0] & 0x80)) {
        value = octets[0];
        return true;
    }
    const unsigned count = octets[0] & 0x7Fu;
    if (count > 8) NotAContentInfo();
    value = 0;
    for (unsigned i = 1; i <= count; ++i) value = value << 8 | octets[i];
    return true;
}

}  // namespace

unsigned MessageDecodeProxyContext::findContentType(const unsigned char *bytes, size_t n, size_t &offset) {
    if (n == 0) return 0;
    if (bytes[0] != 0x30) NotAContentInfo();
    if (n < 3) return 0;
    // The indefinite form 0x80 counts no length octets, like the short form.
    const size_t oid = (bytes[1] & 0x80) ? (bytes[1] & 0x7Fu) + 2 : 2;
    if (n <= oid) return 0;
    const size_t present = std::min(n - oid, sizeof kContentTypePrefix);
    if (memcmp(bytes + oid, kContentTypePrefix, present) != 0) NotAContentInfo();
    if (present < sizeof kContentTypePrefix) return 0;
    const size_t arc = oid + sizeof kContentTypePrefix;
    if (n <= arc) return 0;
    const unsigned type = bytes[arc];
    if (type != CMSG_DATA && type != CMSG_SIGNED && type != CMSG_ENVELOPED && type != CMSG_HASHED) NotAContentInfo();
    const size_t tag = arc + 1;
    if (n < tag + 2) return 0;
    if (bytes[tag] != 0xA0) NotAContentInfo();
    const unsigned char first = bytes[tag + 1];
    const size_t lengthOctets = (first & 0x80) ? 1 + (first & 0x7Fu) : 1;
    if (n < tag + 1 + lengthOctets) return 0;
    offset = tag + 1 + lengthOctets;
    // Where both lengths are definite they must agree: the inner decoder sees the content alone and could not
    // tell that the SEQUENCE around it claims more or fewer octets.
    uint64_t outer = 0, content = 0;
    if (DefiniteLength(bytes + 1, outer) && DefiniteLength(bytes + tag + 1, content) && outer != offset - oid + content)
        NotAContentInfo();
    return type;
}

void MessageDecodeProxyContext::addInputData(const unsigned char *data, unsigned long length, int final) {
    if (real_) {
        real_->addInputData(data, length, final);
        return;
    }
    // A first update that holds the whole header is read where it stands, so a large message is not copied
    // here; whatever is not handed over stays buffered as before.
    const bool direct = buffer_.empty();
    if (!direct) buffer_.append(data, length);
    const unsigned char *bytes = direct ? data : buffer_.data();
    const size_t size = direct ? length : buffer_.size();
    auto keep = [&] {
        if (direct) buffer_.append(data, length);
    };
    size_t offset = 0;
    unsigned type = 0;
    try {
        type = findContentType(bytes, size, offset);
    } catch (...) {
        keep();
        throw;
    }
    if (type == 0) {
        keep();
        if (final) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
        return;
    }
    // A real context that refuses anything here is destroyed and the buffer kept, so no later update can
    // feed a context that missed the header's bytes.
    try {
        ContextHolder<MessageDecodeContext> fresh(MessageContextFactory::CreateDecodeContext(type, stream_.get()));
        fresh->setCryptProv(provider_);
        fresh->setReleaseContext(release_);
        fresh->setDetached(detached_);
        fresh->addInputData(bytes + offset, size - offset, final);
        real_ = std::move(fresh);
    } catch (...) {
        keep();
        throw;
    }
    buffer_.clear();
}

const MessageDecodeContext &MessageDecodeProxyContext::real() const {
    if (!real_) throw CAException("Data wasn't passed to decode context.", __FILE__, __LINE__);
    return *real_;
}

void MessageDecodeProxyContext::getParam(MessageParameter &parameter) const {
    if (!real_) ZT_THROW_CRYPT(CRYPT_E_STREAM_MSG_NOT_READY);
    real_->getParam(parameter);
}

void MessageDecodeProxyContext::performControl(MessageControl &control) {
    real();
    real_->performControl(control);
}

bool MessageDecodeProxyContext::isDecoded() const { return real().isDecoded(); }

void MessageDecodeProxyContext::addCertificatesToStore(HCERTSTORE store) const { real().addCertificatesToStore(store); }

void MessageDecodeProxyContext::addCRLsToStore(HCERTSTORE store) const { real().addCRLsToStore(store); }

void MessageDecodeProxyContext::addData(const unsigned char *, unsigned long, int) {
    throw CAException("Should not be called.", __FILE__, __LINE__);
}

void MessageDecodeProxyContext::dataFinished() { throw CAException("Should not be called.", __FILE__, __LINE__); }

void MessageDecodeProxyContext::setEncoded(const unsigned char *, unsigned long) {
    throw CAException("Should not be called.", __FILE__, __LINE__);
}

void MessageDecodeProxyContext::setDetached(bool detached) {
    if (real_) return real_->setDetached(detached);
    detached_ = detached;
}

void MessageDecodeProxyContext::setCryptProv(HCRYPTPROV provider) {
    if (real_) return real_->setCryptProv(provider);
    provider_ = provider;
}

void MessageDecodeProxyContext::setReleaseContext(bool release) {
    if (real_) return real_->setReleaseContext(release);
    release_ = release;
}

}  // namespace zt::cms
