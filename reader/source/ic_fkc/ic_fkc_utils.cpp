// Small pieces the handlers share: the key-container file numbers, the card's unique name, and the token's button
// that a TLS module waits for when the card holds a signature until it is pressed.
#include <string.h>

#include <string>

#include "ic_fkc.h"

namespace zt::ic_fkc {
namespace {

struct FileRow {
    const char *name;
    uint16_t number;
};
constexpr FileRow kFiles[] = {
    {"masks.key", 0x0400}, {"masks2.key", 0x0500}, {"primary.key", 0x0600}, {"primary2.key", 0x0700},
    {"name.key", 0x0800},  {"header.key", 0x0900}, {"def.key", 0x0A00},
};
constexpr uint32_t kPolls = 20, kPollMs = 500;
constexpr DWORD kButtonKind = 2;

DWORD IsButtonPressed(void *context) {
    bool pressed = false;
    return tpp_tls_get_button_state(*Of(context), &pressed) == 0 && pressed ? 1 : 0;
}

// Polls the button; true when it was pressed. A failing poll ends the wait with its code.
bool PollButton(TIcFkcContext_ &c, DWORD *failure) {
    for (uint32_t i = 0; i < kPolls; ++i) {
        bool pressed = false;
        if (const DWORD status = tpp_tls_get_button_state(c, &pressed); status != 0) {
            *failure = status;
            return false;
        }
        if (pressed) return true;
        ic_fkc_sleep(kPollMs);
    }
    return false;
}

// 0 and whether the window saw the button; a message that cannot be had is the failure.
DWORD ShowButtonMessage(TIcFkcContext_ &c, bool *pressed) {
    std::string text;
    if (!support_resource_message(&kInfoCryptResource, 1, static_cast<int>(kButtonMessage), text)) return NTE_FAIL;
    // The window closes itself once the card reports the button; any other way out is a refusal.
    *pressed = c.show_message(text.c_str(), IsButtonPressed, &c, kButtonKind, c.provider) == 0;
    return 0;
}

}  // namespace

uint16_t get_id_by_name(const char *name, uint64_t length) {
    if (name == nullptr) return kUnknownFile;
    for (const FileRow &row : kFiles)
        if (strlen(row.name) == length && memcmp(row.name, name, length) == 0) return row.number;
    return kUnknownFile;
}

DWORD tpp_tls_get_button_state(TIcFkcContext_ &c, bool *pressed) {
    Answer answer;
    if (const DWORD status = Send(c, Apdu(0x00, 0xCA, 0x01, 0x0B), &answer); status != 0) return status;
    if (answer.length != 1) return ERROR_INVALID_PARAMETER;
    *pressed = answer.bytes()[0] == 0x01;
    return 0;
}

DWORD ButtonWait(TIcFkcContext_ &c, const Apdu &apdu, Answer *answer) {
    if (c.button_present == 0) return ERROR_SIGNAL_PENDING;
    // Token++ tls never receives a provider context or a window callback: it polls, as a silent context does.
    const bool silent = (static_cast<uint32_t>(c.provider.words[4]) & kProviderSilent) != 0;
    DWORD failure = 0;
    bool pressed = false;
    if (silent || c.show_message == nullptr)
        pressed = PollButton(c, &failure);
    else if (const DWORD status = ShowButtonMessage(c, &pressed); status != 0)
        return status;
    if (pressed) return Send(c, apdu, answer);
    if (failure == SCARD_W_REMOVED_CARD) return failure;
    // The bare header ends the card's wait for the button.
    Apdu header(apdu.bytes[0], apdu.bytes[1], apdu.bytes[2], apdu.bytes[3]);
    Send(c, header);
    return SCARD_W_CANCELLED_BY_USER;
}

DWORD ic_get_unique(void *context, void *block) {
    if (const DWORD status = CheckCard(context, block, kFunctional); status != 0) return status;
    auto &text = *static_cast<TSupSysStringBlock_ *>(block);
    Answer answer;
    if (const DWORD status = Send(*Of(context), Apdu(0x00, 0xCA, 0x01, 0xF0), &answer); status != 0) return status;
    const uint64_t capacity = text.length;
    text.length = answer.length;
    if (text.buffer == nullptr) return 0;
    if (answer.length > capacity) return ERROR_MORE_DATA;
    memcpy(text.buffer, answer.bytes(), answer.length);
    text.buffer[answer.length] = '\0';
    return 0;
}

}  // namespace zt::ic_fkc
