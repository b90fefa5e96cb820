// Enveloped messages: content encrypted under a content key that travels to each recipient by key transport
// or key agreement (EnvelopedData), with the whole-buffer encoder and decoder.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asn1data/cms.h>
#include <asn1rt/asn1cpp.h>
#include <secmem/secmem.h>
#include <winapi/cms_recipients.h>
#include <winapi/crypt.h>

#include "CMSMessage.h"
#include "message_stream.h"

namespace zt::cms {

// Bytes that may be secret (plaintext, decrypted content) and grow: every block is held as secret bytes, so
// that it is wiped before it is given back, also the smaller one left behind when the bytes grow.
class WipedBytes {
public:
    void append(const unsigned char *bytes, size_t n);
    void assign(const unsigned char *bytes, size_t n);
    void clear();
    unsigned char *data() { return block_.data(); }
    const unsigned char *data() const { return block_.data(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    void reserve(size_t capacity);

    SecretBytes block_;  // its size is the capacity
    size_t size_ = 0;
};

// Tests watch every block a WipedBytes gives back, after its wipe.
using WipedBytesObserver = void (*)(const unsigned char *block, size_t size);
void SetWipedBytesObserver(WipedBytesObserver observer);

// The CTR-ACPKM-OMAC content ciphers, whose messages carry a MAC that is neither made nor checked here.
bool IsMacContentCipher(const char *oid);

class EnvelopedMessage {
public:
    EnvelopedMessage();
    EnvelopedMessage(const EnvelopedMessage &) = delete;
    EnvelopedMessage &operator=(const EnvelopedMessage &) = delete;

    // The codec context whose heap holds every part of the value.
    ASN1CTXT *ctxt();
    // Zeroed memory on that heap; CAException "out of memory" when there is none.
    void *allocate(size_t size);

    void addRecipient(asn1data::ASN1T_KeyTransRecipientInfo &recipient);
    void addRecipient(asn1data::ASN1T_KeyAgreeRecipientInfo &recipient);
    // Into the bare vector, or in a ContentInfo into the encoded vector; callers call it for an empty one.
    void encode(bool bare);
    // The encoded vector as an EnvelopedData; `partial` lets a value that runs past the bytes count.
    void decode(bool partial);

    size_t getEnvelopeAlgorithmBlobLength() const;
    // Writes the blob of that length.
    void getEnvelopeAlgorithmBlob(unsigned char *buffer) const;

    asn1data::ASN1T_EnvelopedData data;
    ByteBuffer encoded;
    ByteBuffer bare;

private:
    ASN1BEREncodeBuffer encodeBuffer_;
};

class EnvelopedMessageEncodeContext : public MessageEncodeContext {
public:
    EnvelopedMessageEncodeContext();
    ~EnvelopedMessageEncodeContext() override;

    void getParam(MessageParameter &parameter) const override;
    void addData(const unsigned char *data, unsigned long length, int final) override;
    void dataFinished() override;
    void setDetached(bool detached) override;
    void readInfo(const void *info) override;
    void setInnerContentType(const char *oid) override;
    unsigned long getMaxEncodedLength(unsigned long cbData, bool bare, const void *info) const override;
    const unsigned char *getEncoded(bool bare) const override;

    void freeContentEncryptInfo();

protected:
    void readCMSG_ENVELOPED_ENCODE_INFO(const CMSG_ENVELOPED_ENCODE_INFO *info);
    void fillContentEncryptInfo(const CMSG_ENVELOPED_ENCODE_INFO &info);
    void fillRecipient(const CERT_INFO &certificate, asn1data::ASN1T_KeyTransRecipientInfo &recipient);
    void fillRecipient(const CMSG_RECIPIENT_ENCODE_INFO &info, asn1data::ASN1T_KeyTransRecipientInfo &recipient);
    void fillRecipient(const CMSG_RECIPIENT_ENCODE_INFO &info, asn1data::ASN1T_KeyAgreeRecipientInfo &recipient);
    // The encoding of a form, made once the content is encrypted; 234 before.
    const ByteBuffer &encoding(bool bare) const;

    CMSG_CONTENT_ENCRYPT_INFO contentEncryptInfo_{};
    WipedBytes plaintext_;
    bool finished_ = false;
    mutable EnvelopedMessage message_;

private:
    // Wraps the content key for a key-transport description and stores what the exporter wrote.
    void exportKeyTrans(CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO &encode, asn1data::ASN1T_KeyTransRecipientInfo &recipient);
};

class EnvelopedMessageDecodeContext : public MessageDecodeContext {
public:
    ~EnvelopedMessageDecodeContext() override;

    void getParam(MessageParameter &parameter) const override;
    void performControl(MessageControl &control) override;
    void addData(const unsigned char *data, unsigned long length, int final) override;
    void dataFinished() override;
    void setDetached(bool detached) override;
    void setCryptProv(HCRYPTPROV provider) override { provider_ = provider; }
    void setReleaseContext(bool release) override { release_ = release; }
    void setEncoded(const unsigned char *data, unsigned long length) override;
    bool isDecoded() const override { return decoded_; }
    void addCertificatesToStore(HCERTSTORE store) const override;
    void addCRLsToStore(HCERTSTORE store) const override;

    std::string getInnerContentTypeStringOID() const;
    size_t getInnerContentTypeStringOIDLength() const;
    size_t getRecipientDataSize(unsigned index) const;
    const unsigned char *getRecipientData(unsigned index) const;
    size_t getCMSRecipientDataSize(unsigned index) const;
    const unsigned char *getCMSRecipientData(unsigned index) const;

protected:
    enum class BlobForm { None, Pkcs7, Cms };
    const asn1data::ASN1T_RecipientInfo &recipient(unsigned index) const;
    void makeBlob(BlobForm form, unsigned index) const;
    void makeRecipientBlob(unsigned index) const;
    void makeCMSRecipientBlob(unsigned index) const;
    void layOut(std::function<size_t(unsigned char *)> fill) const;
    void decrypt(const CMSG_CTRL_DECRYPT_PARA &para);
    void decrypt(const CMSG_CTRL_KEY_TRANS_DECRYPT_PARA &para);
    void decrypt(const CMSG_CTRL_KEY_AGREE_DECRYPT_PARA &para);
    HCRYPTKEY acquireContentEncryptKey(const CMSG_CTRL_DECRYPT_PARA &para) const;
    HCRYPTKEY acquireContentEncryptKey(const CMSG_CTRL_KEY_TRANS_DECRYPT_PARA &para) const;
    HCRYPTKEY acquireContentEncryptKey(const CMSG_CTRL_KEY_AGREE_DECRYPT_PARA &para) const;
    // Decrypts encryptedContent into the content with the key, which goes in every case.
    virtual void decryptWith(HCRYPTKEY key);

    HCRYPTPROV provider_ = 0;
    bool release_ = false;
    WipedBytes content_;
    mutable std::vector<unsigned char> blob_;
    mutable std::function<size_t(unsigned char *)> blobFill_;
    mutable BlobForm blobForm_ = BlobForm::None;
    mutable unsigned blobIndex_ = 0;
    bool finished_ = false;
    bool decoded_ = false;
    std::unique_ptr<EnvelopedMessage> message_;
};

// Writes the message piece by piece through the caller's output function, always with indefinite lengths:
// each update is encrypted as it comes, the key carrying the cipher state from one update to the next.
class EnvelopedMessageStreamedEncodeContext : public EnvelopedMessageEncodeContext {
public:
    EnvelopedMessageStreamedEncodeContext(const CMSG_STREAM_INFO *stream, bool bare);

    void getParam(MessageParameter &parameter) const override;
    void addInputData(const unsigned char *data, unsigned long length, int final) override;
    void addData(const unsigned char *data, unsigned long length, int final) override;
    void dataFinished() override;
    unsigned long getMaxEncodedLength(unsigned long cbData, bool bare, const void *info) const override;
    const unsigned char *getEncoded(bool bare) const override;
    unsigned long getEncodedLength(bool bare) const;

private:
    // The DER elements of the EnvelopedData around the encrypted content.
    struct Frame {
        OctetVector version, originatorInfo, recipientInfos, contentType, algorithm, unprotectedAttrs;
    };
    Frame encodeFrame();
    void outHeader();
    void outFooter();

    StreamOutput output_;
    FailureLatch latch_;
    bool bare_;
    bool headerSent_ = false;
    OctetVector unprotectedAttrs_;
};

// Reads an EnvelopedData from pieces split anywhere: keeps the ciphertext until a decrypt control gives the
// content key, then decrypts and hands on each piece as it arrives; reads the unprotected attributes after it.
class EnvelopedMessageStreamedDecodeContext : public EnvelopedMessageDecodeContext {
public:
    explicit EnvelopedMessageStreamedDecodeContext(const CMSG_STREAM_INFO *stream);
    ~EnvelopedMessageStreamedDecodeContext() override;

    void getParam(MessageParameter &parameter) const override;
    void performControl(MessageControl &control) override;
    void addInputData(const unsigned char *data, unsigned long length, int final) override;
    void addData(const unsigned char *data, unsigned long length, int final) override;
    void dataFinished() override;

protected:
    void decryptWith(HCRYPTKEY key) override;

private:
    Parse findHeader();
    // An EnvelopedData of the header's elements around a two-octet filler content, with `after` following
    // the EncryptedContentInfo.
    void decodeWith(const OctetVector &after, bool partial);
    void decryptBuffer(bool final);

    StreamOutput output_;
    FailureLatch latch_;
    StreamInput input_;
    ContentReader reader_;
    OctetVector version_, originatorInfo_, recipientInfos_, contentType_, algorithm_;
    OctetVector header_, footer_;
    WipedBytes ciphertext_;
    HCRYPTKEY key_ = 0;
    bool finalSent_ = false;
    bool headerFound_ = false;
    bool ended_ = false;
    bool streamFinished_ = false;
};

}  // namespace zt::cms
