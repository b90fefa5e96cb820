// The reader-selection window as the carrier layer drives it: its configuration and texts, the numbered requests
// through which the window lists the readers with their applets and icons and records the user's answer, and
// the transaction numbers drawn for the readers.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <support/memory.h>
#include <support/modules.h>
#include <support/resource.h>
#include <winapi/errors.h>

#include "carrier/carrier_files.h"
#include "carrier/catalogue.h"
#include "carrier/choice.h"
#include "carrier/context.h"
#include "carrier/layer.h"
#include "carrier/lists.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/reader_calls.h"
#include "carrier/selection_window.h"
#include "provider/csp.h"
#include "random/screen.h"

namespace {

enum Request : DWORD { kOpen = 1, kNext = 2, kFree = 3, kAnswer = 4, kDefault = 5, kDelete = 6, kIcon = 7 };
enum ListMode : DWORD { kListOpen = 1, kListNext = 2 };
enum IconMode : DWORD { kIconWhole = 0, kIconChunks = 2 };

constexpr DWORD kOpenNew = 0x8;
constexpr DWORD kOpenDelete = 0x10;
constexpr DWORD kListHandleBytes = 8;
constexpr DWORD kIconChunk = 1024;
constexpr DWORD kTitle = 2161;
constexpr DWORD kPromptNew = 2133, kPromptDelete = 2134, kPromptOpen = 2135;
constexpr DWORD kUniqueNew = 2136, kUniqueDelete = 2137, kUniqueOpen = 2138;
constexpr DWORD kAppletTermDefault = 2154;
// An applet that cannot be selected because it is missing is listed with the code of a missing drive.
constexpr DWORD kShownForMissing = 15;
// Applet labels, and applet texts for readers that have none, by carrier kind: ordinary, functional of the
// first kind, functional of the second kind.
constexpr DWORD kAppletLabels[] = {2130, 2131, 2132};
constexpr DWORD kAppletTexts[] = {2127, 2128, 2129};

// The list state of one listing pass of the window, and the reader entries it hands out.
struct reader_list_item {
    current_params *params;
    ICSR *icsr;
};

struct reader_list_state {
    reader_selection *selection;
    TSupSysFind_ *search;
    reader_list_item *current;
};

DWORD KindIndex(const current_params *params) {
    if ((params->universal_flags & UNIVERSAL_FKC) == 0) return 0;
    return (params->fkc_flags & FKC_SECURE_MESSAGING) != 0 ? 2 : 1;
}

void FreeItem(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, reader_list_item *item) {
    if (item == nullptr) return;
    if (item->params != nullptr) delete_current_params(ctx, container, item->params, FALSE, FALSE);
    done_icsr_info(ctx, item->icsr);
    rFreeMemory(ctx, item, KV_POOL_DATA);
}

void DropCurrent(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, reader_list_state *state) {
    FreeItem(ctx, container, state->current);
    state->current = nullptr;
}

void FreeListState(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, reader_list_state *state) {
    if (state == nullptr) return;
    DropCurrent(ctx, container, state);
    if (state->search != nullptr) supsys_find_close(state->search);
    rFreeMemory(ctx, state, KV_POOL_DATA);
}

char *Message(_KV_CALL_CTX_ *ctx, DWORD message) { return kcar_get_export_tchar_string(ctx, message); }

// "<first> (<second>)".
char *Joined(_KV_CALL_CTX_ *ctx, const char *first, const char *second) {
    const std::string text = std::string(first) + " (" + second + ")";
    return zt::carrier::CopyText(ctx, text.c_str());
}

// The icon cache key of a reader's icon: its label, a NUL and the icon number.
std::string IconKey(const char *label, DWORD number) {
    std::string key(label);
    key.push_back('\0');
    key.push_back(static_cast<char>(number));
    return key;
}

// The cache's own copy of a key.
const void *CachedKey(const car_tree *tree, const void *key) {
    for (const car_tree_node *node = tree->root; node != nullptr;) {
        if (tree->less(key, node->key))
            node = node->left;
        else if (tree->less(node->key, key))
            node = node->right;
        else
            return node->key;
    }
    return nullptr;
}

// Step 5 of a listed reader: its five icons, from the cache when the window saw the reader before.
DWORD FillIcons(_KV_CALL_CTX_ *ctx, reader_selection *selection, const current_params *params, ICSR *icsr) {
    icsr->icon_count = ICSR_ICONS;
    bool cached = true;
    for (DWORD i = 0; i < ICSR_ICONS && cached; ++i) {
        const std::string key = IconKey(icsr->reader_label, i);
        cached = car_tree_find_val(&selection->icon_cache, key.data(), nullptr) != FALSE;
    }
    HANDLE icons[ICSR_ICONS] = {};
    if (!cached && supsys_icons(params->reader, icons, ICSR_ICONS) != 0) return NTE_PROVIDER_DLL_FAIL;
    for (DWORD i = 0; i < ICSR_ICONS; ++i) {
        const std::string key = IconKey(icsr->reader_label, i);
        if (!cached) {
            auto *copy = static_cast<char *>(rAllocMemory(ctx, key.size(), KV_POOL_DATA));
            auto *value = static_cast<reader_icon *>(rAllocMemory(ctx, sizeof(reader_icon), KV_POOL_DATA));
            if (copy == nullptr || value == nullptr) {
                rFreeMemory(ctx, copy, KV_POOL_DATA);
                rFreeMemory(ctx, value, KV_POOL_DATA);
                for (DWORD j = i; j < ICSR_ICONS; ++j)
                    if (icons[j] != nullptr) support_icon_free(icons[j]);
                return NTE_NO_MEMORY;
            }
            std::memcpy(copy, key.data(), key.size());
            value->icon = icons[i];
            value->chunks_sent = 0;
            // An icon whose key is present already stays as it is; the new one is discarded.
            if (car_tree_find_val(&selection->icon_cache, copy, nullptr) ||
                car_tree_add(ctx, &selection->icon_cache, copy, value, nullptr) != 0) {
                reader_icon_terminator(ctx, value);
                rFreeMemory(ctx, copy, KV_POOL_DATA);
            }
        }
        // The record's keys are the cache's own, which live as long as the window.
        const void *found = CachedKey(&selection->icon_cache, key.data());
        icsr->icon_keys[i] = static_cast<const char *>(found);
    }
    return 0;
}

// Step 3 for one applet: its label, and its verdict with its text.
void ListApplet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, reader_selection *selection,
                current_params *params, DWORD applet, ICSR *icsr, bool *checked) {
    if (const DWORD rc = car_select_applet(ctx, container, params, applet, 1); rc != 0) {
        icsr->unit_status[applet] = rc == ERROR_FILE_NOT_FOUND ? kShownForMissing : rc;
        return;
    }
    const DWORD kind = KindIndex(params);
    char *label = Message(ctx, kAppletLabels[kind]);
    DWORD unique = 0;
    if (label != nullptr && rdr_get_support_flag(params->reader, 1, &unique) == 0 && unique != 0) {
        char *number = nullptr;
        if (const DWORD rc = get_unique_number(ctx, container, params, &number); rc != 0 || number == nullptr) {
            icsr->unit_status[applet] = rc != 0 ? rc : NTE_BAD_KEYSET;
            zt::carrier::FreeDataText(ctx, &label);
            return;
        }
        char *joined = Joined(ctx, label, number);
        zt::carrier::FreeDataText(ctx, &number);
        zt::carrier::FreeDataText(ctx, &label);
        label = joined;
    }
    icsr->unit_label[applet] = label;
    *checked = true;
    const DWORD rc = check_current_applet(ctx, container, params, selection->open_flags, selection->names);
    icsr->unit_status[applet] = rc;
    if (rc != 0) {
        icsr->unit_text[applet] = set_error_text(ctx, rc);
        return;
    }
    uint64_t length = 0;
    DWORD info = car_get_applet_text_info(ctx, container, params, &length, nullptr);
    if (info == 0) {
        auto *text = static_cast<char *>(rAllocMemory(ctx, length + 1, KV_POOL_DATA));
        if (text != nullptr && car_get_applet_text_info(ctx, container, params, &length, text) == 0) {
            text[length] = '\0';
            icsr->unit_text[applet] = text;
        } else {
            rFreeMemory(ctx, text, KV_POOL_DATA);
        }
    } else if (info == ERROR_NOT_SUPPORTED) {
        icsr->unit_text[applet] = Message(ctx, kAppletTexts[kind]);
    }
}

// Steps 3 to 6 for the reader of the item: 0 and the item's record, or the reason it is skipped.
DWORD ListReader(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, reader_selection *selection,
                 reader_list_item *item) {
    current_params *params = item->params;
    auto *icsr = static_cast<ICSR *>(rAllocMemory(ctx, sizeof(ICSR), KV_POOL_DATA));
    if (icsr == nullptr) return NTE_NO_MEMORY;
    item->icsr = icsr;
    DWORD applets = 0;
    const DWORD connected = car_connect_carrier(ctx, container, params, &applets);
    if (connected != 0) {
        icsr->unit_count = 1;
        icsr->unit_status[0] = connected;
        icsr->unit_text[0] = set_error_text(ctx, connected);
    } else {
        const DWORD machine = (selection->open_flags & KCAR_OPEN_MACHINE_KEYSET) != 0 ? 1 : 0;
        if (const DWORD rc = car_local_machine(ctx, container, params, machine); rc != 0) return rc;
        // The record holds ten applet rows: a carrier with more lists its first ten.
        icsr->unit_count = std::min<DWORD>(applets, ICSR_UNITS);
        bool checked = false;
        bool lastFailed = false;
        for (DWORD applet = 0; applet < icsr->unit_count; ++applet) {
            bool reached = false;
            ListApplet(ctx, container, selection, params, applet, icsr, &reached);
            checked = checked || reached;
            lastFailed = !reached;
        }
        if (lastFailed && !checked) return icsr->unit_status[icsr->unit_count - 1];
        char term[SUPSYS_TEXT_BUFFER] = {};
        icsr->unit_term = supsys_applet_term(params->reader, term) == 0 && term[0] != '\0'
                              ? zt::carrier::CopyText(ctx, term)
                              : Message(ctx, kAppletTermDefault);
    }
    char type[256] = {};
    char *name = nullptr;
    if (const DWORD rc = get_reader_names(ctx, params->reader, type, &name); rc != 0) return rc;
    uint64_t length = 0;
    if (connected == 0 && car_get_user_defined_name(ctx, container, params, &length, nullptr) == 0 && length != 0) {
        std::vector<char> own(length + 1);
        if (car_get_user_defined_name(ctx, container, params, &length, own.data()) == 0 && own[0] != '\0') {
            char *joined = Joined(ctx, name, own.data());
            zt::carrier::FreeDataText(ctx, &name);
            name = joined;
        }
    }
    if (name == nullptr) return NTE_NO_MEMORY;
    icsr->reader_label = name;
    if (const DWORD rc = FillIcons(ctx, selection, params, icsr); rc != 0) return rc;
    if (connected == 0) car_disconnect_carrier(ctx, container, params);
    car_release_reader(params);
    return 0;
}

DWORD OpenList(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *output) {
    auto *selection = static_cast<reader_selection *>(container->wnd_selection);
    if (selection == nullptr || container->wnd_list != nullptr) return NTE_BAD_TYPE;
    if (output == nullptr || *length < kListHandleBytes) {
        const bool small = output != nullptr;
        *length = kListHandleBytes;
        return small ? ERROR_MORE_DATA : 0;
    }
    std::memset(output, 0, kListHandleBytes);
    if (!kcar_refresh_rdr_list(ctx, selection->rdr_list)) return 0;
    auto *state = static_cast<reader_list_state *>(rAllocMemory(ctx, sizeof(reader_list_state), KV_POOL_DATA));
    if (state == nullptr) return NTE_NO_MEMORY;
    state->selection = selection;
    if (const DWORD rc = supsys_find_open_ext_cc(selection->rdr_list->modules, &state->search,
                                                 const_cast<carrier_names *>(selection->names), does_rdr_match);
        rc != 0) {
        state->search = nullptr;
        FreeListState(ctx, container, state);
        return rc;
    }
    std::memcpy(output, &state, sizeof state);
    *length = kListHandleBytes;
    return 0;
}

DWORD NextReader(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, reader_list_state *state) {
    DropCurrent(ctx, container, state);
    reader_selection *selection = state->selection;
    for (;;) {
        TSupSysContext_ *reader = nullptr;
        if (const DWORD rc = supsys_find_next_cc(ctx, state->search, &reader); rc != 0) return rc;
        auto *item = static_cast<reader_list_item *>(rAllocMemory(ctx, sizeof(reader_list_item), KV_POOL_DATA));
        DWORD rc = item != nullptr ? 0 : NTE_NO_MEMORY;
        if (rc == 0)
            rc = create_new_current_params(ctx, selection->open_flags, nullptr, selection->names, reader,
                                           selection->rdr_list, selection->auth_positions, &item->params);
        supsys_context_free(reader);
        if (rc != 0) {
            FreeItem(ctx, container, item);
            return rc;
        }
        if (car_capture_reader(ctx, container, item->params) != 0 ||
            ListReader(ctx, container, selection, item) != 0) {
            FreeItem(ctx, container, item);
            continue;
        }
        state->current = item;
        return 0;
    }
}

DWORD HandOutReader(_KV_CALL_CTX_ *ctx, reader_list_state *state, DWORD *length, BYTE *output) {
    reader_list_item *item = state->current;
    if (item == nullptr || item->icsr == nullptr) return NTE_BAD_DATA;
    const uint64_t size = ICSRGetSize(ctx, item->icsr);
    if (size > *length) {
        *length = static_cast<DWORD>(size);
        return ERROR_MORE_DATA;
    }
    if (zt::carrier::SerializeIcsr(ctx, item->icsr, item, output, size) != 0) return NTE_NO_MEMORY;
    // The serialized entry is the window's now: it frees it with request 6 or makes it the answer.
    done_icsr_info(ctx, item->icsr);
    item->icsr = nullptr;
    state->current = nullptr;
    *length = static_cast<DWORD>(size);
    return 0;
}

// The image of the icon set that fits the asked size, the deepest not deeper than asked (the first of equal
// depth); the last image of a set is its fallback, never chosen here.
const TSupportIconImage_ *ChooseImage(const TSupportIconSet_ *set, DWORD width, DWORD height, DWORD bits) {
    if (set == nullptr || set->count <= 1 || set->images == nullptr) return nullptr;
    const TSupportIconImage_ *best = nullptr;
    for (DWORD i = 0; i + 1 < set->count; ++i) {
        const TSupportIconImage_ &image = set->images[i];
        if (image.width != width || image.height != height || image.bits > bits) continue;
        if (best == nullptr || image.bits > best->bits) best = &image;
    }
    return best;
}

}  // namespace

char *pcallctx_tchar2utf8(_KV_CALL_CTX_ *ctx, const char *text) {
    char *converted = nullptr;
    return pcallctx_2utf8cpy(ctx, &converted, text);
}

char *get_string_with_container(_KV_CALL_CTX_ *ctx, const char *name, const char *second, DWORD message) {
    char *ownName = nullptr;
    char *ownSecond = nullptr;
    if (name != nullptr && pcallctx_console_2utf8cpy(ctx, &ownName, name) == nullptr) return nullptr;
    if (second != nullptr && pcallctx_console_2utf8cpy(ctx, &ownSecond, second) == nullptr) {
        zt::carrier::FreeDataText(ctx, &ownName);
        return nullptr;
    }
    char *text = Message(ctx, message);
    char *result = nullptr;
    if (text != nullptr) {
        std::string line = text;
        if (line.find("%s%s") != std::string::npos) {
            const bool withSecond = ownSecond != nullptr;
            if (include_strings_to_string(ctx, &text, withSecond ? ownSecond : "", withSecond ? " " : "") == 0)
                line = text;
            else
                line.clear();
        }
        if (!line.empty()) result = zt::carrier::CopyText(ctx, (line + (ownName != nullptr ? ownName : "")).c_str());
    }
    zt::carrier::FreeDataText(ctx, &text);
    zt::carrier::FreeDataText(ctx, &ownName);
    zt::carrier::FreeDataText(ctx, &ownSecond);
    return result;
}

DWORD select_reader_from_wnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const carrier_names *names,
                             rdr_list *list, DWORD positions, current_params **params) {
    if (container == nullptr || names == nullptr || list == nullptr || params == nullptr)
        return ERROR_INVALID_PARAMETER;
    *params = nullptr;
    const DWORD flags = container->acquireFlags;
    reader_select_config config{};
    config.parent_window = reinterpret_cast<uintptr_t>(zt::carrier::ParentWindowOf(container));
    if (container->description != nullptr && container->description->pszProvName != nullptr)
        std::snprintf(config.provider_name, sizeof config.provider_name, "%s", container->description->pszProvName);
    support_wnd_language_update();
    config.code_page = static_cast<uint16_t>(support_wnd_language_get());
    config.open_flags = flags;
    config.list_open = kvui_callback_list_open;
    config.list_next = kvui_callback_list_next;
    config.list_free = kvui_callback_list_free;
    config.delete_hselreader = kvui_callback_delete_hselreader;
    config.set_answer = kvui_callback_set_answer;
    config.set_default = kvui_callback_set_default;
    config.icon_transmit = kvui_callback_icon_transmit;
    struct Texts {
        _KV_CALL_CTX_ *ctx;
        reader_select_config *config;
        ~Texts() {
            zt::carrier::FreeDataText(ctx, &config->title);
            zt::carrier::FreeDataText(ctx, &config->prompt);
            zt::carrier::FreeDataText(ctx, &config->second_prompt);
            zt::carrier::FreeDataText(ctx, &config->default_reader);
        }
    } texts{ctx, &config};
    if (get_full_title(ctx, kTitle, &config.title) != 0 || config.title == nullptr) return NTE_PROVIDER_DLL_FAIL;
    const char *shown = names->container_name != nullptr ? names->container_name : names->given_name;
    const DWORD prompt = (flags & kOpenNew) != 0 ? kPromptNew : (flags & kOpenDelete) != 0 ? kPromptDelete : kPromptOpen;
    const DWORD second = (flags & kOpenNew) != 0   ? kUniqueNew
                         : (flags & kOpenDelete) != 0 ? kUniqueDelete
                                                      : kUniqueOpen;
    for (auto [message, extra, target] : {std::tuple{prompt, static_cast<const char *>(nullptr), &config.prompt},
                                          std::tuple{second, static_cast<const char *>(names->media_unique),
                                                     &config.second_prompt}}) {
        char *text = get_string_with_container(ctx, shown, extra, message);
        if (text == nullptr) return NTE_NO_MEMORY;
        *target = pcallctx_tchar2utf8(ctx, text);
        zt::carrier::FreeDataText(ctx, &text);
        if (*target == nullptr) return NTE_NO_MEMORY;
    }
    TSupSysContext_ *standard = nullptr;
    if (const DWORD rc = rdr_context_default_get(list->modules, &standard); rc == 0 && standard != nullptr) {
        char type[256] = {};
        char *name = nullptr;
        const DWORD named = get_reader_names(ctx, standard, type, &name);
        supsys_context_free(standard);
        if (named != 0) return named;
        config.default_reader = pcallctx_tchar2utf8(ctx, name);
        zt::carrier::FreeDataText(ctx, &name);
        if (config.default_reader == nullptr) return NTE_NO_MEMORY;
    } else if (rc != 0 && rc != NTE_PROVIDER_DLL_FAIL) {
        return rc;
    }
    reader_selection selection{};
    selection.provider = ctx->provider;
    selection.container = container;
    selection.open_flags = flags;
    selection.names = names;
    selection.auth_positions = positions;
    selection.rdr_list = list;
    if (const DWORD rc = supsys_list_notificator(list->modules, &selection.list_notifier); rc != 0) return rc;
    car_tree_init(reader_icon_comparator, mp_work_terminator, reader_icon_terminator, &selection.icon_cache);
    const DWORD rc = KvSelectReader(&selection, &config);
    car_tree_clear(ctx, &selection.icon_cache);
    container->wnd_selection = container->wnd_icon_key = container->wnd_list = nullptr;
    if (rc != 0) {
        if (selection.chosen != nullptr) delete_current_params(ctx, container, selection.chosen, FALSE, FALSE);
        return rc;
    }
    *params = selection.chosen;
    return 0;
}

DWORD kcar_set_wnd_reader_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *info) {
    if (container == nullptr || info == nullptr) return ERROR_INVALID_PARAMETER;
    container->wnd_selection = container->wnd_icon_key = container->wnd_list = nullptr;
    const auto *request = static_cast<const wnd_request *>(info);
    auto *selection = static_cast<reader_selection *>(request->first);
    auto *entry = static_cast<reader_list_item *>(request->second);
    switch (request->type) {
    case kOpen:
        container->wnd_selection = selection;
        return 0;
    case kNext:
        container->wnd_list = request->first;
        return 0;
    case kFree:
        FreeListState(ctx, container, static_cast<reader_list_state *>(request->first));
        return 0;
    case kAnswer: {
        if (selection == nullptr || entry == nullptr || entry->params == nullptr) return NTE_PROVIDER_DLL_FAIL;
        current_params *params = entry->params;
        carrier_names *copy = nullptr;
        if (const DWORD rc = carrier_names_copy(ctx, selection->names, &copy); rc != 0) return rc;
        carrier_names_free(ctx, params->names);
        params->names = copy;
        DWORD rc = car_select_applet(ctx, container, params, request->values[0], 1);
        if (rc == 0) rc = check_current_applet(ctx, container, params, selection->open_flags, selection->names);
        car_release_reader(params);
        if (rc != 0) return rc;
        if (selection->chosen != nullptr) delete_current_params(ctx, container, selection->chosen, FALSE, FALSE);
        selection->chosen = params;
        entry->params = nullptr;
        return 0;
    }
    case kDefault:
        if (entry == nullptr || entry->params == nullptr) return NTE_PROVIDER_DLL_FAIL;
        return rdr_context_default_set(entry->params->reader);
    case kDelete:
        if (selection != nullptr && entry != nullptr) FreeItem(ctx, container, entry);
        return 0;
    case kIcon:
        container->wnd_selection = selection;
        container->wnd_icon_key = request->second;
        container->wnd_icon_width = request->values[0];
        container->wnd_icon_height = request->values[1];
        container->wnd_icon_bits = request->values[2];
        return 0;
    default:
        return NTE_BAD_TYPE;
    }
}

DWORD kcar_get_wnd_list(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *output, DWORD mode) {
    if (container == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    if (mode == kListOpen) return OpenList(ctx, container, length, output);
    if (mode != kListNext) return NTE_BAD_TYPE;
    auto *state = static_cast<reader_list_state *>(container->wnd_list);
    if (state == nullptr || container->wnd_selection != nullptr) return NTE_BAD_TYPE;
    if (output != nullptr) return HandOutReader(ctx, state, length, output);
    if (const DWORD rc = NextReader(ctx, container, state); rc != 0) return rc;
    *length = static_cast<DWORD>(ICSRGetSize(ctx, state->current->icsr));
    return 0;
}

DWORD kcar_get_wnd_reader_icon(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer,
                               DWORD mode) {
    (void)ctx;
    if (container == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    auto *selection = static_cast<reader_selection *>(container->wnd_selection);
    if (selection == nullptr || container->wnd_icon_key == nullptr) return NTE_BAD_TYPE;
    void *value = nullptr;
    if (!car_tree_find_val(&selection->icon_cache, container->wnd_icon_key, &value) || value == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (mode != kIconWhole && mode != kIconChunks) return NTE_BAD_FLAGS;
    auto *icon = static_cast<reader_icon *>(value);
    const TSupportIconImage_ *image =
        ChooseImage(static_cast<const TSupportIconSet_ *>(icon->icon), container->wnd_icon_width,
                    container->wnd_icon_height, container->wnd_icon_bits);
    if (image == nullptr || image->bytes == nullptr) return ERROR_INVALID_PARAMETER;
    if (mode == kIconWhole) icon->chunks_sent = 0;
    const HANDLE parent = zt::carrier::ParentWindowOf(container);
    DWORD size = 0;
    if (const DWORD rc = support_icon_2_net(parent, image, nullptr, &size); rc != 0) return rc;
    const uint64_t sent = static_cast<uint64_t>(kIconChunk) * icon->chunks_sent;
    if (size <= sent) {
        *length = size;
        return ERROR_NO_MORE_ITEMS;
    }
    const DWORD wanted = mode == kIconChunks ? static_cast<DWORD>(std::min<uint64_t>(size - sent, kIconChunk)) : size;
    if (buffer == nullptr || *length < wanted) {
        const bool small = buffer != nullptr;
        *length = wanted;
        return small ? ERROR_MORE_DATA : 0;
    }
    std::vector<BYTE> whole(size);
    if (const DWORD rc = support_icon_2_net(parent, image, whole.data(), &size); rc != 0) return rc;
    if (mode == kIconChunks) {
        std::memcpy(buffer, whole.data() + sent, wanted);
        ++icon->chunks_sent;
    } else {
        std::memcpy(buffer, whole.data(), size);
    }
    return 0;
}

DWORD make_new_trid(void *source, DWORD *value, struct PRSGenerator *generator) {
    if (value == nullptr) return NTE_FAIL;
    return make_random_wrap(static_cast<_KV_CALL_CTX_ *>(source), generator, reinterpret_cast<BYTE *>(value),
                            sizeof *value, 0, nullptr)
               ? 0
               : NTE_FAIL;
}
