// What the Rutoken carrier modules' handler files share: the module instance behind a handler's context, the
// applet numbers, and the handlers of authentication and of folders and files that the module tables list by
// applet. Every handler here is reached through the dispatcher, which has already refused a missing context and
// a call while no applet is selected.
#pragma once

#include <stdint.h>

#include <vector>

#include <winapi/types.h>

#include <secmem/secmem.h>

#include "rutoken/apdu_processor.h"
#include "rutoken/token_context.h"
#include "support/rdr.h"

namespace zt::rutoken {

inline TRuTokenContext_ *Of(void *context) { return static_cast<TRuTokenContext_ *>(context); }

constexpr uint32_t kAppletFiles = 0;
constexpr uint32_t kAppletEcp = 1;
constexpr uint32_t kAppletPkcs = 2;
constexpr uint32_t kAppletCount = 3;
constexpr uint32_t kAppletNone = 4;

// Password roles as the carrier layer passes them (the high nibble of the low byte).
constexpr uint32_t kRoleAdmin = 0x10;
constexpr uint32_t kRoleUser = 0x20;
constexpr uint32_t RoleOf(uint32_t kind) { return kind & 0xF0u; }
// The longest PIN any path takes, whatever the token allows.
constexpr uint64_t kPinLimit = 160;
// The least open-mode block a folder or file open takes (its bit count).
constexpr uint64_t kLeastBlock = 8;

inline bool IsPinPad(const TRuTokenContext_ &c) { return c.model == kRutokenModelPinPad; }
inline bool IsMicron(const TRuTokenContext_ &c) { return IsMicronModel(c.model); }
// The carrier layer's parameter-set numbers and the token's letters; 0 for the ones the token does not have.
uint32_t ParamSetOfLetter(int letter);
int LetterOfParamSet(uint32_t paramSet);
// The key slot a signature or key agreement uses: the key index, except where the carrier layer names the key by
// its kind (the PIN-pad and the PKCS applet, whose one pair sits in the slot of its kind).
uint32_t SlotOf(const TRuTokenContext_ &c, uint32_t keyIndex, uint32_t selector);

// Authentication and carrier parameters.
DWORD Login(void *context, void *block);
DWORD Logout(void *context, void *block);
DWORD ChangePin(void *context, void *block);
DWORD ResetDefaultPin(void *context, void *block);
DWORD ClearTries(void *context, void *block);
DWORD PasswordType(void *context, void *block);
DWORD GetAuthInfo(void *context, void *block);
DWORD GetParamFiles(void *context, void *block);
DWORD GetParamEcp(void *context, void *block);
DWORD GetParamPkcs(void *context, void *block);
// The PIN the provider keeps for the role, through the callback given with the provider information; 87 without
// one.
DWORD getStoredPin(TRuTokenContext_ *context, uint32_t role, zt::SecretBytes &pin);

// Folders and files.
DWORD FolderOpenFiles(void *context, void *block);
DWORD FolderClose(void *context, void *block);
DWORD FolderClearFiles(void *context, void *block);
DWORD FileOpenFiles(void *context, void *block);
DWORD FileOpenEcp(void *context, void *block);
DWORD FileOpenPinPad(void *context, void *block);
DWORD FileClose(void *context, void *block);
DWORD FileReadFiles(void *context, void *block);
DWORD FileReadEcp(void *context, void *block);
DWORD FileWriteFiles(void *context, void *block);
DWORD FileWriteEcp(void *context, void *block);
DWORD FileChsizeFiles(void *context, void *block);
DWORD FileChsizeEcp(void *context, void *block);
DWORD FileChsizePinPad(void *context, void *block);
DWORD FileSizeFiles(void *context, void *block);
DWORD FileSizeEcp(void *context, void *block);
DWORD FileUnlinkFiles(void *context, void *block);
DWORD FileUnlinkEcp(void *context, void *block);
DWORD UniqueGet(void *context, void *block);
DWORD UserDefinedNameGet(void *context, void *block);
DWORD GetFreeSpace(void *context, void *block);

// The ECP applet's container directory.
DWORD FolderEnumOpenEcp(void *context, void *block);
DWORD FolderEnumNextEcp(void *context, void *block);
DWORD FolderEnumCloseEcp(void *context, void *block);
DWORD FolderOpenEcp(void *context, void *block);

// The PKCS applet's read-only key pairs.
DWORD FolderEnumOpenPkcs(void *context, void *block);
DWORD FolderEnumNextPkcs(void *context, void *block);
DWORD FolderEnumClosePkcs(void *context, void *block);
DWORD FolderOpenPkcs(void *context, void *block);
DWORD FolderClosePkcs(void *context, void *block);
DWORD FileOpenPkcs(void *context, void *block);
DWORD FileReadPkcs(void *context, void *block);
DWORD FileSizePkcs(void *context, void *block);
DWORD PubKeyParamsPkcs(void *context, void *block);

// Keys on the token.
DWORD NewKey(void *context, void *block);
DWORD KeySet(void *context, void *block);
DWORD PubKeyParamsEcp(void *context, void *block);
DWORD GetAlgIdInfo(void *context, void *block);
DWORD Agreement(void *context, void *block);
DWORD Signature(void *context, void *block);
DWORD Set2001(void *context, void *block);
DWORD FolderClearEcp(void *context, void *block);
// The signature of the ECP applet's keys, also of the PIN-pad's keys that need no confirmation.
DWORD SignOnEcp(TRuTokenContext_ &c, TRdrSignatureBlock_ &sign);

// The PIN-pad.
DWORD GetPinPadFlags(void *context, void *block);
DWORD SetPinPadFlags(void *context, void *block);
DWORD PinPadHashInit(void *context, void *block);
DWORD PinPadHashData(void *context, void *block);
DWORD PinPadHashValue(void *context, void *block);
DWORD PinPadHashDestroy(void *context, void *block);
DWORD PinPadSignature(void *context, void *block);
// The transaction's checksum over data (seed 0 starts one); the marker command that binds the next command to the
// transaction; the data sent for hashing in pieces behind their markers (the value of the last piece out, its size
// in/out); the whole confirmed signature (first data, second data for signed attributes; halves of hashLength).
uint32_t CheckSum(uint32_t seed, const uint8_t *data, size_t length);
DWORD Marker(TRuTokenContext_ &c, const uint8_t *marker, const uint8_t *command, size_t length);
DWORD MacroHash(TRuTokenContext_ &c, const uint8_t *marker, const uint8_t *data, size_t length, uint8_t *value,
                size_t *valueSize);
DWORD SignInTransaction(TRuTokenContext_ &c, uint8_t key, const std::vector<uint8_t> &first,
                        const std::vector<uint8_t> &second, std::vector<uint8_t> &signature, size_t hashLength);

}  // namespace zt::rutoken
