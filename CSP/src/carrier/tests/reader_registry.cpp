// The test reader module as a program reaches it (see reader_registry.h).
#include "reader_registry.h"

#include <dlfcn.h>

#include <string>

#include <support/registry.h>

namespace test_reader::registry {
namespace {

constexpr char kModuleSection[] = "\\CONFIG\\KeyDevices\\TESTRDR";

template <typename Fn>
Fn Exported(const char *name) {
    return Module() != nullptr ? reinterpret_cast<Fn>(dlsym(Module(), name)) : nullptr;
}

}  // namespace

const char kLibrary[] = "libzt_test_reader.so";

void *Module() {
    static void *library = dlopen(ZT_TEST_READER, RTLD_NOW | RTLD_LOCAL);
    return library;
}

uint32_t RegisterReaders(std::initializer_list<const char *> connects) {
    if (const uint32_t rc =
            support_registry_put_string((std::string("\\config\\apppath\\") + kLibrary).c_str(), ZT_TEST_READER);
        rc != 0)
        return rc;
    // The instances of earlier tests go: a search over the readers sees only the ones asked for here.
    support_registry_delete_section("\\CONFIG\\KeyDevices", kNickname);
    if (const uint32_t rc = support_registry_put_string((std::string(kModuleSection) + "\\DLL").c_str(), kLibrary);
        rc != 0)
        return rc;
    for (const char *connect : connects)
        if (const uint32_t rc = support_registry_put_section((std::string(kModuleSection) + "\\" + connect).c_str());
            rc != 0)
            return rc;
    return 0;
}

State *StateOf(const char *connect) {
    static const auto getter = Exported<StateGetter>(kStateGetter);
    return getter != nullptr ? getter(connect) : nullptr;
}

bool SetSespakePassword(const char *connect, uint32_t kind, uint32_t curveId, const char *password,
                        const uint8_t *cardSalt, uint8_t ind) {
    static const auto setter = Exported<SespakePasswordSetter>(kSespakePasswordSetter);
    return setter != nullptr && setter(connect, kind, curveId, password, cardSalt, ind);
}

}  // namespace test_reader::registry
