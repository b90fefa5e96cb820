// Bounded byte cursors: a reader and a writer over a span of bytes that refuse to pass its end. Input from
// outside (handshake messages, exported context blobs) is read through ByteReader, so that no field is taken
// before its length was checked against what remains; messages and blobs are written through ByteWriter, which
// checks the room before every copy, only counts when it has no buffer (the sizing pass of a two-pass writer),
// or appends to a vector. A refused operation moves nothing, and every later one on the same cursor is refused
// too, so a chain of calls can be checked once at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zt {

class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const uint8_t *data, size_t length) : at_(data), left_(data != nullptr ? length : 0) {}

    size_t Left() const { return left_; }
    bool Empty() const { return left_ == 0; }
    // The next byte not read yet.
    const uint8_t *Data() const { return at_; }

    // Integers in network (big-endian) order, as TLS writes them.
    bool U8(uint8_t *value) { return Take(value, 1); }
    bool U16(uint16_t *value) { return BigEndian(value, 2); }
    bool U24(uint32_t *value) { return BigEndian(value, 3); }
    bool U32(uint32_t *value) { return BigEndian(value, 4); }
    bool U64(uint64_t *value) { return BigEndian(value, 8); }
    // Little-endian integers, as the exported blobs and the provider's key blobs hold them.
    bool Le32(uint32_t *value) { return LittleEndian(value, 4); }
    bool Le64(uint64_t *value) { return LittleEndian(value, 8); }

    // The next length bytes, copied out (skipped when out is null).
    bool Take(void *out, size_t length) {
        if (!ok_ || length > left_) return Refuse();
        if (out != nullptr && length != 0) std::memcpy(out, at_, length);
        Advance(length);
        return true;
    }
    bool Skip(size_t length) { return Take(nullptr, length); }
    // A view of the next length bytes, which stay in the caller's buffer.
    bool View(const uint8_t **out, size_t length) {
        const uint8_t *start = at_;
        if (!Skip(length)) return false;
        *out = start;
        return true;
    }
    // The next length bytes as a reader of their own.
    bool Part(ByteReader *part, size_t length) {
        const uint8_t *start = at_;
        if (!Skip(length)) return false;
        *part = ByteReader(start, length);
        return true;
    }
    // A part behind a 1-, 2- or 3-byte big-endian length (the vectors of TLS). The length is checked against what
    // remains before anything of the part is read.
    bool Prefixed8(ByteReader *part) { return Prefixed(part, 1); }
    bool Prefixed16(ByteReader *part) { return Prefixed(part, 2); }
    bool Prefixed24(ByteReader *part) { return Prefixed(part, 3); }

private:
    template <class T>
    bool BigEndian(T *value, size_t width) {
        if (!ok_ || width > left_) return Refuse();
        T result = 0;
        for (size_t i = 0; i < width; ++i) result = static_cast<T>(result << 8 | at_[i]);
        *value = result;
        Advance(width);
        return true;
    }
    template <class T>
    bool LittleEndian(T *value, size_t width) {
        if (!ok_ || width > left_) return Refuse();
        T result = 0;
        for (size_t i = width; i-- > 0;) result = static_cast<T>(result << 8 | at_[i]);
        *value = result;
        Advance(width);
        return true;
    }
    bool Prefixed(ByteReader *part, size_t width) {
        const ByteReader saved = *this;
        uint32_t length = 0;
        if (BigEndian(&length, width) && Part(part, length)) return true;
        *this = saved;
        return Refuse();
    }
    void Advance(size_t length) {
        at_ += length;
        left_ -= length;
    }
    bool Refuse() {
        ok_ = false;
        return false;
    }

    const uint8_t *at_ = nullptr;
    size_t left_ = 0;
    bool ok_ = true;
};

class ByteWriter {
public:
    // Over a buffer of limit bytes; with a null buffer it only counts, still against the limit.
    ByteWriter(uint8_t *data, size_t limit) : data_(data), limit_(limit) {}
    // Appending to a vector, which grows as needed.
    explicit ByteWriter(std::vector<uint8_t> &grow) : grow_(&grow), start_(grow.size()), limit_(SIZE_MAX) {}

    // Bytes written (or counted) so far.
    size_t Used() const { return used_; }
    // Whether a write was refused for want of room (as opposed to a length that does not fit its prefix).
    bool Full() const { return full_; }
    bool Ok() const { return ok_; }

    bool U8(uint8_t value) { return Put(&value, 1); }
    bool U16(uint32_t value) { return BigEndian(value, 2); }
    bool U24(uint32_t value) { return BigEndian(value, 3); }
    bool U32(uint32_t value) { return BigEndian(value, 4); }
    bool U64(uint64_t value) { return BigEndian(value, 8); }
    bool Le32(uint32_t value) { return LittleEndian(value, 4); }
    bool Le64(uint64_t value) { return LittleEndian(value, 8); }

    // The room is checked before anything is copied.
    bool Put(const void *data, size_t length) {
        uint8_t *place = nullptr;
        if (!Reserve(length, &place)) return false;
        if (place != nullptr && data != nullptr && length != 0) std::memcpy(place, data, length);
        return true;
    }
    bool Zeros(size_t length) {
        uint8_t *place = nullptr;
        if (!Reserve(length, &place)) return false;
        if (place != nullptr && length != 0) std::memset(place, 0, length);
        return true;
    }

    // A length prefix of 1, 2 or 3 bytes for what follows: Open writes its place and gives a mark, Close writes the
    // length of everything written since, refusing one that does not fit the prefix.
    struct Mark {
        size_t at;
        size_t width;
    };
    Mark Open8() { return Open(1); }
    Mark Open16() { return Open(2); }
    Mark Open24() { return Open(3); }
    bool Close(Mark mark) {
        if (!ok_ || mark.at + mark.width > used_) return Refuse();
        const size_t length = used_ - mark.at - mark.width;
        if (length >> (8 * mark.width) != 0) return Refuse();
        uint8_t *place = PlaceOf(mark.at);
        for (size_t i = 0; place != nullptr && i < mark.width; ++i)
            place[i] = static_cast<uint8_t>(length >> (8 * (mark.width - 1 - i)));
        return true;
    }

private:
    bool BigEndian(uint64_t value, size_t width) {
        uint8_t bytes[8];
        for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
        return Put(bytes, width);
    }
    bool LittleEndian(uint64_t value, size_t width) {
        uint8_t bytes[8];
        for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        return Put(bytes, width);
    }
    Mark Open(size_t width) {
        const Mark mark{used_, width};
        Zeros(width);
        return mark;
    }
    // Takes room for length more bytes; *place is where they go, null on a counting pass.
    bool Reserve(size_t length, uint8_t **place) {
        if (!ok_) return false;
        if (length > limit_ - used_) {
            full_ = true;
            return Refuse();
        }
        if (grow_ != nullptr) grow_->resize(start_ + used_ + length);
        *place = PlaceOf(used_);
        used_ += length;
        return true;
    }
    uint8_t *PlaceOf(size_t at) {
        if (grow_ != nullptr) return grow_->data() + start_ + at;
        return data_ != nullptr ? data_ + at : nullptr;
    }
    bool Refuse() {
        ok_ = false;
        return false;
    }

    uint8_t *data_ = nullptr;
    std::vector<uint8_t> *grow_ = nullptr;
    size_t start_ = 0;
    size_t limit_ = 0;
    size_t used_ = 0;
    bool full_ = false;
    bool ok_ = true;
};

}  // namespace zt
