// The directory readers' test support.
#include "reader_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fat12_internal.h"
#include "reader/fat12.h"
#include "support/modules.h"
#include "support/rdrlist.h"

namespace reader_test {

ReaderList::ReaderList() {
    // Names the module's object, so that its built-in getters are linked into the tests.
    EXPECT_NE(hdimage_reader_get_table(), nullptr);
    EXPECT_EQ(rdr_register_start(&list_), 0u);
    EXPECT_EQ(supsys_register_all(list_), 0u);
}

ReaderList::~ReaderList() {
    if (list_ != nullptr) supsys_unregister_all(list_, 1);
}

TSupSysContext_ *ReaderList::Find(const char *nickname) const {
    TSupSysContext_ *instance = nullptr;
    return supsys_find_nickname(list_, nickname, &instance) == 0 ? instance : nullptr;
}

std::string BasePath(const TSupSysContext_ *instance) {
    const auto *reader = static_cast<const TFat12Context_ *>(instance->handler_context);
    return reader != nullptr && reader->base_path != nullptr ? reader->base_path : "";
}

mode_t ModeOf(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteScript(const std::string &path, const std::string &body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
}

int InChild(const std::function<int()> &body) {
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace reader_test
