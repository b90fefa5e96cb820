// The mechanics every streamed message context shares: output, BER frames, refusal after a failure, and the
// content reader of the decoders.
#include "message_stream.h"

#include <algorithm>
#include <new>

#include <support/lasterror.h>
#include <winapi/errors.h>
#include <zovivira/ASN1Util.h>
#include <zovivira/exceptions.h>

namespace zt::cms {

namespace {

constexpr unsigned kMaxDepth = 64;
constexpr unsigned char kOctetStringTag = 0x04;
// Lengths beyond this cannot describe anything a 64-bit process holds, and adding a header to them must not wrap.
constexpr uint64_t kMaxLength = uint64_t{1} << 56;

}  // namespace

void StreamOutput::send(const unsigned char *bytes, size_t n, bool final) const {
    SetLastError(0);
    if (function_(argument_, const_cast<unsigned char *>(bytes), static_cast<DWORD>(n), final ? TRUE : FALSE)) return;
    const DWORD code = GetLastError();
    ZT_THROW_CRYPT(code != 0 ? code : CRYPT_E_MSG_ERROR);
}

void StreamOutput::sendSegment(const unsigned char *bytes, size_t n) const {
    OctetVector piece;
    try {
        piece.reserve(TagLengthSize(n) + n);
    } catch (const std::bad_alloc &) {
        ZT_THROW_CRYPT(static_cast<DWORD>(E_OUTOFMEMORY));
    }
    AppendTagLength(piece, kOctetStringTag, n);
    AppendOctets(piece, bytes, n);
    send(piece.data(), piece.size(), false);
}

void FailureLatch::run(const std::function<void()> &step) {
    if (code_) ZT_THROW_CRYPT(*code_);
    try {
        step();
    } catch (const CryptException &error) {
        code_ = error.code();
        throw;
    } catch (...) {
        code_ = ERROR_INVALID_PARAMETER;  // what the entry points make of any other failure
        throw;
    }
}

void ThrowNotStreamable() {
    throw CAException("Can't obtain encoded message when streaming is used.", __FILE__, __LINE__);
}

void ThrowCantDecodeHeader() { throw CAException("Can't decode header.", __FILE__, __LINE__); }

void ThrowCantDecodeData() { throw CAException("Can't decode data.", __FILE__, __LINE__); }

size_t TagLengthSize(uint64_t length) {
    size_t octets = 0;
    if (length >= 0x80)
        for (uint64_t rest = length; rest != 0; rest >>= 8) ++octets;
    return 2 + octets;
}

void AppendTagLength(OctetVector &out, unsigned char tag, uint64_t length) {
    out.push_back(tag);
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    const size_t count = TagLengthSize(length) - 2;
    out.push_back(static_cast<unsigned char>(0x80 | count));
    for (size_t i = count; i != 0; --i) out.push_back(static_cast<unsigned char>(length >> (8 * (i - 1))));
}

void AppendOctets(OctetVector &out, const unsigned char *bytes, size_t n) {
    if (n != 0) out.insert(out.end(), bytes, bytes + n);
}

void AppendIndefinite(OctetVector &out, unsigned char tag) {
    out.push_back(tag);
    out.push_back(0x80);
}

void AppendEnds(OctetVector &out, size_t pairs) { out.insert(out.end(), 2 * pairs, 0x00); }

Parse ReadBerHeader(const unsigned char *bytes, size_t n, BerHeader &header) {
    if (n == 0) return Parse::More;
    if ((bytes[0] & 0x1F) == 0x1F) return Parse::Bad;
    if (n < 2) return Parse::More;
    header.tag = bytes[0] & ~0x20;
    header.constructed = (bytes[0] & 0x20) != 0;
    header.indefinite = bytes[1] == 0x80;
    header.length = 0;
    if (header.indefinite) {
        header.size = 2;
        return header.constructed ? Parse::Ok : Parse::Bad;
    }
    if (bytes[1] < 0x80) {
        header.length = bytes[1];
        header.size = 2;
        return Parse::Ok;
    }
    const size_t count = bytes[1] & 0x7Fu;
    if (count > 7) return Parse::Bad;
    if (n < 2 + count) return Parse::More;
    for (size_t i = 0; i < count; ++i) header.length = header.length << 8 | bytes[2 + i];
    if (header.length >= kMaxLength) return Parse::Bad;
    header.size = 2 + count;
    return Parse::Ok;
}

namespace {

Parse ElementSize(const unsigned char *bytes, size_t n, size_t &size, unsigned depth) {
    if (depth > kMaxDepth) return Parse::Bad;
    BerHeader header;
    const Parse parsed = ReadBerHeader(bytes, n, header);
    if (parsed != Parse::Ok) return parsed;
    if (!header.indefinite) {
        if (header.length > n - header.size) return Parse::More;
        size = header.size + static_cast<size_t>(header.length);
        return Parse::Ok;
    }
    size_t at = header.size;
    for (;;) {
        if (n - at < 2) return Parse::More;
        if (bytes[at] == 0 && bytes[at + 1] == 0) {
            size = at + 2;
            return Parse::Ok;
        }
        size_t child = 0;
        const Parse inner = ElementSize(bytes + at, n - at, child, depth + 1);
        if (inner != Parse::Ok) return inner;
        at += child;
    }
}

}  // namespace

Parse BerElementSize(const unsigned char *bytes, size_t n, size_t &size) { return ElementSize(bytes, n, size, 1); }

Parse HeaderParser::next(unsigned char tag, BerHeader &header) const {
    const Parse parsed = ReadBerHeader(bytes_ + at_, n_ - at_, header);
    if (parsed != Parse::Ok) return parsed;
    return header.tag == tag ? Parse::Ok : Parse::Bad;
}

Parse HeaderParser::open(unsigned char tag, BerHeader &header) {
    const Parse parsed = next(tag, header);
    if (parsed != Parse::Ok) return parsed;
    at_ += header.size;
    return at_ < n_ ? Parse::Ok : Parse::More;
}

Parse HeaderParser::whole(unsigned char tag, OctetVector &element) {
    BerHeader header;
    Parse parsed = next(tag, header);
    size_t size = 0;
    if (parsed == Parse::Ok) parsed = BerElementSize(bytes_ + at_, n_ - at_, size);
    if (parsed != Parse::Ok) return parsed;
    if (n_ - at_ == size) return Parse::More;
    element.assign(bytes_ + at_, bytes_ + at_ + size);
    at_ += size;
    return Parse::Ok;
}

Parse HeaderParser::peek(unsigned char tag) const {
    if (at_ >= n_) return Parse::More;
    if ((bytes_[at_] & 0x1F) == 0x1F) return Parse::Bad;
    return (bytes_[at_] & ~0x20) == tag ? Parse::Ok : Parse::Bad;
}

OctetVector TakeElement(const unsigned char *bytes, size_t n, size_t &at, void (*bad)()) {
    size_t size = 0;
    if (at > n || BerElementSize(bytes + at, n - at, size) != Parse::Ok) bad();
    OctetVector element(bytes + at, bytes + at + size);
    at += size;
    return element;
}

bool OnlyEnds(const unsigned char *bytes, size_t n) {
    return n % 2 == 0 && std::all_of(bytes, bytes + n, [](unsigned char octet) { return octet == 0; });
}

void StreamInput::skipEnds() {
    while (available() >= 2 && data()[0] == 0 && data()[1] == 0) consume(2);
}

void StreamInput::append(const unsigned char *bytes, size_t n) {
    if (n == 0) return;
    try {
        if (bytes_.capacity() < bytes_.size() + n) {
            size_t grown = std::max<size_t>(bytes_.capacity(), 4096);
            while (grown < bytes_.size() + n) grown *= 2;
            bytes_.reserve(grown);
        }
        bytes_.insert(bytes_.end(), bytes, bytes + n);
    } catch (const std::bad_alloc &) {
        ZT_THROW_CRYPT(static_cast<DWORD>(E_OUTOFMEMORY));
    }
}

void StreamInput::consume(size_t n) {
    if (n > available()) throw CAException("Offset is greater than buffer size.", __FILE__, __LINE__);
    offset_ += n;
    if (offset_ == bytes_.size()) {
        bytes_.clear();
        offset_ = 0;
    } else if (offset_ >= kMaxShift) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
}

void StreamInput::clear() {
    OctetVector().swap(bytes_);
    offset_ = 0;
}

void ContentReader::start(const ContentForm &form) {
    form_ = form;
    remaining_ = form.indefinite ? 0 : form.length;
    segmentLeft_ = 0;
    lastGiven_ = false;
    ended_ = false;
}

bool ContentReader::atIndefiniteEnd(const StreamInput &input, size_t at) const {
    if (input.available() - at < form_.endOctets) return false;
    const unsigned char *end = input.data() + at;
    return std::all_of(end, end + form_.endOctets, [](unsigned char octet) { return octet == 0; });
}

bool ContentReader::read(StreamInput &input, const Sink &sink, const std::function<void()> &bad) {
    if (ended_) return true;
    if (!form_.constructed) {
        const size_t present = static_cast<size_t>(std::min<uint64_t>(input.available(), remaining_));
        remaining_ -= present;
        ended_ = remaining_ == 0;
        sink(present ? input.data() : nullptr, present, ended_);
        input.consume(present);
        return ended_;
    }
    for (;;) {
        if (segmentLeft_ != 0) {
            const size_t present = static_cast<size_t>(std::min<uint64_t>(input.available(), segmentLeft_));
            if (present == 0) return false;
            sink(input.data(), present, false);
            input.consume(present);
            segmentLeft_ -= present;
            if (!form_.indefinite) remaining_ -= present;
            continue;
        }
        if (!form_.indefinite && remaining_ == 0) {
            if (!lastGiven_) sink(nullptr, 0, true);
            ended_ = true;
            return true;
        }
        const size_t available = input.available();
        if (available == 0) return false;
        const unsigned char *at = input.data();
        if (form_.indefinite && at[0] == 0) {
            const size_t present = std::min(available, form_.endOctets);
            if (!std::all_of(at, at + present, [](unsigned char octet) { return octet == 0; })) bad();
            if (present < form_.endOctets) return false;
            if (!lastGiven_) sink(nullptr, 0, true);
            input.consume(form_.endOctets);
            ended_ = true;
            return true;
        }
        BerHeader segment;
        const Parse parsed = ReadBerHeader(at, available, segment);
        if (parsed == Parse::More) return false;
        if (parsed == Parse::Bad || segment.tag != kOctetStringTag || segment.indefinite) bad();
        if (!form_.indefinite && segment.size + segment.length > remaining_) bad();
        if (!segment.constructed && segment.length > kMaxShift) {
            input.consume(segment.size);
            segmentLeft_ = segment.length;
            if (!form_.indefinite) remaining_ -= segment.size;
            continue;
        }
        const size_t total = segment.size + static_cast<size_t>(segment.length);
        if (available < total) return false;
        // An empty segment at the very end may yet be followed by the end of the content.
        if (form_.indefinite && available == segment.size) return false;
        const bool last = form_.indefinite ? atIndefiniteEnd(input, total) : remaining_ == total;
        if (segment.constructed) {
            const CACMPT_BLOB joined = fromOctetString(at, static_cast<unsigned long>(total));
            sink(joined.data, joined.length, last);
        } else {
            sink(at + segment.size, static_cast<size_t>(segment.length), last);
        }
        input.consume(total);
        if (!form_.indefinite) remaining_ -= total;
        lastGiven_ = lastGiven_ || last;
    }
}

}  // namespace zt::cms
