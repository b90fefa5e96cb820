// The engine reaches the hand-off through its table of screen entries: the library fills it when it is loaded
// and gives the previous entries back when it is unloaded.
#include <zentaro-screens/helpers.h>
#include <zentaro-screens/modal_alert.h>

#include "handoff.h"
#include "rndm_bio.h"

#include <random/screen.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace zentaro::screens {
namespace {

// Copies the entered bytes into the caller's buffer, cut to its room.
void putPin(const zt::SecretBytes &entered, BYTE *buffer, size_t *length) {
    if (length == nullptr) return;
    const size_t room = buffer != nullptr ? *length : 0;
    *length = 0;
    if (room == 0) return;
    if (entered.size() != 0) std::memcpy(buffer, entered.data(), std::min(entered.size(), room));
    *length = std::min(entered.size(), room);
}

int displayMessage(const char *message) { return ios_display_message(message); }

int readPin(const char *title, const char *message, BYTE *pin, size_t *length, int saveEnabled, int *savePassword) {
    zt::SecretBytes entered;
    bool save = false;
    const int button = ios_read_pin(title, message, entered, length != nullptr ? *length : 0, saveEnabled != 0, &save);
    putPin(entered, pin, length);
    if (savePassword != nullptr) *savePassword = save ? 1 : 0;
    return button;
}

int readPinTwoFields(const void *unused, const char *header, BYTE *first, size_t *firstLength, BYTE *second,
                     size_t *secondLength) {
    zt::SecretBytes one, two;
    const size_t room =
        std::max(firstLength != nullptr ? *firstLength : 0, secondLength != nullptr ? *secondLength : 0);
    const int button = ios_read_pin_two_fields(unused, header, one, two, room);
    putPin(one, first, firstLength);
    putPin(two, second, secondLength);
    return button;
}

int enumContainers(const char *header, const char *const *items, size_t count) {
    std::vector<std::string> list;
    for (size_t i = 0; items != nullptr && i < count; ++i) list.emplace_back(items[i] != nullptr ? items[i] : "");
    return ios_enum_containers(header, list);
}

int fkcReadPin(void *ctx, void *fkcInfo) { return ios_fkc_read_pin(ctx, fkcInfo); }

static_assert(ModalAlert::kClosedByItself == KV_MESSAGE_CLOSED_BY_EVENT, "the alert's answer is the entry's");

// Fills the engine's entries for as long as the library is loaded.
class EngineEntries {
public:
    EngineEntries() {
        const ENGINE_SCREEN_ENTRIES ours{displayMessage,          readPin,    readPinTwoFields,
                                         enumContainers,          fkcReadPin, ios_verify_root_cert_thumbprint,
                                         ios_display_message_auto};
        previous_ = KvSetEngineScreenEntries(&ours);
        // The seeding screen is the touch collector's hook; the other hooks stay as they are.
        ENGINE_SCREEN_HOOKS hooks = KvSetEngineScreenHooks(nullptr);
        previousDialog_ = hooks.showDialog;
        hooks.showDialog = show_dialog;
        KvSetEngineScreenHooks(&hooks);
    }
    ~EngineEntries() {
        KvSetEngineScreenEntries(&previous_);
        ENGINE_SCREEN_HOOKS hooks = KvSetEngineScreenHooks(nullptr);
        if (hooks.showDialog == show_dialog) hooks.showDialog = previousDialog_;
        KvSetEngineScreenHooks(&hooks);
    }
    EngineEntries(const EngineEntries &) = delete;
    EngineEntries &operator=(const EngineEntries &) = delete;

private:
    ENGINE_SCREEN_ENTRIES previous_{};
    int (*previousDialog_)(BIO_STATE *) = nullptr;
};

const EngineEntries installed;

}  // namespace
}  // namespace zentaro::screens
