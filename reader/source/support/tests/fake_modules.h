// Built-in test modules whose answers a test sets: a plain module and a group module with its devices.
// Their getters are made known to the loader under "fake_reader_get_table",
// "fakegroup_reader_get_table" and "fakegroup_reader_get_group_table".
#pragma once

#include <string>
#include <vector>

#include "support/resource.h"
#include "support/supsys.h"

namespace fake {

struct Behaviour {
    std::string nickname = "FAKE";
    DWORD register_status = 0;
    DWORD connect_valid_status = 0;
    uint32_t version = SUPSYS_MODULE_VERSION;
    std::vector<std::string> validated;  // connect strings that SUPSYS_FUN_CONNECT_VALID saw ("" for none)
    std::vector<uint32_t> ports;  // and their standard ports
    std::vector<std::string> devices;  // what the group module reports
    bool group_lists_devices = true;  // flag 5 of group 1 of the group module
};

// Reset for each test by reset().
Behaviour &behaviour();
void reset();

const TSupSysFunctionTable_ *plain_table();
const TSupSysFunctionTable_ *group_table();
// The catalogue descriptor of the test modules (its catalogue holds no texts).
TSupportResource_ *resource();
void register_getters();

}  // namespace fake
