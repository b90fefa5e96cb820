// The test reader module as a program reaches it: loaded once by its path, registered in the working tree's
// configuration, and each instance's state through the module's exported functions. Only the configuration
// store's interface is used, so a program linked against the engine library writes into that library's store.
#pragma once

#include <stdint.h>

#include <initializer_list>

#include "test_reader.h"

namespace test_reader::registry {

// The module (null when it does not load; dlerror() tells why). The engine loads the same file, so both see one
// library and one set of states.
void *Module();
// The module's file name, under which the configuration finds its path.
extern const char kLibrary[];
// Registers the module with one section per connect string (lower case), in place of the sections of earlier
// tests; 0 or the configuration store's error. The instances' states are left as they are.
uint32_t RegisterReaders(std::initializer_list<const char *> connects);
// The state of the instance of a connect string (made on first use); null without the module.
State *StateOf(const char *connect);
// Stores a SESPAKE password point on the instance's card as its owner would (salt: 16 bytes in the card's order).
bool SetSespakePassword(const char *connect, uint32_t kind, uint32_t curveId, const char *password,
                        const uint8_t *cardSalt, uint8_t ind);

}  // namespace test_reader::registry
