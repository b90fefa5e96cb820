// The folder enumeration of the functional modules: the card names its folders one SELECT at a time, and the names
// are kept in the context until the enumeration is closed.
#include <string.h>

#include "ic_fkc.h"

namespace zt::ic_fkc {

DWORD long_name_info_folder_enum_open(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, kFunctional); status != 0) return status;
    auto &enumeration = *static_cast<TRdrFolderEnum_ *>(block);
    TIcFkcContext_ &c = *Of(context);
    c.folder_count = 0;
    c.enum_position = 0;
    for (size_t i = 0; i < kFolderNames; ++i) {
        Answer answer;
        if (Send(c, Apdu(0x00, 0xA4, 0x00, i == 0 ? 0x00 : 0x02), &answer) != 0) break;
        if (answer.length >= kFolderNameRoom) break;
        memcpy(c.folder_names[c.folder_count], answer.bytes(), answer.length);
        c.folder_names[c.folder_count][answer.length] = '\0';
        ++c.folder_count;
    }
    enumeration.name_capacity = kFolderNameRoom;
    return 0;
}

DWORD ic_info_folder_enum_next(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, kFunctional); status != 0) return status;
    auto &enumeration = *static_cast<TRdrFolderEnum_ *>(block);
    if (enumeration.name == nullptr || enumeration.name_capacity < kFolderNameRoom) return ERROR_INVALID_PARAMETER;
    TIcFkcContext_ &c = *Of(context);
    if (c.enum_position >= c.folder_count) return ERROR_FILE_NOT_FOUND;
    const char *name = c.folder_names[c.enum_position++];
    const size_t length = strnlen(name, kFolderNameRoom - 1);
    memcpy(enumeration.name, name, length + 1);
    enumeration.name_capacity = length;
    return 0;
}

DWORD ic_info_folder_enum_close(void *context, void *) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    Of(context)->folder_count = 0;
    Of(context)->enum_position = 0;
    return 0;
}

}  // namespace zt::ic_fkc
