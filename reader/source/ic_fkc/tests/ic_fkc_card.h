// A card link for the InfoCrypt modules' tests: a script of answers handed over as the PC/SC transport does with a
// mapper (at most the expected length copied, the whole length reported, status words other than 9000 through the
// module's mapper), a log of every command, and one module instance attached to it.
#pragma once

#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex.h"
#include "ic_fkc.h"
#include "ic_fkc/ic_fkc_cards.h"

namespace zt::ic_fkc {

inline std::string Hex(const BYTE *bytes, uint64_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (uint64_t i = 0; i < length; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

struct ScriptedCard {
    struct Reply {
        std::vector<BYTE> data;
        uint16_t status = 0x9000;
    };
    std::deque<Reply> replies;
    // "HEADER:DATA/expected" per command ("/-" without an answer buffer), and the secure flag it went with.
    std::vector<std::string> log;
    std::vector<int32_t> secure;
    std::deque<DWORD> statuses;  // the card-status callback's answers
    int statusCalls = 0;

    void Answer(const std::string &hex, uint16_t status = 0x9000) {
        replies.push_back({zt::testing::FromHex(hex), status});
    }
    void Fail(uint16_t status) { replies.push_back({{}, status}); }

    static DWORD Send(TPCSCContext_ *reader, int32_t secure, TReaderStatusMapper_ mapper, const BYTE *header,
                      const BYTE *data, uint64_t dataLength, BYTE *answer, uint64_t *answerLength, void *argument) {
        auto &card = *reinterpret_cast<ScriptedCard *>(reader);
        const uint64_t capacity = answerLength != nullptr ? (*answerLength == 0 ? 256 : *answerLength) : 0;
        card.log.push_back(Hex(header, 4) + ":" + Hex(data, dataLength) + "/" +
                           (answer != nullptr ? std::to_string(capacity) : "-"));
        card.secure.push_back(secure);
        Reply reply;
        if (!card.replies.empty()) {
            reply = card.replies.front();
            card.replies.pop_front();
        }
        if (answer != nullptr) {
            if (!reply.data.empty()) memcpy(answer, reply.data.data(), std::min<size_t>(reply.data.size(), capacity));
            *answerLength = reply.data.size();
        }
        return reply.status == 0x9000 ? 0 : mapper(reply.status, argument);
    }
    static DWORD Status(TPCSCContext_ *reader) {
        auto &card = *reinterpret_cast<ScriptedCard *>(reader);
        ++card.statusCalls;
        if (card.statuses.empty()) return 0;
        const DWORD status = card.statuses.front();
        card.statuses.pop_front();
        return status;
    }
};

constexpr char kTppAtr[] = "3BDF18008131FE67005C49434DD49147D277000038330059";
constexpr char kLiteAtr[] = "3BDF18008131FE670056496E666F43727330200000900054";
constexpr char kTlsAtr[] = "3BDF18008131FE67005C49434DD49147D279000038330057";
constexpr char kVpnAtr[] = "3BDF18008131FE67005C49434DD49147D276000038330058";

// Calls a module's table by id through the dispatcher: 50 for an id the table lacks.
inline DWORD CallTable(const TSupSysFunctionTable_ *table, uint32_t id, void *context, void *block) {
    TSupSysContext_ instance{};
    instance.handler_context = context;
    instance.table = table;
    return supsys_call(&instance, id, block);
}

// One module instance attached to a scripted card of the ATR given; the waits do not sleep.
class IcCardTest : public ::testing::Test {
protected:
    void Attach(const TSupSysFunctionTable_ *table, const char *atrHex) {
        table_ = table;
        card_.replies.clear();
        card_.log.clear();
        card_.secure.clear();
        ic_fkc_sleep = [](uint32_t) {};
        TSupSysRegisterBlock_ registration{};
        ASSERT_EQ(Call(SUPSYS_FUN_REGISTER, &registration, nullptr), 0u);
        context_ = Of(registration.handler_context);
        atr_ = zt::testing::FromHex(atrHex);
        transport_.SendSimpleAPDU = ScriptedCard::Send;
        transport_.GetCardStatus = ScriptedCard::Status;
        transport_.reader = reinterpret_cast<TPCSCContext_ *>(&card_);
        transport_.carrier_count = 7;
        transport_.atr = atr_.data();
        transport_.atr_len = atr_.size();
        attached_ = Call(SUPSYS_FUN_CONNECT_CARRIER_MODULE, &transport_);
    }
    void TearDown() override {
        if (context_ != nullptr) Call(SUPSYS_FUN_UNREGISTER, nullptr);
    }
    DWORD Call(uint32_t id, void *block) { return Call(id, block, context_); }
    DWORD Call(uint32_t id, void *block, void *context) { return CallTable(table_, id, context, block); }
    std::string Last() const { return card_.log.empty() ? "" : card_.log.back(); }

    const TSupSysFunctionTable_ *table_ = nullptr;
    ScriptedCard card_;
    TReaderTransport_ transport_{};
    std::vector<BYTE> atr_;
    DWORD attached_ = 0;
    TIcFkcContext_ *context_ = nullptr;
};

}  // namespace zt::ic_fkc
