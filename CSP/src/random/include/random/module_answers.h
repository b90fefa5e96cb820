// Answers that every random-source module of the engine gives the same way.
#pragma once

#include <winapi/types.h>

namespace zt::random {

// SUPSYS_FUN_INFO_FLAGS: flag group 1 is a set of six clear bits (a shorter buffer gets the first ones);
// any other group is not supported.
DWORD AnswerModuleFlags(void *context, void *block);
// SUPSYS_FUN_INFO_NICKNAME and SUPSYS_FUN_RANDOM_TYPE with the module's own values.
DWORD AnswerNickname(void *block, const char *nickname);
DWORD AnswerType(void *block, DWORD type);

}  // namespace zt::random
