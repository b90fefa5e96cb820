// The PC/SC reader's function table and group table, and their getters, which are also the loader's built-in
// symbols.
#include <iterator>

#include "pcsc/pcsc_reader.h"
#include "pcsc_reader_internal.h"
#include "support/modules.h"

namespace zt::pcsc {
namespace {

constexpr TSupSysFunction_ kReader[] = {
    {SUPSYS_FUN_INFO_NICKNAME, InfoNickname},
    {SUPSYS_FUN_INFO_NAME, InfoName},
    {SUPSYS_FUN_INFO_INSTANCE, InfoInstance},
    {SUPSYS_FUN_CONTEXT_DUP, Duplicate},
    {SUPSYS_FUN_CONTEXT_FREE, FreeHandlerContext},
    {SUPSYS_FUN_INFO_IDS, InfoIds},
    {SUPSYS_FUN_INFO_FLAGS, ReaderFlags},
    {SUPSYS_FUN_CALL_WRAPPER, CallWrapper},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_INFO_APPLET_TERM, AppletTerm},
    {SUPSYS_FUN_CARRIER_TYPE, CarrierType},
    {SUPSYS_FUN_REGISTER, Register},
    {SUPSYS_FUN_UNREGISTER, Unregister},
    {SUPSYS_FUN_LOCK, Lock},
    {SUPSYS_FUN_UNLOCK, Unlock},
    {SUPSYS_FUN_CONNECT_CARRIER, ConnectCarrier},
    {SUPSYS_FUN_DISCONNECT_CARRIER, DisconnectCarrier},
    {SUPSYS_FUN_GET_PARAM, GetParam},
    {SUPSYS_FUN_SELECT_APPLET, SelectApplet},
    {SUPSYS_FUN_PROVIDER_INFO, ProviderInfo},
    {SUPSYS_FUN_SET_SM_STATE, SmState},
    {SUPSYS_FUN_FOLDER_ENUM_OPEN, FolderEnumOpen},
    {SUPSYS_FUN_FOLDER_ENUM_NEXT, FolderEnumNext},
    {SUPSYS_FUN_FOLDER_ENUM_CLOSE, FolderEnumClose},
    {SUPSYS_FUN_HASH_INIT, HashInit},
    {SUPSYS_FUN_HASH_DATA, HashData},
    {SUPSYS_FUN_HASH_GETVAL, HashValue},
    {SUPSYS_FUN_HASH_DESTROY, HashDestroy},
};

constexpr TSupSysFunction_ kGroup[] = {
    {SUPSYS_FUN_INFO_INSTANCE, InfoInstance},      {SUPSYS_FUN_INFO_FLAGS, GroupFlags},
    {SUPSYS_FUN_GROUP_ENUM_OPEN, GroupEnumOpen},   {SUPSYS_FUN_GROUP_ENUM_NEXT, GroupEnumNext},
    {SUPSYS_FUN_GROUP_ENUM_CLOSE, GroupEnumClose}, {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
};

static_assert(std::size(kReader) == 28 && supsys_table_sorted(kReader));
static_assert(std::size(kGroup) == 6 && supsys_table_sorted(kGroup));

constexpr TSupSysFunctionTable_ kReaderTable{std::size(kReader), kReader};
constexpr TSupSysFunctionTable_ kGroupTable{std::size(kGroup), kGroup};

// The getters are found by the loader whatever the symbol visibility of the host binary.
const bool gettersKnown = [] {
    support_register_builtin_symbol("pcsc_reader_get_table", reinterpret_cast<void *>(&pcsc_reader_get_table));
    support_register_builtin_symbol("pcsc_reader_get_group_table",
                                    reinterpret_cast<void *>(&pcsc_reader_get_group_table));
    return true;
}();

}  // namespace
}  // namespace zt::pcsc

extern "C" {

const TSupSysFunctionTable_ *pcsc_reader_get_table(void) { return &zt::pcsc::kReaderTable; }
const TSupSysFunctionTable_ *pcsc_reader_get_group_table(void) { return &zt::pcsc::kGroupTable; }

}  // extern "C"
