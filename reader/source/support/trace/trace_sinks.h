// The emitters that support_print_init and support_print_init2 put into a context: the system log at
// informational or error severity, and the process's standard output.
#pragma once

#include "support/trace.h"

namespace support::trace {

struct SimpleEmitterSet {
    TSupportDbEmitter_ d, e, c, el;
    TSupportDbHexEmitter_ el_hex;
};

struct ExtendedEmitterSet {
    TSupportDbExtEmitter_ d, e, c, el, fifth;
};

const SimpleEmitterSet &default_simple_emitters();
const ExtendedEmitterSet &default_extended_emitters();

}  // namespace support::trace
