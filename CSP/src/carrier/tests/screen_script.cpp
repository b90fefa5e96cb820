// The scripted screen's hooks: each passes the screen's request to the responder of the screen alive.
#include "screen_script.h"

#include <cstring>

#include <winapi/errors.h>

namespace zt::carrier::testing {
namespace {

ScriptedScreen *current = nullptr;

DWORD Display(const KV_MESSAGE_RECORD *record) {
    return current != nullptr && current->display ? current->display(record) : SCARD_W_CANCELLED_BY_USER;
}

int Choose(const selectwnd_item *items, size_t count, size_t *choice) {
    if (current == nullptr || !current->chooseContainer) return 1;
    return current->chooseContainer(std::vector<selectwnd_item>(items, items + count), choice) ? 0 : 1;
}

std::string Text(const char *text) { return text != nullptr ? text : ""; }

DWORD EnterPin(const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config, KV_PIN_ENTRY *entry) {
    if (current == nullptr) return SCARD_W_CANCELLED_BY_USER;
    ScriptedScreen::PinAsked asked{config->mode,
                                   entry->mode,
                                   entry->which,
                                   entry->info->tries_left,
                                   entry->info->unblock_tries_left,
                                   entry->info->state,
                                   config->mode_flags,
                                   config->save_box,
                                   config->keep_login_box,
                                   config->main_type,
                                   config->unblock_type,
                                   Text(config->title),
                                   Text(config->header_ask),
                                   Text(config->reader_name),
                                   Text(config->container_name),
                                   {}};
    for (int i = 0; i < 13; ++i)
        if (config->rows[i].shown != 0) asked.rows += std::to_string(i + 1) + " ";
    current->pinAsked.push_back(asked);
    if (current->pinAnswers.empty()) return SCARD_W_CANCELLED_BY_USER;
    const ScriptedScreen::PinAnswer answer = current->pinAnswers.front();
    current->pinAnswers.pop_front();
    if (answer.cancel || answer.text.size() > 160) return SCARD_W_CANCELLED_BY_USER;
    std::memcpy(entry->text, answer.text.c_str(), answer.text.size() + 1);
    entry->options = answer.options;
    return 0;
}

}  // namespace

ScriptedScreen::ScriptedScreen() {
    const ENGINE_SCREEN_HOOKS hooks{Display, nullptr, Choose, EnterPin};
    previous_ = KvSetEngineScreenHooks(&hooks);
    current = this;
}

ScriptedScreen::~ScriptedScreen() {
    current = nullptr;
    KvSetEngineScreenHooks(&previous_);
}

}  // namespace zt::carrier::testing
