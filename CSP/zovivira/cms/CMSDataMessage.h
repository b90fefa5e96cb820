// Data messages: content carried as an OCTET STRING in a ContentInfo of type id-data, with the whole-buffer
// encoder and decoder.
#pragma once

#include <memory>
#include <span>

#include "CMSMessage.h"
#include "message_stream.h"

namespace zt::cms {

// A DER encoding kept in the runtime buffer it was written into, so that the content is copied once.
class EncodedBytes {
public:
    EncodedBytes();
    ~EncodedBytes();
    EncodedBytes(const EncodedBytes &) = delete;
    EncodedBytes &operator=(const EncodedBytes &) = delete;

    // Encodes `content` as an OCTET STRING and, unless bare, wraps it in a ContentInfo of type id-data.
    void encodeData(std::span<const unsigned char> content, bool bare);

    const unsigned char *data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    struct Context;
    std::unique_ptr<Context> context_;
    const unsigned char *data_ = nullptr;
    size_t size_ = 0;
};

class DataMessage {
public:
    // Produces the requested encoding from the content. The OCTET STRING failing is ATL's exception with
    // CRYPT_E_ASN1_INTERNAL, the ContentInfo around it Asn1Exception; neither changes a kept encoding.
    void encode(bool bare);
    // Keeps the input as received and takes the content of the one OCTET STRING (primitive or constructed)
    // at its start; after it only the end-of-contents octets of a ContentInfo around it may follow. A
    // failure is ATL's exception with CRYPT_E_ASN1_INTERNAL and leaves the message as it was.
    void setEncoded(const unsigned char *data, size_t length);

    std::span<const unsigned char> content() const;
    // Encoder: the collected content, which encode() reads.
    ByteBuffer &collected() { return collected_; }

    // Encoder: the DER ContentInfo; decoder: the input as received.
    std::span<const unsigned char> encodedMessage() const;
    // Encoder: the DER OCTET STRING; decoder: the OCTET STRING element of the input as received.
    std::span<const unsigned char> bareEncoding() const;

private:
    ByteBuffer collected_;
    EncodedBytes encoded_;
    EncodedBytes bare_;
    // Decoder: the input, the content of a constructed string joined, and where the content and the
    // OCTET STRING element lie.
    ByteBuffer input_;
    ByteBuffer joined_;
    std::span<const unsigned char> decodedContent_;
    size_t elementLength_ = 0;
    bool decoded_ = false;
};

class DataMessageEncodeContext : public MessageEncodeContext {
public:
    void getParam(MessageParameter &parameter) const override;
    void addData(const unsigned char *data, unsigned long length, int final) override;
    void dataFinished() override;
    void setDetached(bool detached) override;
    void readInfo(const void *info) override;
    void setInnerContentType(const char *oid) override;
    unsigned long getMaxEncodedLength(unsigned long cbData, bool bare, const void *info) const override;
    const unsigned char *getEncoded(bool bare) const override;
    unsigned long getEncodedLength(bool bare) const;

private:
    std::span<const unsigned char> encoding(bool bare) const;

    mutable DataMessage message_;
    bool finished_ = false;
};

class DataMessageDecodeContext : public MessageDecodeContext {
public:
    void getParam(MessageParameter &parameter) const override;
    void addData(const unsigned char *data, unsigned long length, int final) override;
    void dataFinished() override;
    void setDetached(bool detached) override;
    void setCryptProv(HCRYPTPROV provider) override;
    void setReleaseContext(bool release) override;
    void setEncoded(const unsigned char *data, unsigned long length) override;
    bool isDecoded() const override { return decoded_; }
    void addCertificatesToStore(HCERTSTORE store) const override;
    void addCRLsToStore(HCERTSTORE store) const override;
    virtual unsigned long getEncodedLength(bool bare) const;
    virtual const unsigned char *getEncoded(bool bare) const;

private:
    std::span<const unsigned char> encoding(bool bare) const;

    DataMessage message_;
    bool decoded_ = false;
    bool finished_ = false;
};

// Writes the message piece by piece through the caller's output function, always with indefinite lengths.
class DataMessageStreamedEncodeContext : public DataMessageEncodeContext {
public:
    DataMessageStreamedEncodeContext(const CMSG_STREAM_INFO *stream, bool bare);

    void getParam(MessageParameter &parameter) const override;
    void addInputData(const unsigned char *data, unsigned long length, int final) override;
    void addData(const unsigned char *data, unsigned long length, int final) override;
    void dataFinished() override;
    unsigned long getMaxEncodedLength(unsigned long cbData, bool bare, const void *info) const override;
    const unsigned char *getEncoded(bool bare) const override;
    unsigned long getEncodedLength(bool bare) const;

private:
    StreamOutput output_;
    FailureLatch latch_;
    bool bare_;
    bool headerSent_ = false;
    bool finished_ = false;
};

// Reads an OCTET STRING from pieces split anywhere and hands its content to the caller's output function as
// it arrives.
class DataMessageStreamedDecodeContext : public DataMessageDecodeContext {
public:
    explicit DataMessageStreamedDecodeContext(const CMSG_STREAM_INFO *stream);

    void getParam(MessageParameter &parameter) const override;
    void addInputData(const unsigned char *data, unsigned long length, int final) override;
    void addData(const unsigned char *data, unsigned long length, int final) override;
    void dataFinished() override;
    unsigned long getEncodedLength(bool bare) const override;
    const unsigned char *getEncoded(bool bare) const override;

private:
    void findHeader();

    StreamOutput output_;
    FailureLatch latch_;
    StreamInput input_;
    ContentReader content_;
    OctetVector footer_;
    bool header_ = false;
    bool ended_ = false;
    bool finished_ = false;
};

}  // namespace zt::cms
