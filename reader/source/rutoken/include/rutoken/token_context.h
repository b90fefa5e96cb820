// The state a Rutoken carrier module keeps for one token, the helpers that reach the token's fixed folders and
// key directories through the context's processor, the simple-TLV helpers over file control parameters (FCP),
// and the piecewise access to a selected transparent file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <secmem/secmem.h>
#include <winapi/types.h>

#include "cards/reader_transport.h"
#include "support/rdr.h"
#include "rutoken/token_handlers.h"

class ApduProcesserBase;

/* A card answer that is not what the command promises: no FCP template, a missing tag, a value too short. */
#define RUTOKEN_E_BAD_ANSWER 0xFFFE0001u
/* The processor's own code for status word 6FB6 (the transport's mapper reports NTE_PROVIDER_DLL_FAIL for it). */
#define RUTOKEN_E_6FB6 4336u

/* FIDs of the token's fixed folders. */
constexpr uint16_t kRutokenMasterFile = 0x3F00;
constexpr uint16_t kRutokenAppFolder = 0x1000;
constexpr uint16_t kRutokenContainerRoot = 0x1004;
constexpr uint16_t kRutokenPkcsKeys = 0x1001;
constexpr uint16_t kRutokenPkcsCerts{0x8001};  // a file id (ALG_IDs share the range)
constexpr uint16_t kRutokenPkcsRsf = 0x6002;
/* The ECP applet's "def.key", kept in the applet's root folder and without the PIN-pad's length prefix. */
constexpr uint16_t kRutokenDefaultKeyFile{0x8001};  // a file id (ALG_IDs share the range)
/* Key, container and security-environment ids a token hands out. */
constexpr uint16_t kRutokenFirstFreeId = 2;
constexpr uint16_t kRutokenLastFreeId = 253;
/* A folder listing holds at most this many FIDs. */
constexpr size_t kRutokenMaxListing = 255;

/* Token information as GET DATA 0x0189 gives it, reordered (see GetInfo). */
struct SRutokenInfo {
    uint8_t bytes[10];
};
constexpr size_t kRutokenInfoVersion = 5;  // compared with 17 and 19
constexpr size_t kRutokenInfoAuthPolicy = 7;  // the bits CardAuthFlags reads

/* Kinds of crypto object the token keeps in directories of its own. */
enum ruCryptoFileType : uint32_t {
    RU_CRYPTO_PUBLIC_KEY = 1,
    RU_CRYPTO_PRIVATE_KEY = 2,
    RU_CRYPTO_KIND_3 = 3,
    RU_CRYPTO_KIND_4 = 4,
    RU_CRYPTO_KIND_5 = 5,
    RU_CRYPTO_SE_RSF = 6,
};

/* One container of a folder enumeration. */
struct MapFileElt {
    char name[262];
    uint16_t id;
};

/* One key pair of the open container. */
struct TRuTokenKeyPair_ {
    uint8_t agreementAllowed;
    uint8_t pinpadConfirm;
    uint32_t paramSet;
    uint16_t keyId;
    uint8_t exchangeOid;
    uint8_t permissionMark;
};

/* One PKCS key pair with its certificate; the buffers belong to the record. */
struct filestruct {
    uint16_t reserved;
    uint16_t certificateId;
    char *name;
    uint8_t *certificate;
    uint16_t certificateLength;
    uint8_t *identifier;
    uint16_t identifierLength;
    uint16_t keyId;
    uint32_t letter;
    bool agreementAllowed;
    bool pinpadConfirm;
    bool attributeBit4;
};
void freeFileStruct(filestruct *records, size_t count);
/* Deep copies of count records into a new array (null when count is 0 or memory runs out). */
filestruct *copyFileStruct(const filestruct *records, size_t count);

/* The provider's source of stored PINs (role, {length, buffer}, the five provider-context words by value), the
   fourth entry of the provider's callback table. */
typedef DWORD (*TRuTokenStoredPin_)(BYTE role, void *password, TRdrProviderContext_ context);

struct TRuTokenCryptoDir_ {
    uint8_t path[256];
    uint8_t length;
    uint8_t cached;
};
constexpr size_t kRutokenCryptoDirSlots = 6;

struct TRuTokenContext_ {
    explicit TRuTokenContext_(int32_t modelNumber);
    ~TRuTokenContext_();
    TRuTokenContext_(const TRuTokenContext_ &) = delete;
    TRuTokenContext_ &operator=(const TRuTokenContext_ &) = delete;

    /* The constant handler's status when non-zero, else the dynamic handler's. */
    DWORD Status() const;

    std::vector<MapFileElt> containers;
    uint64_t containerEnumIndex = 0;
    uint16_t selectedFolder = kRutokenMasterFile;
    TTokenConstHandler constHandler;
    TTokenDynamicHandler dynamicHandler;
    bool adminMayChangeUserPin = true;
    bool userMayChangeUserPin = true;
    uint8_t appletAvailable[4] = {};
    int32_t model = -1;
    ApduProcesserBase *processor = nullptr;  // owned; deleted by the unregistering module
    TRuTokenKeyPair_ keyPairs[2] = {};
    std::string containerName;
    /* The data of the last finished token hash and of the one before it (the PIN-pad shows them when it signs). */
    std::vector<uint8_t> pinpadLastData;
    std::vector<uint8_t> pinpadPreviousData;
    uint64_t openFileSize = 0;
    TReaderSendApdu_ sendApdu = nullptr;
    TReaderSendSimpleApdu_ sendSimpleApdu = nullptr;
    TPCSCContext_ *transportContext = nullptr;
    uint64_t reserved = 0;
    uint16_t file = 0;
    uint8_t dhVariant = 0;
    uint32_t triesLeft = 0;
    filestruct *fileDescriptions = nullptr;
    uint16_t fileDescriptionCount = 0;
    filestruct currentFile = {};
    uint16_t pinpadFlags = 0;
    uint32_t applet = 4;
    TRuTokenCryptoDir_ cryptoDirPaths[kRutokenCryptoDirSlots] = {};
    SRutokenInfo info = {};
    bool infoValid = false;
    bool applet1Disabled = false;
    bool gost512Supported = false;
    bool paramSetBSupported = false;
    bool propertiesValid = false;
    TRuTokenStoredPin_ storedPinCallback = nullptr;
    uint64_t storedPinArgs[5] = {};
    /* The key pair of a key load's first step, kept until its second (keySetLength 0: no first step). Never handed
       to a duplicate; wiped by the second step whatever its outcome, and with the context. */
    zt::SecretArray<uint8_t, 64> keySetPrivate;
    zt::SecretArray<uint8_t, 128> keySetPublic;
    uint32_t keySetLength = 0;
};

/* The processor of a model's dialect bound to the context, or null for a model without one here. */
ApduProcesserBase *CreateProcessorForModel(TRuTokenContext_ *context, int32_t model);
/* A new context for the same model carrying what a duplicate inherits (null when memory runs out); the
   processor is the old one's copy bound to the new context. */
TRuTokenContext_ *DuplicateRuTokenContext(const TRuTokenContext_ &old);

/* Helpers over a context: the processor's status, 0 on success. */
DWORD SelectRootKorvelFolder(TRuTokenContext_ *context);
DWORD SelectContainerFolderByID(TRuTokenContext_ *context, uint16_t folder);
DWORD SelectCurrentContainerFolder(TRuTokenContext_ *context);
DWORD SelectFileInContainer(TRuTokenContext_ *context, uint16_t file);
DWORD SelectFileInContainer(TRuTokenContext_ *context, uint16_t file, uint64_t *size);
DWORD SelectContainerNameFile(TRuTokenContext_ *context, uint16_t folder, uint16_t file);
DWORD SelectPKCSKeysFolder(TRuTokenContext_ *context);
DWORD SelectPKCSCertsFolder(TRuTokenContext_ *context);
DWORD Select_PKCS_RSF_Folder(TRuTokenContext_ *context);
DWORD SelectPubKey(TRuTokenContext_ *context, uint8_t id);
DWORD SelectPrivateKey(TRuTokenContext_ *context, uint8_t id);
DWORD SelectPubKeyDir(TRuTokenContext_ *context);
DWORD SelectPrivKeyDir(TRuTokenContext_ *context);
DWORD SelectSE_RSF_File(TRuTokenContext_ *context, uint8_t id);
/* The RSF file's FCP into a buffer of 256 bytes. */
DWORD Get_RSF_File(TRuTokenContext_ *context, uint8_t id, uint8_t *fcp, uint32_t *length);
DWORD SelectKeyAndGetParams(TRuTokenContext_ *context, uint16_t keyFid, int *letter, bool *agreement);
DWORD DelPrivKey(TRuTokenContext_ *context, uint8_t id);
DWORD DelPubKey(TRuTokenContext_ *context, uint8_t id);
/* The smallest id from 2 to 253 that no key (keys true) or no container (keys false) uses. */
bool GetFreeID(TRuTokenContext_ *context, bool keys, uint16_t *id);
/* The same with the reason when there is none: the token's failure, or NTE_TOKEN_KEYSET_STORAGE_FULL. */
DWORD FindFreeID(TRuTokenContext_ *context, bool keys, uint16_t *id);
/* The FIDs of the current folder's children; *count: the capacity in, the number listed out. */
DWORD EnumFilesInCurrentFolder(TRuTokenContext_ *context, uint16_t *ids, size_t *count);
/* The command that sets the key-agreement environment of the key: the header and 32 data bytes (UKM: 8 bytes or
   null). */
void MakeAPDU_ChangeRefData_ElGamalOrDH(const TRuTokenContext_ *context, uint8_t id, const uint8_t *ukm,
                                        uint8_t command[36]);
/* The containers the directory holds and, when a name is sought (name not null), that container's id, both key
   ids and key flags (id 0 when it is not there). Damaged or foreign name files are skipped. */
DWORD ReadContainers2Struct(TRuTokenContext_ *context, std::vector<MapFileElt> *list, const char *name, uint16_t *id,
                            uint16_t *exchangeKey, uint16_t *signatureKey, uint8_t *keyFlags);
/* 0 and the container's ids and flags, 2 when no container has the name. */
DWORD GetIDFromContainerName(TRuTokenContext_ *context, const char *name, uint16_t *id, uint16_t *exchangeKey,
                             uint16_t *signatureKey, uint8_t *keyFlags);
/* A new container of the name without keys, in the smallest free container id. */
DWORD AddContainerName(TRuTokenContext_ *context, const char *name, uint16_t *id);
/* Deletes the open container's name file. */
DWORD DeleteContainerNameFile(TRuTokenContext_ *context);
/* The PKCS applet's private keys paired with their certificates (calloc'd records, count out); the previous
   scan's records replaced by copies of these. */
DWORD GetPairs(TRuTokenContext_ *context, filestruct **records, size_t *count);
/* The file at the path, whole, read in pieces of 220 bytes. */
DWORD ReadWholeFile(TRuTokenContext_ *context, const uint16_t *path, size_t count, std::vector<uint8_t> &file);
/* The name in the locale's code set from UTF-8, and back; 0x8010001C when it does not convert. */
DWORD LocaleName(const std::string &utf8, std::string &out);
DWORD Utf8Name(const std::string &local, std::string &out);
/* Writes the container's name file (name, container id, both key ids, key flags), creating folder and file
   when the container is new. */
DWORD RewriteContainerNameFile(TRuTokenContext_ *context, const std::string &name, uint16_t folder,
                               uint16_t exchangeKey, uint16_t signatureKey, uint8_t keyFlags);

/* Simple-TLV helpers: one tag byte, one length byte, the value. An element whose length runs past the data is
   never returned. */
const uint8_t *FindTlVElement(uint8_t tag, const uint8_t *data, size_t length);
inline uint8_t GetLenFieldOfTlV(const uint8_t *element) { return element[1]; }
inline const uint8_t *GetPtr2ValueFieldOfTlV(const uint8_t *element) { return element + 2; }
/* The element of the tag inside an FCP template of the given answer length, with at least `minimum` value
   bytes; null for no template, no such tag or a shorter value. */
const uint8_t *FindFcpElement(const uint8_t *fcp, size_t length, uint8_t tag, size_t minimum);
/* 1 and the FID (tag 0x83), else 0. */
int GetFileIDFromFCPStruct(const uint8_t *fcp, size_t length, uint16_t *id);
/* 1 and whether the descriptor (tag 0x82) names a folder, else 0. */
int IsFileDF(const uint8_t *fcp, size_t length, bool *folder);
void ConvertPath2BigEndian(uint16_t *fids, size_t count);
void be2le(uint8_t *destination, const uint8_t *source, size_t length);
void ReverseBuffer(uint8_t *buffer, size_t length);
/* `out` receives the `length` bytes of `in` in reverse order (the two must not overlap). */
void ReverseInto(uint8_t *out, const uint8_t *in, size_t length);
uint8_t ConvParamSet2RSFTempl(int letter);
uint8_t ConvParamSet2PriKeySize(int letter);

/* Reads and updates the selected transparent file in APDU-sized pieces. */
class CTokenFileAccess {
public:
    explicit CTokenFileAccess(TRuTokenContext_ *context) : context_(context) {}
    virtual ~CTokenFileAccess() = default;

    DWORD ReadFile(uint32_t offset, uint8_t *buffer, uint32_t length);
    DWORD UpdateFile(uint32_t offset, const uint8_t *data, uint32_t length);

private:
    TRuTokenContext_ *context_;
};
