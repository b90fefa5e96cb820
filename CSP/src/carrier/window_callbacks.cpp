// The callbacks through which the reader-selection window asks the carrier layer for its readers, their icons
// and the user's answer: each makes a call context of its own and posts one numbered request.
#include <winapi/errors.h>

#include "carrier/selection_window.h"
#include "provider/arena.h"

namespace {

enum Request : DWORD { kOpen = 1, kNext = 2, kFree = 3, kAnswer = 4, kDefault = 5, kDelete = 6, kIcon = 7 };

// The callbacks run on the window's thread: a call context of their own for the window's provider.
class WindowCall {
public:
    explicit WindowCall(const kvui_window_info *info) : info_(info) { rInitCallCtx(&ctx_, info->provider); }
    DWORD post(DWORD type, void *second = nullptr, DWORD a = 0, DWORD b = 0, DWORD c = 0) {
        // The window's information record is the selection record the requests work on.
        return postOn(type, const_cast<kvui_window_info *>(info_), second, a, b, c);
    }
    DWORD postOn(DWORD type, void *first, void *second = nullptr, DWORD a = 0, DWORD b = 0, DWORD c = 0) {
        const wnd_request request{type, first, second, {a, b, c}};
        return kcar_set_wnd_reader_info(&ctx_, info_->container, &request);
    }
    _KV_CALL_CTX_ *ctx() { return &ctx_; }
    _CRYPT_CONTAINER_ *container() const { return info_->container; }

private:
    const kvui_window_info *info_;
    _KV_CALL_CTX_ ctx_{};
};

constexpr DWORD kListHandleBytes = 8;

}  // namespace

DWORD kvui_callback_list_open(const kvui_window_info *info, void *, BYTE *buffer) {
    if (info == nullptr) return NTE_INVALID_PARAMETER;
    WindowCall call(info);
    if (const DWORD rc = call.post(kOpen); rc != 0) return rc;
    DWORD length = kListHandleBytes;
    return kcar_get_wnd_list(call.ctx(), call.container(), &length, buffer, 1);
}

// The window's argument of the listing callbacks is the list handle that the opening one gave it.
DWORD kvui_callback_list_next(const kvui_window_info *info, void *list, DWORD *size, BYTE *buffer) {
    if (info == nullptr) return NTE_INVALID_PARAMETER;
    WindowCall call(info);
    // Listing a reader runs carrier calls that take scratch memory; it is wiped when the callback returns.
    zt::provider::ScopedScratchArena arena(call.ctx());
    if (const DWORD rc = call.postOn(kNext, list); rc != 0) return rc;
    DWORD length = size != nullptr ? *size : 0;
    const DWORD rc = kcar_get_wnd_list(call.ctx(), call.container(), &length, buffer, 2);
    if (size != nullptr) *size = length;
    return rc;
}

DWORD kvui_callback_list_free(const kvui_window_info *info, void *list) {
    if (info == nullptr) return NTE_INVALID_PARAMETER;
    return WindowCall(info).postOn(kFree, list);
}

DWORD kvui_callback_set_answer(const kvui_window_info *info, void *, void *entry, DWORD applet) {
    if (info == nullptr || entry == nullptr) return NTE_INVALID_PARAMETER;
    return WindowCall(info).post(kAnswer, entry, applet);
}

DWORD kvui_callback_set_default(const kvui_window_info *info, void *, void *entry) {
    if (info == nullptr || entry == nullptr) return NTE_INVALID_PARAMETER;
    return WindowCall(info).post(kDefault, entry);
}

DWORD kvui_callback_delete_hselreader(const kvui_window_info *info, void *, void *entry) {
    if (info == nullptr || entry == nullptr) return ERROR_INVALID_PARAMETER;
    return WindowCall(info).post(kDelete, entry);
}

DWORD kvui_callback_icon_transmit(const kvui_window_info *info, void *, const void *iconKey, DWORD width, DWORD height,
                                  DWORD bits, DWORD *size, BYTE *buffer) {
    if (info == nullptr || iconKey == nullptr) return NTE_INVALID_PARAMETER;
    WindowCall call(info);
    if (const DWORD rc = call.post(kIcon, const_cast<void *>(iconKey), width, height, bits); rc != 0) return rc;
    return kcar_get_wnd_reader_icon(call.ctx(), call.container(), size, buffer, 0);
}
