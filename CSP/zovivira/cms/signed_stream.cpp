// Signed messages streamed: the encoder that writes header, content pieces and footer through the caller's
// output function, and the decoder that hashes and hands on content split anywhere and reads the signers
// after it.
#include <algorithm>

#include <asn1rt/asn1rt.h>
#include <asn1rt/scoped_context.h>
#include <support/lasterror.h>
#include <winapi/errors.h>
#include <zovivira/exceptions.h>

#include "CMSSignedMessage.h"
#include "signed_internal.h"

namespace zt::cms {

namespace {

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kExplicitContent = 0xA0;
constexpr unsigned char kOctetString = 0x04;
// The id-signedData OID with its tag and length.
constexpr unsigned char kSignedDataType[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
// ECDSA keys and signatures.
constexpr char kEcdsaArc[] = "1.2.840.10045.";

[[noreturn]] void BadFrame() { throw Asn1Exception("Unexpected element in a SignedData.", __FILE__, __LINE__); }

}  // namespace

// ---- the encoder ----

SignedMessageStreamedEncodeContext::SignedMessageStreamedEncodeContext(const CMSG_STREAM_INFO *stream, bool bare)
    : output_(stream ? *stream : CMSG_STREAM_INFO{}), bare_(bare) {
    if (stream == nullptr || stream->pfnStreamOutput == nullptr)
        throw CAException("outStream must not be null.", __FILE__, __LINE__);
}

void SignedMessageStreamedEncodeContext::readInfo(const void *info) {
    SignedMessageEncodeContext::readInfo(info);
    if (!definite()) return;
    // An ECDSA signature's DER length varies by a few octets from run to run, so the lengths announced before
    // the content could not be kept.
    for (unsigned i = 0; i < message_.signerCount(); ++i)
        if (OidText(message_.getSigner(i).signatureAlgorithm.algorithm).rfind(kEcdsaArc, 0) == 0)
            ZT_THROW_CRYPT(static_cast<DWORD>(NTE_BAD_ALGID));
}

void SignedMessageStreamedEncodeContext::getParam(MessageParameter &parameter) const {
    if (parameter.dwParamType == CMSG_CONTENT_PARAM || parameter.dwParamType == CMSG_BARE_CONTENT_PARAM)
        ThrowNotStreamable();
    SignedMessageEncodeContext::getParam(parameter);
}

unsigned long SignedMessageStreamedEncodeContext::getMaxEncodedLength(unsigned long, bool, const void *) const {
    ThrowNotStreamable();
}

const unsigned char *SignedMessageStreamedEncodeContext::getEncoded(bool) const { ThrowNotStreamable(); }

unsigned long SignedMessageStreamedEncodeContext::getEncodedLength(bool) const { ThrowNotStreamable(); }

void SignedMessageStreamedEncodeContext::addInputData(const unsigned char *data, unsigned long length, int final) {
    latch_.run([&] { MessageEncodeContext::addInputData(data, length, final); });
}

SignedMessageStreamedEncodeContext::Frame SignedMessageStreamedEncodeContext::encodeFrame() {
    // The message's own DER without eContent gives every element around the content, signatures included.
    message_.encode(true);
    const auto der = message_.encoding(true);
    BerHeader outer, info;
    if (ReadBerHeader(der.data(), der.size(), outer) != Parse::Ok) BadFrame();
    size_t at = outer.size;
    Frame frame;
    frame.version = TakeElement(der.data(), der.size(), at, BadFrame);
    frame.digestAlgorithms = TakeElement(der.data(), der.size(), at, BadFrame);
    const OctetVector encapsulated = TakeElement(der.data(), der.size(), at, BadFrame);
    if (ReadBerHeader(encapsulated.data(), encapsulated.size(), info) != Parse::Ok) BadFrame();
    frame.contentType.assign(encapsulated.begin() + static_cast<std::ptrdiff_t>(info.size), encapsulated.end());
    frame.footer.assign(der.data() + at, der.data() + der.size());
    return frame;
}

void SignedMessageStreamedEncodeContext::outHeader() {
    OctetVector header;
    if (!definite()) {
        const Frame frame = encodeFrame();
        if (!bare_) {
            AppendIndefinite(header, kSequence);
            AppendOctets(header, kSignedDataType, sizeof kSignedDataType);
            AppendIndefinite(header, kExplicitContent);
        }
        AppendIndefinite(header, kSequence);
        Append(header, frame.version);
        Append(header, frame.digestAlgorithms);
        AppendIndefinite(header, kSequence);
        Append(header, frame.contentType);
        if (!detached_) {
            AppendIndefinite(header, kExplicitContent);
            AppendIndefinite(header, kOctetString | 0x20);
        }
    } else {
        // Signatures of the length they will have, so the footer's length is known before the content.
        for (unsigned i = 0; i < message_.signerCount(); ++i) message_.calcSignatureLength(i);
        const Frame frame = encodeFrame();
        footerLength_ = frame.footer.size();
        const uint64_t content = output_.contentLength();
        const uint64_t octetString = TagLengthSize(content) + content;
        const uint64_t explicitContent = detached_ ? 0 : TagLengthSize(octetString) + octetString;
        const uint64_t encapsulated = frame.contentType.size() + explicitContent;
        const uint64_t signedData = frame.version.size() + frame.digestAlgorithms.size() + TagLengthSize(encapsulated) +
                                    encapsulated + footerLength_;
        if (!bare_) {
            const uint64_t wrapped = TagLengthSize(signedData) + signedData;
            AppendTagLength(header, kSequence, sizeof kSignedDataType + TagLengthSize(wrapped) + wrapped);
            AppendOctets(header, kSignedDataType, sizeof kSignedDataType);
            AppendTagLength(header, kExplicitContent, wrapped);
        }
        AppendTagLength(header, kSequence, signedData);
        Append(header, frame.version);
        Append(header, frame.digestAlgorithms);
        AppendTagLength(header, kSequence, encapsulated);
        Append(header, frame.contentType);
        if (!detached_) {
            AppendTagLength(header, kExplicitContent, octetString);
            AppendTagLength(header, kOctetString, content);
        }
    }
    output_.send(header.data(), header.size(), false);
    headerSent_ = true;
}

void SignedMessageStreamedEncodeContext::addData(const unsigned char *data, unsigned long length, int) {
    if (finished_) throw CAException("No more data: input is finished.", __FILE__, __LINE__);
    // Announced lengths must come true: content past them would make the message unreadable.
    if (definite() && !detached_ && length > output_.contentLength() - sent_)
        ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
    message_.updateHashes(data, length);
    if (!headerSent_) outHeader();
    if (detached_) return;
    if (!definite())
        output_.sendSegment(data, length);
    else if (length != 0)
        output_.send(data, length, false);
    sent_ += length;
}

void SignedMessageStreamedEncodeContext::dataFinished() {
    finished_ = true;
    if (definite() && !detached_ && sent_ != output_.contentLength()) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
    if (!headerSent_) outHeader();
    message_.createSignatures();
    outFooter();
}

void SignedMessageStreamedEncodeContext::outFooter() {
    const Frame frame = encodeFrame();
    OctetVector footer;
    if (definite()) {
        if (frame.footer.size() != footerLength_) ZT_THROW_CRYPT(static_cast<DWORD>(NTE_BAD_LEN));
        footer = frame.footer;
    } else {
        AppendEnds(footer, detached_ ? 1 : 3);
        Append(footer, frame.footer);
        AppendEnds(footer, bare_ ? 1 : 3);
    }
    output_.send(footer.data(), footer.size(), true);
}

// ---- the decoder ----

namespace {


// What stands for the content when the frame around it is decoded: [0] and a constructed OCTET STRING with
// one two-octet segment, closed with the OCTET STRING's, [0]'s and EncapsulatedContentInfo's ends.
constexpr unsigned char kFillerContent[] = {0xA0, 0x80, 0x24, 0x80, 0x04, 0x02, 0x01,
                                            0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr unsigned char kNoSigners[] = {0x31, 0x00};
constexpr unsigned char kDataType[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

}  // namespace

SignedMessageStreamedDecodeContext::SignedMessageStreamedDecodeContext(const CMSG_STREAM_INFO *stream)
    : output_(stream ? *stream : CMSG_STREAM_INFO{}) {
    if (stream == nullptr || stream->pfnStreamOutput == nullptr)
        throw CAException("outStream must not be null.", __FILE__, __LINE__);
}

void SignedMessageStreamedDecodeContext::getParam(MessageParameter &parameter) const {
    // Streamed content went to the output function; only a detached message was decoded whole.
    if (!detached_) {
        if (parameter.dwParamType == CMSG_CONTENT_PARAM) return parameter.answer(nullptr, 0);
        if (parameter.dwParamType == CMSG_BARE_CONTENT_PARAM || parameter.dwParamType == CMSG_ENCODED_MESSAGE)
            ThrowNotStreamable();
    }
    SignedMessageDecodeContext::getParam(parameter);
}

void SignedMessageStreamedDecodeContext::addSigner(const CMSG_SIGNER_ENCODE_INFO *info) {
    if (!decoded_) throw CAException("Can't add signer. No message was added.", __FILE__, __LINE__);
    if (info == nullptr) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
    appendSigner(*info);
}

void SignedMessageStreamedDecodeContext::addInputData(const unsigned char *data, unsigned long length, int final) {
    latch_.run([&] {
        if (!detached_) {
            addData(data, length, final);
            if (final) dataFinished();
            return;
        }
        if (decoded_) return SignedMessageDecodeContext::addData(data, length, final);
        // A detached message arrives whole in one final update; its content follows.
        if (!final) ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
        SignedMessageDecodeContext::setEncoded(data, length, false);
        output_.send(nullptr, 0, true);
    });
}

Parse SignedMessageStreamedDecodeContext::findHeader() {
    HeaderParser parser(input_.data(), input_.available());
    BerHeader signedData, encapsulated, explicitContent, content;
    Parse parsed = parser.open(0x10, signedData);
    if (parsed == Parse::Ok) parsed = parser.whole(0x02, version_);
    if (parsed == Parse::Ok) parsed = parser.whole(0x11, digestAlgorithms_);
    if (parsed == Parse::Ok) parsed = parser.open(0x10, encapsulated);
    if (parsed == Parse::Ok) parsed = parser.whole(0x06, contentType_);
    // No [0] after the content type: a message without eContent, which has nothing to stream.
    if (parsed == Parse::Ok) parsed = parser.open(0x80, explicitContent);
    if (parsed == Parse::Ok) parsed = parser.next(0x04, content);
    if (parsed != Parse::Ok) return parsed;
    parser.skip(content.size);
    const size_t at = parser.offset();
    const unsigned char *bytes = input_.data();
    header_.assign(bytes, bytes + at);
    input_.consume(at);
    // The end of an indefinite string closes the [0] and EncapsulatedContentInfo around it too when those are
    // indefinite.
    const size_t ends = 2 + (explicitContent.indefinite ? 2 + (encapsulated.indefinite ? 2 : 0) : 0);
    content_.start(ContentForm{content.constructed, content.indefinite, content.length, ends});
    decodeWith(OctetVector(kNoSigners, kNoSigners + sizeof kNoSigners), true);
    headerFound_ = true;
    return Parse::Ok;
}

void SignedMessageStreamedDecodeContext::decodeWith(const OctetVector &after, bool header) {
    // The filler is no value of another content type, so the frame is read as id-data and given its own
    // content type afterwards.
    OctetVector whole;
    AppendIndefinite(whole, kSequence);
    Append(whole, version_);
    Append(whole, digestAlgorithms_);
    AppendIndefinite(whole, kSequence);
    AppendOctets(whole, kDataType, sizeof kDataType);
    AppendOctets(whole, kFillerContent, sizeof kFillerContent);
    Append(whole, after);
    AppendEnds(whole, 1);
    ASN1OBJID type{};
    ASN1ScopedContext ctxt;
    if (!ctxt.ready()) throw CAException("Can't initialize ASN1 context.", __FILE__, __LINE__);
    xd_setp(ctxt.get(), contentType_.data(), contentType_.size());
    const int status = xd_objid(ctxt.get(), &type, ASN1EXPL, 0);
    if (status != 0) ThrowCantDecodeHeader();
    if (header)
        SignedMessageDecodeContext::setEncoded(whole.data(), static_cast<unsigned long>(whole.size()), false);
    else  // the frame decoded again replaces the header's value; the signers' octets are kept as received
        message_.setEncoded(whole.data(), whole.size(), false);
    message_.value().encapContentInfo.eContentType = type;
}

void SignedMessageStreamedDecodeContext::addData(const unsigned char *data, unsigned long length, int) {
    if (streamFinished_) throw CAException("No more data: input is finished.", __FILE__, __LINE__);
    input_.append(data, length);
    if (!headerFound_) {
        const Parse parsed = findHeader();
        if (parsed == Parse::Bad) ThrowCantDecodeHeader();
        if (parsed == Parse::More) return;
    }
    if (ended_) return;
    ended_ = content_.read(
        input_,
        [&](const unsigned char *bytes, size_t n, bool last) {
            if (n != 0) {
                message_.updateHashes(bytes, static_cast<unsigned long>(n));
                verifySet_.addData(bytes, static_cast<unsigned long>(n));
            }
            output_.send(bytes, n, last);
        },
        ThrowCantDecodeData);
}

void SignedMessageStreamedDecodeContext::dataFinished() {
    streamFinished_ = true;
    SignedMessageDecodeContext::dataFinished();
    if (!headerFound_) ThrowCantDecodeHeader();
    if (!ended_) ThrowCantDecodeData();
    // The ends of what closed around the content stand before the certificates, CRLs and signers.
    input_.skipEnds();
    footer_.assign(input_.data(), input_.data() + input_.available());
    input_.clear();
    decodeFooter();
}

void SignedMessageStreamedDecodeContext::decodeFooter() {
    const unsigned char *bytes = footer_.data();
    const size_t n = footer_.size();
    size_t at = 0;
    auto optional = [&](unsigned char tag) {
        BerHeader header;
        if (ReadBerHeader(bytes + at, n - at, header) == Parse::Ok && header.tag == tag)
            TakeElement(bytes, n, at, BadFrame);
    };
    optional(0x80);  // certificates
    optional(0x81);  // CRLs
    BerHeader signers;
    if (ReadBerHeader(bytes + at, n - at, signers) != Parse::Ok || signers.tag != 0x11) BadFrame();
    TakeElement(bytes, n, at, BadFrame);
    // After the signers only the ends of the SignedData and of a ContentInfo around it may follow.
    if (!OnlyEnds(bytes + at, n - at)) BadFrame();
    decodeWith(OctetVector(bytes, bytes + at), false);
}

}  // namespace zt::cms
