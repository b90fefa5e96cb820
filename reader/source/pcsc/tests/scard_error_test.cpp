// The mapping of PC/SC results to reader results, as one table.
#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "pcsc/smartcard_manager.h"

namespace {

TEST(ScardError, MapsEveryPcscResultToItsReaderResult) {
    const struct {
        DWORD in, out;
    } cases[] = {
        {0, 0},
        {0x252D1302u, 0x252D1302u},  // reader request codes pass unchanged
        {0x252D1000u, 0x252D1000u},
        {0xFFFFFFFFu, 0xFFFFFFFFu},  // every bit of the request mask set
        {SCARD_E_CANCELLED, SCARD_W_CANCELLED_BY_USER},
        {SCARD_E_SYSTEM_CANCELLED, SCARD_W_CANCELLED_BY_USER},
        {SCARD_E_NO_MEMORY, NTE_NO_MEMORY},
        {SCARD_E_UNKNOWN_READER, SCARD_E_READER_UNAVAILABLE},
        {SCARD_E_TIMEOUT, SCARD_E_READER_UNAVAILABLE},
        {SCARD_E_COMM_ERROR, SCARD_E_READER_UNAVAILABLE},
        {SCARD_E_READER_UNAVAILABLE, SCARD_E_READER_UNAVAILABLE},
        {SCARD_E_READER_UNSUPPORTED, SCARD_E_READER_UNAVAILABLE},
        {SCARD_E_NO_SMARTCARD, SCARD_W_REMOVED_CARD},
        {SCARD_E_UNKNOWN_CARD, SCARD_W_REMOVED_CARD},
        {SCARD_E_NOT_READY, SCARD_W_REMOVED_CARD},
        {SCARD_E_INVALID_ATR, SCARD_W_REMOVED_CARD},
        {SCARD_E_CARD_UNSUPPORTED, SCARD_W_REMOVED_CARD},
        {SCARD_W_UNSUPPORTED_CARD, SCARD_W_REMOVED_CARD},
        {SCARD_W_UNRESPONSIVE_CARD, SCARD_W_REMOVED_CARD},
        {SCARD_W_REMOVED_CARD, SCARD_W_REMOVED_CARD},
        {0x23034u, SCARD_W_REMOVED_CARD},
        {SCARD_W_UNPOWERED_CARD, SCARD_E_NOT_READY},
        {SCARD_W_RESET_CARD, SCARD_E_NOT_READY},
        {SCARD_F_INTERNAL_ERROR, SCARD_W_UNSUPPORTED_CARD},
        {SCARD_E_NO_SERVICE, SCARD_W_UNSUPPORTED_CARD},
        {SCARD_E_SERVICE_STOPPED, SCARD_W_UNSUPPORTED_CARD},
        {SCARD_E_NO_READERS_AVAILABLE, SCARD_W_UNSUPPORTED_CARD},
        {ERROR_INVALID_PARAMETER, SCARD_W_UNSUPPORTED_CARD},
    };
    for (const auto &each : cases) EXPECT_EQ(scard_error(each.in), each.out) << std::hex << each.in;
}

}  // namespace
