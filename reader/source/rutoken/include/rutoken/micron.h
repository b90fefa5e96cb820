// The micron models' second card application: its command layer, the file-control and security-attribute
// templates its files are created with, the scopes every micron operation runs in, and the processor of models 8
// and 9 that sends keys, signatures and PINs to the micron application and everything else to the Rutoken one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

#include <secmem/secmem.h>
#include <winapi/types.h>

#include "rutoken/apdu_processor.h"
#include "rutoken/token_context.h"

/* A path longer than one short command carries (the token's "not found", marked as the layer's own). */
#define MICRON_E_PATH_TOO_LONG 0xFFFF6A82u
/* A key file whose kind is not a GOST key. */
#define MICRON_E_NOT_GOST_KEY 0xFFFE0003u

/* The transport's status-word mapper of the micron application: its words in the Rutoken dialect, then mapped
   as get_rutoken_error maps them. */
DWORD get_rutoken_micron_error(uint16_t statusWord, void *attempts);

namespace micron {

using ByteVector = std::vector<uint8_t>;
using Path = std::vector<uint16_t>;

/* PIN objects of the micron application. */
enum PinSanction : uint8_t { kUserSanction = 9, kAdminSanction = 11, kNoSanction = 255 };
/* PINs of the Rutoken application. */
enum TokenRights : uint8_t { kTokenAdmin = 1, kTokenUser = 2 };
/* Who may change a PIN object. */
enum PinPolicy : uint8_t { kPolicyAdmin = 1, kPolicyUser = 2, kPolicyAdminOrUser = 3 };
enum DirType : uint8_t { kPublicKeyDir = 1, kPrivateKeyDir = 2 };
enum GostParamset : uint8_t { kParamsetA = 2, kParamsetB = 3, kParamsetC = 4 };
enum RSFFlags : uint8_t { kNoRsf = 0, kRsf = 1 };

/* The micron file system's folders below the micron root path. */
constexpr uint16_t micronRoot = 0x0001;
constexpr uint16_t micronRsfFolder = 0x1000;
constexpr uint16_t micronPubKeyFolder = 0x6001;
constexpr uint16_t micronPriKeyFolder = 0x6002;
/* Key ids are below this; the mark tells a micron key id from a Rutoken one outside the micron layer. */
constexpr uint8_t kKeyIdLimit = 64;
constexpr uint16_t kSpecialFileMask = 0x8000;
inline uint16_t applyMicronSpecialFileMask(uint16_t id) { return static_cast<uint16_t>(id | kSpecialFileMask); }
inline uint16_t unmaskMicronSpecialFile(uint16_t id) { return static_cast<uint16_t>(id & ~kSpecialFileMask); }
/* The micron application's master file and the folder it lies in. */
constexpr uint16_t kMicronMfParent = 0x3F02;
constexpr uint16_t kMicronMf = 0x3F01;
/* A key's reference is its id with the mark of its half. */
constexpr uint8_t kPrivateKeyReference = 0x40;
constexpr uint8_t kPublicKeyReference = 0x80;
/* The proprietary block of a key object and the tags in it that the layer both writes and reads. */
constexpr uint8_t kTagProprietary = 0xA5;
constexpr uint8_t kTagKeyKind = 0x85;
constexpr uint8_t kTagKeyFlags = 0x86;
constexpr uint8_t kTagParamset = 0x8E;
constexpr uint8_t kGostKeyKind = 0x21;

ByteVector vectorFromPointer(const uint8_t *bytes, size_t length);
/* Public and private keys keep their kind; every other kind is 0. */
uint32_t convertFileType(uint32_t kind);

// The templates. Every length is one byte: the objects built here stay far below 256 bytes.
class ToBuffer {
public:
    virtual ~ToBuffer() = default;
    virtual ByteVector toBuffer() const = 0;
};

class BasicAccessRule : public ToBuffer {};

/* The PIN the rule asks for: 0 always, 255 never. */
class AccessRule : public BasicAccessRule {
public:
    explicit constexpr AccessRule(uint8_t pin) : pin_(pin) {}
    ByteVector toBuffer() const override;

private:
    uint8_t pin_;
};

/* Either rule grants; the rules are not owned. */
class ComplexOrRule : public BasicAccessRule {
public:
    constexpr ComplexOrRule(const BasicAccessRule *first, const BasicAccessRule *second)
        : first_(first), second_(second) {}
    ByteVector toBuffer() const override;

private:
    const BasicAccessRule *first_;
    const BasicAccessRule *second_;
};

class SimpleSecurityAttributes : public ToBuffer {
public:
    SimpleSecurityAttributes(uint8_t mode, const BasicAccessRule *rule) : mode_(mode), rule_(rule) {}
    ByteVector toBuffer() const override;

private:
    uint8_t mode_;
    const BasicAccessRule *rule_;
};

class SecurityAttributes : public ToBuffer {
public:
    SecurityAttributes() = default;
    SecurityAttributes(std::initializer_list<SimpleSecurityAttributes> list) : list_(list) {}
    void add(const SimpleSecurityAttributes &attribute) { list_.push_back(attribute); }
    ByteVector toBuffer() const override;

private:
    std::vector<SimpleSecurityAttributes> list_;
};

class KeyUsageModes : public ToBuffer {
public:
    void add(uint8_t tag, uint8_t value) { modes_.emplace_back(tag, value); }
    ByteVector toBuffer() const override;

private:
    std::vector<std::pair<uint8_t, uint8_t>> modes_;
};

class NonStandardTags : public ToBuffer {
public:
    void addByte(uint8_t tag, uint8_t value) { bytes_.emplace_back(tag, value); }
    void addWord(uint8_t tag, uint16_t value) { words_.emplace_back(tag, value); }
    KeyUsageModes &usage() { return usage_; }
    ByteVector toBuffer() const override;

private:
    std::vector<std::pair<uint8_t, uint8_t>> bytes_;
    std::vector<std::pair<uint8_t, uint16_t>> words_;
    KeyUsageModes usage_;
};

class FCP : public ToBuffer {
public:
    static constexpr uint8_t kFolder = 0x38;
    static constexpr uint8_t kKeyObject = 0x11;  // no size tag

    FCP(uint8_t descriptor, SecurityAttributes attributes, uint16_t fid, uint16_t size)
        : descriptor_(descriptor), attributes_(std::move(attributes)), fid_(fid), size_(size) {}
    ByteVector toBuffer() const override;

private:
    uint8_t descriptor_;
    SecurityAttributes attributes_;
    uint16_t fid_;
    uint16_t size_;
};

class KeyFileFcp : public FCP {
public:
    KeyFileFcp(uint8_t descriptor, SecurityAttributes attributes, uint16_t fid, uint16_t size)
        : FCP(descriptor, std::move(attributes), fid, size) {}
    ByteVector toBuffer() const override;

protected:
    NonStandardTags tags_;
};

/* A GOST key file; status ERROR_INVALID_PARAMETER for a letter other than 'A', 'B', 'C', and such an object is
   never sent. */
class Gost2001Key : public KeyFileFcp {
public:
    Gost2001Key(uint8_t keyId, char letter, bool rsf, bool publicKey, bool extraBit, SecurityAttributes attributes);
    DWORD status() const { return status_; }

private:
    DWORD status_ = 0;
};

class PasswordFCP : public KeyFileFcp {
public:
    PasswordFCP(uint16_t fid, uint8_t reference, uint8_t retries, SecurityAttributes attributes);
};

/* The rules every attribute shares. */
extern const AccessRule userAccess;
extern const AccessRule adminAccess;
extern const ComplexOrRule adminOrUserAccess;
extern const AccessRule alwaysAccess;
extern const AccessRule neverAccess;

// One method per command of the micron application, through the context's transport; no state of its own.
class MicronAPDU {
public:
    explicit MicronAPDU(TRuTokenContext_ *context) : context_(context) {}

    /* A whole command: header, then (length at least 6) Lc and data. */
    DWORD processMicronAPDU(const uint8_t *bytes, size_t length, uint8_t *answer, uint64_t *answerLength);
    DWORD selectByFullPath(const Path &path);
    DWORD selectRealMF();
    DWORD selectMF();
    DWORD select(uint16_t fid);
    DWORD selectFromMF(uint16_t fid);
    DWORD selectFromMF(const Path &path);
    /* A path relative to the current folder, as the bytes given. */
    DWORD select(const ByteVector &relative);
    DWORD createXF(const ByteVector &fcp);
    DWORD activateXF();
    /* GENERATE: out is the new public key. */
    DWORD createPrivateKey(ByteVector &out);
    DWORD createPublicKey(const ByteVector &key);
    DWORD getFCPInCurrentDir(bool first, ByteVector &out);
    DWORD getFCPByPath(const Path &path, ByteVector &out);
    DWORD switchToMicron();
    DWORD switchToRutoken();
    DWORD loginMicron(uint8_t sanction, const uint8_t *pin, size_t length);
    DWORD logoutMicron(uint8_t sanction);
    DWORD changePin(uint8_t sanction, const uint8_t *pin, size_t length);
    DWORD deleteFile(uint16_t fid);
    DWORD deleteFolder(uint16_t fid);
    DWORD getPublicKey(uint8_t id, ByteVector &out);
    DWORD mseSign(uint8_t id);
    DWORD mseVerify(uint8_t id);
    DWORD sign(const ByteVector &hash, ByteVector &out);
    DWORD verify(const ByteVector &hash, const ByteVector &signature);
    DWORD selectMicronParentFolder();
    DWORD unblockPin();
    DWORD loginRutoken(uint8_t rights, const uint8_t *pin, size_t length);

    static Path getMfPath();
    static ByteVector pathToBigEndian(const Path &path);

private:
    /* One command through the transport; a wrong PIN leaves the tries it has left in the context. */
    DWORD exchange(const uint8_t header[4], const uint8_t *data, size_t length, uint8_t *answer,
                   uint64_t *answerLength);
    /* expected: the answer room (0 for none); out, when given, receives the bytes the token sent within it. */
    DWORD send(const uint8_t header[4], const uint8_t *data, size_t length, size_t expected, ByteVector *out);
    DWORD getFCP(const uint8_t header[4], const ByteVector &data, ByteVector &out);

    TRuTokenContext_ *context_;
};

// The scope of one micron operation: in the micron application, logged in as asked; closing it logs out,
// switches back and restores the Rutoken user login from the stored PIN.
class MicronWrapper {
public:
    enum rutokenState : uint8_t { kUserState = 0, kAdminState = 1, kNoState = 2 };

    MicronWrapper(TRuTokenContext_ *context, MicronAPDU *apdu, rutokenState state);
    MicronWrapper(TRuTokenContext_ *context, MicronAPDU *apdu, uint8_t rights, const uint8_t *pin, size_t length);
    ~MicronWrapper();
    MicronWrapper(const MicronWrapper &) = delete;
    MicronWrapper &operator=(const MicronWrapper &) = delete;

    /* 0 when the scope is open. */
    DWORD status() const { return status_; }
    DWORD revert();
    DWORD tryRestoreRutokenAuth();
    DWORD revertState() { return tryRestoreRutokenAuth(); }

    DWORD loginMicron(uint8_t sanction, const uint8_t *pin, size_t length);
    DWORD loginRutoken(uint8_t rights);
    DWORD logoutMicron(uint8_t sanction) { return apdu_->logoutMicron(sanction); }
    DWORD changePin(uint8_t sanction, const uint8_t *pin, size_t length) {
        return apdu_->changePin(sanction, pin, length);
    }
    DWORD unblockPin() { return apdu_->unblockPin(); }
    DWORD switchToMicron();
    /* Sets the PIN object back to the stored PIN of its role. */
    DWORD rollbackChangePin(uint8_t sanction);

    DWORD selectCryptoDir(uint8_t dir);
    DWORD createPrivateKey(char letter, bool rsf, uint8_t keyId, ByteVector &publicKey);
    DWORD createPublicKey(char letter, bool rsf, uint8_t keyId, const ByteVector &publicKey);
    DWORD createGostKeyPair(char letter, bool rsf, uint8_t keyId, ByteVector &publicKey);
    DWORD deletePrivateKey(uint16_t fid);
    DWORD deletePublicKey(uint16_t fid);
    /* Each output may be null when not asked for. */
    DWORD selectKeyAndGetParams(uint16_t fid, uint32_t *kind, uint8_t *rsf, uint8_t *paramset, ByteVector *publicKey,
                                uint8_t dir);
    DWORD getFreeId(uint8_t &id);
    DWORD getAllKeyIds(std::vector<uint16_t> &ids);
    DWORD getCryptoIds(uint8_t dir, std::vector<uint16_t> &ids);
    DWORD enumFilesAndFoldersInCurrentFolder(std::vector<uint16_t> &ids);
    DWORD sign(uint8_t keyId, const ByteVector &hash, ByteVector &signature);
    DWORD verify(uint8_t keyId, const ByteVector &hash, const ByteVector &signature);

    // The file system's set-up; no carrier function starts it.
    DWORD recreateMfFolder();
    DWORD createPIN(const ByteVector &pin, uint8_t reference, uint8_t policy, uint8_t retries);
    DWORD createMicronRegularFolder(uint16_t fid, bool activate);
    DWORD createMicronFS();
    DWORD format(const ByteVector &adminPin, uint8_t adminRetries, const ByteVector &userPin, uint8_t userRetries,
                 uint8_t userPolicy);
    DWORD init();
    DWORD initPin(const ByteVector &pin);

    static uint8_t sanctionByAuthState(uint8_t state);
    static uint8_t sanctionByTokenRights(uint8_t rights);
    static uint8_t getStoredPinBySanction(uint8_t sanction);

private:
    /* Switch and select; ERROR_INVALID_PARAMETER (after restoring the Rutoken login) when the micron application is
       out of reach. */
    DWORD enter();

    MicronAPDU *apdu_;
    TRuTokenContext_ *context_;
    uint8_t state_;
    DWORD status_ = 0;
    std::set<uint8_t> loggedIn_;
    bool reverted_ = true;
};

// Each operation in a scope of its own.
class MicronFuncs {
public:
    explicit MicronFuncs(TRuTokenContext_ *context);
    ~MicronFuncs();
    MicronFuncs(const MicronFuncs &) = delete;
    MicronFuncs &operator=(const MicronFuncs &) = delete;

    /* Null when memory ran out at construction. */
    MicronAPDU *apdu() { return apdu_; }

    DWORD GenGostKeyPairOnMicron(char letter, bool rsf, uint8_t keyId, ByteVector &publicKey);
    DWORD GetFreeId4KeyOnMicron(uint16_t &id);
    DWORD DelKeyOnMicron(uint32_t type, uint16_t fid);
    DWORD LoginMicronByPin(uint8_t rights, const uint8_t *pin, size_t length);
    DWORD ChangePinOnMicron(const uint8_t *oldPin, size_t oldLength, uint8_t oldReference, const uint8_t *newPin,
                            size_t newLength, uint8_t newReference);
    DWORD SelectKeyAndGetParamsOnMicron(uint16_t fid, uint32_t *kind, uint8_t *rsf, uint8_t *paramset,
                                        ByteVector *publicKey, uint8_t dir);
    DWORD SignGostOnTokenMicron(uint8_t keyId, const uint8_t *hash, size_t length, ByteVector &signature);
    DWORD UnblockUserPinOnMicron(const uint8_t *pin, size_t length);

private:
    TRuTokenContext_ *context_;
    MicronAPDU *apdu_;
};

/* Key deletion types of DelKeyOnMicron. */
constexpr uint32_t kDeletePublicKey = 2;
constexpr uint32_t kDeletePrivateKey = 3;

char gostParamsetToChar(uint8_t paramset);

}  // namespace micron

class RutokenMicronApduProcesser : public RutokenApduProcesser {
public:
    explicit RutokenMicronApduProcesser(TRuTokenContext_ *context) : RutokenApduProcesser(context), funcs_(context) {}
    /* A processor with its command layer, or null when memory runs out. */
    static RutokenMicronApduProcesser *Create(TRuTokenContext_ *context);

    ApduProcesserBase *CreateCopyWithContext(TRuTokenContext_ *ctx) override;
    DWORD SelectKeyAndGetParams(uint16_t keyFid, int *letter, bool *f1, bool *f2, bool *f3) override;
    DWORD DelPrivKey(uint8_t id) override;
    DWORD DelPubKey(uint8_t id) override;
    DWORD Authenticate(const char *pin, bool unused, uint8_t reference) override;
    DWORD ClearTries(const char *pin, size_t length) override;
    DWORD ChangePIN(const char *oldPin, const char *newPin, uint8_t oldReference, bool variant, uint8_t reference,
                    bool keep) override;
    DWORD VKO_DH(uint8_t id, const uint8_t *ukm, const uint8_t *peer, uint32_t length, uint8_t *out) override;
    DWORD GenGost3410KeyPairOnToken(uint32_t pair, int letter, bool access0, bool access4, bool access5,
                                    const uint8_t *privateKey, const uint8_t *publicKey, uint8_t *x, uint8_t *y,
                                    uint8_t usage, uint8_t keyFlags) override;
    DWORD GetGost3410KeyPairPubKey(uint8_t id, uint32_t size, uint8_t *x, uint8_t *y) override;
    DWORD SignOnToken(uint8_t id, const uint8_t *hash, uint8_t *signature, uint32_t length) override;

    DWORD deleteKey(uint32_t type, uint16_t fid) { return funcs_.DelKeyOnMicron(type, fid); }
    DWORD selectPreviouslySelectedDF() { return SelectCurrentContainerFolder(context); }
    micron::MicronFuncs &funcs() { return funcs_; }

private:
    micron::MicronFuncs funcs_;
};
