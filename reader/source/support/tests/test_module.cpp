// A reader module built as a shared library of its own, for the loader tests: it is found only through
// "\config\apppath\" and answers a few ids, one of which reports what it was registered with.
#include <string.h>

#include <string>

#include "support/supsys.h"

namespace {

struct Context {
    std::string section;
};

DWORD nickname(void *, void *block) {
    strcpy(static_cast<char *>(block), "TESTMOD");
    return 0;
}

DWORD version(void *, void *block) {
    *static_cast<TSupSysVersionBlock_ *>(block) = {SUPSYS_MODULE_VERSION, 0, 0};
    return 0;
}

DWORD register_module(void *, void *block) {
    auto *registration = static_cast<TSupSysRegisterBlock_ *>(block);
    registration->handler_context = new Context{std::string(registration->section, registration->section_length)};
    return 0;
}

DWORD unregister_module(void *context, void *) {
    delete static_cast<Context *>(context);
    return 0;
}

DWORD duplicate(void *context, void *block) {
    *static_cast<void **>(block) = new Context(*static_cast<Context *>(context));
    return 0;
}

DWORD free_context(void *context, void *) {
    delete static_cast<Context *>(context);
    return 0;
}

// Answers the section it was registered for, as the unique name of its carrier.
DWORD unique(void *context, void *block) {
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    const std::string &section = static_cast<Context *>(context)->section;
    if (text->buffer != nullptr) {
        const size_t copied = section.size() < text->length ? section.size() : text->length;
        memcpy(text->buffer, section.data(), copied);
        text->buffer[copied] = '\0';
    }
    text->length = section.size();
    return 0;
}

constexpr TSupSysFunction_ functions[] = {
    {SUPSYS_FUN_INFO_NICKNAME, nickname},    {SUPSYS_FUN_CONTEXT_DUP, duplicate},
    {SUPSYS_FUN_CONTEXT_FREE, free_context}, {SUPSYS_FUN_INFO_VERSIONSUPPORT, version},
    {SUPSYS_FUN_REGISTER, register_module},  {SUPSYS_FUN_UNREGISTER, unregister_module},
    {SUPSYS_FUN_UNIQUE_GET, unique},
};
static_assert(supsys_table_sorted(functions));

const TSupSysFunctionTable_ table = {std::size(functions), functions};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TSupSysFunctionTable_ *testmod_reader_get_table(void) {
    return &table;
}
