// A card link for the module tests that hands the module's APDUs to a simulated card as the PC/SC transport would,
// and maps the card's status word through the module's mapper.
#pragma once

#include <string.h>

#include <memory>

#include "cardsim/card.h"
#include "fkc_common.h"

namespace zt::fkc {

struct SimulatedLink {
    std::unique_ptr<cardsim::Card> card;

    static DWORD Send(TPCSCContext_ *reader, int32_t, TReaderStatusMapper_ mapper, const BYTE *header, const BYTE *data,
                      uint64_t dataLength, BYTE *answer, uint64_t *answerLength, void *argument) {
        auto &link = *reinterpret_cast<SimulatedLink *>(reader);
        cardsim::Bytes apdu(header, header + 4);
        if (dataLength > 0) {
            apdu.push_back(static_cast<uint8_t>(dataLength));
            apdu.insert(apdu.end(), data, data + dataLength);
        }
        const uint64_t capacity = answerLength != nullptr ? (*answerLength == 0 ? 256 : *answerLength) : 0;
        if (answer != nullptr) apdu.push_back(static_cast<uint8_t>(capacity));
        const cardsim::Exchange exchange = link.card->Transmit(apdu);
        if (!exchange.answer || exchange.answer->size() < 2) return SCARD_W_REMOVED_CARD;
        const cardsim::Bytes &reply = *exchange.answer;
        const size_t length = reply.size() - 2;
        const uint16_t status = static_cast<uint16_t>(reply[length] << 8 | reply[length + 1]);
        if (answer != nullptr) {
            if (length > capacity) return ERROR_MORE_DATA;
            if (length > 0) memcpy(answer, reply.data(), length);
            *answerLength = length;
        }
        return status == 0x9000 ? 0 : mapper(status, argument);
    }
};

}  // namespace zt::fkc
