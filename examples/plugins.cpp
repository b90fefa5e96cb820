// A reader module built into the host: configured in the store, registered into the reader list, then
// found and called by function id through the dispatcher.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <string>
#include <vector>

#include "support/modules.h"
#include "support/rdrlist.h"
#include "support/registry.h"
#include "support/supsys.h"
#include "support/syslog.h"

namespace {

DWORD nickname(void *, void *block) {
    strcpy(static_cast<char *>(block), "DEMO");
    return 0;
}

DWORD name(void *, void *block) {
    static const char text[] = "Demo reader";
    auto *answer = static_cast<TSupSysStringBlock_ *>(block);
    if (answer->buffer != nullptr) {
        const size_t copied = answer->length < strlen(text) ? answer->length : strlen(text);
        memcpy(answer->buffer, text, copied);
        answer->buffer[copied] = '\0';
    }
    answer->length = strlen(text);
    return 0;
}

DWORD version(void *, void *block) {
    *static_cast<TSupSysVersionBlock_ *>(block) = {SUPSYS_MODULE_VERSION, 0, 0};
    return 0;
}

// Reports a made-up free space, in proportion to the port the instance is bound to.
DWORD free_space(void *context, void *block) {
    static_cast<TSupSysSizeBlock_ *>(block)->size = 1024u * reinterpret_cast<uintptr_t>(context);
    return 0;
}

DWORD register_instance(void *, void *block) {
    auto *registration = static_cast<TSupSysRegisterBlock_ *>(block);
    registration->handler_context = reinterpret_cast<void *>(registration->section_length);
    return 0;
}

constexpr TSupSysFunction_ functions[] = {
    {SUPSYS_FUN_INFO_NICKNAME, nickname},      {SUPSYS_FUN_INFO_NAME, name},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, version}, {SUPSYS_FUN_REGISTER, register_instance},
    {SUPSYS_FUN_GET_FREE_SPACE, free_space},
};
static_assert(supsys_table_sorted(functions));
const TSupSysFunctionTable_ table = {std::size(functions), functions};

const TSupSysFunctionTable_ *demo_reader_get_table() { return &table; }

// The engine's system-log lines are kept for the end: setting up the working tree and looking for the readers'
// libraries leave lines that read as failures although nothing here fails.
std::vector<std::string> log_lines;

void keep_log_line(int, const char *line) { log_lines.emplace_back(line); }

// The kept lines go to a file beside the working tree (the base folder the demo names), else nowhere.
void report_log_lines() {
    const char *base = getenv("ZENTARO_BASE_DIR");
    if (base == nullptr || *base == '\0') return;
    const std::string path = std::string(base) + "/plugins-system-log.txt";
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr) return;
    for (const std::string &line : log_lines) fprintf(file, "%s\n", line.c_str());
    fclose(file);
    printf(
        "system log: %zu lines in %s (expected: the readers' libraries are built in here, so opening them "
        "fails and the built-in getters stand in)\n",
        log_lines.size(), path.c_str());
}

}  // namespace

int main() {
    support_syslog_set_sink(keep_log_line);
    support_register_builtin_symbol("demo_reader_get_table", reinterpret_cast<void *>(demo_reader_get_table));
    // The library named in the configuration does not exist: its getter is found among the built-in ones.
    support_registry_put_string("\\config\\apppath\\libdemo.so", "/nonexistent/libdemo.so");
    support_registry_put_string("\\CONFIG\\KeyDevices\\Demo\\DLL", "libdemo.so");
    support_registry_put_section("\\CONFIG\\KeyDevices\\Demo\\Default");
    support_registry_put_string("\\CONFIG\\KeyDevices\\Demo\\COM2\\Name", "Demo reader on the second port");

    TSupSysList_ *readers = nullptr;
    if (rdr_register_start(&readers) != 0 || supsys_register_all(readers) != 0) {
        puts("registration failed");
        return 1;
    }
    TSupSysFind_ *find = nullptr;
    supsys_find_open(readers, &find);
    TSupSysContext_ *reader = nullptr;
    while (supsys_find_next(find, &reader) == 0) {
        char name[128];
        size_t length = sizeof name - 1;
        supsys_register_name(reader, &length, name);
        TSupSysSizeBlock_ space{};
        const DWORD rc = supsys_call(reader, SUPSYS_FUN_GET_FREE_SPACE, &space);
        printf("reader \"%s\" (state %u): free space %llu, status %u; logout gives %u (not supported)\n", name,
               reader->state, static_cast<unsigned long long>(space.size), rc,
               supsys_call(reader, SUPSYS_FUN_LOGOUT, nullptr));
        supsys_context_free(reader);
    }
    supsys_find_close(find);
    supsys_unregister_all(readers, 1);

    support_registry_delete_section("\\CONFIG\\KeyDevices\\Demo", nullptr);
    support_registry_delete_param("\\config\\apppath\\libdemo.so", nullptr);
    report_log_lines();
    return 0;
}
