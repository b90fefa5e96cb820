// The test reader module: every call reaches it through its call wrapper, which logs the carrier calls, plays
// the scripted answers and the failure at the n-th call, and otherwise lets the instance's state answer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <winapi/errors.h>

#include "carrier/authentication.h"
#include "carrier/open_container.h"
#include "support/rdr.h"
#include "support/resource.h"
#include "support/supsys.h"
#include "test_reader.h"

namespace {

using test_reader::State;

// The instances of every connect string, for the life of the library.
std::mutex instancesMutex;
std::map<std::string, std::unique_ptr<State>> &Instances() {
    static auto *instances = new std::map<std::string, std::unique_ptr<State>>();
    return *instances;
}

State *StateOf(const std::string &connect) {
    std::lock_guard<std::mutex> lock(instancesMutex);
    std::unique_ptr<State> &state = Instances()[connect];
    if (state == nullptr) state = std::make_unique<State>();
    return state.get();
}

struct Context {
    State *state;
};

State &Of(void *context) { return *static_cast<Context *>(context)->state; }

// The connect string is the last level of the instance's section ("Default" for none).
std::string ConnectOf(const char *section, uint64_t length) {
    const std::string path(section, length);
    const size_t slash = path.find_last_of('\\');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return last == "Default" ? std::string() : last;
}

DWORD CopyString(const std::string &text, TSupSysStringBlock_ *block) {
    const uint64_t room = block->length;
    block->length = text.size();
    if (block->buffer == nullptr) return 0;
    if (room < text.size()) return ERROR_MORE_DATA;
    std::memcpy(block->buffer, text.c_str(), text.size() + 1);
    return 0;
}

DWORD Nickname(void *, void *block) {
    std::strcpy(static_cast<char *>(block), test_reader::kNickname);
    return 0;
}

DWORD Version(void *, void *block) {
    *static_cast<TSupSysVersionBlock_ *>(block) = {SUPSYS_MODULE_VERSION, 0, 0};
    return 0;
}

DWORD Duplicate(void *context, void *block) {
    *static_cast<void **>(block) = new Context(*static_cast<Context *>(context));
    return 0;
}

DWORD Free(void *context, void *) {
    delete static_cast<Context *>(context);
    return 0;
}

DWORD Register(void *, void *block) {
    auto *registration = static_cast<TSupSysRegisterBlock_ *>(block);
    registration->handler_context =
        new Context{StateOf(ConnectOf(registration->section, registration->section_length))};
    return 0;
}

DWORD Unregister(void *context, void *) {
    delete static_cast<Context *>(context);
    return 0;
}

// Group 0x3000: bit 0 removable carrier, bit 1 unique carrier numbers, bit 2 an encryption carrier needed.
DWORD Flags(void *context, void *block) {
    auto *flags = static_cast<TSupSysFlagBlock_ *>(block);
    if (flags->group != SUPSYS_FLAG_GROUP_SUPPORT || context == nullptr) return ERROR_NOT_SUPPORTED;
    const State &state = Of(context);
    if (flags->bits != nullptr && flags->count > 0)
        flags->bits[0] = static_cast<BYTE>((state.removable ? 0x80 : 0) | (state.uniqueNumbers ? 0x40 : 0) |
                                           (state.needsEncryptionCarrier ? 0x20 : 0));
    flags->count = 3;
    return 0;
}

DWORD AppletTerm(void *context, void *block) {
    const State &state = Of(context);
    if (state.appletTerm.empty()) return ERROR_NOT_SUPPORTED;
    std::snprintf(static_cast<char *>(block), SUPSYS_TEXT_BUFFER, "%s", state.appletTerm.c_str());
    return 0;
}

DWORD CarrierType(void *context, void *block) {
    std::snprintf(static_cast<char *>(block), SUPSYS_TEXT_BUFFER, "%s", Of(context).carrierType.c_str());
    return 0;
}

DWORD Lock(void *context, void *) {
    State &state = Of(context);
    ++state.lockCount;
    if (state.lockCount > state.deepestLock) state.deepestLock = state.lockCount;
    return 0;
}

DWORD Unlock(void *context, void *) {
    --Of(context).lockCount;
    return 0;
}

DWORD ConnectCarrier(void *context, void *block) {
    static_cast<TRdrConnectCarrierBlock_ *>(block)->result = Of(context).applets;
    return 0;
}

DWORD Succeed(void *, void *) { return 0; }

DWORD LocalMachine(void *context, void *block) {
    Of(context).machine = static_cast<TSupSysFlagWord_ *>(block)->value;
    return 0;
}

// ---- Logins -----------------------------------------------------------------------------------------------------

constexpr uint32_t kLoginRequest = 0x252D1200u;

State::Login *LoginOf(State &state, uint32_t kind) {
    const auto found = state.logins.find(kind & 0xF0);
    return found != state.logins.end() ? &found->second : nullptr;
}

bool LoggedIn(State &state, uint32_t kind) {
    const State::Login *login = LoginOf(state, kind);
    return state.neverDemandsLogin || (login != nullptr && login->loggedIn);
}

// A password checked against a kind: a right one resets the counter, a wrong one spends an attempt.
DWORD Check(State::Login &login, const std::string &password, uint32_t *left) {
    if (login.tries == 0) {
        *left = 0;
        return SCARD_W_CHV_BLOCKED;
    }
    if (password == login.password) {
        login.tries = login.maxTries;
        login.loggedIn = true;
        return 0;
    }
    --login.tries;
    *left = login.tries;
    return SCARD_W_WRONG_CHV;
}

DWORD Login(void *context, void *block) {
    State &state = Of(context);
    auto *login = static_cast<TRdrLoginBlock_ *>(block);
    const std::string text(login->password != nullptr ? login->password : "", login->length);
    state.presented.push_back(text);
    if (state.onLogin) state.onLogin();
    State::Login *record = LoginOf(state, login->kind);
    if (record == nullptr) return ERROR_NOT_SUPPORTED;
    return Check(*record, text, &login->word);
}

DWORD Logout(void *context, void *) {
    for (auto &[kind, login] : Of(context).logins) login.loggedIn = false;
    return 0;
}

DWORD AuthState(State &state, uint32_t kind) {
    if (state.neverDemandsLogin) return 0;
    const State::Login *login = LoginOf(state, kind);
    if (login == nullptr) return ERROR_NOT_SUPPORTED;
    // A blocked kind asks for the unblocking kind's login, when the carrier has one.
    if (login->tries == 0)
        return state.unblockingKind != 0 && state.unblockingKind != (kind & 0xF0) ? kLoginRequest | state.unblockingKind
                                                                                  : SCARD_W_CHV_BLOCKED;
    return login->loggedIn ? 0 : kLoginRequest | (kind & 0xF0);
}

// A change of a kind's password: the block names the kind and its new password, then the authorising kind and
// its password (of the same kind, or the unblocking kind, which unblocks the other). Without an authoriser the
// change runs under a login the carrier has already seen.
DWORD ChangePin(void *context, void *block) {
    State &state = Of(context);
    const auto *change = static_cast<const TRdrChangeBlock_ *>(block);
    const std::string newText(change->old_password != nullptr ? change->old_password : "", change->old_length);
    const std::string authText(change->new_password != nullptr ? change->new_password : "", change->new_length);
    State::Login *target = LoginOf(state, change->kind);
    if (target == nullptr) return ERROR_NOT_SUPPORTED;
    if (change->word != 0) {
        State::Login *authoriser = LoginOf(state, change->word);
        if (authoriser == nullptr) return ERROR_NOT_SUPPORTED;
        state.presented.push_back(authText);
        uint32_t left = 0;
        if (const DWORD rc = Check(*authoriser, authText, &left); rc != 0) return rc;
    } else if (!state.loginFreeCard && !LoggedIn(state, change->kind) &&
               !(state.unblockingKind != 0 && LoggedIn(state, state.unblockingKind))) {
        return kLoginRequest | (change->kind & 0xF0);
    }
    state.presented.push_back(newText);
    target->password = newText;
    target->tries = target->maxTries;
    target->loggedIn = true;
    return 0;
}

DWORD ClearTries(void *context, void *block) {
    State &state = Of(context);
    State::Login *login = LoginOf(state, static_cast<TSupSysFlagWord_ *>(block)->value);
    if (login == nullptr) return ERROR_NOT_SUPPORTED;
    if (!state.loginFreeCard && state.unblockingKind != 0 && !LoggedIn(state, state.unblockingKind))
        return kLoginRequest | state.unblockingKind;
    login->tries = login->maxTries;
    return 0;
}

DWORD RestoreDefaultLogin(void *context, void *) {
    State &state = Of(context);
    if (!state.loginFreeCard && state.unblockingKind != 0 && !LoggedIn(state, state.unblockingKind))
        return kLoginRequest | state.unblockingKind;
    for (auto &[kind, login] : state.logins)
        if (kind != state.unblockingKind && !login.defaultPassword.empty()) {
            login.password = login.defaultPassword;
            login.tries = login.maxTries;
        }
    return 0;
}

DWORD SelfLogin(void *context, void *block) {
    State::Login *login = LoginOf(Of(context), static_cast<TSupSysFlagWord_ *>(block)->value);
    if (login != nullptr) login->loggedIn = true;
    return 0;
}

// The login parameters of the reader's parameter call: the login state and a kind's default password.
DWORD LoginParam(State &state, void *block) {
    const uint32_t param = *static_cast<uint32_t *>(block);
    if (param == RDR_PARAM_AUTH_STATE) return AuthState(state, static_cast<TRdrParamBlock_ *>(block)->value);
    if (param != RDR_PARAM_DEFAULT_PASSWORD_INTO) return ERROR_NOT_SUPPORTED;
    auto *wanted = static_cast<TRdrDefaultPasswordBlock_ *>(block);
    const State::Login *login = LoginOf(state, wanted->kind);
    if (login == nullptr || login->defaultPassword.empty()) return ERROR_NOT_SUPPORTED;
    if (wanted->capacity < login->defaultPassword.size()) {
        wanted->capacity = login->defaultPassword.size();
        return ERROR_MORE_DATA;
    }
    std::memcpy(wanted->buffer, login->defaultPassword.c_str(), login->defaultPassword.size() + 1);
    return 0;
}

// A file open waits for the login the instance demands.
DWORD DemandedLogin(State &state) {
    return state.demandLogin != 0 && !LoggedIn(state, state.demandLogin) ? kLoginRequest | state.demandLogin : 0;
}

DWORD GetParam(void *context, void *block) {
    auto *param = static_cast<TRdrParamBlock_ *>(block);
    State &state = Of(context);
    switch (param->param) {
    case RDR_PARAM_UNIVERSAL_FLAGS:
        param->value = state.universalFlags;
        return 0;
    case RDR_PARAM_FKC_FLAGS:
        param->value = state.fkcFlags;
        return 0;
    case RDR_PARAM_PASSWORD_FLAGS:
        param->value = state.passwordFlags;
        return 0;
    case RDR_PARAM_CONTAINER_LEVEL:
        if (state.containerLevel == 0) return ERROR_NOT_SUPPORTED;
        param->value = state.containerLevel;
        return 0;
    case RDR_PARAM_SESPAKE_COUNTERS:
        return test_reader::card::SespakeCounters(state.card, block);
    default:
        return LoginParam(Of(context), block);
    }
}

DWORD SelectApplet(void *context, void *block) {
    Of(context).selectedApplet = static_cast<TSupSysFlagWord_ *>(block)->value;
    return 0;
}

DWORD TextInfo(void *context, void *block) {
    return CopyString(Of(context).appletText, static_cast<TSupSysStringBlock_ *>(block));
}

DWORD Unique(void *context, void *block) {
    return CopyString(Of(context).unique, static_cast<TSupSysStringBlock_ *>(block));
}

DWORD UserName(void *context, void *block) {
    return CopyString(Of(context).userName, static_cast<TSupSysStringBlock_ *>(block));
}

// Folders are real folders below the instance's own; the carrier's root is that folder itself.
DWORD FolderOpen(void *context, void *block) {
    State &state = Of(context);
    const auto *open = static_cast<const TRdrFolderOpenBlock_ *>(block);
    const std::string name(open->name != nullptr ? open->name : "", open->name_length);
    const std::string path = state.folder + (name.empty() ? "" : "/" + name);
    if ((open->mode.mode & RDR_MODE_CREATE) != 0 && !name.empty() && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return NTE_FAIL;
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return ERROR_FILE_NOT_FOUND;
    state.closeFile();
    state.openFolder = name;
    state.folderIsOpen = true;
    return 0;
}

DWORD FolderClose(void *context, void *) {
    State &state = Of(context);
    state.closeFile();
    state.openFolder.clear();
    state.folderIsOpen = false;
    return 0;
}

// Deletes the open folder's files, and the folder itself.
DWORD FolderClear(void *context, void *) {
    State &state = Of(context);
    if (!state.folderIsOpen || state.openFolder.empty()) return ERROR_FILE_NOT_FOUND;
    state.closeFile();
    const std::string path = state.folder + "/" + state.openFolder;
    if (DIR *directory = opendir(path.c_str()); directory != nullptr) {
        while (const dirent *entry = readdir(directory))
            if (entry->d_name[0] != '.') unlink((path + "/" + entry->d_name).c_str());
        closedir(directory);
    }
    rmdir(path.c_str());
    state.openFolder.clear();
    state.folderIsOpen = false;
    return 0;
}

// The enumeration keeps the names left to give, joined by NUL characters, as its own part.
DWORD FolderEnumOpen(void *context, void *block) {
    State &state = Of(context);
    auto *enumeration = static_cast<TRdrFolderEnum_ *>(block);
    const std::string prefix(enumeration->prefix != nullptr ? enumeration->prefix : "", enumeration->prefix_length);
    std::vector<std::string> names;
    if ((enumeration->flags & 1) != 0) {
        if (!state.proposedFolder.empty()) names.push_back(state.proposedFolder);
    } else if (DIR *directory = opendir(state.folder.c_str()); directory != nullptr) {
        while (const dirent *entry = readdir(directory))
            if (entry->d_name[0] != '.' && std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
                names.emplace_back(entry->d_name);
        closedir(directory);
        for (const std::string &name : state.listedFolders)
            if (name.compare(0, prefix.size(), prefix) == 0 &&
                std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    auto *left = new std::vector<std::string>(names.rbegin(), names.rend());
    enumeration->private_part = left;
    enumeration->name_capacity = 0;
    for (const std::string &name : names)
        enumeration->name_capacity = std::max<uint64_t>(enumeration->name_capacity, name.size());
    return 0;
}

DWORD FolderEnumNext(void *, void *block) {
    auto *enumeration = static_cast<TRdrFolderEnum_ *>(block);
    auto *left = static_cast<std::vector<std::string> *>(enumeration->private_part);
    if (left == nullptr || left->empty()) return ERROR_NO_MORE_ITEMS;
    const std::string name = left->back();
    left->pop_back();
    std::memcpy(enumeration->name, name.c_str(), name.size() + 1);
    enumeration->name_capacity = name.size();
    return 0;
}

DWORD FolderEnumClose(void *, void *block) {
    auto *enumeration = static_cast<TRdrFolderEnum_ *>(block);
    delete static_cast<std::vector<std::string> *>(enumeration->private_part);
    enumeration->private_part = nullptr;
    return 0;
}

DWORD GetDefaultFolder(void *context, void *block) {
    return CopyString(Of(context).defaultFolder, static_cast<TSupSysStringBlock_ *>(block));
}

// The login-free card's answer to a default-folder request: it has none of its own.
bool KeepsNoDefaultFolder(const State &state) { return state.loginFreeCard; }

DWORD SetDefaultFolder(void *context, void *block) {
    if (KeepsNoDefaultFolder(Of(context))) return ERROR_NOT_SUPPORTED;
    const auto *name = static_cast<const TSupSysNameBlock_ *>(block);
    Of(context).defaultFolder.assign(name->name != nullptr ? name->name : "", name->length);
    return 0;
}

DWORD FileOpen(void *context, void *block) {
    State &state = Of(context);
    const auto *open = static_cast<const TRdrFileOpenBlock_ *>(block);
    const std::string name(open->name, open->name_length);
    if (const DWORD demanded = DemandedLogin(state); demanded != 0) return demanded;
    int flags = (open->mode.mode & RDR_MODE_WRITE) != 0 ? O_RDWR : O_RDONLY;
    if ((open->mode.mode & RDR_MODE_CREATE) != 0) flags |= O_CREAT | O_TRUNC;
    state.closeFile();
    state.openFile = ::open(state.pathOf(name).c_str(), flags | O_NOFOLLOW, 0600);
    return state.openFile >= 0 ? 0 : ERROR_FILE_NOT_FOUND;
}

DWORD FileClose(void *context, void *) {
    Of(context).closeFile();
    return 0;
}

DWORD FileUnlink(void *context, void *block) {
    const auto *unlinked = static_cast<const TRdrFileUnlinkBlock_ *>(block);
    const std::string path = Of(context).pathOf(std::string(unlinked->name, unlinked->name_length));
    return unlink(path.c_str()) == 0 ? 0 : ERROR_FILE_NOT_FOUND;
}

using SmEncrypt = DWORD (*)(const uint8_t *, uint64_t, uint8_t *, uint64_t *, DWORD *, TRdrProviderContext_);
using SmDecrypt = DWORD (*)(void *, const uint8_t *, uint64_t, uint8_t *, uint64_t *, TRdrProviderContext_);
using SmMac = DWORD (*)(const uint8_t *, uint64_t, uint8_t *, uint64_t *, TRdrProviderContext_);

// One transfer under secure messaging, through the services and context the provider handed over.
DWORD SecureTransfer(State &state, TRdrFileIoBlock_ *io, uint64_t asked, bool write, ssize_t *moved) {
    TRdrProviderInfoBlock_ info;
    if (state.providerInfo.size() != sizeof info) return ERROR_INVALID_PARAMETER;
    std::memcpy(&info, state.providerInfo.data(), sizeof info);
    auto *plain = static_cast<uint8_t *>(io->buffer);
    std::vector<uint8_t> wire(asked);
    uint64_t length = asked;
    const off_t offset = static_cast<off_t>(io->offset);
    if (write) {
        DWORD word = 0;
        uint8_t mac[16];
        uint64_t macLength = sizeof mac;
        if (const DWORD rc = reinterpret_cast<SmEncrypt>(info.callbacks.words[0])(plain, asked, wire.data(), &length,
                                                                                  &word, info.context);
            rc != 0)
            return rc;
        if (const DWORD rc =
                reinterpret_cast<SmMac>(info.callbacks.words[2])(wire.data(), length, mac, &macLength, info.context);
            rc != 0)
            return rc;
        state.macs.push_back(test_reader::card::Hex(std::vector<uint8_t>(mac, mac + macLength)));
        *moved = pwrite(state.openFile, wire.data(), length, offset);
        return 0;
    }
    *moved = pread(state.openFile, wire.data(), asked, offset);
    if (*moved <= 0) return 0;
    length = static_cast<uint64_t>(*moved);
    return reinterpret_cast<SmDecrypt>(info.callbacks.words[1])(nullptr, wire.data(), length, plain, &length,
                                                                 info.context);
}

// Reads and writes move at most the instance's transfer limit; the block keeps the part not moved.
DWORD Transfer(void *context, void *block, bool write) {
    State &state = Of(context);
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (state.openFile < 0) return ERROR_INVALID_PARAMETER;
    const uint64_t asked = state.transferLimit != 0 ? std::min(io->length, state.transferLimit) : io->length;
    ssize_t moved = 0;
    if (state.secureMessaging && asked != 0) {
        if (const DWORD rc = SecureTransfer(state, io, asked, write, &moved); rc != 0) return rc;
    } else {
        moved = write ? pwrite(state.openFile, io->buffer, asked, static_cast<off_t>(io->offset))
                      : pread(state.openFile, io->buffer, asked, static_cast<off_t>(io->offset));
    }
    if (moved < 0) return NTE_FAIL;
    io->length -= static_cast<uint64_t>(moved);
    return 0;
}

DWORD FileRead(void *context, void *block) { return Transfer(context, block, false); }
DWORD FileWrite(void *context, void *block) { return Transfer(context, block, true); }

DWORD FileChsize(void *context, void *block) {
    State &state = Of(context);
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (state.openFile < 0) return ERROR_INVALID_PARAMETER;
    size->size -= std::min(size->size, state.resizeShortBy);
    return ftruncate(state.openFile, static_cast<off_t>(size->size)) == 0 ? 0 : NTE_FAIL;
}

DWORD FreeSpace(void *context, void *block) {
    const State &state = Of(context);
    if (state.freeSpace < 0) return ERROR_NOT_SUPPORTED;
    static_cast<TSupSysSizeBlock_ *>(block)->size = static_cast<uint64_t>(state.freeSpace);
    return 0;
}

// The icon set in one block from malloc, as the support runtime frees it: the record, the images, the bytes.
DWORD Icon(void *context, void *block) {
    const State &state = Of(context);
    if (state.icon.empty()) return ERROR_NOT_SUPPORTED;
    size_t bytes = sizeof(TSupportIconSet_) + state.icon.size() * sizeof(TSupportIconImage_);
    for (const State::IconImage &image : state.icon) bytes += image.size;
    auto *set = static_cast<TSupportIconSet_ *>(std::malloc(bytes));
    if (set == nullptr) return NTE_NO_MEMORY;
    auto *images = reinterpret_cast<TSupportIconImage_ *>(set + 1);
    auto *data = reinterpret_cast<BYTE *>(images + state.icon.size());
    set->count = static_cast<DWORD>(state.icon.size());
    set->images = images;
    for (size_t i = 0; i < state.icon.size(); ++i) {
        const State::IconImage &image = state.icon[i];
        images[i] = {image.width, image.height, image.bits, image.size, data};
        std::memset(data, static_cast<int>(image.size & 0xFF), image.size);
        data += image.size;
    }
    *static_cast<HANDLE *>(block) = set;
    return 0;
}

DWORD FileSize(void *context, void *block) {
    State &state = Of(context);
    if (state.sizeUnknown) return ERROR_NOT_SUPPORTED;
    struct stat status {};
    if (state.openFile < 0 || fstat(state.openFile, &status) != 0) return ERROR_INVALID_PARAMETER;
    static_cast<TSupSysSizeBlock_ *>(block)->size = static_cast<uint64_t>(status.st_size);
    return 0;
}

// A text of a kind in the phrase block's protocol: the length without a buffer, else the text cut to the room.
DWORD KindText(const std::map<uint32_t, std::string> &texts, void *block) {
    auto *phrase = static_cast<TRdrPhraseBlock_ *>(block);
    const auto found = texts.find(phrase->kind);
    if (found == texts.end()) return ERROR_NOT_SUPPORTED;
    const std::string &text = found->second;
    if (phrase->buffer != nullptr)
        std::memcpy(phrase->buffer, text.data(), std::min<uint64_t>(phrase->length, text.size()));
    phrase->length = text.size();
    return 0;
}

DWORD PasswdTerm(void *context, void *block) { return KindText(Of(context).terms, block); }
DWORD PasswdPhrase(void *context, void *block) { return KindText(Of(context).phrases, block); }

DWORD PasswordType(void *context, void *block) {
    auto *type = static_cast<TSupSysPasswordTypeBlock_ *>(block);
    const State &state = Of(context);
    const auto found = state.passwordTypes.find(type->kind_in_type_out & 0xF0);
    if (found == state.passwordTypes.end()) return ERROR_NOT_SUPPORTED;
    type->kind_in_type_out = found->second;
    return 0;
}

DWORD AuthInfo(void *context, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    State &state = Of(context);
    if (auth->selector == RDR_AUTH_SESPAKE_ID || auth->selector == RDR_AUTH_SESPAKE_RANDOMS)
        return test_reader::card::SespakeInfo(state.card, block);
    const auto found = state.passwordInfo.find(auth->kind & 0xF0);
    if (auth->selector != RDR_AUTH_PASSWORD_INFO || found == state.passwordInfo.end()) return ERROR_NOT_SUPPORTED;
    auth->value = found->second.minimum;
    auth->data = reinterpret_cast<void *>(static_cast<uintptr_t>(found->second.maximum));
    auth->last.state = found->second.utf8;
    return 0;
}

DWORD AlgIds(void *context, void *block) {
    auto *ids = static_cast<TRdrAlgIdBlock_ *>(block);
    const State &state = Of(context);
    if (ids->kind > 1) return ERROR_NOT_SUPPORTED;
    const std::vector<uint32_t> &list = ids->kind == 0 ? state.sespakeIds : state.card.curveIds;
    if (ids->algids != nullptr) std::copy_n(list.begin(), std::min<uint64_t>(ids->count, list.size()), ids->algids);
    ids->count = list.size();
    return 0;
}

// Keeps the callback table and context byte for byte, as the module would to call back later.
DWORD ProviderInfo(void *context, void *block) {
    State &state = Of(context);
    if (!state.takesCallbacks) return ERROR_NOT_SUPPORTED;
    const auto *bytes = static_cast<const uint8_t *>(block);
    state.providerInfo.assign(bytes, bytes + sizeof(TRdrProviderInfoBlock_));
    return 0;
}

// The fields of a carrier call's block that the tests look at.
std::string Detail(uint32_t id, const void *block) {
    char text[320] = {};
    switch (id) {
    case SUPSYS_FUN_LOCK: {
        const auto *request = static_cast<const car_lock_request *>(block);
        std::snprintf(text, sizeof text, "flags=0x%x value=%u", request->open_flags, request->value);
        break;
    }
    case SUPSYS_FUN_LOCAL_MACHINE:
    case SUPSYS_FUN_SELECT_APPLET:
        std::snprintf(text, sizeof text, "%u", static_cast<const TSupSysFlagWord_ *>(block)->value);
        break;
    case SUPSYS_FUN_FILE_READ:
    case SUPSYS_FUN_FILE_WRITE: {
        const auto *io = static_cast<const TRdrFileIoBlock_ *>(block);
        std::snprintf(text, sizeof text, "%llu %llu", static_cast<unsigned long long>(io->offset),
                      static_cast<unsigned long long>(io->length));
        break;
    }
    case SUPSYS_FUN_FILE_CHSIZE:
        std::snprintf(text, sizeof text, "%llu",
                      static_cast<unsigned long long>(static_cast<const TSupSysSizeBlock_ *>(block)->size));
        break;
    case SUPSYS_FUN_FOLDER_OPEN: {
        const auto *open = static_cast<const TRdrFolderOpenBlock_ *>(block);
        std::snprintf(text, sizeof text, "mode=0x%x %.*s", open->mode.mode, static_cast<int>(open->name_length),
                      open->name != nullptr ? open->name : "");
        break;
    }
    case SUPSYS_FUN_FILE_OPEN: {
        const auto *open = static_cast<const TRdrFileOpenBlock_ *>(block);
        std::snprintf(text, sizeof text, "mode=0x%x %.*s %u", open->mode.mode, static_cast<int>(open->name_length),
                      open->name, open->flags);
        break;
    }
    default:
        break;
    }
    return text;
}

// Carrier calls are those of the reader interface proper; the dispatcher's own questions are not logged.
bool CarrierCall(uint32_t id) { return id >= SUPSYS_FUN_LOCK; }

DWORD Wrapper(void *context, void *block) {
    auto *call = static_cast<TSupSysWrapperBlock_ *>(block);
    if (context == nullptr || !CarrierCall(call->id))
        return call->handler != nullptr ? call->handler(context, call->block) : ERROR_NOT_SUPPORTED;
    State &state = Of(context);
    std::lock_guard<std::mutex> lock(state.mutex);
    const uint64_t number = ++state.calls;
    uint32_t answer = test_reader::kRun;
    if (state.failAt != 0 && number == state.failAt) {
        answer = state.failCode;
    } else if (state.failAt != 0 && number > state.failAt && state.laterCode != 0) {
        answer = state.laterCode;
    } else if (auto queued = state.answers.find(call->id); queued != state.answers.end() && !queued->second.empty()) {
        answer = queued->second.front();
        queued->second.pop_front();
    }
    const std::string detail = Detail(call->id, call->block);
    uint64_t written = 0;
    unsigned first = 0;
    if (call->id == SUPSYS_FUN_FILE_WRITE) {
        const auto *io = static_cast<const TRdrFileIoBlock_ *>(call->block);
        written = io->length;
        if (written != 0) first = static_cast<const uint8_t *>(io->buffer)[0];
    }
    if (answer == test_reader::kRun)
        answer = call->handler != nullptr ? call->handler(context, call->block) : ERROR_NOT_SUPPORTED;
    if (call->id == SUPSYS_FUN_FILE_WRITE && answer == 0) {
        std::string file;
        for (auto at = state.log.rbegin(); at != state.log.rend() && file.empty(); ++at)
            if (at->id == SUPSYS_FUN_FILE_OPEN) file = at->detail.substr(at->detail.find(' ') + 1);
        file = file.substr(0, file.find(' '));
        char line[300];
        std::snprintf(line, sizeof line, "%s %02X %llu", file.c_str(), first, static_cast<unsigned long long>(written));
        state.writes.push_back(line);
    }
    state.log.push_back({call->id, detail, answer});
    return answer;
}

// The card's calls: its key calls act on the keys of the folder open.
template <uint32_t (*Call)(test_reader::Card &, const std::string &, void *)>
DWORD InFolder(void *context, void *block) {
    State &state = Of(context);
    return Call(state.card, state.openFolder, block);
}
template <uint32_t (*Call)(test_reader::Card &, void *)>
DWORD OnCard(void *context, void *block) {
    test_reader::Card &card = Of(context).card;
    const auto start = std::chrono::steady_clock::now();
    const DWORD answer = Call(card, block);
    card.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return answer;
}

// An exchange that ends with the card's MAC leaves the kind logged in, as a presented PIN does.
DWORD SespakeStep(void *context, void *block) {
    const auto *first = static_cast<const TRdrSespakeFirstBlock_ *>(block);
    const bool second = first->step != 1;
    const uint32_t kind = first->kind;
    const DWORD answer = OnCard<test_reader::card::SespakeChallenge>(context, block);
    if (answer == 0 && second)
        if (State::Login *login = LoginOf(Of(context), kind)) login->loggedIn = true;
    return answer;
}

constexpr TSupSysFunction_ kFunctions[] = {
    {SUPSYS_FUN_INFO_NICKNAME, Nickname},
    {SUPSYS_FUN_CONTEXT_DUP, Duplicate},
    {SUPSYS_FUN_CONTEXT_FREE, Free},
    {SUPSYS_FUN_INFO_ICON, Icon},
    {SUPSYS_FUN_INFO_FLAGS, Flags},
    {SUPSYS_FUN_CALL_WRAPPER, Wrapper},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, Version},
    {SUPSYS_FUN_INFO_APPLET_TERM, AppletTerm},
    {SUPSYS_FUN_PASSWD_TERM, PasswdTerm},
    {SUPSYS_FUN_CARRIER_TYPE, CarrierType},
    {SUPSYS_FUN_REGISTER, Register},
    {SUPSYS_FUN_UNREGISTER, Unregister},
    {SUPSYS_FUN_LOCK, Lock},
    {SUPSYS_FUN_UNLOCK, Unlock},
    {SUPSYS_FUN_CONNECT_CARRIER, ConnectCarrier},
    {SUPSYS_FUN_DISCONNECT_CARRIER, Succeed},
    {SUPSYS_FUN_LOCAL_MACHINE, LocalMachine},
    {SUPSYS_FUN_GET_PARAM, GetParam},
    {SUPSYS_FUN_GET_AUTH_INFO, AuthInfo},
    {SUPSYS_FUN_SELECT_APPLET, SelectApplet},
    {SUPSYS_FUN_PASSWORD_TYPE, PasswordType},
    {SUPSYS_FUN_PROVIDER_INFO, ProviderInfo},
    {SUPSYS_FUN_GET_ALGID_INFO, AlgIds},
    {SUPSYS_FUN_SET_AUTH_INFO, OnCard<test_reader::card::SespakeSet>},
    {SUPSYS_FUN_GET_TEXT_INFO, TextInfo},
    {SUPSYS_FUN_UNIQUE_GET, Unique},
    {SUPSYS_FUN_USER_DEFINED_NAME_GET, UserName},
    {SUPSYS_FUN_FOLDER_ENUM_OPEN, FolderEnumOpen},
    {SUPSYS_FUN_FOLDER_ENUM_NEXT, FolderEnumNext},
    {SUPSYS_FUN_FOLDER_ENUM_CLOSE, FolderEnumClose},
    {SUPSYS_FUN_FOLDER_OPEN, FolderOpen},
    {SUPSYS_FUN_FOLDER_CLOSE, FolderClose},
    {SUPSYS_FUN_PASSWD_PHRASE, PasswdPhrase},
    {SUPSYS_FUN_GET_RANDOM, OnCard<test_reader::card::Random>},
    {SUPSYS_FUN_GET_DEFAULT_FOLDER, GetDefaultFolder},
    {SUPSYS_FUN_SET_DEFAULT_FOLDER, SetDefaultFolder},
    {SUPSYS_FUN_LOGOUT, Logout},
    {SUPSYS_FUN_SELF_LOGIN, SelfLogin},
    {SUPSYS_FUN_AUTH_CHALLENGE, SespakeStep},
    {SUPSYS_FUN_RESET_DEFAULT_PIN, RestoreDefaultLogin},
    {SUPSYS_FUN_HASH_INIT, OnCard<test_reader::card::HashInit>},
    {SUPSYS_FUN_HASH_DATA, OnCard<test_reader::card::HashData>},
    {SUPSYS_FUN_HASH_GETVAL, OnCard<test_reader::card::HashValue>},
    {SUPSYS_FUN_HASH_DESTROY, OnCard<test_reader::card::HashDestroy>},
    {SUPSYS_FUN_LOGIN, Login},
    {SUPSYS_FUN_FOLDER_CLEAR, FolderClear},
    {SUPSYS_FUN_FILE_OPEN, FileOpen},
    {SUPSYS_FUN_FILE_CLOSE, FileClose},
    {SUPSYS_FUN_FILE_UNLINK, FileUnlink},
    {SUPSYS_FUN_CLEAR_TRIES, ClearTries},
    {SUPSYS_FUN_CHANGE_PIN, ChangePin},
    {SUPSYS_FUN_FILE_READ, FileRead},
    {SUPSYS_FUN_FILE_WRITE, FileWrite},
    {SUPSYS_FUN_FILE_CHSIZE, FileChsize},
    {SUPSYS_FUN_FILE_SIZE, FileSize},
    {SUPSYS_FUN_NEW_KEY, InFolder<test_reader::card::NewKey>},
    {SUPSYS_FUN_KEY_SET, InFolder<test_reader::card::KeySet>},
    {SUPSYS_FUN_SIGNATURE, InFolder<test_reader::card::Sign>},
    {SUPSYS_FUN_GET_FREE_SPACE, FreeSpace},
    {SUPSYS_FUN_DH, InFolder<test_reader::card::Agree>},
    {SUPSYS_FUN_PUBKEY_PARAMS, InFolder<test_reader::card::PublicKey>},
    {SUPSYS_FUN_WEAK_SIGNATURE_1, InFolder<test_reader::card::WeakSign1>},
    {SUPSYS_FUN_WEAK_SIGNATURE_2, InFolder<test_reader::card::WeakSign2>},
};
static_assert(supsys_table_sorted(kFunctions));

const TSupSysFunctionTable_ kTable = {std::size(kFunctions), kFunctions};

// ---- The test display module ----------------------------------------------------------------------------------

test_reader::Display *DisplayOf(const std::string &connect) {
    static auto *displays = new std::map<std::string, std::unique_ptr<test_reader::Display>>();
    std::lock_guard<std::mutex> lock(instancesMutex);
    std::unique_ptr<test_reader::Display> &display = (*displays)[connect];
    if (display == nullptr) display = std::make_unique<test_reader::Display>();
    return display.get();
}

test_reader::Display &DisplayIn(void *context) { return **static_cast<test_reader::Display **>(context); }

DWORD DisplayNickname(void *, void *block) {
    std::strcpy(static_cast<char *>(block), test_reader::kDisplayNickname);
    return 0;
}

DWORD DisplayDuplicate(void *context, void *block) {
    *static_cast<void **>(block) = new test_reader::Display *(&DisplayIn(context));
    return 0;
}

DWORD DisplayFree(void *context, void *) {
    delete static_cast<test_reader::Display **>(context);
    return 0;
}

DWORD DisplayRegister(void *, void *block) {
    auto *registration = static_cast<TSupSysRegisterBlock_ *>(block);
    registration->handler_context =
        new test_reader::Display *(DisplayOf(ConnectOf(registration->section, registration->section_length)));
    return 0;
}

DWORD DisplayInit(void *context, void *block) {
    test_reader::Display &display = DisplayIn(context);
    const auto *init = static_cast<const TSupSysHvisInitBlock_ *>(block);
    ++display.inits;
    display.title = init->text != nullptr ? init->text : "";
    display.codePage = init->word;
    display.containerName = init->data != nullptr ? static_cast<const char *>(init->data) : "";
    display.data.clear();
    display.hash.clear();
    return display.initAnswer;
}

template <bool Value>
DWORD DisplaySet(void *context, void *block) {
    test_reader::Display &display = DisplayIn(context);
    const auto *given = static_cast<const TSupSysDataBlock_ *>(block);
    if (display.dataAnswer != 0) return display.dataAnswer;
    std::vector<uint8_t> &into = Value ? display.hash : display.data;
    into.insert(into.end(), given->data, given->data + given->length);
    return 0;
}

DWORD DisplayAsk(void *context, void *block) {
    test_reader::Display &display = DisplayIn(context);
    display.silentFlags.push_back(static_cast<const TSupSysFlagWord_ *>(block)->value);
    if (display.askAnswers.empty()) return 0;
    const uint32_t answer = display.askAnswers.front();
    display.askAnswers.pop_front();
    return answer;
}

constexpr TSupSysFunction_ kDisplayFunctions[] = {
    {SUPSYS_FUN_INFO_NICKNAME, DisplayNickname},
    {SUPSYS_FUN_CONTEXT_DUP, DisplayDuplicate},
    {SUPSYS_FUN_CONTEXT_FREE, DisplayFree},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, Version},
    {SUPSYS_FUN_REGISTER, DisplayRegister},
    {SUPSYS_FUN_UNREGISTER, DisplayFree},
    {SUPSYS_FUN_HVIS_INIT, DisplayInit},
    {SUPSYS_FUN_HVIS_SET_DATA, DisplaySet<false>},
    {SUPSYS_FUN_HVIS_SET_HASH, DisplaySet<true>},
    {SUPSYS_FUN_HVIS_ASK_USER, DisplayAsk},
};
static_assert(supsys_table_sorted(kDisplayFunctions));

const TSupSysFunctionTable_ kDisplayTable = {std::size(kDisplayFunctions), kDisplayFunctions};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TSupSysFunctionTable_ *testrdr_reader_get_table(void) {
    return &kTable;
}

extern "C" __attribute__((visibility("default"))) const TSupSysFunctionTable_ *testhvis_hvis_get_table(void) {
    return &kDisplayTable;
}

extern "C" __attribute__((visibility("default"))) test_reader::Display *test_display_state(const char *connect) {
    return DisplayOf(connect != nullptr ? connect : "");
}

extern "C" __attribute__((visibility("default"))) State *test_reader_state(const char *connect) {
    return StateOf(connect != nullptr ? connect : "");
}

extern "C" __attribute__((visibility("default"))) bool test_reader_set_sespake_password(
    const char *connect, uint32_t kind, uint32_t curveId, const char *password, const uint8_t *cardSalt,
    uint8_t ind) {
    State *state = StateOf(connect != nullptr ? connect : "");
    std::lock_guard<std::mutex> lock(state->mutex);
    return test_reader::card::SetSespakePassword(state->card, kind, curveId, password,
                                                 std::vector<uint8_t>(cardSalt, cardSalt + 16), ind);
}
