#include "dialogs/select_dialog.h"

#include <cstring>
#include <string>

#include <dialogs/pin_dialog.h>
#include <winapi/errors.h>

namespace {

// The container list's title, and the one a choice flagged with bit 5 asks for.
constexpr DWORD kTextListTitle = 2027, kTextListTitle2 = 2028, kSecondListTitle = 0x20;

// A field of an item as a text, however it was filled.
std::string Field(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

GetContainerStrategy::~GetContainerStrategy() = default;

KvSelectContainerDialog::KvSelectContainerDialog(std::unique_ptr<GetContainerStrategy> strategy)
    : strategy_(std::move(strategy)) {}

DWORD KvSelectContainerDialog::ShowSelectContainerDialog(const selectwnd_config *config, char *name) {
    if (config == nullptr || name == nullptr || config->selectwnd_enum_open == nullptr ||
        config->selectwnd_enum_next == nullptr || config->selectwnd_enum_close == nullptr)
        return static_cast<DWORD>(E_INVALIDARG);
    void *state = nullptr;
    if (const DWORD rc = config->selectwnd_enum_open(config->user_data, &state, config->flags); rc != 0) return rc;
    std::vector<selectwnd_item> items;
    for (;;) {
        selectwnd_item item{};
        if (config->selectwnd_enum_next(config->user_data, state, &item) != 0) break;
        items.push_back(item);
    }
    if (const DWORD rc = config->selectwnd_enum_close(config->user_data, state); rc != 0) return rc;
    selectwnd_item chosen{};
    if (const DWORD rc = strategy_->GetContainer((config->flags & kSecondListTitle) != 0, items, &chosen); rc != 0)
        return rc;
    const std::string answer = "\\\\.\\" + Field(chosen.nickname, sizeof chosen.nickname) + "\\" +
                               Field(chosen.container_name, sizeof chosen.container_name);
    // Two full fields and the separators need 516 bytes: a name that would overrun the 513 the caller is
    // bound to give is refused rather than cut, since a cut name would name another container.
    if (answer.size() >= KV_SELECT_CONTAINER_OUT) return ERROR_MORE_DATA;
    std::memcpy(name, answer.c_str(), answer.size() + 1);
    return 0;
}

DWORD GetContainerIOS::GetContainer(bool second, const std::vector<selectwnd_item> &items, selectwnd_item *chosen) {
    if (screens_.enum_containers == nullptr) return SCARD_W_CANCELLED_BY_USER;
    std::vector<std::string> names;
    std::vector<const char *> shown;
    names.reserve(items.size());
    for (const selectwnd_item &item : items)
        names.push_back(zt::dialogs::ScreenText(Field(item.container_name, sizeof item.container_name).c_str()));
    for (const std::string &text : names) shown.push_back(text.c_str());
    const std::string title =
        KvuiLogic::kvui_get_resource_string_ex(second ? kTextListTitle2 : kTextListTitle, "Container list:");
    const int index =
        screens_.enum_containers(zt::dialogs::ScreenText(title.c_str()).c_str(), shown.data(), shown.size());
    if (index <= 0 || static_cast<size_t>(index) > items.size()) return SCARD_W_CANCELLED_BY_USER;
    *chosen = items[static_cast<size_t>(index) - 1];
    return 0;
}
