// The nine Rutoken carrier modules: their function tables, registration of an instance for a model, applet
// selection, the dispatch of every function id by the selected applet, attachment to the reader's transport,
// duplication and release, and the names, message numbers and flags of each model.
#include <string.h>

#include <iterator>
#include <new>

#include <winapi/errors.h>

#include "media_frame.h"
#include "rutoken/rutoken_media.h"
#include "support/modules.h"
#include "support/rdr.h"
#include "support/resource.h"

namespace zt::rutoken {

SUPPORT_DEFINE_RESOURCE(kRutokenResource, RUTOKEN_once_init, "librdrrutoken.cat", "UNDEFINED");

namespace {

// One module per model: its display name, the applets that exist on it and its catalogue numbers.
struct ModelModule {
    int32_t model;
    const char *name;
    bool applets[kAppletCount];
    TSupSysIdsRow_ ids[2];
};
constexpr uint64_t kFewStrings = 5, kAllStrings = 7, kOneIcon = 1;
constexpr ModelModule kModules[] = {
    {kRutokenModelS,
     "Rutoken S",
     {true, false, false},
     {{SUPSYS_KIND_TEXT, 0x1000, kFewStrings}, {SUPSYS_KIND_ICON, 0x1000, kOneIcon}}},
    {kRutokenModelEcp,
     "Rutoken ECP",
     {true, true, true},
     {{SUPSYS_KIND_TEXT, 0x1100, kAllStrings}, {SUPSYS_KIND_ICON, 0x1100, kOneIcon}}},
    {kRutokenModelLite,
     "Rutoken Lite",
     {true, false, false},
     {{SUPSYS_KIND_TEXT, 0x1200, kFewStrings}, {SUPSYS_KIND_ICON, 0x1200, kOneIcon}}},
    {kRutokenModelEcpSc,
     "Rutoken ECP Smart Card",
     {true, true, true},
     {{SUPSYS_KIND_TEXT, 0x1500, kAllStrings}, {SUPSYS_KIND_ICON, 0x1500, kOneIcon}}},
    {kRutokenModelLiteSc2,
     "Rutoken Lite Smart Card",
     {true, false, false},
     {{SUPSYS_KIND_TEXT, 0x1400, kFewStrings}, {SUPSYS_KIND_ICON, 0x1400, kOneIcon}}},
    {kRutokenModelPinPad,
     "Rutoken PINPad",
     {false, true, true},
     {{SUPSYS_KIND_TEXT, 0x1600, kAllStrings}, {SUPSYS_KIND_ICON, 0x1600, kOneIcon}}},
    {kRutokenModelFkcOld,
     "Korvel Rutoken",
     {true, false, false},
     {{SUPSYS_KIND_TEXT, 0x1700, kFewStrings}, {SUPSYS_KIND_ICON, 0x1100, kOneIcon}}},
    {kRutokenModelEcpM,
     "Rutoken 2151",
     {true, true, false},
     {{SUPSYS_KIND_TEXT, 0x1800, kAllStrings}, {SUPSYS_KIND_ICON, 0x1800, kOneIcon}}},
    {kRutokenModelEcpMSc,
     "Rutoken 2151 SmartCard",
     {true, true, false},
     {{SUPSYS_KIND_TEXT, 0x1900, kAllStrings}, {SUPSYS_KIND_ICON, 0x1900, kOneIcon}}},
};
// Positions in kModules, one per table.
enum ModuleIndex : size_t { kS, kEcp, kLite, kEcpSc, kLiteSc2, kPinPad, kFkcOld, kEcpM, kEcpMSc };

// The six module flags, all clear.
constexpr uint64_t kModuleFlagCount = 6;

// ---- Dispatch ----

// The handlers of one function id for the file-system, ECP and PKCS applets; null where the applet lacks it.
struct AppletRow {
    TSupSysHandler_ files, ecp, pkcs;
};

// No handler answers while no applet is selected; an escaping exception means the token's data made no sense.
template <const AppletRow &row>
DWORD ByApplet(void *context, void *block) {
    const TRuTokenContext_ *c = Of(context);
    if (c == nullptr) return ERROR_INVALID_PARAMETER;
    if (c->applet >= kAppletCount) return NTE_BAD_DATA;
    const TSupSysHandler_ handler = c->applet == kAppletFiles ? row.files
                                    : c->applet == kAppletEcp ? row.ecp
                                                              : row.pkcs;
    if (handler == nullptr) return ERROR_NOT_SUPPORTED;
    try {
        return handler(context, block);
    } catch (...) {
        return NTE_BAD_DATA;
    }
}

// A handler that does not depend on the applet.
template <TSupSysHandler_ handler>
DWORD AnyApplet(void *context, void *block) {
    try {
        return handler(context, block);
    } catch (...) {
        return NTE_BAD_DATA;
    }
}

DWORD NotSupported(void *, void *) { return NTE_NOT_SUPPORTED; }

// ---- Instances ----

void Release(TRuTokenContext_ *context) {
    if (context == nullptr) return;
    delete context->processor;
    context->processor = nullptr;
    delete context;
}

DWORD RegisterModel(void *block, const ModelModule &module) {
    auto *registration = static_cast<TSupSysRegisterBlock_ *>(block);
    if (registration == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ *context = nullptr;
    try {
        context = new TRuTokenContext_(module.model);
    } catch (const std::bad_alloc &) {
        return NTE_NO_MEMORY;
    }
    if (const DWORD status = context->Status(); status != 0) {
        Release(context);
        return status;
    }
    context->model = module.model;
    context->processor = CreateProcessorForModel(context, module.model);
    if (context->processor == nullptr) {
        Release(context);
        return NTE_NO_MEMORY;
    }
    for (uint32_t applet = 0; applet < kAppletCount; ++applet)
        context->appletAvailable[applet] = module.applets[applet];
    context->pinpadFlags |= context->constHandler.VisualisationFlags();
    registration->handler_context = context;
    return 0;
}

template <ModuleIndex index>
DWORD Register(void *, void *block) {
    return RegisterModel(block, kModules[index]);
}

DWORD Duplicate(void *context, void *block) {
    if (context == nullptr || block == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ *copy = DuplicateRuTokenContext(*Of(context));
    if (copy == nullptr) return NTE_NO_MEMORY;
    *static_cast<void **>(block) = copy;
    return 0;
}

DWORD Free(void *context, void *) {
    Release(Of(context));
    return 0;
}

// ---- Names, numbers, flags ----

template <ModuleIndex index>
DWORD Name(void *, void *block) {
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (text == nullptr) return ERROR_INVALID_PARAMETER;
    const char *name = kModules[index].name;
    const size_t length = strlen(name);
    const bool asked = text->buffer != nullptr;
    if (asked && text->length >= length) memcpy(text->buffer, name, length + 1);
    const bool tooShort = asked && text->length < length;
    text->length = length;
    return tooShort ? ERROR_MORE_DATA : 0;
}

template <ModuleIndex index>
DWORD Ids(void *, void *block) {
    auto *ids = static_cast<TSupSysIdsBlock_ *>(block);
    if (ids == nullptr) return ERROR_INVALID_PARAMETER;
    ids->count = std::size(kModules[index].ids);
    ids->rows = kModules[index].ids;
    return 0;
}

DWORD Instance(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    *static_cast<TSupportResource_ **>(block) = &kRutokenResource;
    return 0;
}

DWORD Flags(void *, void *block) {
    auto *query = static_cast<TSupSysFlagBlock_ *>(block);
    if (query == nullptr) return ERROR_INVALID_PARAMETER;
    if (query->group != SUPSYS_FLAG_GROUP_MODULE) return ERROR_NOT_SUPPORTED;
    if (query->bits != nullptr) query->bits[0] = 0;
    query->count = kModuleFlagCount;
    return 0;
}

// ---- Applets, transport, provider ----

bool ProbesAppletOne(int32_t model) {
    return model == kRutokenModelEcp || model == kRutokenModelEcpSc || model == kRutokenModelPinPad;
}

DWORD SelectApplet(void *context, void *block) {
    try {
        TRuTokenContext_ *c = Of(context);
        const auto *asked = static_cast<const TSupSysFlagWord_ *>(block);
        if (c == nullptr || asked == nullptr) return ERROR_INVALID_PARAMETER;
        const uint32_t applet = asked->value;
        if (applet == kAppletEcp && ProbesAppletOne(c->model) && c->processor != nullptr) {
            c->processor->InitTokenProperties();
            if (c->applet1Disabled) return ERROR_FILE_NOT_FOUND;
        }
        if (applet >= std::size(c->appletAvailable) || !c->appletAvailable[applet]) return ERROR_FILE_NOT_FOUND;
        if (c->processor == nullptr) return ERROR_NOT_SUPPORTED;
        if (const DWORD status = c->processor->selectApplet(); status != 0) return status;
        c->applet = applet;
        return 0;
    } catch (...) {
        return ERROR_NOT_SUPPORTED;
    }
}

DWORD ConnectCarrierModule(void *context, void *block) {
    auto *transport = static_cast<TReaderTransport_ *>(block);
    TRuTokenContext_ *c = Of(context);
    if (c == nullptr || transport == nullptr) return ERROR_INVALID_PARAMETER;
    c->sendApdu = transport->SendAPDU;
    c->sendSimpleApdu = transport->SendSimpleAPDU;
    c->transportContext = transport->reader;
    transport->carrier_count = kAppletCount;
    return 0;
}

DWORD Lock(void *context, void *block) {
    if (block != nullptr) memcpy(Of(context)->storedPinArgs, block, sizeof Of(context)->storedPinArgs);
    return 0;
}

DWORD Unlock(void *, void *) { return 0; }

// The cached-password callback is the fourth entry of the provider's table.
constexpr size_t kStoredPinCallback = 3;

DWORD ProviderInfo(void *context, void *block) {
    const auto *info = static_cast<const TRdrProviderInfoBlock_ *>(block);
    if (info == nullptr) return ERROR_INVALID_PARAMETER;
    TRuTokenContext_ *c = Of(context);
    memcpy(c->storedPinArgs, info->context.words, sizeof c->storedPinArgs);
    c->storedPinCallback = reinterpret_cast<TRuTokenStoredPin_>(info->callbacks.words[kStoredPinCallback]);
    return 0;
}

// ---- Tables ----

constexpr AppletRow kNone{nullptr, nullptr, nullptr};
constexpr AppletRow kLock{Lock, Lock, nullptr};
constexpr AppletRow kUnlock{Unlock, Unlock, nullptr};
constexpr AppletRow kProviderInfo{ProviderInfo, ProviderInfo, nullptr};
constexpr AppletRow kGetParam{GetParamFiles, GetParamEcp, GetParamPkcs};
constexpr AppletRow kAuthInfo{GetAuthInfo, GetAuthInfo, GetAuthInfo};
constexpr AppletRow kPasswordType{PasswordType, PasswordType, PasswordType};
constexpr AppletRow kUnique{UniqueGet, UniqueGet, UniqueGet};
constexpr AppletRow kUserName{UserDefinedNameGet, UserDefinedNameGet, UserDefinedNameGet};
constexpr AppletRow kFolderOpen{FolderOpenFiles, FolderOpenEcp, FolderOpenPkcs};
constexpr AppletRow kFolderClose{FolderClose, FolderClose, FolderClosePkcs};
constexpr AppletRow kEnumOpen{nullptr, FolderEnumOpenEcp, FolderEnumOpenPkcs};
constexpr AppletRow kEnumNext{nullptr, FolderEnumNextEcp, FolderEnumNextPkcs};
constexpr AppletRow kEnumClose{nullptr, FolderEnumCloseEcp, FolderEnumClosePkcs};
constexpr AppletRow kLogout{Logout, Logout, Logout};
constexpr AppletRow kResetDefaultPin{ResetDefaultPin, ResetDefaultPin, ResetDefaultPin};
constexpr AppletRow kLogin{Login, Login, Login};
constexpr AppletRow kFolderClear{FolderClearFiles, FolderClearEcp, NotSupported};
constexpr AppletRow kFileOpen{FileOpenFiles, FileOpenEcp, FileOpenPkcs};
constexpr AppletRow kFileOpenPinPad{nullptr, FileOpenPinPad, FileOpenPkcs};
constexpr AppletRow kFileClose{FileClose, FileClose, FileClose};
constexpr AppletRow kFileUnlink{FileUnlinkFiles, FileUnlinkEcp, nullptr};
constexpr AppletRow kChangePin{ChangePin, ChangePin, ChangePin};
constexpr AppletRow kFileRead{FileReadFiles, FileReadEcp, FileReadPkcs};
constexpr AppletRow kFileWrite{FileWriteFiles, FileWriteEcp, nullptr};
constexpr AppletRow kFileChsize{FileChsizeFiles, FileChsizeEcp, nullptr};
constexpr AppletRow kFileChsizePinPad{nullptr, FileChsizePinPad, nullptr};
constexpr AppletRow kFileSize{FileSizeFiles, FileSizeEcp, FileSizePkcs};
constexpr AppletRow kAlgIds{nullptr, GetAlgIdInfo, GetAlgIdInfo};
constexpr AppletRow kNewKey{nullptr, NewKey, nullptr};
constexpr AppletRow kKeySet{nullptr, KeySet, nullptr};
constexpr AppletRow kSignature{nullptr, Signature, Signature};
constexpr AppletRow kAgreement{nullptr, Agreement, Agreement};
constexpr AppletRow kPubKeyParams{nullptr, PubKeyParamsEcp, PubKeyParamsPkcs};
constexpr AppletRow kSet2001{nullptr, nullptr, Set2001};
constexpr AppletRow kSet2001PinPad{nullptr, Set2001, Set2001};
constexpr AppletRow kSignaturePinPad{nullptr, PinPadSignature, PinPadSignature};
constexpr AppletRow kGetStoreFlags{nullptr, GetPinPadFlags, GetPinPadFlags};
constexpr AppletRow kSetStoreFlags{nullptr, SetPinPadFlags, SetPinPadFlags};
constexpr AppletRow kHashInit{nullptr, PinPadHashInit, PinPadHashInit};
constexpr AppletRow kHashData{nullptr, PinPadHashData, PinPadHashData};
constexpr AppletRow kHashValue{nullptr, PinPadHashValue, PinPadHashValue};
constexpr AppletRow kHashDestroy{nullptr, PinPadHashDestroy, PinPadHashDestroy};
constexpr AppletRow kFreeSpace{GetFreeSpace, GetFreeSpace, GetFreeSpace};

// The rows every table shares in front of and behind the ones that differ.
#define RUTOKEN_INFO_ROWS(index)                                                                                    \
    {SUPSYS_FUN_INFO_NAME, Name<index>}, {SUPSYS_FUN_INFO_INSTANCE, Instance}, {SUPSYS_FUN_CONTEXT_DUP, Duplicate}, \
        {SUPSYS_FUN_CONTEXT_FREE, Free}, {SUPSYS_FUN_INFO_IDS, Ids<index>}, {SUPSYS_FUN_INFO_FLAGS, Flags},         \
        {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport}, {SUPSYS_FUN_REGISTER, Register<index>}, {            \
        SUPSYS_FUN_UNREGISTER, Free                                                                                 \
    }
#define RUTOKEN_PARAM_ROWS                                                                        \
    {SUPSYS_FUN_GET_PARAM, ByApplet<kGetParam>}, {SUPSYS_FUN_GET_AUTH_INFO, ByApplet<kAuthInfo>}, \
        {SUPSYS_FUN_SELECT_APPLET, SelectApplet}, {                                               \
        SUPSYS_FUN_PASSWORD_TYPE, ByApplet<kPasswordType>                                         \
    }
#define RUTOKEN_FOLDER_ROWS                                                                                      \
    {SUPSYS_FUN_GET_ALGID_INFO, ByApplet<kAlgIds>}, {SUPSYS_FUN_CONNECT_CARRIER_MODULE, ConnectCarrierModule},   \
        {SUPSYS_FUN_UNIQUE_GET, ByApplet<kUnique>}, {SUPSYS_FUN_USER_DEFINED_NAME_GET, ByApplet<kUserName>},     \
        {SUPSYS_FUN_FOLDER_ENUM_OPEN, ByApplet<kEnumOpen>}, {SUPSYS_FUN_FOLDER_ENUM_NEXT, ByApplet<kEnumNext>},  \
        {SUPSYS_FUN_FOLDER_ENUM_CLOSE, ByApplet<kEnumClose>}, {SUPSYS_FUN_FOLDER_OPEN, ByApplet<kFolderOpen>}, { \
        SUPSYS_FUN_FOLDER_CLOSE, ByApplet<kFolderClose>                                                          \
    }
#define RUTOKEN_LOGIN_ROWS                                                                  \
    {SUPSYS_FUN_LOGOUT, ByApplet<kLogout>}, {SUPSYS_FUN_AUTH_CHALLENGE, ByApplet<kNone>}, { \
        SUPSYS_FUN_RESET_DEFAULT_PIN, ByApplet<kResetDefaultPin>                            \
    }
#define RUTOKEN_KEY_ROWS(signature)                                                     \
    {SUPSYS_FUN_NEW_KEY, ByApplet<kNewKey>}, {SUPSYS_FUN_KEY_SET, ByApplet<kKeySet>}, { \
        SUPSYS_FUN_SIGNATURE, ByApplet<signature>                                       \
    }

template <ModuleIndex index>
constexpr TSupSysFunction_ kStandard[46] = {
    RUTOKEN_INFO_ROWS(index),
    {SUPSYS_FUN_LOCK, ByApplet<kLock>},
    {SUPSYS_FUN_UNLOCK, ByApplet<kUnlock>},
    RUTOKEN_PARAM_ROWS,
    {SUPSYS_FUN_PROVIDER_INFO, ByApplet<kProviderInfo>},
    RUTOKEN_FOLDER_ROWS,
    RUTOKEN_LOGIN_ROWS,
    {SUPSYS_FUN_LOGIN, ByApplet<kLogin>},
    {SUPSYS_FUN_FOLDER_CLEAR, ByApplet<kFolderClear>},
    {SUPSYS_FUN_FILE_OPEN, ByApplet<kFileOpen>},
    {SUPSYS_FUN_FILE_CLOSE, ByApplet<kFileClose>},
    {SUPSYS_FUN_FILE_UNLINK, ByApplet<kFileUnlink>},
    {SUPSYS_FUN_CLEAR_TRIES, AnyApplet<ClearTries>},
    {SUPSYS_FUN_CHANGE_PIN, ByApplet<kChangePin>},
    {SUPSYS_FUN_FILE_READ, ByApplet<kFileRead>},
    {SUPSYS_FUN_FILE_WRITE, ByApplet<kFileWrite>},
    {SUPSYS_FUN_FILE_CHSIZE, ByApplet<kFileChsize>},
    {SUPSYS_FUN_FILE_SIZE, ByApplet<kFileSize>},
    RUTOKEN_KEY_ROWS(kSignature),
    {SUPSYS_FUN_GET_FREE_SPACE, ByApplet<kFreeSpace>},
    {SUPSYS_FUN_DH, ByApplet<kAgreement>},
    {SUPSYS_FUN_PUBKEY_PARAMS, ByApplet<kPubKeyParams>},
    {SUPSYS_FUN_SET_2001, ByApplet<kSet2001>},
};

// The PIN-pad has no provider-context rows and no free space, maps its own files and hashes on the token.
constexpr TSupSysFunction_ kPinPadTable[48] = {
    RUTOKEN_INFO_ROWS(kPinPad),
    RUTOKEN_PARAM_ROWS,
    RUTOKEN_FOLDER_ROWS,
    {SUPSYS_FUN_GET_HARDWARE_STORE_FLAGS, ByApplet<kGetStoreFlags>},
    {SUPSYS_FUN_SET_HARDWARE_STORE_FLAGS, ByApplet<kSetStoreFlags>},
    RUTOKEN_LOGIN_ROWS,
    {SUPSYS_FUN_HASH_INIT, ByApplet<kHashInit>},
    {SUPSYS_FUN_HASH_DATA, ByApplet<kHashData>},
    {SUPSYS_FUN_HASH_GETVAL, ByApplet<kHashValue>},
    {SUPSYS_FUN_HASH_DESTROY, ByApplet<kHashDestroy>},
    {SUPSYS_FUN_LOGIN, ByApplet<kLogin>},
    {SUPSYS_FUN_FOLDER_CLEAR, ByApplet<kFolderClear>},
    {SUPSYS_FUN_FILE_OPEN, ByApplet<kFileOpenPinPad>},
    {SUPSYS_FUN_FILE_CLOSE, ByApplet<kFileClose>},
    {SUPSYS_FUN_FILE_UNLINK, ByApplet<kFileUnlink>},
    {SUPSYS_FUN_CLEAR_TRIES, AnyApplet<ClearTries>},
    {SUPSYS_FUN_CHANGE_PIN, ByApplet<kChangePin>},
    {SUPSYS_FUN_FILE_READ, ByApplet<kFileRead>},
    {SUPSYS_FUN_FILE_WRITE, ByApplet<kFileWrite>},
    {SUPSYS_FUN_FILE_CHSIZE, ByApplet<kFileChsizePinPad>},
    {SUPSYS_FUN_FILE_SIZE, ByApplet<kFileSize>},
    RUTOKEN_KEY_ROWS(kSignaturePinPad),
    {SUPSYS_FUN_DH, ByApplet<kAgreement>},
    {SUPSYS_FUN_PUBKEY_PARAMS, ByApplet<kPubKeyParams>},
    {SUPSYS_FUN_SET_2001, ByApplet<kSet2001PinPad>},
};
#undef RUTOKEN_INFO_ROWS
#undef RUTOKEN_PARAM_ROWS
#undef RUTOKEN_FOLDER_ROWS
#undef RUTOKEN_LOGIN_ROWS
#undef RUTOKEN_KEY_ROWS

static_assert(supsys_table_sorted(kStandard<kEcp>) && supsys_table_sorted(kPinPadTable));

template <ModuleIndex index>
constexpr TSupSysFunctionTable_ kTable{std::size(kStandard<index>), kStandard<index>};
constexpr TSupSysFunctionTable_ kPinPadModule{std::size(kPinPadTable), kPinPadTable};

// The getters are found by the loader whatever the symbol visibility of the host binary.
const bool gettersKnown = [] {
    const struct {
        const char *name;
        const TSupSysFunctionTable_ *(*getter)();
    } getters[] = {
        {"rutoken_media_get_table", rutoken_media_get_table},
        {"rutokenecp_media_get_table", rutokenecp_media_get_table},
        {"rutokenlite_media_get_table", rutokenlite_media_get_table},
        {"rutokenecpsc_media_get_table", rutokenecpsc_media_get_table},
        {"rutokenlitesc2_media_get_table", rutokenlitesc2_media_get_table},
        {"rutokenpinpad_media_get_table", rutokenpinpad_media_get_table},
        {"rutokenfkcold_media_get_table", rutokenfkcold_media_get_table},
        {"rutokenecpm_media_get_table", rutokenecpm_media_get_table},
        {"rutokenecpmsc_media_get_table", rutokenecpmsc_media_get_table},
    };
    for (const auto &each : getters) support_register_builtin_symbol(each.name, reinterpret_cast<void *>(each.getter));
    return true;
}();

}  // namespace
}  // namespace zt::rutoken

extern "C" {

const TSupSysFunctionTable_ *rutoken_media_get_table(void) { return &zt::rutoken::kTable<zt::rutoken::kS>; }
const TSupSysFunctionTable_ *rutokenecp_media_get_table(void) { return &zt::rutoken::kTable<zt::rutoken::kEcp>; }
const TSupSysFunctionTable_ *rutokenlite_media_get_table(void) { return &zt::rutoken::kTable<zt::rutoken::kLite>; }
const TSupSysFunctionTable_ *rutokenecpsc_media_get_table(void) { return &zt::rutoken::kTable<zt::rutoken::kEcpSc>; }
const TSupSysFunctionTable_ *rutokenlitesc2_media_get_table(void) {
    return &zt::rutoken::kTable<zt::rutoken::kLiteSc2>;
}
const TSupSysFunctionTable_ *rutokenpinpad_media_get_table(void) { return &zt::rutoken::kPinPadModule; }
const TSupSysFunctionTable_ *rutokenfkcold_media_get_table(void) { return &zt::rutoken::kTable<zt::rutoken::kFkcOld>; }
const TSupSysFunctionTable_ *rutokenecpm_media_get_table(void) { return &zt::rutoken::kTable<zt::rutoken::kEcpM>; }
const TSupSysFunctionTable_ *rutokenecpmsc_media_get_table(void) { return &zt::rutoken::kTable<zt::rutoken::kEcpMSc>; }

}  // extern "C"
