// The function tables of the four directory readers and the fat12 drive group, and their getters, which
// are also the loader's built-in symbols.
#include <iterator>

#include "fat12_internal.h"
#include "reader/fat12.h"
#include "support/modules.h"

namespace zt::reader {
namespace {

constexpr TSupSysFunction_ kFat12[] = {
    {SUPSYS_FUN_INFO_NICKNAME, InfoNickname},
    {SUPSYS_FUN_INFO_NAME, InfoName},
    {SUPSYS_FUN_INFO_INSTANCE, InfoInstance},
    {SUPSYS_FUN_CONTEXT_DUP, DuplicateWithMutex},
    {SUPSYS_FUN_CONTEXT_FREE, FreeHandlerContext},
    {SUPSYS_FUN_INFO_FLAGS, FlagsA},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_REGISTER, RegisterDrive},
    {SUPSYS_FUN_UNREGISTER, Unregister},
    {SUPSYS_FUN_CONNECT, Connect},
    {SUPSYS_FUN_DISCONNECT, Disconnect},
    {SUPSYS_FUN_LOCK, Mount},
    {SUPSYS_FUN_UNLOCK, Unmount},
    {SUPSYS_FUN_CONNECT_CARRIER, ConnectCarrier},
    {SUPSYS_FUN_DISCONNECT_CARRIER, DisconnectCarrier},
    {SUPSYS_FUN_GET_PARAM, GetParam},
    {SUPSYS_FUN_PASSWORD_TYPE, PasswordType},
    {SUPSYS_FUN_GET_TEXT_INFO, TextInfo},
    {SUPSYS_FUN_FOLDER_ENUM_OPEN, SnapshotEnumOpen},
    {SUPSYS_FUN_FOLDER_ENUM_NEXT, SnapshotEnumNext},
    {SUPSYS_FUN_FOLDER_ENUM_CLOSE, SnapshotEnumClose},
    {SUPSYS_FUN_FOLDER_OPEN, FolderOpen},
    {SUPSYS_FUN_FOLDER_CLOSE, FolderClose},
    {SUPSYS_FUN_FOLDER_CLEAR, FolderClear},
    {SUPSYS_FUN_FILE_OPEN, FileOpen},
    {SUPSYS_FUN_FILE_CLOSE, FileClose},
    {SUPSYS_FUN_FILE_UNLINK, FileUnlink},
    {SUPSYS_FUN_FILE_READ, FileRead},
    {SUPSYS_FUN_FILE_WRITE, FileWrite},
    {SUPSYS_FUN_FILE_CHSIZE, FileChangeSize},
    {SUPSYS_FUN_FILE_SIZE, FileLength},
};

constexpr TSupSysFunction_ kFat12Group[] = {
    {SUPSYS_FUN_INFO_INSTANCE, InfoInstance},      {SUPSYS_FUN_INFO_FLAGS, GroupFlags},
    {SUPSYS_FUN_GROUP_ENUM_OPEN, GroupEnumOpen},   {SUPSYS_FUN_GROUP_ENUM_NEXT, GroupEnumNext},
    {SUPSYS_FUN_GROUP_ENUM_CLOSE, GroupEnumClose}, {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
};

// hdimage and hsm differ in their registration, ids and support flags only.
#define ZT_KEY_FOLDER_TABLE(name, registration, ids, flags)    \
    constexpr TSupSysFunction_ name[] = {                      \
        {SUPSYS_FUN_INFO_INSTANCE, InfoInstance},              \
        {SUPSYS_FUN_CONTEXT_DUP, DuplicatePlain},              \
        {SUPSYS_FUN_CONTEXT_FREE, FreeHandlerContext},         \
        {SUPSYS_FUN_INFO_IDS, ids},                            \
        {SUPSYS_FUN_INFO_FLAGS, flags},                        \
        {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport}, \
        {SUPSYS_FUN_REGISTER, registration},                   \
        {SUPSYS_FUN_UNREGISTER, Unregister},                   \
        {SUPSYS_FUN_LOCAL_MACHINE, LocalMachine},              \
        {SUPSYS_FUN_GET_PARAM, GetParam},                      \
        {SUPSYS_FUN_PASSWORD_TYPE, PasswordType},              \
        {SUPSYS_FUN_GET_TEXT_INFO, TextInfo},                  \
        {SUPSYS_FUN_FOLDER_ENUM_OPEN, DirectEnumOpen},         \
        {SUPSYS_FUN_FOLDER_ENUM_NEXT, DirectEnumNext},         \
        {SUPSYS_FUN_FOLDER_ENUM_CLOSE, DirectEnumClose},       \
        {SUPSYS_FUN_FOLDER_OPEN, FolderOpen},                  \
        {SUPSYS_FUN_FOLDER_CLOSE, FolderClose},                \
        {SUPSYS_FUN_FOLDER_CLEAR, FolderClear},                \
        {SUPSYS_FUN_FILE_OPEN, FileOpen},                      \
        {SUPSYS_FUN_FILE_CLOSE, FileClose},                    \
        {SUPSYS_FUN_FILE_UNLINK, FileUnlink},                  \
        {SUPSYS_FUN_FILE_READ, FileRead},                      \
        {SUPSYS_FUN_FILE_WRITE, FileWrite},                    \
        {SUPSYS_FUN_FILE_CHSIZE, FileChangeSize},              \
        {SUPSYS_FUN_FILE_SIZE, FileLength},                    \
    }

ZT_KEY_FOLDER_TABLE(kHdimage, RegisterHdimage, IdsHdimage, FlagsB);
ZT_KEY_FOLDER_TABLE(kHsm, RegisterHsm, IdsHsm, FlagsC);
#undef ZT_KEY_FOLDER_TABLE

constexpr TSupSysFunction_ kDefault[] = {
    {SUPSYS_FUN_INFO_NICKNAME, InfoNickname},
    {SUPSYS_FUN_INFO_NAME, InfoName},
    {SUPSYS_FUN_INFO_INSTANCE, InfoInstance},
    {SUPSYS_FUN_CONTEXT_DUP, DuplicateWithMutex},
    {SUPSYS_FUN_CONTEXT_FREE, FreeHandlerContext},
    {SUPSYS_FUN_INFO_IDS, IdsDefault},
    {SUPSYS_FUN_INFO_FLAGS, FlagsA},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_CARRIER_TYPE, CarrierType},
    {SUPSYS_FUN_REGISTER, RegisterItem},
    {SUPSYS_FUN_UNREGISTER, Unregister},
    {SUPSYS_FUN_CONNECT, Connect},
    {SUPSYS_FUN_DISCONNECT, Disconnect},
    {SUPSYS_FUN_LOCK, ScriptLock},
    {SUPSYS_FUN_UNLOCK, ScriptUnlock},
    {SUPSYS_FUN_CONNECT_CARRIER, ConnectCarrier},
    {SUPSYS_FUN_DISCONNECT_CARRIER, DisconnectCarrier},
    {SUPSYS_FUN_GET_PARAM, GetParam},
    {SUPSYS_FUN_PASSWORD_TYPE, PasswordType},
    {SUPSYS_FUN_FOLDER_ENUM_OPEN, SnapshotEnumOpen},
    {SUPSYS_FUN_FOLDER_ENUM_NEXT, SnapshotEnumNext},
    {SUPSYS_FUN_FOLDER_ENUM_CLOSE, SnapshotEnumClose},
    {SUPSYS_FUN_FOLDER_OPEN, FolderOpen},
    {SUPSYS_FUN_FOLDER_CLOSE, FolderClose},
    {SUPSYS_FUN_FOLDER_CLEAR, FolderClear},
    {SUPSYS_FUN_FILE_OPEN, FileOpen},
    {SUPSYS_FUN_FILE_CLOSE, FileClose},
    {SUPSYS_FUN_FILE_UNLINK, FileUnlink},
    {SUPSYS_FUN_FILE_READ, FileRead},
    {SUPSYS_FUN_FILE_WRITE, FileWrite},
    {SUPSYS_FUN_FILE_CHSIZE, FileChangeSize},
    {SUPSYS_FUN_FILE_SIZE, FileLength},
};

static_assert(std::size(kFat12) == 31 && supsys_table_sorted(kFat12));
static_assert(std::size(kFat12Group) == 6 && supsys_table_sorted(kFat12Group));
static_assert(std::size(kHdimage) == 25 && supsys_table_sorted(kHdimage));
static_assert(std::size(kHsm) == 25 && supsys_table_sorted(kHsm));
static_assert(std::size(kDefault) == 32 && supsys_table_sorted(kDefault));

constexpr TSupSysFunctionTable_ kFat12Table{std::size(kFat12), kFat12};
constexpr TSupSysFunctionTable_ kFat12GroupTable{std::size(kFat12Group), kFat12Group};
constexpr TSupSysFunctionTable_ kHdimageTable{std::size(kHdimage), kHdimage};
constexpr TSupSysFunctionTable_ kHsmTable{std::size(kHsm), kHsm};
constexpr TSupSysFunctionTable_ kDefaultTable{std::size(kDefault), kDefault};

// The getters are found by the loader whatever the symbol visibility of the host binary.
const bool gettersKnown = [] {
    support_register_builtin_symbol("fat12_reader_get_table", reinterpret_cast<void *>(&fat12_reader_get_table));
    support_register_builtin_symbol("fat12_reader_get_group_table",
                                    reinterpret_cast<void *>(&fat12_reader_get_group_table));
    support_register_builtin_symbol("hdimage_reader_get_table", reinterpret_cast<void *>(&hdimage_reader_get_table));
    support_register_builtin_symbol("hsm_reader_get_table", reinterpret_cast<void *>(&hsm_reader_get_table));
    support_register_builtin_symbol("default_reader_get_table", reinterpret_cast<void *>(&default_reader_get_table));
    return true;
}();

}  // namespace
}  // namespace zt::reader

extern "C" {

const TSupSysFunctionTable_ *fat12_reader_get_table(void) { return &zt::reader::kFat12Table; }
const TSupSysFunctionTable_ *fat12_reader_get_group_table(void) { return &zt::reader::kFat12GroupTable; }
const TSupSysFunctionTable_ *hdimage_reader_get_table(void) { return &zt::reader::kHdimageTable; }
const TSupSysFunctionTable_ *hsm_reader_get_table(void) { return &zt::reader::kHsmTable; }
const TSupSysFunctionTable_ *default_reader_get_table(void) { return &zt::reader::kDefaultTable; }

}  // extern "C"
