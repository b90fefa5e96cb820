// Data messages: the message with its two encodings, and its whole-buffer encoder and decoder.
#include "CMSDataMessage.h"

#include <cstring>
#include <new>

#include <asn1data/cms.h>
#include <asn1rt/asn1rt.h>
#include <asn1rt/scoped_context.h>
#include <atl/atlexcept.h>
#include <winapi/errors.h>
#include <zovivira/ASN1Util.h>
#include <zovivira/exceptions.h>

namespace zt::cms {
namespace {

// The octets that the tags and lengths around the content can take: OCTET STRING, [0], the id-data OID
// and the SEQUENCE, each length in at most five octets.
constexpr size_t kHeaderRoom = 6 + 6 + 11 + 6;

[[noreturn]] void Asn1Internal() { ATL::AtlThrow(static_cast<HRESULT>(CRYPT_E_ASN1_INTERNAL)); }

}  // namespace

struct EncodedBytes::Context {
    std::unique_ptr<unsigned char[]> storage;
};

EncodedBytes::EncodedBytes() = default;
EncodedBytes::~EncodedBytes() = default;

void EncodedBytes::encodeData(std::span<const unsigned char> content, bool bare) {
    const size_t room = GrowMessageSize(content.size(), kHeaderRoom);
    auto fresh = std::make_unique<Context>();
    try {
        fresh->storage.reset(new unsigned char[room]);
    } catch (const std::bad_alloc &) {
        ZT_THROW_CRYPT(static_cast<DWORD>(E_OUTOFMEMORY));
    }
    // The encoder writes backwards from the end of a buffer sized for the whole message, so the content is
    // copied once and no buffer grows.
    ASN1ScopedContext ctxt;
    if (!ctxt.ready()) throw CAException("Cannot initialize context.", __FILE__, __LINE__);
    xe_setp(ctxt.get(), fresh->storage.get(), room);
    const int octets = xe_octstr(ctxt.get(), content.data(), static_cast<ASN1UINT>(content.size()), ASN1EXPL);
    if (octets < 0) Asn1Internal();
    int length = octets;
    if (!bare) {
        // The ContentInfo written around the OCTET STRING in place: the same octets as its codec with the
        // string as the open type, without copying the content a second time.
        length = xe_tag_len(ctxt.get(), 0xA0000000u, length);
        const int type = length < 0 ? length : xe_objid(ctxt.get(), &asn1data::id_data, ASN1EXPL);
        if (type >= 0) length = xe_tag_len(ctxt.get(), 0x20000010u, length + type);
        if (length < 0 || type < 0) throw Asn1Exception(Asn1RuntimeErrorText(*ctxt.get()), __FILE__, __LINE__);
    }
    data_ = xe_getp(ctxt.get());
    size_ = static_cast<size_t>(length);
    context_ = std::move(fresh);
}

void DataMessage::encode(bool bare) { (bare ? bare_ : encoded_).encodeData(content(), bare); }

std::span<const unsigned char> DataMessage::content() const {
    if (decoded_) return decodedContent_;
    return {collected_.data(), collected_.size()};
}

std::span<const unsigned char> DataMessage::encodedMessage() const {
    if (decoded_) return {input_.data(), input_.size()};
    return {encoded_.data(), encoded_.size()};
}

std::span<const unsigned char> DataMessage::bareEncoding() const {
    if (decoded_) return {input_.data(), elementLength_};
    return {bare_.data(), bare_.size()};
}

namespace {

// Whether the octets after the OCTET STRING are no more than the end-of-contents octets of the [0] and the
// SEQUENCE of an indefinite ContentInfo around it; anything else means its length octets lied.
bool OnlyEndsOfContents(const unsigned char *rest, size_t n) {
    if (n % 2 != 0 || n > 4) return false;
    for (size_t i = 0; i < n; ++i)
        if (rest[i] != 0) return false;
    return true;
}

}  // namespace

void DataMessage::setEncoded(const unsigned char *data, size_t length) {
    ByteBuffer input;
    input.assign(data, length);
    ASN1ScopedContext ctxt;
    if (!ctxt.ready()) throw CAException("Cannot initialize context.", __FILE__, __LINE__);
    xd_setp(ctxt.get(), input.data(), input.size());
    ASN1TagType tag = 0;
    int contents = 0;
    if (xd_tag_len(ctxt.get(), &tag, &contents, XM_ADVANCE) != 0) Asn1Internal();
    ByteBuffer joined;
    std::span<const unsigned char> content;
    if (tag == ASN1UNIV_OCTSTR) {
        // A primitive string is read where it lies in the kept input, without a copy.
        content = {input.data() + ctxt.get()->buffer.byteIndex, static_cast<size_t>(contents)};
        ctxt.get()->buffer.byteIndex += static_cast<size_t>(contents);
    } else {
        ctxt.get()->buffer.byteIndex = 0;
        const ASN1OCTET *segments = nullptr;
        ASN1UINT total = 0;
        if (xd_octstrJoin(ctxt.get(), &segments, &total, ASN1EXPL, 0) != 0) Asn1Internal();
        joined.assign(segments, total);
        content = {joined.data(), joined.size()};
    }
    const size_t element = ctxt.get()->buffer.byteIndex;
    if (!OnlyEndsOfContents(input.data() + element, input.size() - element)) Asn1Internal();
    input_ = std::move(input);
    joined_ = std::move(joined);
    // A joined string's bytes moved with their buffer; a primitive one's stayed in the moved input.
    decodedContent_ = tag == ASN1UNIV_OCTSTR ? content : std::span<const unsigned char>(joined_.data(), joined_.size());
    elementLength_ = element;
    decoded_ = true;
}

void DataMessageEncodeContext::getParam(MessageParameter &parameter) const {
    switch (parameter.dwParamType) {
    case CMSG_TYPE_PARAM:
        return parameter.answerDword(CMSG_DATA);
    case CMSG_CONTENT_PARAM:
    case CMSG_BARE_CONTENT_PARAM: {
        const auto bytes = encoding(parameter.dwParamType == CMSG_BARE_CONTENT_PARAM);
        return parameter.answer(bytes.data(), bytes.size());
    }
    default:
        MessageEncodeContext::getParam(parameter);
    }
}

void DataMessageEncodeContext::addData(const unsigned char *data, unsigned long length, int final) {
    if (finished_) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
    message_.collected().append(data, length);
    if (final) finished_ = true;
}

void DataMessageEncodeContext::dataFinished() { finished_ = true; }

void DataMessageEncodeContext::setDetached(bool) { ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG)); }

void DataMessageEncodeContext::readInfo(const void *info) {
    if (info != nullptr) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
}

void DataMessageEncodeContext::setInnerContentType(const char *) {}

std::span<const unsigned char> DataMessageEncodeContext::encoding(bool bare) const {
    if (!finished_) ZT_THROW_CRYPT(ERROR_MORE_DATA);
    auto bytes = bare ? message_.bareEncoding() : message_.encodedMessage();
    if (bytes.empty()) {
        message_.encode(bare);
        bytes = bare ? message_.bareEncoding() : message_.encodedMessage();
    }
    return bytes;
}

unsigned long DataMessageEncodeContext::getMaxEncodedLength(unsigned long, bool bare, const void *) const {
    return getEncodedLength(bare);
}

const unsigned char *DataMessageEncodeContext::getEncoded(bool bare) const { return encoding(bare).data(); }

unsigned long DataMessageEncodeContext::getEncodedLength(bool bare) const { return encoding(bare).size(); }

void DataMessageDecodeContext::getParam(MessageParameter &parameter) const {
    switch (parameter.dwParamType) {
    case CMSG_TYPE_PARAM:
        return parameter.answerDword(CMSG_DATA);
    case CMSG_CONTENT_PARAM: {
        if (!decoded_) ZT_THROW_CRYPT(ERROR_MORE_DATA);
        const auto content = message_.content();
        return parameter.answer(content.data(), content.size());
    }
    case CMSG_BARE_CONTENT_PARAM:
    case CMSG_ENCODED_MESSAGE: {
        const auto bytes = encoding(parameter.dwParamType == CMSG_BARE_CONTENT_PARAM);
        return parameter.answer(bytes.data(), bytes.size());
    }
    default:
        MessageDecodeContext::getParam(parameter);
    }
}

void DataMessageDecodeContext::addData(const unsigned char *, unsigned long, int) {
    ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
}

void DataMessageDecodeContext::dataFinished() { finished_ = true; }

// A data message has no detached form, no provider and no certificates: only the neutral values pass.
void DataMessageDecodeContext::setDetached(bool detached) {
    if (detached) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
}

void DataMessageDecodeContext::setCryptProv(HCRYPTPROV provider) {
    if (provider != 0) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
}

void DataMessageDecodeContext::setReleaseContext(bool release) {
    if (release) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
}

void DataMessageDecodeContext::addCertificatesToStore(HCERTSTORE store) const {
    if (store != nullptr) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
}

void DataMessageDecodeContext::addCRLsToStore(HCERTSTORE store) const {
    if (store != nullptr) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
}

void DataMessageDecodeContext::setEncoded(const unsigned char *data, unsigned long length) {
    if (decoded_) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
    message_.setEncoded(data, length);
    decoded_ = true;
}

std::span<const unsigned char> DataMessageDecodeContext::encoding(bool bare) const {
    if (!decoded_) ZT_THROW_CRYPT(ERROR_MORE_DATA);
    return bare ? message_.bareEncoding() : message_.encodedMessage();
}

unsigned long DataMessageDecodeContext::getEncodedLength(bool bare) const { return encoding(bare).size(); }

const unsigned char *DataMessageDecodeContext::getEncoded(bool bare) const { return encoding(bare).data(); }

// ---- streamed ----

namespace {

// ContentInfo of type id-data with [0], both of indefinite length, and the constructed OCTET STRING.
constexpr unsigned char kStreamHeader[] = {0x30, 0x80, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                           0x0D, 0x01, 0x07, 0x01, 0xA0, 0x80, 0x24, 0x80};
constexpr size_t kBareHeaderOffset = sizeof kStreamHeader - 2;
constexpr unsigned char kEndsOfContents[6] = {};
// What a header of the content is completed with so that the whole-buffer decoder can read it.
constexpr unsigned char kIndefiniteFiller[] = {0x24, 0x80, 0x04, 0x02, 0x01, 0x02, 0x00, 0x00};
constexpr unsigned char kDefiniteFiller[] = {0x04, 0x02, 0x01, 0x02};

[[noreturn]] void UnexpectedEncoding() { ZT_THROW_CRYPT(CRYPT_E_UNEXPECTED_ENCODING); }

}  // namespace

DataMessageStreamedEncodeContext::DataMessageStreamedEncodeContext(const CMSG_STREAM_INFO *stream, bool bare)
    : output_(stream ? *stream : CMSG_STREAM_INFO{}), bare_(bare) {
    if (stream == nullptr || stream->pfnStreamOutput == nullptr) ZT_THROW_CRYPT(ERROR_MORE_DATA);
}

void DataMessageStreamedEncodeContext::getParam(MessageParameter &parameter) const {
    if (parameter.dwParamType == CMSG_CONTENT_PARAM || parameter.dwParamType == CMSG_BARE_CONTENT_PARAM)
        ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
    DataMessageEncodeContext::getParam(parameter);
}

void DataMessageStreamedEncodeContext::addInputData(const unsigned char *data, unsigned long length, int final) {
    latch_.run([&] { DataMessageEncodeContext::addInputData(data, length, final); });
}

void DataMessageStreamedEncodeContext::addData(const unsigned char *data, unsigned long length, int) {
    if (finished_) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
    if (!headerSent_) {
        const size_t skip = bare_ ? kBareHeaderOffset : 0;
        output_.send(kStreamHeader + skip, sizeof kStreamHeader - skip, false);
        headerSent_ = true;
    }
    output_.sendSegment(data, length);
}

void DataMessageStreamedEncodeContext::dataFinished() {
    finished_ = true;
    output_.send(kEndsOfContents, bare_ ? 2 : 6, true);
}

unsigned long DataMessageStreamedEncodeContext::getMaxEncodedLength(unsigned long, bool, const void *) const {
    ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
}

const unsigned char *DataMessageStreamedEncodeContext::getEncoded(bool) const {
    ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
}

unsigned long DataMessageStreamedEncodeContext::getEncodedLength(bool) const {
    ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
}

DataMessageStreamedDecodeContext::DataMessageStreamedDecodeContext(const CMSG_STREAM_INFO *stream)
    : output_(stream ? *stream : CMSG_STREAM_INFO{}) {
    if (stream == nullptr || stream->pfnStreamOutput == nullptr) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
}

void DataMessageStreamedDecodeContext::getParam(MessageParameter &parameter) const {
    if (header_ && parameter.dwParamType == CMSG_CONTENT_PARAM) return parameter.answer(nullptr, 0);
    DataMessageDecodeContext::getParam(parameter);
}

unsigned long DataMessageStreamedDecodeContext::getEncodedLength(bool) const { ThrowNotStreamable(); }

const unsigned char *DataMessageStreamedDecodeContext::getEncoded(bool) const { ThrowNotStreamable(); }

void DataMessageStreamedDecodeContext::addInputData(const unsigned char *data, unsigned long length, int final) {
    latch_.run([&] {
        addData(data, length, final);
        if (final) dataFinished();
    });
}

void DataMessageStreamedDecodeContext::findHeader() {
    BerHeader header;
    const Parse parsed = ReadBerHeader(input_.data(), input_.available(), header);
    if (parsed == Parse::More) return;
    if (parsed == Parse::Bad || header.tag != 0x04) UnexpectedEncoding();
    // An indefinite string waits for one more octet, as its first segment must follow.
    if (header.indefinite && input_.available() == header.size) return;
    if (header.indefinite)
        setEncoded(kIndefiniteFiller, sizeof kIndefiniteFiller);
    else
        setEncoded(kDefiniteFiller, sizeof kDefiniteFiller);
    input_.consume(header.size);
    content_.start(ContentForm{header.constructed, header.indefinite, header.length, 2});
    header_ = true;
}

void DataMessageStreamedDecodeContext::addData(const unsigned char *data, unsigned long length, int) {
    if (finished_) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
    input_.append(data, length);
    if (!header_) findHeader();
    if (!header_ || ended_) return;
    ended_ = content_.read(
        input_, [&](const unsigned char *bytes, size_t n, bool last) { output_.send(bytes, n, last); },
        UnexpectedEncoding);
}

void DataMessageStreamedDecodeContext::dataFinished() {
    finished_ = true;
    if (!header_ || !ended_) UnexpectedEncoding();
    footer_.assign(input_.data(), input_.data() + input_.available());
    input_.clear();
}

}  // namespace zt::cms
