// The recorder's settings are read once per process; tests that need another setting read them again.
#pragma once

namespace support::lckrec {

void reread_settings();

}  // namespace support::lckrec
