// Reader and carrier modules that exist only for the tests.
#include "fake_modules.h"

#include <string.h>

#include <algorithm>

#include "support/modules.h"
#include "support/resource.h"

// The test modules have a catalogue of their own that holds no texts.
SUPPORT_DEFINE_RESOURCE(FAKE_RESOURCE, fake_once_init, "librdrfake-none.cat", "Fake Modules Ltd");

namespace fake {
namespace {

// A device instance answers its device name as its nickname.
struct Context {
    std::string device;
};

Behaviour state;

void put_text(void *buffer, const std::string &text) {
    const size_t length = std::min<size_t>(text.size(), SUPSYS_TEXT_BUFFER - 1);
    memcpy(buffer, text.data(), length);
    static_cast<char *>(buffer)[length] = '\0';
}

DWORD nickname(void *context, void *block) {
    const auto *own = static_cast<Context *>(context);
    put_text(block, own != nullptr && !own->device.empty() ? own->device : state.nickname);
    return 0;
}

DWORD instance(void *, void *block) {
    *static_cast<TSupportResource_ **>(block) = &FAKE_RESOURCE;
    return 0;
}

DWORD group_nickname(void *, void *block) {
    put_text(block, "FAKEGROUP");
    return 0;
}

DWORD version(void *, void *block) {
    *static_cast<TSupSysVersionBlock_ *>(block) = {state.version, 0, 0};
    return 0;
}

DWORD register_module(void *, void *block) {
    if (state.register_status != 0) return state.register_status;
    auto *registration = static_cast<TSupSysRegisterBlock_ *>(block);
    registration->handler_context =
        new Context{registration->device != nullptr ? std::string(registration->device) : std::string()};
    return 0;
}

DWORD release(void *context, void *) {
    delete static_cast<Context *>(context);
    return 0;
}

DWORD duplicate(void *context, void *block) {
    *static_cast<void **>(block) = new Context(*static_cast<Context *>(context));
    return 0;
}

DWORD connect_valid(void *, void *block) {
    const auto *connect = static_cast<TSupSysConnectBlock_ *>(block);
    state.validated.push_back(connect->connect != nullptr ? std::string(connect->connect) : std::string());
    state.ports.push_back(connect->standard_port);
    return state.connect_valid_status;
}

DWORD group_flags(void *, void *block) {
    auto *flags = static_cast<TSupSysFlagBlock_ *>(block);
    if (flags->group == SUPSYS_FLAG_GROUP_MODULE && flags->count > SUPSYS_MODULE_FLAG_DEVICES &&
        state.group_lists_devices) {
        flags->bits[0] |= 0x80u >> SUPSYS_MODULE_FLAG_DEVICES;
    }
    flags->count = 8;
    return 0;
}

DWORD group_open(void *, void *block) {
    auto *enumeration = static_cast<TSupSysGroupEnum_ *>(block);
    std::string names;
    size_t longest = 0;
    for (const std::string &device : state.devices) {
        names.append(device).push_back('\0');
        longest = std::max(longest, device.size());
    }
    names.push_back('\0');
    enumeration->checksum_function(names.c_str(), &enumeration->checksum);
    enumeration->name_capacity = longest;
    enumeration->private_part = new size_t(0);
    enumeration->private_size = sizeof(size_t);
    return 0;
}

DWORD group_next(void *, void *block) {
    auto *enumeration = static_cast<TSupSysGroupEnum_ *>(block);
    size_t &at = *static_cast<size_t *>(enumeration->private_part);
    if (at >= state.devices.size()) return 0x80100017u;
    const std::string &device = state.devices[at++];
    memcpy(enumeration->name, device.c_str(), device.size() + 1);
    enumeration->name_capacity = device.size();
    return 0;
}

DWORD group_close(void *, void *block) {
    auto *enumeration = static_cast<TSupSysGroupEnum_ *>(block);
    delete static_cast<size_t *>(enumeration->private_part);
    enumeration->private_part = nullptr;
    return 0;
}

constexpr TSupSysFunction_ plain_functions[] = {
    {SUPSYS_FUN_INFO_NICKNAME, nickname},      {SUPSYS_FUN_INFO_INSTANCE, instance},
    {SUPSYS_FUN_CONTEXT_DUP, duplicate},       {SUPSYS_FUN_CONTEXT_FREE, release},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, version}, {SUPSYS_FUN_REGISTER, register_module},
    {SUPSYS_FUN_UNREGISTER, release},          {SUPSYS_FUN_CONNECT_VALID, connect_valid},
};
static_assert(supsys_table_sorted(plain_functions));

constexpr TSupSysFunction_ group_functions[] = {
    {SUPSYS_FUN_INFO_NICKNAME, group_nickname}, {SUPSYS_FUN_INFO_INSTANCE, instance},
    {SUPSYS_FUN_INFO_FLAGS, group_flags},       {SUPSYS_FUN_GROUP_ENUM_OPEN, group_open},
    {SUPSYS_FUN_GROUP_ENUM_NEXT, group_next},   {SUPSYS_FUN_GROUP_ENUM_CLOSE, group_close},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, version},
};
static_assert(supsys_table_sorted(group_functions));

const TSupSysFunctionTable_ plain = {std::size(plain_functions), plain_functions};
const TSupSysFunctionTable_ group = {std::size(group_functions), group_functions};

const TSupSysFunctionTable_ *get_plain() { return &plain; }
const TSupSysFunctionTable_ *get_group() { return &group; }

}  // namespace

Behaviour &behaviour() { return state; }
void reset() { state = Behaviour{}; }
const TSupSysFunctionTable_ *plain_table() { return &plain; }
const TSupSysFunctionTable_ *group_table() { return &group; }
TSupportResource_ *resource() { return &FAKE_RESOURCE; }

void register_getters() {
    support_register_builtin_symbol("fake_reader_get_table", reinterpret_cast<void *>(get_plain));
    support_register_builtin_symbol("fakegroup_reader_get_table", reinterpret_cast<void *>(get_plain));
    support_register_builtin_symbol("fakegroup_reader_get_group_table", reinterpret_cast<void *>(get_group));
}

}  // namespace fake
