// Enveloped messages streamed: the encoder that encrypts each update as it comes and writes header, content
// pieces and footer through the caller's output function, and the decoder that keeps the ciphertext until a
// key is given, then decrypts and hands on content split anywhere.
#include <support/lasterror.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>
#include <zovivira/exceptions.h>

#include "CMSEnvelopedMessage.h"
#include "signed_internal.h"

namespace zt::cms {

namespace {

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kExplicitContent = 0xA0;
// The id-envelopedData OID with its tag and length.
constexpr unsigned char kEnvelopedDataType[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};

[[noreturn]] void BadFrame() { throw Asn1Exception("Unexpected element in an EnvelopedData.", __FILE__, __LINE__); }
[[noreturn]] void NoMoreData() { throw CAException("No more data: input is finished.", __FILE__, __LINE__); }

[[noreturn]] void NotReady() {
    SetLastError(CRYPT_E_STREAM_MSG_NOT_READY);
    ZT_THROW_CRYPT(CRYPT_E_STREAM_MSG_NOT_READY);
}

// Whether the next tag at `at` is `tag`, compared without its constructed bit.
bool NextIs(const unsigned char *bytes, size_t n, size_t at, unsigned char tag) {
    return at < n && (bytes[at] & ~0x20) == tag;
}

}  // namespace

// ---- the encoder ----

EnvelopedMessageStreamedEncodeContext::EnvelopedMessageStreamedEncodeContext(const CMSG_STREAM_INFO *stream,
                                                                             bool bare)
    : output_(stream ? *stream : CMSG_STREAM_INFO{}), bare_(bare) {
    if (stream == nullptr || stream->pfnStreamOutput == nullptr)
        throw CAException("outStream must not be null.", __FILE__, __LINE__);
}

void EnvelopedMessageStreamedEncodeContext::getParam(MessageParameter &parameter) const {
    if (parameter.dwParamType == CMSG_CONTENT_PARAM || parameter.dwParamType == CMSG_BARE_CONTENT_PARAM)
        ThrowNotStreamable();
    EnvelopedMessageEncodeContext::getParam(parameter);
}

unsigned long EnvelopedMessageStreamedEncodeContext::getMaxEncodedLength(unsigned long, bool, const void *) const {
    ThrowNotStreamable();
}

const unsigned char *EnvelopedMessageStreamedEncodeContext::getEncoded(bool) const { ThrowNotStreamable(); }

unsigned long EnvelopedMessageStreamedEncodeContext::getEncodedLength(bool) const { ThrowNotStreamable(); }

void EnvelopedMessageStreamedEncodeContext::addInputData(const unsigned char *data, unsigned long length, int final) {
    latch_.run([&] { MessageEncodeContext::addInputData(data, length, final); });
}

EnvelopedMessageStreamedEncodeContext::Frame EnvelopedMessageStreamedEncodeContext::encodeFrame() {
    // The message's own DER without encryptedContent gives every element around the content.
    message_.data.encryptedContentInfo.m.encryptedContentPresent = 0;
    const auto [der, n] = EncodeInto(message_.ctxt(), [&](ASN1CTXT *c) {
        return asn1data::asn1E_EnvelopedData(c, &message_.data, ASN1EXPL);
    });
    BerHeader outer, info;
    if (ReadBerHeader(der, n, outer) != Parse::Ok) BadFrame();
    size_t at = outer.size;
    Frame frame;
    frame.version = TakeElement(der, n, at, BadFrame);
    if (NextIs(der, n, at, 0x80)) frame.originatorInfo = TakeElement(der, n, at, BadFrame);
    frame.recipientInfos = TakeElement(der, n, at, BadFrame);
    if (ReadBerHeader(der + at, n - at, info) != Parse::Ok) BadFrame();
    size_t inner = at + info.size;
    frame.contentType = TakeElement(der, n, inner, BadFrame);
    frame.algorithm = TakeElement(der, n, inner, BadFrame);
    at = inner;
    if (NextIs(der, n, at, 0x81)) frame.unprotectedAttrs = TakeElement(der, n, at, BadFrame);
    return frame;
}

void EnvelopedMessageStreamedEncodeContext::outHeader() {
    const Frame frame = encodeFrame();
    unprotectedAttrs_ = frame.unprotectedAttrs;
    OctetVector header;
    if (!bare_) {
        AppendIndefinite(header, kSequence);
        AppendOctets(header, kEnvelopedDataType, sizeof kEnvelopedDataType);
        AppendIndefinite(header, kExplicitContent);
    }
    AppendIndefinite(header, kSequence);
    Append(header, frame.version);
    Append(header, frame.originatorInfo);
    Append(header, frame.recipientInfos);
    AppendIndefinite(header, kSequence);
    Append(header, frame.contentType);
    Append(header, frame.algorithm);
    AppendIndefinite(header, kExplicitContent);
    output_.send(header.data(), header.size(), false);
    headerSent_ = true;
}

void EnvelopedMessageStreamedEncodeContext::addData(const unsigned char *data, unsigned long length, int final) {
    if (finished_) NoMoreData();
    if (!headerSent_) outHeader();
    // The plaintext copy is wiped when it goes, also when the provider fails.
    WipedBytes piece;
    piece.assign(data, length);
    DWORD size = static_cast<DWORD>(length);
    BYTE none = 0;
    if (!CryptEncrypt(contentEncryptInfo_.hContentEncryptKey, 0, final ? TRUE : FALSE, 0,
                      length ? piece.data() : &none, &size, static_cast<DWORD>(length)))
        ThrowLastError();
    output_.sendSegment(piece.data(), length);
}

void EnvelopedMessageStreamedEncodeContext::dataFinished() {
    if (finished_) NoMoreData();
    finished_ = true;
    OctetVector footer;
    AppendEnds(footer, 2);
    Append(footer, unprotectedAttrs_);
    AppendEnds(footer, bare_ ? 1 : 3);
    output_.send(footer.data(), footer.size(), true);
}

// ---- the decoder ----

namespace {

// What stands for the content when the frame around it is decoded: a constructed encryptedContent with one
// two-octet segment, closed with its own and the EncryptedContentInfo's ends.
constexpr unsigned char kFillerContent[] = {0xA0, 0x80, 0x04, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00};

}  // namespace

EnvelopedMessageStreamedDecodeContext::EnvelopedMessageStreamedDecodeContext(const CMSG_STREAM_INFO *stream)
    : output_(stream ? *stream : CMSG_STREAM_INFO{}) {
    if (stream == nullptr || stream->pfnStreamOutput == nullptr)
        throw CAException("outStream must not be null.", __FILE__, __LINE__);
}

EnvelopedMessageStreamedDecodeContext::~EnvelopedMessageStreamedDecodeContext() {
    if (key_ != 0) CryptDestroyKey(key_);
}

void EnvelopedMessageStreamedDecodeContext::getParam(MessageParameter &parameter) const {
    switch (parameter.dwParamType) {
    case CMSG_ENVELOPE_ALGORITHM_PARAM:
        if (!headerFound_) NotReady();
        return AnswerBlob(parameter, [&](unsigned char *blob) {
            if (blob != nullptr) message_->getEnvelopeAlgorithmBlob(blob);
            return message_->getEnvelopeAlgorithmBlobLength();
        });
    case CMSG_BARE_CONTENT_PARAM:
    case CMSG_ENCODED_MESSAGE:
        // The content went to the output function; the message was never held whole.
        if (message_) ThrowNotStreamable();
        break;
    default:
        break;
    }
    EnvelopedMessageDecodeContext::getParam(parameter);
}

void EnvelopedMessageStreamedDecodeContext::performControl(MessageControl &control) {
    const DWORD type = control.dwCtrlType;
    const bool decrypt =
        type == CMSG_CTRL_DECRYPT || type == CMSG_CTRL_KEY_TRANS_DECRYPT || type == CMSG_CTRL_KEY_AGREE_DECRYPT;
    if (decrypt && !headerFound_) NotReady();
    EnvelopedMessageDecodeContext::performControl(control);
}

void EnvelopedMessageStreamedDecodeContext::decryptWith(HCRYPTKEY key) {
    // The key is kept: it carries the cipher state from one piece to the next.
    if (key_ != 0) CryptDestroyKey(key_);
    key_ = key;
    decryptBuffer(streamFinished_);
}

void EnvelopedMessageStreamedDecodeContext::decryptBuffer(bool final) {
    // A second key after the end has nothing left to decrypt: the content has had its final piece.
    if (key_ == 0 || finalSent_) return;
    DWORD length = static_cast<DWORD>(ciphertext_.size());
    if (length != 0 && !CryptDecrypt(key_, 0, final ? TRUE : FALSE, 0, ciphertext_.data(), &length)) {
        const DWORD code = GetLastError();
        ciphertext_.clear();
        SetLastError(code);
        ZT_THROW_CRYPT(code);
    }
    // Wiped whether or not the caller takes it.
    struct Wipe {
        WipedBytes &bytes;
        ~Wipe() { bytes.clear(); }
    } wipe{ciphertext_};
    output_.send(length ? ciphertext_.data() : nullptr, length, final);
    finalSent_ = final;
}

void EnvelopedMessageStreamedDecodeContext::addInputData(const unsigned char *data, unsigned long length, int final) {
    latch_.run([&] {
        addData(data, length, final);
        if (final) dataFinished();
    });
}

Parse EnvelopedMessageStreamedDecodeContext::findHeader() {
    HeaderParser parser(input_.data(), input_.available());
    BerHeader envelopedData, encryptedInfo, content;
    Parse parsed = parser.open(0x10, envelopedData);
    if (parsed == Parse::Ok) parsed = parser.whole(0x02, version_);
    if (parsed == Parse::Ok && parser.peek(0x80) == Parse::Ok) parsed = parser.whole(0x80, originatorInfo_);
    if (parsed == Parse::Ok) parsed = parser.whole(0x11, recipientInfos_);
    if (parsed == Parse::Ok) parsed = parser.open(0x10, encryptedInfo);
    if (parsed == Parse::Ok) parsed = parser.whole(0x06, contentType_);
    if (parsed == Parse::Ok) parsed = parser.whole(0x10, algorithm_);
    // No [0] after the algorithm: a message without encryptedContent, which has nothing to stream.
    if (parsed == Parse::Ok) parsed = parser.next(0x80, content);
    if (parsed != Parse::Ok) return parsed;
    parser.skip(content.size);
    // An indefinite content must show one more octet, as its first segment or its end follows.
    if (content.indefinite && parser.offset() == input_.available()) return Parse::More;
    const size_t at = parser.offset();
    header_.assign(input_.data(), input_.data() + at);
    input_.consume(at);
    // The end of an indefinite content closes an indefinite EncryptedContentInfo around it too.
    const size_t ends = 2 + (encryptedInfo.indefinite ? 2 : 0);
    reader_.start(ContentForm{content.constructed, content.indefinite, content.length, ends});
    decodeWith(OctetVector(), true);
    headerFound_ = true;
    return Parse::Ok;
}

void EnvelopedMessageStreamedDecodeContext::decodeWith(const OctetVector &after, bool partial) {
    OctetVector whole;
    AppendIndefinite(whole, kSequence);
    Append(whole, version_);
    Append(whole, originatorInfo_);
    Append(whole, recipientInfos_);
    AppendIndefinite(whole, kSequence);
    Append(whole, contentType_);
    Append(whole, algorithm_);
    AppendOctets(whole, kFillerContent, sizeof kFillerContent);
    Append(whole, after);
    AppendEnds(whole, 1);
    // A new message replaces the old one only once it has decoded.
    auto fresh = std::make_unique<EnvelopedMessage>();
    fresh->encoded.assign(whole.data(), whole.size());
    try {
        fresh->decode(partial);
    } catch (const Asn1Exception &) {
        if (partial) ThrowCantDecodeHeader();
        throw;
    }
    // The filler is no content: the value holds none, so nothing can take it for ciphertext.
    fresh->data.encryptedContentInfo.m.encryptedContentPresent = 0;
    message_ = std::move(fresh);
    // Descriptions laid out from the replaced value are made again from this one.
    blobForm_ = BlobForm::None;
    blob_.clear();
}

void EnvelopedMessageStreamedDecodeContext::addData(const unsigned char *data, unsigned long length, int) {
    if (streamFinished_) NoMoreData();
    input_.append(data, length);
    if (!headerFound_) {
        const Parse parsed = findHeader();
        if (parsed == Parse::Bad) ThrowCantDecodeHeader();
        if (parsed == Parse::More) return;
    }
    if (ended_) return;
    ended_ = reader_.read(
        input_,
        [&](const unsigned char *bytes, size_t n, bool last) {
            ciphertext_.append(bytes, n);
            decryptBuffer(last);
        },
        ThrowCantDecodeData);
}

void EnvelopedMessageStreamedDecodeContext::dataFinished() {
    streamFinished_ = true;
    EnvelopedMessageDecodeContext::dataFinished();
    if (!headerFound_) ThrowCantDecodeHeader();
    if (!ended_) ThrowCantDecodeData();
    // The ends of what closed around the content stand before the unprotected attributes.
    input_.skipEnds();
    footer_.assign(input_.data(), input_.data() + input_.available());
    input_.clear();
    const unsigned char *bytes = footer_.data();
    const size_t n = footer_.size();
    size_t at = 0;
    OctetVector attributes;
    if (NextIs(bytes, n, at, 0x81)) attributes = TakeElement(bytes, n, at, BadFrame);
    // After them only the ends of the EnvelopedData and of a ContentInfo around it may follow.
    if (!OnlyEnds(bytes + at, n - at)) BadFrame();
    decodeWith(attributes, false);
}

}  // namespace zt::cms
