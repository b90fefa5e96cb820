// Hashed messages: a content, its digest algorithm and its digest (DigestedData), with the whole-buffer
// encoder and decoder. They are never streamed.
#pragma once

#include <string>

#include <asn1data/cms.h>
#include <winapi/crypt.h>

#include "CMSMessage.h"
#include "zovivira/ASN1Blob.h"
#include "zovivira/ASN1Util.h"

namespace zt::cms {

class HashedMessage {
public:
    HashedMessage() = default;
    // Destroys the hash object and drops the provider's references: its own, and the caller's too when the
    // release flag is set.
    ~HashedMessage();
    HashedMessage(const HashedMessage &) = delete;
    HashedMessage &operator=(const HashedMessage &) = delete;

    // A fresh hash object of the digest algorithm, in the message's provider or else in the default one for
    // the algorithm (which then becomes the message's).
    void createDigest() const;
    void updateDigest(const unsigned char *data, size_t length) const;
    // The running hash's value becomes the digest and the hash object goes; without one the digest empties.
    void readDigest() const;
    // Detached: hashed at once; attached: kept as the content.
    void addData(const unsigned char *data, size_t length);
    void setCryptProv(HCRYPTPROV provider);
    // The digest over the whole content again, for an attached message.
    void recomputeAttachedDigest() const;

    // A CRYPT_ALGORITHM_IDENTIFIER with the OID text and the parameters placed behind it: the size, and with a
    // buffer (of at least that size) the blob written there.
    size_t getHashAlgorithmBlob(unsigned char *buffer) const;
    int determineVersion() const;
    CACMPT_BLOB encode() const;
    CACMPT_BLOB encodeContentInfo() const;
    void decode(const CACMPT_BLOB &der);
    void decodeContentInfo(const CACMPT_BLOB &der);

    // Fields in this order: what the DigestedData carries, then the computation behind it.
    mutable int version = 0;
    CACMPT_AlgorithmIdentifier digestAlgorithm;
    std::string innerContentType = "1.2.840.113549.1.7.1";
    ByteBuffer content;
    mutable CACMPT_BLOB digest;
    bool detached = false;
    mutable HCRYPTPROV provider = 0;
    mutable HCRYPTHASH hash = 0;
    bool release = false;
    CACMPT_BLOB expectedDigest;
};

}  // namespace zt::cms

// Moves a hashed message into and out of the generated DigestedData.
struct ASN1T_DigestedData_traits {
    using Control = asn1data::ASN1C_DigestedData;
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_DigestedData &value, const zt::cms::HashedMessage &message);
    static void get(const asn1data::ASN1T_DigestedData &value, zt::cms::HashedMessage &message);
};

namespace zt::cms {

class HashedMessageEncodeContext : public MessageEncodeContext {
public:
    void getParam(MessageParameter &parameter) const override;
    void performControl(MessageControl &control) override;
    void addData(const unsigned char *data, unsigned long length, int final) override;
    void dataFinished() override;
    void setDetached(bool detached) override { message_.detached = detached; }
    void readInfo(const void *info) override;
    void setInnerContentType(const char *oid) override;
    unsigned long getMaxEncodedLength(unsigned long cbData, bool bare, const void *info) const override;
    const unsigned char *getEncoded(bool bare) const override;
    unsigned long getEncodedLength(bool bare) const;

private:
    HashedMessage message_;
    mutable CACMPT_BLOB encoded_;
};

class HashedMessageDecodeContext : public MessageDecodeContext {
public:
    void getParam(MessageParameter &parameter) const override;
    void performControl(MessageControl &control) override;
    void addData(const unsigned char *data, unsigned long length, int final) override;
    void dataFinished() override;
    void setDetached(bool detached) override { message_.detached = detached; }
    void setCryptProv(HCRYPTPROV provider) override { message_.setCryptProv(provider); }
    void setReleaseContext(bool release) override { message_.release = release; }
    void setEncoded(const unsigned char *data, unsigned long length) override;
    bool isDecoded() const override { return decoded_; }
    void addCertificatesToStore(HCERTSTORE store) const override;
    void addCRLsToStore(HCERTSTORE store) const override;

private:
    HashedMessage message_;
    bool decoded_ = false;
    bool finished_ = false;
};

// The answers both contexts give alike (type, inner content type, algorithm, digests, version); false for
// another parameter.
bool AnswerHashedParameter(const HashedMessage &message, MessageParameter &parameter);

}  // namespace zt::cms
