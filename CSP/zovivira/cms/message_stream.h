// What the streamed message contexts share: the caller's output function, the BER tags and lengths the
// encoders write and the decoders read, the refusal that follows a first failure, and the input buffer
// with the reader that hands the content OCTET STRING on as it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <winapi/crypt.h>

namespace zt::cms {

// cbContent of a stream whose length is not known in advance.
constexpr DWORD kUnknownContentLength = 0xFFFFFFFFu;
// Consumed input is dropped once this much of it has gathered at the front of the buffer.
constexpr size_t kMaxShift = 0x100000;

using OctetVector = std::vector<unsigned char>;

// The caller's output function with its argument, copied from the stream information.
class StreamOutput {
public:
    explicit StreamOutput(const CMSG_STREAM_INFO &info)
        : function_(info.pfnStreamOutput), argument_(info.pvArg), contentLength_(info.cbContent) {}

    // A FALSE answer is CryptException with the thread's last error, or CRYPT_E_MSG_ERROR when the
    // function set none, so a refused piece never reads as success.
    void send(const unsigned char *bytes, size_t n, bool final) const;
    // The bytes as one primitive OCTET STRING, never final.
    void sendSegment(const unsigned char *bytes, size_t n) const;
    DWORD contentLength() const { return contentLength_; }

private:
    PFN_CMSG_STREAM_OUTPUT function_;
    const void *argument_;
    DWORD contentLength_;
};

// A stream cannot go on after a gap: once a step fails, every later step fails with the first code.
class FailureLatch {
public:
    void run(const std::function<void()> &step);

private:
    std::optional<DWORD> code_;
};

// CAException "Can't obtain encoded message when streaming is used.": a stream never holds its whole message.
[[noreturn]] void ThrowNotStreamable();

// CAException "Can't decode header." and "Can't decode data.": what a streamed decoder received cannot become
// a message.
[[noreturn]] void ThrowCantDecodeHeader();
[[noreturn]] void ThrowCantDecodeData();

// Appends a tag octet and a definite length in the fewest octets.
void AppendTagLength(OctetVector &out, unsigned char tag, uint64_t length);
// The octets a tag and definite length take.
size_t TagLengthSize(uint64_t length);
void AppendOctets(OctetVector &out, const unsigned char *bytes, size_t n);
inline void Append(OctetVector &out, const OctetVector &bytes) { AppendOctets(out, bytes.data(), bytes.size()); }
// A constructed tag with an indefinite length.
void AppendIndefinite(OctetVector &out, unsigned char tag);
// `pairs` end-of-contents octet pairs.
void AppendEnds(OctetVector &out, size_t pairs);

enum class Parse { Ok, More, Bad };

// A tag and length read from BER input; single-octet tags only, which is all a message's frame uses.
struct BerHeader {
    unsigned char tag = 0;  // the tag octet without its constructed bit
    bool constructed = false;
    bool indefinite = false;
    uint64_t length = 0;
    size_t size = 0;  // octets of the tag and length
};

Parse ReadBerHeader(const unsigned char *bytes, size_t n, BerHeader &header);
// The size of the whole element at `bytes`, in any BER form, nested at most 64 deep.
Parse BerElementSize(const unsigned char *bytes, size_t n, size_t &size);

// Walks the frame of a message header as it arrives. Tags are compared without their constructed bit; every
// element before the content's tag must be whole and followed by one more octet, so a header split anywhere
// is recognised by the first update after which it is whole.
class HeaderParser {
public:
    HeaderParser(const unsigned char *bytes, size_t n) : bytes_(bytes), n_(n) {}

    // The next tag and length, which must carry `tag`; nothing consumed.
    Parse next(unsigned char tag, BerHeader &header) const;
    // Steps into the element of `tag`.
    Parse open(unsigned char tag, BerHeader &header);
    // Takes the whole element of `tag`.
    Parse whole(unsigned char tag, OctetVector &element);
    // Whether the next tag is `tag` (More while it has not arrived).
    Parse peek(unsigned char tag) const;
    void skip(size_t n) { at_ += n; }
    size_t offset() const { return at_; }

private:
    const unsigned char *bytes_;
    size_t n_;
    size_t at_ = 0;
};

// The next element of `bytes` from `at` on, which the caller expects complete; `bad` (which throws) otherwise.
OctetVector TakeElement(const unsigned char *bytes, size_t n, size_t &at, void (*bad)());
// Whether the bytes are nothing but end-of-contents pairs.
bool OnlyEnds(const unsigned char *bytes, size_t n);

// Received bytes not yet consumed.
class StreamInput {
public:
    void append(const unsigned char *bytes, size_t n);
    const unsigned char *data() const { return bytes_.data() + offset_; }
    size_t available() const { return bytes_.size() - offset_; }
    // CAException "Offset is greater than buffer size." past what was received.
    void consume(size_t n);
    // Consumes the end-of-contents pairs at the front.
    void skipEnds();
    // Frees the storage.
    void clear();

private:
    OctetVector bytes_;
    size_t offset_ = 0;
};

// How the content OCTET STRING was announced.
struct ContentForm {
    bool constructed = false;
    bool indefinite = false;
    uint64_t length = 0;  // definite forms
    size_t endOctets = 2;  // indefinite: the end-of-contents octets that close it and what it ends with
};

// Hands the content of an OCTET STRING on as its octets arrive: a primitive string at once, a constructed
// one segment by segment, a primitive segment longer than kMaxShift in pieces as they arrive, so memory
// stays bounded whatever the sender declares. Exactly one piece is final, and it is the last.
class ContentReader {
public:
    using Sink = std::function<void(const unsigned char *, size_t, bool)>;

    void start(const ContentForm &form);
    // Consumes what it can; true once the content has ended. `bad` is called (and must throw) when the
    // bytes can no longer be such content.
    bool read(StreamInput &input, const Sink &sink, const std::function<void()> &bad);

private:
    // Whether the end-of-contents octets stand `at` octets on.
    bool atIndefiniteEnd(const StreamInput &input, size_t at) const;

    ContentForm form_;
    uint64_t remaining_ = 0;  // definite: octets of the string's contents still to come
    uint64_t segmentLeft_ = 0;  // a long primitive segment being handed on
    bool lastGiven_ = false;
    bool ended_ = false;
};

}  // namespace zt::cms
