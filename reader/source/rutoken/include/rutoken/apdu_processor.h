// The APDU processors: objects that speak one Rutoken family's dialect of ISO 7816-4 through the reader transport
// held in the context. The virtual operations keep the order every processor class shares.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <winapi/types.h>

#include "rutoken/token_context.h"

/* Where the default user PIN of the tokens is configured, and the value it has when the setting is missing. */
constexpr char kRutokenDefaultPinSetting[] = "\\config\\Parameters\\RutokenDefaultUserPin";
constexpr char kRutokenFactoryUserPin[] = "80615297";

/* PIN references. */
constexpr uint8_t kRutokenAdminPin = 1;
constexpr uint8_t kRutokenUserPin = 2;
// The room GetID's buffer needs: 4 bytes of the id, but Rutoken S writes all 8 bytes of its answer.
constexpr size_t kRutokenIdRoom = 8;

class ApduProcesserBase {
public:
    explicit ApduProcesserBase(TRuTokenContext_ *context) : context(context) {}

    virtual ApduProcesserBase *CreateCopyWithContext(TRuTokenContext_ *ctx) = 0;
    virtual ~ApduProcesserBase() = default;
    virtual DWORD getRetryCounter(uint8_t *attempts, bool unused, uint8_t reference) = 0;
    virtual DWORD selectApplet() = 0;
    virtual DWORD SelectFileByPath(const uint16_t *path, size_t count, uint32_t *size, uint8_t *security) = 0;
    virtual DWORD SelectFileByPath(const uint16_t *path, size_t count, uint32_t *size) = 0;
    virtual DWORD SelectFileByPath(const uint16_t *path, size_t count) = 0;
    virtual DWORD SelectFile(uint16_t fid, uint32_t *size, uint8_t *security) = 0;
    virtual DWORD SelectFile(uint16_t fid, uint32_t *size) = 0;
    virtual DWORD SelectFile(uint16_t fid) = 0;
    virtual DWORD SelectKeyAndGetParams(uint16_t keyFid, int *letter, bool *f1, bool *f2, bool *f3) = 0;
    virtual DWORD SelectParentDF() = 0;
    virtual DWORD WriteBinary(const uint8_t *data, uint16_t length, uint16_t offset) = 0;
    /* *length: the bytes wanted in, the bytes the token gave out. */
    virtual DWORD ReadBinary(uint32_t *length, uint8_t *buffer, uint16_t offset) = 0;
    virtual DWORD CreateEF(uint16_t fid, uint16_t size, bool protectedFile) = 0;
    virtual DWORD CreateDF(uint16_t fid) = 0;
    virtual DWORD DeleteEF() = 0;
    virtual DWORD DeleteEFByPath(uint16_t fid) = 0;
    virtual DWORD DeleteDF() = 0;
    virtual DWORD DelPrivKey(uint8_t id) = 0;
    virtual DWORD DelPubKey(uint8_t id) = 0;
    virtual DWORD Authenticate(const char *pin, bool unused, uint8_t reference) = 0;
    virtual DWORD ClearTries(const char *pin, size_t length) = 0;
    virtual DWORD ChangePIN(const char *oldPin, const char *newPin, uint8_t unused, bool variant, uint8_t reference,
                            bool keep) = 0;
    virtual DWORD ResetAccessRights(uint8_t reference);
    virtual DWORD GetID(uint8_t *out) = 0;
    virtual DWORD CardAuthFlags(bool *userPinNotChanged, bool *adminMayChange, bool *userMayChange);
    virtual DWORD CardAuthFlags(bool *userPinNotChanged);
    virtual DWORD CardAuthFlags(bool *adminMayChange, bool *userMayChange);
    virtual DWORD GetInfo(SRutokenInfo *info);
    virtual DWORD GetPinInfo(uint8_t reference, bool *utf8, uint16_t *minimum, uint16_t *maximum) = 0;
    virtual DWORD GetCurrentFolder(uint8_t *buffer, uint32_t *length) = 0;
    virtual DWORD SelectCryptoObjectOrDir(ruCryptoFileType kind, bool directory, uint8_t id, uint8_t *fcp,
                                          uint32_t *length) = 0;
    virtual DWORD SelectEnumFileOrDF(bool first, uint16_t previous, uint8_t *fcp, uint32_t *length) = 0;
    virtual DWORD GetPath2CryptoDir(ruCryptoFileType kind, uint8_t *path, uint8_t *length) = 0;
    /* fcp: 256 bytes. */
    virtual DWORD SelectAndGetFCP(uint16_t fid, uint8_t *fcp) = 0;
    virtual DWORD ChangeReferenceData(const uint8_t *data, uint32_t length) = 0;
    virtual DWORD VKO_DH(uint8_t id, const uint8_t *ukm, const uint8_t *peer, uint32_t length, uint8_t *out) = 0;
    virtual DWORD GenGost3410KeyPairOnToken(uint32_t pair, int letter, bool access0, bool access4, bool access5,
                                            const uint8_t *privateKey, const uint8_t *publicKey, uint8_t *x, uint8_t *y,
                                            uint8_t usage, uint8_t keyFlags) = 0;
    virtual DWORD CreateSE_RSF(uint8_t id) = 0;
    virtual DWORD GetGost3410KeyPairPubKey(uint8_t id, uint32_t size, uint8_t *x, uint8_t *y) = 0;
    virtual DWORD SignOnToken(uint8_t id, const uint8_t *hash, uint8_t *signature, uint32_t length) = 0;

    /* One command: a 4-byte header, data or none; *answerLength is the capacity and Le in (0: 256) and the
       number of bytes the token sent out (the copy stops at the capacity). */
    DWORD processAPDU(const uint8_t *header, const uint8_t *data, size_t dataLength, uint8_t *answer,
                      uint64_t *answerLength);
    DWORD GetTokenFreeSpace(bool bigEndian, uint64_t *size);
    /* Determines the token's properties once per context; never an error. */
    void InitTokenProperties();
    static DWORD GetRutokenError(uint8_t sw1, uint8_t sw2);
    /* The default user PIN: the configured one, else the factory value. */
    static std::string DefaultUserPin();

protected:
    /* processAPDU into a buffer of `capacity` bytes; an answer longer than that is a bad answer. */
    DWORD Ask(const uint8_t *header, const uint8_t *data, size_t dataLength, uint8_t *answer, size_t capacity,
              size_t *received);

    TRuTokenContext_ *context;
};

/* The transport's status-word mapper of every Rutoken processor; the argument is a 32-bit attempts cell or null. */
DWORD get_rutoken_error(uint16_t statusWord, void *attempts);

class RutokenApduProcesser : public ApduProcesserBase {
public:
    explicit RutokenApduProcesser(TRuTokenContext_ *context) : ApduProcesserBase(context) {}

    ApduProcesserBase *CreateCopyWithContext(TRuTokenContext_ *ctx) override;
    DWORD getRetryCounter(uint8_t *attempts, bool unused, uint8_t reference) override;
    DWORD selectApplet() override;
    DWORD SelectFileByPath(const uint16_t *path, size_t count, uint32_t *size, uint8_t *security) override;
    DWORD SelectFileByPath(const uint16_t *path, size_t count, uint32_t *size) override;
    DWORD SelectFileByPath(const uint16_t *path, size_t count) override;
    DWORD SelectFile(uint16_t fid, uint32_t *size, uint8_t *security) override;
    DWORD SelectFile(uint16_t fid, uint32_t *size) override;
    DWORD SelectFile(uint16_t fid) override;
    DWORD SelectKeyAndGetParams(uint16_t keyFid, int *letter, bool *f1, bool *f2, bool *f3) override;
    DWORD SelectParentDF() override;
    DWORD WriteBinary(const uint8_t *data, uint16_t length, uint16_t offset) override;
    DWORD ReadBinary(uint32_t *length, uint8_t *buffer, uint16_t offset) override;
    DWORD CreateEF(uint16_t fid, uint16_t size, bool protectedFile) override;
    DWORD CreateDF(uint16_t fid) override;
    DWORD DeleteEF() override;
    DWORD DeleteEFByPath(uint16_t fid) override;
    DWORD DeleteDF() override;
    DWORD DelPrivKey(uint8_t id) override;
    DWORD DelPubKey(uint8_t id) override;
    DWORD Authenticate(const char *pin, bool unused, uint8_t reference) override;
    DWORD ClearTries(const char *pin, size_t length) override;
    DWORD ChangePIN(const char *oldPin, const char *newPin, uint8_t unused, bool variant, uint8_t reference,
                    bool keep) override;
    DWORD ResetAccessRights(uint8_t reference) override;
    DWORD GetID(uint8_t *out) override;
    DWORD GetInfo(SRutokenInfo *info) override;
    DWORD GetPinInfo(uint8_t reference, bool *utf8, uint16_t *minimum, uint16_t *maximum) override;
    DWORD GetCurrentFolder(uint8_t *buffer, uint32_t *length) override;
    DWORD SelectCryptoObjectOrDir(ruCryptoFileType kind, bool directory, uint8_t id, uint8_t *fcp,
                                  uint32_t *length) override;
    DWORD SelectEnumFileOrDF(bool first, uint16_t previous, uint8_t *fcp, uint32_t *length) override;
    DWORD GetPath2CryptoDir(ruCryptoFileType kind, uint8_t *path, uint8_t *length) override;
    DWORD SelectAndGetFCP(uint16_t fid, uint8_t *fcp) override;
    DWORD ChangeReferenceData(const uint8_t *data, uint32_t length) override;
    DWORD VKO_DH(uint8_t id, const uint8_t *ukm, const uint8_t *peer, uint32_t length, uint8_t *out) override;
    DWORD GenGost3410KeyPairOnToken(uint32_t pair, int letter, bool access0, bool access4, bool access5,
                                    const uint8_t *privateKey, const uint8_t *publicKey, uint8_t *x, uint8_t *y,
                                    uint8_t usage, uint8_t keyFlags) override;
    DWORD CreateSE_RSF(uint8_t id) override;
    DWORD GetGost3410KeyPairPubKey(uint8_t id, uint32_t size, uint8_t *x, uint8_t *y) override;
    DWORD SignOnToken(uint8_t id, const uint8_t *hash, uint8_t *signature, uint32_t length) override;

    DWORD GetPathFromToken(ruCryptoFileType kind, uint8_t *path, uint8_t *length);
    DWORD GetInfoFromCard(SRutokenInfo *info);
    DWORD MSE_Gost341194_Hash(int letter);
    DWORD MSE_Gost34112012_Hash(uint32_t bits);
    /* ERROR_INVALID_FUNCTION for no data (nothing sent), else the status; out receives the hash (32 or bits/8
       bytes) when given. */
    DWORD HashGostOnToken(const uint8_t *data, size_t length, int letter, uint32_t bits, uint8_t *out);

protected:
    /* The select workers: bigEndian false sends FIDs and reads sizes low byte first (Rutoken S). */
    DWORD selectFile(uint16_t fid, uint32_t *size, uint8_t *security, bool bigEndian);
    DWORD selectFileByPath(const uint16_t *path, size_t count, uint32_t *size, uint8_t *security, bool bigEndian);
    DWORD selectFileAndGetFCP(uint16_t fid, uint8_t *fcp, size_t *length, bool bigEndian);
    DWORD selectFileAndGetFCPByPath(const uint16_t *path, size_t count, uint8_t *fcp, size_t *length, bool bigEndian);
    static DWORD getFileSizeByFCP(const uint8_t *fcp, size_t length, uint32_t *size, uint8_t *security, bool bigEndian);
    /* CREATE FILE with a template. */
    DWORD CreateFile(const uint8_t *fcp, size_t length);
};

class RutokenSApduProcesser : public RutokenApduProcesser {
public:
    explicit RutokenSApduProcesser(TRuTokenContext_ *context) : RutokenApduProcesser(context) {}

    ApduProcesserBase *CreateCopyWithContext(TRuTokenContext_ *ctx) override;
    DWORD selectApplet() override;
    DWORD SelectFileByPath(const uint16_t *path, size_t count, uint32_t *size, uint8_t *security) override;
    DWORD SelectFileByPath(const uint16_t *path, size_t count, uint32_t *size) override;
    DWORD SelectFileByPath(const uint16_t *path, size_t count) override;
    DWORD SelectFile(uint16_t fid, uint32_t *size, uint8_t *security) override;
    DWORD SelectFile(uint16_t fid, uint32_t *size) override;
    DWORD SelectFile(uint16_t fid) override;
    DWORD ChangePIN(const char *oldPin, const char *newPin, uint8_t unused, bool variant, uint8_t reference,
                    bool keep) override;
    DWORD GetID(uint8_t *out) override;
    DWORD CreateEF(uint16_t fid, uint16_t size, bool protectedFile) override;
    DWORD CreateDF(uint16_t fid) override;
};
