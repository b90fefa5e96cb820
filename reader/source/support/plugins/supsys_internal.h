// Pieces that the dispatcher, the lists and the registration share inside the support runtime.
#pragma once

#include <stdint.h>

#include <string>

#include <winapi/types.h>

#include "support/supsys.h"

namespace support::supsys {

// 0x80100017: the end of an enumeration, and a getter name too long to look up.
// 1154: a module that registered but is not initialised.
inline constexpr DWORD kModuleNotInitialised = 1154u;
// 4316: the message catalogue has no such text.
inline constexpr DWORD kNoCatalogueText = 4316u;

// The string convention: at most capacity (*length) characters into buffer (capacity + 1 bytes), the byte
// at index capacity cleared, the whole length returned in *length. A null buffer only reports the length.
void copy_text(const std::string &text, size_t *length, char *buffer);

// Owned copy of a text (null stays null); false when memory ran out.
bool duplicate_text(const char *text, char **copy);

// The list module instance of the list an instance belongs to; null when it belongs to none.
const TSupSysContext_ *list_module_of(const TSupSysContext_ *instance);

// The list's base path (e.g. "\CONFIG\KeyDevices\"); false when the list module cannot give it.
bool list_base_path(const TSupSysList_ *list, std::string &path);

// Nickname as a string; the dispatcher's status on failure.
DWORD nickname_of(const TSupSysContext_ *instance, std::string &nickname);

// Frees an instance's names and the instance, without telling the module.
void release_instance(TSupSysContext_ *instance);

// Item removal, with the list's item mutex held: a referenced item is only marked for deletion; any
// other is unlinked and destroyed (with SUPSYS_FUN_UNREGISTER {flag} and SUPSYS_FUN_ITEM_FREE first
// when flag is non-zero).
void remove_item(TSupSysList_ *list, TSupSysListItem_ *item, uint32_t flag);
// Destroys an item that is no longer in the chain.
void destroy_item(TSupSysList_ *list, TSupSysListItem_ *item, uint32_t flag);

// The connect block of a connect string (null for none), with its standard port.
void fill_connect_block(TSupSysConnectBlock_ &block, const char *connect);

// Copies a configuration string value; the store's status.
DWORD read_config_string(const std::string &path, std::string &value);

}  // namespace support::supsys
