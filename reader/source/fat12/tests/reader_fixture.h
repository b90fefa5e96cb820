// What the directory readers' tests share: the reader list registered from the configuration store, file
// modes, scripts written for a test, and bodies run in a child process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "support/supsys.h"

namespace reader_test {

// The registry's reader list over the configuration as it stands.
class ReaderList {
public:
    ReaderList();
    ~ReaderList();
    ReaderList(const ReaderList &) = delete;
    ReaderList &operator=(const ReaderList &) = delete;
    // A duplicate of the instance with this nickname (freed by the caller), or null.
    TSupSysContext_ *Find(const char *nickname) const;

private:
    TSupSysList_ *list_ = nullptr;
};

// The instance's handler context folder as a path ("" when it has none).
std::string BasePath(const TSupSysContext_ *instance);
mode_t ModeOf(const std::string &path);
std::string ReadFile(const std::string &path);
// Writes an executable /bin/sh script.
void WriteScript(const std::string &path, const std::string &body);
// Runs body in a forked child and answers its exit status (-1 when it did not exit normally).
int InChild(const std::function<int()> &body);

}  // namespace reader_test
