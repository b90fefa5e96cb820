// A card link for the FKC modules' tests that answers from a script and logs what the module sent.
#pragma once

#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "fkc_common.h"
#include "hex.h"

namespace zt::fkc {

// Upper-case, as the commands in the tests' expectations are written.
inline std::string Hex(const BYTE *bytes, uint64_t length) {
    std::string out = zt::testing::ToHex(bytes, length);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(toupper(c)); });
    return out;
}

// A card that answers from a script, as the PC/SC transport hands answers over: at most the expected length is
// copied, the whole length is reported, an answer longer than the buffer is refused with 234, and a status word
// other than 9000 goes through the module's mapper.
struct ScriptedCard {
    struct Reply {
        std::vector<BYTE> data;
        uint16_t status = 0x9000;
    };
    std::deque<Reply> replies;
    // "HEADER:DATA/expected" per command, and the secure flag it went with.
    std::vector<std::string> log;
    std::vector<int32_t> secure;

    void Answer(const std::string &hex, uint16_t status = 0x9000) {
        replies.push_back({zt::testing::FromHex(hex), status});
    }
    void Answer(std::vector<BYTE> data, uint16_t status = 0x9000) { replies.push_back({std::move(data), status}); }

    static DWORD Send(TPCSCContext_ *reader, int32_t secure, TReaderStatusMapper_ mapper, const BYTE *header,
                      const BYTE *data, uint64_t dataLength, BYTE *answer, uint64_t *answerLength, void *argument) {
        auto &card = *reinterpret_cast<ScriptedCard *>(reader);
        const uint64_t capacity = answerLength != nullptr ? (*answerLength == 0 ? 256 : *answerLength) : 0;
        card.log.push_back(Hex(header, 4) + ":" + Hex(data, dataLength) + "/" + std::to_string(capacity));
        card.secure.push_back(secure);
        Reply reply;
        if (!card.replies.empty()) {
            reply = card.replies.front();
            card.replies.pop_front();
        }
        if (answer != nullptr) {
            if (reply.data.size() > capacity) return ERROR_MORE_DATA;
            if (!reply.data.empty()) memcpy(answer, reply.data.data(), reply.data.size());
            *answerLength = reply.data.size();
        }
        return reply.status == 0x9000 ? 0 : mapper(reply.status, argument);
    }
};

}  // namespace zt::fkc
