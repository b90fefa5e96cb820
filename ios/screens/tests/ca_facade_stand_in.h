// The CA facade as zt_screens_tests defines it: the test binary's definitions of the facade's functions come
// before libzentaro.so's, so the screens' calls reach them, and each test sets what they answer and reads what
// the screens handed over.
#pragma once

#include <enroll/ios_kvca_communication.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ca_screen_test {
struct FacadeScript {
    long result = 0;
    int status = 0;
    std::vector<std::string> names, displayNames;
    std::vector<CARequestRow> rows;
    int calls = 0;
    CAConnectionData last;
    // The template screen's calls.
    std::map<uint32_t, std::string> providers;
    std::string templateName, request, sent;
    long sendResult = 0;
    bool progressShown = false;
};
// Defined with the CA screen's tests, beside the stand-ins.
extern FacadeScript g_facade;
}  // namespace ca_screen_test
