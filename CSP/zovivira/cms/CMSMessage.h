// The message contexts behind message handles: the abstract encode and decode contexts, the parameter
// and control requests that reach them, the factory that picks a context for a message type, and the
// decoder of message type 0, which finds the content type in the first bytes and hands over to the
// real decoder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <winapi/crypt.h>
#include <winapi/types.h>

namespace zt::cms {

// The most any message size may reach: lengths, encodings and answers are told to callers in 32 bits.
constexpr size_t kMaxMessageSize = 0xFFFFFFFFu;

// used + more, or CryptException E_OUTOFMEMORY when the sum passes kMaxMessageSize (or wraps).
size_t GrowMessageSize(size_t used, size_t more);

// Bytes that grow by appending, from 4096 by doubling, never past kMaxMessageSize; running out of memory is
// E_OUTOFMEMORY like a size that cannot be told.
class ByteBuffer {
public:
    void append(const unsigned char *bytes, size_t n);
    void assign(const unsigned char *bytes, size_t n);
    // Frees the storage.
    void clear();

    const unsigned char *data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

private:
    std::vector<unsigned char> bytes_;
};

// One CryptMsgGetParam request: the caller's buffer and size, and what has been handed out of it.
class MessageParameter {
public:
    MessageParameter(DWORD paramType, DWORD index, void *pvData, DWORD *pcbData);

    // The next n bytes of the caller's buffer: null on a size pass (no buffer); CryptException 234 when
    // they do not fit; E_OUTOFMEMORY when the total passes what 32 bits tell.
    unsigned char *allocChunk(size_t n);

    // A whole answer by the shared conventions: the size written first, no buffer ends the request,
    // 234 with the size left written when the buffer is short, else the bytes copied.
    void answer(const void *bytes, size_t n);
    void answerDword(DWORD value) { answer(&value, sizeof value); }

    DWORD dwParamType;
    DWORD dwIndex;
    DWORD *pcbData;
    void *pvData;
    DWORD available;
    size_t used = 0;
};

// One CryptMsgControl request; the caller's CAdES bits (0x700) are already cleared.
struct MessageControl {
    MessageControl(DWORD ctrlType, const void *ctrlPara, DWORD flags)
        : dwCtrlType(ctrlType), pvCtrlPara(ctrlPara), dwFlags(flags & ~KVCMSG_CADES_FLAGS) {}

    DWORD dwCtrlType;
    const void *pvCtrlPara;
    DWORD dwFlags;
};

class MessageContext {
public:
    MessageContext(const MessageContext &) = delete;
    MessageContext &operator=(const MessageContext &) = delete;
    virtual ~MessageContext();

    // Both answer CRYPT_E_INVALID_MSG_TYPE; every context falls back to them for what it does not know.
    virtual void getParam(MessageParameter &parameter) const;
    virtual void performControl(MessageControl &control);

    void addReference() { references_.fetch_add(1, std::memory_order_relaxed); }
    // Whether that was the last reference.
    bool dropReference() { return references_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

protected:
    MessageContext() = default;

private:
    // Atomic so that a duplicate and a close on two threads cannot lose a count.
    std::atomic<int32_t> references_{1};
};

class MessageEncodeContext : public MessageContext {
public:
    // addData, then dataFinished when final.
    virtual void addInputData(const unsigned char *data, unsigned long length, int final);
    virtual void addData(const unsigned char *data, unsigned long length, int final) = 0;
    virtual void dataFinished() = 0;
    virtual void setDetached(bool detached) = 0;
    virtual void readInfo(const void *info) = 0;
    virtual void setInnerContentType(const char *oid) = 0;
    virtual unsigned long getMaxEncodedLength(unsigned long cbData, bool bare, const void *info) const = 0;
    virtual const unsigned char *getEncoded(bool bare) const = 0;
};

class MessageDecodeContext : public MessageContext {
public:
    // Until the message is decoded each update is the whole encoded message (final not looked at);
    // afterwards updates are detached content.
    virtual void addInputData(const unsigned char *data, unsigned long length, int final);
    virtual void addData(const unsigned char *data, unsigned long length, int final) = 0;
    virtual void dataFinished() = 0;
    virtual void setDetached(bool detached) = 0;
    virtual void setCryptProv(HCRYPTPROV provider) = 0;
    virtual void setReleaseContext(bool release) = 0;
    virtual void setEncoded(const unsigned char *data, unsigned long length) = 0;
    virtual bool isDecoded() const = 0;
    virtual void addCertificatesToStore(HCERTSTORE store) const = 0;
    virtual void addCRLsToStore(HCERTSTORE store) const = 0;
};

class MessageContextFactory {
public:
    // A new context with one reference, or CAException "Unsupported dwMsgType" for a type (or streamed
    // form) that no context serves; a streamed hashed message is CryptException 120 with the last error
    // set to it. `bare` reaches the streamed encoders only.
    static MessageEncodeContext *CreateEncodeContext(unsigned dwMsgType, const CMSG_STREAM_INFO *pStreamInfo,
                                                     bool bare);
    static MessageDecodeContext *CreateDecodeContext(unsigned dwMsgType, const CMSG_STREAM_INFO *pStreamInfo);
    // Drops one reference and deletes the context with the last; null is ignored. The thread's last error
    // is the same afterwards.
    static void DestroyContext(MessageContext *context);
    // Deletes a context whose last reference is gone, keeping the thread's last error.
    static void DeleteContext(MessageContext *context);

    // Contexts made so far in this process, for tests that watch when a context is made.
    static unsigned long CreatedContexts();
};

// Deleter for holding a context in a std::unique_ptr: drops the holder's reference.
struct ContextDestroyer {
    void operator()(MessageContext *context) const { MessageContextFactory::DestroyContext(context); }
};
template <class Context>
using ContextHolder = std::unique_ptr<Context, ContextDestroyer>;

// The decoder of message type 0: buffers the input until the ContentInfo header names the content type,
// then makes the real decoder, gives it what it was told so far and the input from the inner content on.
class MessageDecodeProxyContext : public MessageDecodeContext {
public:
    explicit MessageDecodeProxyContext(const CMSG_STREAM_INFO *pStreamInfo);
    ~MessageDecodeProxyContext() override;

    void getParam(MessageParameter &parameter) const override;
    void performControl(MessageControl &control) override;
    void addInputData(const unsigned char *data, unsigned long length, int final) override;
    void addData(const unsigned char *data, unsigned long length, int final) override;
    void dataFinished() override;
    void setDetached(bool detached) override;
    void setCryptProv(HCRYPTPROV provider) override;
    void setReleaseContext(bool release) override;
    void setEncoded(const unsigned char *data, unsigned long length) override;
    bool isDecoded() const override;
    void addCertificatesToStore(HCERTSTORE store) const override;
    void addCRLsToStore(HCERTSTORE store) const override;

    // The message type (1, 2, 3 or 5) named by a ContentInfo header at the start of the bytes, with the
    // offset of the inner content in `offset`; 0 while more bytes are needed; CryptException
    // CRYPT_E_INVALID_MSG_TYPE as soon as the bytes cannot start such a header, or once the whole header is
    // there, when its SEQUENCE and [0] both have definite lengths that disagree.
    static unsigned findContentType(const unsigned char *bytes, size_t n, size_t &offset);

private:
    const MessageDecodeContext &real() const;

    ContextHolder<MessageDecodeContext> real_;
    HCRYPTPROV provider_ = 0;
    bool release_ = false;
    bool detached_ = false;
    ByteBuffer buffer_;
    std::unique_ptr<CMSG_STREAM_INFO> stream_;
};

}  // namespace zt::cms
