// The scopes of the micron application and the operations run in them. A scope enters the micron application
// and logs in; whatever happens inside, closing it logs out, switches back and verifies the stored Rutoken user
// PIN again, so that between operations the token is where the Rutoken processor expects it.
#include <string.h>

#include <algorithm>
#include <new>

#include <winapi/errors.h>

#include "media_frame.h"
#include "rutoken/micron.h"

namespace micron {
namespace {

using zt::SecretBytes;

constexpr uint8_t kStoredUserRole = 0x22;
constexpr uint8_t kStoredAdminRole = 0x12;
constexpr uint8_t kNoRole = 0;
constexpr uint8_t kReservedIds[] = {1, 5, 7, 9, 11};
constexpr size_t kMostChildren = 256;
constexpr size_t kGostPublicKey = 64;  // both coordinates of a 256-bit key: the only size the application makes
constexpr uint8_t kRsfBit = 0x04;
constexpr uint16_t kPinObjectFids = 0xF000;

// Access modes of the attributes the set-up writes.
constexpr uint8_t kModeKeyUse = 0x5E;
constexpr uint8_t kModeKeyDelete = 0x88;
constexpr uint8_t kModeKeyRead = 0x01;
constexpr uint8_t kModePublicWrite = 0x89;

// The stored PIN is missing or there is no source of one: the carrier layer asks for the PIN and calls again.
bool NoneStored(DWORD result) { return result == ERROR_FILE_NOT_FOUND || result == ERROR_INVALID_PARAMETER; }

DWORD LoginRequest(uint8_t sanction) {
    if (sanction == kUserSanction) return RDR_REQ_AUTH_USER;
    if (sanction == kAdminSanction) return RDR_REQ_AUTH_ADMIN;
    return ERROR_INVALID_PARAMETER;
}

// The stored PIN of the role that holds the sanction; without one, the request for that PIN.
DWORD StoredPinOf(TRuTokenContext_ *context, uint8_t sanction, SecretBytes &pin) {
    const DWORD result = zt::rutoken::getStoredPin(context, MicronWrapper::getStoredPinBySanction(sanction), pin);
    return NoneStored(result) ? LoginRequest(sanction) : result;
}

// The key files are used and deleted under the user PIN; the private key's object (never its value) is read by
// anybody, the public key is written by anybody.
SecurityAttributes PrivateKeyAttributes() {
    return {{kModeKeyUse, &userAccess}, {kModeKeyDelete, &userAccess}, {kModeKeyRead, &alwaysAccess}};
}
SecurityAttributes PublicKeyAttributes() { return {{kModeKeyUse, &userAccess}, {kModePublicWrite, &alwaysAccess}}; }

}  // namespace

char gostParamsetToChar(uint8_t paramset) {
    switch (paramset) {
    case kParamsetB:
        return 'B';
    case kParamsetC:
        return 'C';
    default:
        return 'A';
    }
}

uint8_t MicronWrapper::sanctionByAuthState(uint8_t state) {
    if (state == kUserState) return kUserSanction;
    if (state == kAdminState) return kAdminSanction;
    return kNoSanction;
}

uint8_t MicronWrapper::sanctionByTokenRights(uint8_t rights) {
    if (rights == kTokenAdmin) return kAdminSanction;
    if (rights == kTokenUser) return kUserSanction;
    return kNoSanction;
}

uint8_t MicronWrapper::getStoredPinBySanction(uint8_t sanction) {
    if (sanction == kUserSanction) return kStoredUserRole;
    if (sanction == kAdminSanction) return kStoredAdminRole;
    return kNoRole;
}

DWORD MicronWrapper::enter() {
    if (switchToMicron() == 0) return 0;
    tryRestoreRutokenAuth();
    status_ = ERROR_INVALID_PARAMETER;
    reverted_ = true;
    return status_;
}

MicronWrapper::MicronWrapper(TRuTokenContext_ *context, MicronAPDU *apdu, rutokenState state)
    : apdu_(apdu), context_(context), state_(state) {
    if (enter() != 0) return;
    reverted_ = false;
    if (state == kUserState || state == kAdminState) {
        if (const DWORD result = loginMicron(sanctionByAuthState(state), nullptr, 0); result != 0) {
            revert();
            status_ = result;
        }
    }
}

MicronWrapper::MicronWrapper(TRuTokenContext_ *context, MicronAPDU *apdu, uint8_t rights, const uint8_t *pin,
                             size_t length)
    : apdu_(apdu), context_(context), state_(kNoState) {
    if (enter() != 0) return;
    reverted_ = false;
    if (rights == kTokenAdmin || rights == kTokenUser) {
        if (const DWORD result = loginMicron(sanctionByTokenRights(rights), pin, length); result != 0) {
            revert();
            status_ = result;
        }
    }
}

MicronWrapper::~MicronWrapper() {
    if (!reverted_) revert();
}

DWORD MicronWrapper::revert() {
    reverted_ = true;
    for (uint8_t sanction : loggedIn_) apdu_->logoutMicron(sanction);
    loggedIn_.clear();
    const DWORD switched = apdu_->switchToRutoken();
    const DWORD restored = tryRestoreRutokenAuth();
    // A token still in the micron application is no success, whatever the restore says.
    return switched != 0 ? switched : restored;
}

DWORD MicronWrapper::tryRestoreRutokenAuth() {
    SecretBytes pin;
    const DWORD result = zt::rutoken::getStoredPin(context_, kStoredUserRole, pin);
    if (result == ERROR_FILE_NOT_FOUND) return 0;
    if (result != 0) return result;
    return apdu_->loginRutoken(kTokenUser, pin.data(), pin.size());
}

DWORD MicronWrapper::loginMicron(uint8_t sanction, const uint8_t *pin, size_t length) {
    DWORD result = 0;
    if (pin != nullptr && length != 0) {
        result = apdu_->loginMicron(sanction, pin, length);
    } else {
        SecretBytes stored;
        if (const DWORD found = StoredPinOf(context_, sanction, stored); found != 0) return found;
        result = apdu_->loginMicron(sanction, stored.data(), stored.size());
    }
    if (result == 0) loggedIn_.insert(sanction);
    return result;
}

DWORD MicronWrapper::loginRutoken(uint8_t rights) {
    SecretBytes stored;
    if (const DWORD result = StoredPinOf(context_, sanctionByAuthState(state_), stored); result != 0) return result;
    return apdu_->loginRutoken(rights, stored.data(), stored.size());
}

DWORD MicronWrapper::switchToMicron() {
    if (const DWORD result = apdu_->switchToMicron(); result != 0) return result;
    const DWORD result = apdu_->selectMF();
    if (result != 0) apdu_->switchToRutoken();
    return result;
}

DWORD MicronWrapper::rollbackChangePin(uint8_t sanction) {
    SecretBytes stored;
    if (const DWORD result = StoredPinOf(context_, sanction, stored); result != 0) return result;
    return apdu_->changePin(sanction, stored.data(), stored.size());
}

DWORD MicronWrapper::selectCryptoDir(uint8_t dir) {
    if (dir == kPublicKeyDir) return apdu_->selectFromMF(Path{micronRoot, micronRsfFolder, micronPubKeyFolder});
    if (dir == kPrivateKeyDir) return apdu_->selectFromMF(Path{micronRoot, micronRsfFolder, micronPriKeyFolder});
    return ERROR_INVALID_PARAMETER;
}

DWORD MicronWrapper::createPrivateKey(char letter, bool rsf, uint8_t keyId, ByteVector &publicKey) {
    if (const DWORD result = selectCryptoDir(kPrivateKeyDir); result != 0) return result;
    const Gost2001Key key(keyId, letter, rsf, false, false, PrivateKeyAttributes());
    if (key.status() != 0) return key.status();
    if (const DWORD result = apdu_->createXF(key.toBuffer()); result != 0) return result;
    ByteVector generated;
    if (const DWORD result = apdu_->createPrivateKey(generated); result != 0) return result;
    if (const DWORD result = apdu_->activateXF(); result != 0) return result;
    publicKey = std::move(generated);
    return 0;
}

DWORD MicronWrapper::createPublicKey(char letter, bool rsf, uint8_t keyId, const ByteVector &publicKey) {
    if (const DWORD result = selectCryptoDir(kPublicKeyDir); result != 0) return result;
    const Gost2001Key key(keyId, letter, rsf, true, false, PublicKeyAttributes());
    if (key.status() != 0) return key.status();
    if (const DWORD result = apdu_->createXF(key.toBuffer()); result != 0) return result;
    if (const DWORD result = apdu_->createPublicKey(publicKey); result != 0) return result;
    return apdu_->activateXF();
}

DWORD MicronWrapper::createGostKeyPair(char letter, bool rsf, uint8_t keyId, ByteVector &publicKey) {
    if (const DWORD result = createPrivateKey(letter, rsf, keyId, publicKey); result != 0) return result;
    // A public key of another size is no key of these parameter sets: it is not written, and the half-made pair
    // goes with it.
    DWORD result = publicKey.size() == kGostPublicKey ? 0 : RUTOKEN_E_BAD_ANSWER;
    if (result == 0) result = createPublicKey(letter, rsf, keyId, publicKey);
    if (result != 0) {
        if (selectCryptoDir(kPrivateKeyDir) == 0) apdu_->deleteFile(keyId);
    }
    return result;
}

DWORD MicronWrapper::deletePrivateKey(uint16_t fid) {
    if (const DWORD result = selectCryptoDir(kPrivateKeyDir); result != 0) return result;
    return apdu_->deleteFile(fid);
}

DWORD MicronWrapper::deletePublicKey(uint16_t fid) {
    if (const DWORD result = selectCryptoDir(kPublicKeyDir); result != 0) return result;
    return apdu_->deleteFile(fid);
}

DWORD MicronWrapper::selectKeyAndGetParams(uint16_t fid, uint32_t *kind, uint8_t *rsf, uint8_t *paramset,
                                           ByteVector *publicKey, uint8_t dir) {
    if (dir != kPublicKeyDir && dir != kPrivateKeyDir) return ERROR_INVALID_PARAMETER;
    const uint16_t folder = dir == kPublicKeyDir ? micronPubKeyFolder : micronPriKeyFolder;
    ByteVector fcp;
    if (const DWORD result = apdu_->getFCPByPath(Path{micronRoot, micronRsfFolder, folder, fid}, fcp); result != 0) {
        return result;
    }
    ByteVector key;
    if (dir == kPublicKeyDir) {
        if (const DWORD result = apdu_->getPublicKey(static_cast<uint8_t>(fid), key); result != 0) return result;
    }
    const uint8_t *block = FindFcpElement(fcp.data(), fcp.size(), kTagProprietary, 0);
    if (block == nullptr) return RUTOKEN_E_BAD_ANSWER;
    const uint8_t *inside = GetPtr2ValueFieldOfTlV(block);
    const size_t insideLength = GetLenFieldOfTlV(block);
    const auto find = [&](uint8_t tag) {
        const uint8_t *element = FindTlVElement(tag, inside, insideLength);
        return element != nullptr && GetLenFieldOfTlV(element) >= 1 ? GetPtr2ValueFieldOfTlV(element) : nullptr;
    };
    if (kind != nullptr) {
        const uint8_t *value = find(kTagKeyKind);
        if (value == nullptr) return RUTOKEN_E_BAD_ANSWER;
        if (value[0] != kGostKeyKind) return MICRON_E_NOT_GOST_KEY;
        *kind = 0;
    }
    if (rsf != nullptr) {
        const uint8_t *value = find(kTagKeyFlags);
        if (value == nullptr) return RUTOKEN_E_BAD_ANSWER;
        *rsf = (value[0] & kRsfBit) != 0 ? kRsf : kNoRsf;
    }
    if (paramset != nullptr) {
        const uint8_t *value = find(kTagParamset);
        if (value == nullptr) return RUTOKEN_E_BAD_ANSWER;
        *paramset = value[0];
    }
    if (publicKey != nullptr) *publicKey = std::move(key);
    return 0;
}

DWORD MicronWrapper::enumFilesAndFoldersInCurrentFolder(std::vector<uint16_t> &ids) {
    ids.clear();
    ByteVector fcp;
    DWORD result = apdu_->getFCPInCurrentDir(true, fcp);
    for (; result == 0 && !fcp.empty(); result = apdu_->getFCPInCurrentDir(false, fcp)) {
        uint16_t fid = 0;
        bool folder = false;
        if (GetFileIDFromFCPStruct(fcp.data(), fcp.size(), &fid) == 0 ||
            IsFileDF(fcp.data(), fcp.size(), &folder) == 0) {
            return RUTOKEN_E_BAD_ANSWER;
        }
        if (ids.size() == kMostChildren) return ERROR_MORE_DATA;
        ids.push_back(fid);
        fcp.clear();
    }
    return result;
}

DWORD MicronWrapper::getCryptoIds(uint8_t dir, std::vector<uint16_t> &ids) {
    if (const DWORD result = selectCryptoDir(dir); result != 0) return result;
    return enumFilesAndFoldersInCurrentFolder(ids);
}

DWORD MicronWrapper::getAllKeyIds(std::vector<uint16_t> &ids) {
    std::vector<uint16_t> publicIds, privateIds;
    DWORD result = getCryptoIds(kPublicKeyDir, publicIds);
    if (result != 0 && result != ERROR_FILE_NOT_FOUND) return result;
    result = getCryptoIds(kPrivateKeyDir, privateIds);
    if (result != 0 && result != ERROR_FILE_NOT_FOUND) return result;
    ids = std::move(publicIds);
    ids.insert(ids.end(), privateIds.begin(), privateIds.end());
    return result;
}

DWORD MicronWrapper::getFreeId(uint8_t &id) {
    std::vector<uint16_t> keys;
    if (const DWORD result = getAllKeyIds(keys); result != 0 && result != ERROR_FILE_NOT_FOUND) return result;
    std::vector<uint8_t> taken(std::begin(kReservedIds), std::end(kReservedIds));
    for (uint16_t fid : keys) taken.push_back(static_cast<uint8_t>(fid));
    std::sort(taken.begin(), taken.end());
    // The first gap after a taken id; with 1 always taken, the smallest free id from 2 up.
    unsigned candidate = 0;
    for (uint8_t used : taken) {
        candidate = used + 1u;
        if (!std::binary_search(taken.begin(), taken.end(), static_cast<uint8_t>(candidate)) || candidate > 0xFF) break;
    }
    if (candidate >= kKeyIdLimit) return ERROR_OUTOFMEMORY;
    id = static_cast<uint8_t>(candidate);
    return 0;
}

DWORD MicronWrapper::sign(uint8_t keyId, const ByteVector &hash, ByteVector &signature) {
    if (const DWORD result = selectCryptoDir(kPrivateKeyDir); result != 0) return result;
    if (const DWORD result = apdu_->mseSign(keyId); result != 0) return result;
    return apdu_->sign(hash, signature);
}

DWORD MicronWrapper::verify(uint8_t keyId, const ByteVector &hash, const ByteVector &signature) {
    if (const DWORD result = selectCryptoDir(kPublicKeyDir); result != 0) return result;
    if (const DWORD result = apdu_->mseVerify(keyId); result != 0) return result;
    return apdu_->verify(hash, signature);
}

DWORD MicronWrapper::recreateMfFolder() {
    apdu_->selectRealMF();
    apdu_->select(kMicronMfParent);
    apdu_->deleteFolder(kMicronMf);
    const FCP folder(FCP::kFolder,
                     {{0x50, &alwaysAccess}, {0x06, &adminOrUserAccess}, {0x08, &neverAccess}, {0x88, &neverAccess}},
                     kMicronMf, 0);
    return apdu_->createXF(folder.toBuffer());
}

DWORD MicronWrapper::createPIN(const ByteVector &pin, uint8_t reference, uint8_t policy, uint8_t retries) {
    const BasicAccessRule *changer = nullptr;
    switch (policy) {
    case kPolicyAdmin:
        changer = &adminAccess;
        break;
    case kPolicyUser:
        changer = &userAccess;
        break;
    case kPolicyAdminOrUser:
        changer = &adminOrUserAccess;
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    const PasswordFCP object(static_cast<uint16_t>(kPinObjectFids | reference), reference, retries,
                             {{0x02, changer},
                              {0x14, &alwaysAccess},
                              {0x88, &alwaysAccess},
                              {0x48, &neverAccess},
                              {0x90, reference == kUserSanction ? &adminAccess : &neverAccess}});
    if (const DWORD result = apdu_->createXF(object.toBuffer()); result != 0) return result;
    if (const DWORD result = apdu_->changePin(reference, pin.data(), pin.size()); result != 0) return result;
    return apdu_->activateXF();
}

DWORD MicronWrapper::createMicronRegularFolder(uint16_t fid, bool activate) {
    const FCP folder(FCP::kFolder,
                     {{0x10, &alwaysAccess}, {0x48, &neverAccess}, {0x88, &neverAccess}, {0x06, &userAccess}}, fid, 0);
    if (const DWORD result = apdu_->createXF(folder.toBuffer()); result != 0) return result;
    if (activate) {
        if (const DWORD result = apdu_->activateXF(); result != 0) return result;
    }
    return apdu_->selectMicronParentFolder();
}

DWORD MicronWrapper::createMicronFS() {
    const FCP root(
        FCP::kFolder,
        {{0x10, &alwaysAccess}, {0x08, &neverAccess}, {0x88, &neverAccess}, {0x40, &adminAccess}, {0x06, &userAccess}},
        micronRoot, 0);
    DWORD result = apdu_->createXF(root.toBuffer());
    if (result == 0) result = createMicronRegularFolder(micronRsfFolder, false);
    if (result == 0) result = apdu_->select(micronRsfFolder);
    if (result == 0) result = createMicronRegularFolder(micronPubKeyFolder, true);
    if (result == 0) result = createMicronRegularFolder(micronPriKeyFolder, true);
    if (result == 0) result = apdu_->activateXF();
    if (result == 0) result = apdu_->selectMicronParentFolder();
    if (result == 0) result = apdu_->activateXF();
    return result;
}

DWORD MicronWrapper::format(const ByteVector &adminPin, uint8_t adminRetries, const ByteVector &userPin,
                            uint8_t userRetries, uint8_t userPolicy) {
    DWORD result = recreateMfFolder();
    if (result == 0) result = createPIN(adminPin, kAdminSanction, kPolicyAdmin, adminRetries);
    if (result == 0) result = createPIN(userPin, kUserSanction, userPolicy, userRetries);
    if (result == 0) result = loginMicron(kUserSanction, userPin.data(), userPin.size());
    if (result == 0) result = createMicronFS();
    if (result == 0) result = apdu_->selectMF();
    if (result == 0) result = apdu_->activateXF();
    return result;
}

DWORD MicronWrapper::init() {
    DWORD result = apdu_->selectMF();
    if (result == 0) result = apdu_->deleteFolder(micronRoot);
    if (result == 0) result = createMicronFS();
    return result;
}

DWORD MicronWrapper::initPin(const ByteVector &pin) {
    DWORD result = apdu_->selectMF();
    if (result == 0) result = apdu_->unblockPin();
    if (result == 0) result = apdu_->changePin(kUserSanction, pin.data(), pin.size());
    return result;
}

MicronFuncs::MicronFuncs(TRuTokenContext_ *context)
    : context_(context), apdu_(new (std::nothrow) MicronAPDU(context)) {}

MicronFuncs::~MicronFuncs() { delete apdu_; }

DWORD MicronFuncs::GenGostKeyPairOnMicron(char letter, bool rsf, uint8_t keyId, ByteVector &publicKey) {
    if (apdu_ == nullptr) return NTE_NO_MEMORY;
    MicronWrapper scope(context_, apdu_, MicronWrapper::kUserState);
    if (scope.status() != 0) return scope.status();
    return scope.createGostKeyPair(letter, rsf, keyId, publicKey);
}

DWORD MicronFuncs::GetFreeId4KeyOnMicron(uint16_t &id) {
    if (apdu_ == nullptr) return NTE_NO_MEMORY;
    MicronWrapper scope(context_, apdu_, MicronWrapper::kNoState);
    if (scope.status() != 0) return scope.status();
    uint8_t free = 0;
    if (const DWORD result = scope.getFreeId(free); result != 0) return result;
    id = applyMicronSpecialFileMask(free);
    return 0;
}

DWORD MicronFuncs::DelKeyOnMicron(uint32_t type, uint16_t fid) {
    if (apdu_ == nullptr) return NTE_NO_MEMORY;
    if (type != kDeletePrivateKey && type != kDeletePublicKey) return ERROR_INVALID_PARAMETER;
    MicronWrapper scope(context_, apdu_, MicronWrapper::kUserState);
    if (scope.status() != 0) return scope.status();
    const uint16_t id = unmaskMicronSpecialFile(fid);
    return type == kDeletePrivateKey ? scope.deletePrivateKey(id) : scope.deletePublicKey(id);
}

DWORD MicronFuncs::LoginMicronByPin(uint8_t rights, const uint8_t *pin, size_t length) {
    if (apdu_ == nullptr) return NTE_NO_MEMORY;
    MicronWrapper scope(context_, apdu_, rights, pin, length);
    return scope.status();
}

DWORD MicronFuncs::ChangePinOnMicron(const uint8_t *oldPin, size_t oldLength, uint8_t oldReference,
                                     const uint8_t *newPin, size_t newLength, uint8_t newReference) {
    if (apdu_ == nullptr) return NTE_NO_MEMORY;
    MicronWrapper scope(context_, apdu_, oldReference == kAdminSanction ? kTokenAdmin : kTokenUser, oldPin, oldLength);
    if (scope.status() != 0) return scope.status();
    if (const DWORD result = scope.loginMicron(oldReference, oldPin, oldLength); result != 0) return result;
    return scope.changePin(newReference, newPin, newLength);
}

DWORD MicronFuncs::SelectKeyAndGetParamsOnMicron(uint16_t fid, uint32_t *kind, uint8_t *rsf, uint8_t *paramset,
                                                 ByteVector *publicKey, uint8_t dir) {
    if (apdu_ == nullptr) return NTE_NO_MEMORY;
    MicronWrapper scope(context_, apdu_, MicronWrapper::kNoState);
    if (scope.status() != 0) return scope.status();
    return scope.selectKeyAndGetParams(unmaskMicronSpecialFile(fid), kind, rsf, paramset, publicKey, dir);
}

DWORD MicronFuncs::SignGostOnTokenMicron(uint8_t keyId, const uint8_t *hash, size_t length, ByteVector &signature) {
    if (apdu_ == nullptr) return NTE_NO_MEMORY;
    if (hash == nullptr) return ERROR_INVALID_PARAMETER;
    MicronWrapper scope(context_, apdu_, MicronWrapper::kUserState);
    if (scope.status() != 0) return scope.status();
    return scope.sign(keyId, vectorFromPointer(hash, length), signature);
}

DWORD MicronFuncs::UnblockUserPinOnMicron(const uint8_t *pin, size_t length) {
    if (apdu_ == nullptr) return NTE_NO_MEMORY;
    if (pin == nullptr || length == 0) return RDR_REQ_AUTH_ADMIN;
    MicronWrapper scope(context_, apdu_, kTokenAdmin, pin, length);
    if (scope.status() != 0) return scope.status();
    return scope.unblockPin();
}

}  // namespace micron
