// Signed messages: the SignedData model with the signers this engine signs for, the signer descriptions
// handed to callers, the hashes of a decoded message's content, and the whole-buffer encoder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include <asn1data/cms.h>
#include <winapi/crypt.h>

#include "CMSMessage.h"
#include "message_stream.h"
#include "zovivira/ASN1Blob.h"
#include "zovivira/ASN1Types.h"

namespace zt::cms {

// The running hashes of a decoded message's content, one per digest algorithm of its signers.
class CVerifyHashSet {
public:
    CVerifyHashSet() = default;
    // Swallows failures: it runs while an exception may already be on its way.
    ~CVerifyHashSet();
    CVerifyHashSet(const CVerifyHashSet &) = delete;
    CVerifyHashSet &operator=(const CVerifyHashSet &) = delete;

    void AddAlgorithm(ALG_ID algorithm);
    // A second provider replaces the first, whose reference is released.
    void setCryptProv(HCRYPTPROV provider);
    // One hash of the set.
    static void opAddData(HCRYPTHASH hash, const unsigned char *data, unsigned long length);
    // Every hash of the set, in ascending ALG_ID order.
    void addData(const unsigned char *data, unsigned long length);
    void Destroy();
    // 0 when the set has none for the algorithm.
    HCRYPTHASH find(ALG_ID algorithm) const;
    // The provider that verifies with the algorithm's hash: the shared one, else the algorithm's own; 0 for none.
    HCRYPTPROV providerFor(ALG_ID algorithm) const;

private:
    std::map<ALG_ID, HCRYPTHASH> hashes_;
    std::map<ALG_ID, HCRYPTPROV> providers_;
    HCRYPTPROV shared_ = 0;
};

class SignedMessage {
public:
    SignedMessage();
    ~SignedMessage();
    SignedMessage(const SignedMessage &) = delete;
    SignedMessage &operator=(const SignedMessage &) = delete;

    // All or nothing: a signer that fails leaves no trace in the list, the records or the digest algorithms.
    void addSigner(const CMSG_SIGNER_ENCODE_INFO &info, const CVerifyHashSet *verifySet);
    void addCertificateEncoded(const CRYPT_DATA_BLOB &blob);
    void addCRLEncoded(const CRYPT_DATA_BLOB &blob);
    // A tolerant decode accepts an input that ends before the SignedData does (a prefix completed later).
    // The octets each signer arrived in are kept: what someone signed is taken as received.
    void setEncoded(const unsigned char *data, size_t length, bool tolerant);
    // A decoded signer whose unsigned attributes change is written again around its signed attributes.
    void markSignerChanged(unsigned index);
    void encode(bool bare);
    CACMPT_BLOB getCertificate(unsigned index) const;
    CACMPT_BLOB getCrl(unsigned index) const;
    CACMPT_Attributes getSignedAttributes(unsigned index) const;
    CACMPT_Attributes getUnsignedAttributes(unsigned index) const;
    void deleteSigner(unsigned index);
    void accumulateDigestAlgorithm(const asn1data::ASN1T_AlgorithmIdentifier &algorithm);
    static bool digestAlgorithmsEqual(const asn1data::ASN1T_AlgorithmIdentifier *a,
                                      const asn1data::ASN1T_AlgorithmIdentifier *b);
    unsigned determineVersion() const;
    // The bytes are referred to, not copied: the caller keeps them as long as the message encodes.
    void addData(const unsigned char *data, size_t length);
    // The hash that the signer's signature covers (the caller destroys it), or 0 with NTE_BAD_SIGNATURE when
    // `check` finds a messageDigest other than the value of `hash` or contentType attributes that RFC 5652
    // refuses. `hash` itself is never finished. Unsorted, a decoded signer's attributes are hashed as received.
    // With `carrierTwin` the signer's carrier hashes the attributes too (it signs what it hashed itself).
    HCRYPTHASH makeFinalHash(const asn1data::ASN1T_SignerInfo &signer, HCRYPTHASH hash, HCRYPTPROV provider,
                             bool sorted, bool check, bool carrierTwin = false);
    // Signs for every signer added here, each time over the content hashed so far; a signer whose carrier hashes
    // alongside finishes its content hash here, so the carrier holds the content before the attributes.
    void createSignatures();

    void updateHashes(const unsigned char *data, unsigned long length);
    asn1data::ASN1T_SignerInfo &getSigner(unsigned index);
    const asn1data::ASN1T_SignerInfo &getSigner(unsigned index) const;
    void removeCertificateByIndex(unsigned index);
    void removeCrlByIndex(unsigned index);

    // Signer information and signatures.
    void fillSignerInfo(asn1data::ASN1T_SignerInfo &signer, const CMSG_SIGNER_ENCODE_INFO &info);
    void fillSignatureAlgorithm(asn1data::ASN1T_AlgorithmIdentifier &algorithm, const CMSG_SIGNER_ENCODE_INFO &info);
    HCRYPTHASH createHash(const asn1data::ASN1T_SignerInfo &signer, HCRYPTPROV provider,
                          const CVerifyHashSet *verifySet);
    void processSignedAttrs(asn1data::ASN1T_SignerInfo &signer, HCRYPTHASH hash);
    void makeSignature(asn1data::ASN1T_SignerInfo &signer, HCRYPTHASH finalHash, DWORD keySpec);
    void calcSignatureLength(unsigned index);
    unsigned long countSignedAttrsAdditionalLength(const asn1data::ASN1T_SignerInfo &signer, HCRYPTHASH hash);
    unsigned long getMaxEncodedLength(unsigned long cbData, bool bare, const CMSG_SIGNED_ENCODE_INFO *info);

    // Signer descriptions and unsigned attributes.
    CACMPT_BLOB getEncodedSigner(unsigned index) const;
    // The blob's size; with a buffer (of at least that size) it is also written there.
    size_t getSignerInfoBlob(unsigned index, unsigned char *buffer) const;
    size_t getCMSSignerInfoBlob(unsigned index, unsigned char *buffer) const;
    void addUnsignedAttribute(const CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA &para);
    void deleteUnsignedAttribute(const CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA &para);

    // The value of the signer's running hash, read from a duplicate so the running hash goes on.
    CACMPT_BLOB runningHashValue(HCRYPTHASH hash) const;

    void clearCaches();
    // The cached encoding, empty when not produced; valid until the next encoding of the same form.
    std::span<const unsigned char> encoding(bool bare) const { return bare ? bare_ : content_; }
    asn1data::ASN1T_SignedData &value() { return data_; }
    const asn1data::ASN1T_SignedData &value() const { return data_; }
    unsigned signerCount() const { return data_.signerInfos.count; }
    // The records of a signer added here: 0 for one that came from decoding.
    HCRYPTHASH hashOf(const asn1data::ASN1T_SignerInfo &signer) const;
    HCRYPTPROV providerOf(const asn1data::ASN1T_SignerInfo &signer) const;
    // The DER issuer and the little-endian serial number of an issuer-and-serial signer; false for another.
    bool issuerAndSerial(const asn1data::ASN1T_SignerInfo &signer, CACMPT_BLOB &issuer,
                         std::vector<BYTE> &serial) const;
    // The signer's signed or unsigned attributes in the CRYPT_ATTRIBUTES layout; the size, and with a buffer
    // (of at least that size) the answer written there.
    size_t getAttributesBlob(unsigned index, bool signedAttributes, unsigned char *buffer) const;

private:
    struct Codec;
    struct SignerRecord {
        DWORD keySpec = 0;
        HCRYPTHASH hash = 0;
        HCRYPTPROV provider = 0;  // the caller's
        bool carrierTwin = false;  // the key's carrier hashes the content beside the provider
    };

    ASN1CTXT *ctxt() const;
    // The DER that `encoder` writes with the message's codec context (the context that owns the values, so
    // that what an encoder re-encodes into a value stays with it); Asn1Exception below one octet.
    CACMPT_BLOB encodeWith(const std::function<int(ASN1CTXT *)> &encoder) const;
    void *allocate(size_t size);
    asn1data::ASN1T_AlgorithmIdentifier *copyAlgorithm(const asn1data::ASN1T_AlgorithmIdentifier &source);
    void fillNullParams(asn1data::ASN1T_AlgorithmIdentifier &algorithm);
    void storeAttributes(asn1data::ASN1T_SignedAttributes &list, const CACMPT_Attributes &attributes);
    size_t signerInfoBlob(unsigned index, unsigned char *buffer, bool cms) const;
    // A decoded signer as received, or re-encoded around its received signed attributes once changed; a
    // signer added here in DER.
    CACMPT_BLOB signerOctets(const asn1data::ASN1T_SignerInfo &signer) const;
    // The SignedData of a decoded message, each signer by signerOctets and eContent from its octets.
    int encodeDecoded(ASN1CTXT *form, bool bare);
    void recordReceived(const unsigned char *data, size_t length);

    struct Received {
        std::vector<unsigned char> whole;
        std::vector<unsigned char> signedAttrs;  // empty when the signer has none
        bool changed = false;
    };

    std::unique_ptr<Codec> codec_;
    asn1data::ASN1T_SignedData data_;
    std::span<const unsigned char> content_;
    std::span<const unsigned char> bare_;
    std::map<const asn1data::ASN1T_SignerInfo *, SignerRecord> signers_;
    std::map<const asn1data::ASN1T_SignerInfo *, Received> received_;
    bool decoded_ = false;
    unsigned receivedVersion_ = 0;
};

// The whole-buffer encoder of signed messages.
class SignedMessageEncodeContext : public MessageEncodeContext {
public:
    ~SignedMessageEncodeContext() override;

    void getParam(MessageParameter &parameter) const override;
    void performControl(MessageControl &control) override;
    void addData(const unsigned char *data, unsigned long length, int final) override;
    void dataFinished() override;
    void setDetached(bool detached) override { detached_ = detached; }
    void readInfo(const void *info) override;
    void setInnerContentType(const char *oid) override;
    unsigned long getMaxEncodedLength(unsigned long cbData, bool bare, const void *info) const override;
    const unsigned char *getEncoded(bool bare) const override;

    SignedMessage &message() { return message_; }

protected:
    void readCMSG_SIGNED_ENCODE_INFO(const CMSG_SIGNED_ENCODE_INFO &info);
    // The value of the hash that signer `index` signs.
    CACMPT_BLOB computedHash(unsigned index) const;
    std::span<const unsigned char> encoding(bool bare) const;

    mutable SignedMessage message_;
    ByteBuffer collected_;
    bool detached_ = false;
    bool finished_ = false;
};

// The whole-buffer decoder of signed messages, with the verification of its signers.
class SignedMessageDecodeContext : public MessageDecodeContext {
public:
    ~SignedMessageDecodeContext() override;

    void getParam(MessageParameter &parameter) const override;
    void performControl(MessageControl &control) override;
    void addData(const unsigned char *data, unsigned long length, int final) override;
    void dataFinished() override { finished_ = true; }
    void setDetached(bool detached) override { detached_ = detached; }
    void setCryptProv(HCRYPTPROV provider) override;
    void setReleaseContext(bool release) override { release_ = release; }
    void setEncoded(const unsigned char *data, unsigned long length) override { setEncoded(data, length, false); }
    bool isDecoded() const override { return decoded_; }
    void addCertificatesToStore(HCERTSTORE store) const override;
    void addCRLsToStore(HCERTSTORE store) const override;

    virtual void setEncoded(const unsigned char *data, unsigned long length, bool partial);
    virtual void finishVerifyHash() const;
    virtual void addSigner(const CMSG_SIGNER_ENCODE_INFO *info);

    unsigned long getEncodedLength(bool bare) const;
    const unsigned char *getEncoded(bool bare) const;
    void prepareAndEncode(bool bare);
    void deleteSigner(unsigned index);
    // The first signer whose issuer and serial number (or, for a key-identifier signer, subject key
    // identifier) are the certificate's; null for none.
    const asn1data::ASN1T_SignerInfo *findSignerByCertInfo(const CERT_INFO *info) const;
    const asn1data::ASN1T_SignerInfo *findSignerByIndex(unsigned index) const;

    bool verifySignature(const CERT_INFO *info);
    bool verifySignatureEx(const CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA *para);
    bool verifySignature(const asn1data::ASN1T_SignerInfo &signer, const CERT_PUBLIC_KEY_INFO *key,
                         HCRYPTPROV provider);
    // A provider for the key and digest with one reference for the caller.
    HCRYPTPROV acquireVerifyContext(HCRYPTPROV provider, const CERT_PUBLIC_KEY_INFO *key,
                                    const std::string &digestOid) const;
    // The signature octets reversed into the CryptoAPI's order; false for no signer.
    static bool findSignatureBySigner(const asn1data::ASN1T_SignerInfo *signer, std::vector<BYTE> &signature);

protected:
    // An attached message gets a content hash for a signer's algorithm it lacked, over the received eContent.
    void addContentHash(const CMSG_SIGNER_ENCODE_INFO &info);
    // Adds the signer over the content hashes and signs; a signer that fails is removed again.
    void appendSigner(const CMSG_SIGNER_ENCODE_INFO &info);
    void getCertId(MessageParameter &parameter) const;
    size_t getSignerDataSize(unsigned index) const;
    const unsigned char *getSignerData(unsigned index) const;
    void makeSignerBlob(const asn1data::ASN1T_SignerInfo &signer) const;
    CACMPT_BLOB computedHash(unsigned index) const;
    void answerSignerParameter(MessageParameter &parameter, DWORD code) const;
    // The content hash and its provider for a signer's digest algorithm; CRYPT_E_UNKNOWN_ALGO without them.
    std::pair<HCRYPTHASH, HCRYPTPROV> contentHashFor(const asn1data::ASN1T_SignerInfo &signer) const;

    HCRYPTPROV provider_ = 0;
    mutable CVerifyHashSet verifySet_;
    bool release_ = false;
    mutable SignedMessage message_;
    mutable std::vector<unsigned char> signerCache_;
    mutable DWORD cachedIndex_ = 0xFFFFFFFFu;
    bool detached_ = false;
    bool decoded_ = false;
    bool finished_ = false;
};

// Writes the message piece by piece through the caller's output function: with indefinite lengths, or with
// definite ones when the content length is announced.
class SignedMessageStreamedEncodeContext : public SignedMessageEncodeContext {
public:
    SignedMessageStreamedEncodeContext(const CMSG_STREAM_INFO *stream, bool bare);

    void getParam(MessageParameter &parameter) const override;
    void addInputData(const unsigned char *data, unsigned long length, int final) override;
    void addData(const unsigned char *data, unsigned long length, int final) override;
    void dataFinished() override;
    void readInfo(const void *info) override;
    unsigned long getMaxEncodedLength(unsigned long cbData, bool bare, const void *info) const override;
    const unsigned char *getEncoded(bool bare) const override;
    unsigned long getEncodedLength(bool bare) const;

private:
    // The DER elements of the SignedData that frame the content.
    struct Frame {
        OctetVector version, digestAlgorithms, contentType;
        // The certificates, CRLs and signerInfos.
        OctetVector footer;
    };
    Frame encodeFrame();
    bool definite() const { return output_.contentLength() != kUnknownContentLength; }
    void outHeader();
    void outFooter();

    StreamOutput output_;
    FailureLatch latch_;
    bool bare_;
    bool headerSent_ = false;
    uint64_t sent_ = 0;
    size_t footerLength_ = 0;
};

// Reads a SignedData from pieces split anywhere: hashes its content and hands it to the caller's output
// function as it arrives, and reads the signers after it at the final update.
class SignedMessageStreamedDecodeContext : public SignedMessageDecodeContext {
public:
    explicit SignedMessageStreamedDecodeContext(const CMSG_STREAM_INFO *stream);

    void getParam(MessageParameter &parameter) const override;
    void addInputData(const unsigned char *data, unsigned long length, int final) override;
    void addData(const unsigned char *data, unsigned long length, int final) override;
    void dataFinished() override;
    void finishVerifyHash() const override {}
    void addSigner(const CMSG_SIGNER_ENCODE_INFO *info) override;

private:
    Parse findHeader();
    // A SignedData of the header's elements around a two-octet filler content, with what follows the content.
    void decodeWith(const OctetVector &after, bool header);
    void decodeFooter();

    StreamOutput output_;
    FailureLatch latch_;
    StreamInput input_;
    ContentReader content_;
    OctetVector version_, digestAlgorithms_, contentType_;
    OctetVector header_, footer_;
    bool headerFound_ = false;
    bool ended_ = false;
    bool streamFinished_ = false;
};

// Converts to dotted text and looks the ALG_ID up (0 for an OID the table does not know); CAException
// "Can't convert ASN1OBJID to char*." for a text of 256 characters or more.
ALG_ID rtOidToAlgId(const ASN1OBJID &oid);

}  // namespace zt::cms
