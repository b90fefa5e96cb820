// Scripted random-source modules registered like the real ones, for the source tests.
#include "source_modules.h"

#include <openssl/rand.h>

#include <cstring>
#include <iterator>

#include <support/modules.h>
#include <support/registry.h>
#include <support/supsys.h>
#include <winapi/errors.h>

namespace zt::random::testing {
namespace {

template <ScriptedSource &(*Source)(), const char *Nickname, DWORD Type>
struct Module {
    static DWORD nickname(void *, void *block) {
        std::strcpy(static_cast<char *>(block), Nickname);
        return 0;
    }
    static DWORD version(void *, void *block) {
        *static_cast<TSupSysVersionBlock_ *>(block) = {SUPSYS_MODULE_VERSION, 0, 0};
        return 0;
    }
    static DWORD type(void *, void *block) {
        static_cast<TSupSysFlagWord_ *>(block)->value = Type;
        return 0;
    }
    static DWORD registered(void *, void *) { return 0; }
    static DWORD read(void *, void *block) {
        auto *request = static_cast<TSupSysRandomBlock_ *>(block);
        ScriptedSource &source = Source();
        ++source.reads;
        source.lastLength = static_cast<DWORD>(request->length);
        source.totalBytes += static_cast<DWORD>(request->length);
        if (const DWORD code = source.fail.load(); code != 0) return code;
        RAND_bytes(request->buffer, static_cast<int>(request->length));
        source.lastBytes.assign(request->buffer, request->buffer + request->length);
        return 0;
    }
    static constexpr TSupSysFunction_ functions[] = {
        {SUPSYS_FUN_INFO_NICKNAME, nickname},
        {SUPSYS_FUN_INFO_VERSIONSUPPORT, version},
        {SUPSYS_FUN_RANDOM_TYPE, type},
        {SUPSYS_FUN_REGISTER, registered},
        {SUPSYS_FUN_RANDOM, read},
    };
    static const TSupSysFunctionTable_ *table() {
        static const TSupSysFunctionTable_ t = {std::size(functions), functions};
        return &t;
    }
};

constexpr char kSilent[] = "tsilent";
constexpr char kUser[] = "tuser";
using SilentModule = Module<SilentSource, kSilent, 5>;
using UserModule = Module<UserSource, kUser, 4>;

const bool registered = [] {
    support_register_builtin_symbol("tsilent_rndm_get_table", reinterpret_cast<void *>(SilentModule::table));
    support_register_builtin_symbol("tuser_rndm_get_table", reinterpret_cast<void *>(UserModule::table));
    return true;
}();

}  // namespace

void ScriptedSource::Reset() {
    fail = 0;
    reads = 0;
    lastLength = 0;
    totalBytes = 0;
    lastBytes.clear();
}

ScriptedSource &SilentSource() {
    static ScriptedSource source;
    return source;
}

ScriptedSource &UserSource() {
    static ScriptedSource source;
    return source;
}

void ConfigureSource(const std::string &nickname, int level) {
    const std::string base = "\\CONFIG\\Random\\" + nickname;
    const std::string library = "librdr" + nickname + ".so";
    support_registry_put_string((base + "\\DLL").c_str(), library.c_str());
    support_registry_put_string(("\\config\\apppath\\" + library).c_str(), library.c_str());
    support_registry_put_section((base + "\\Default").c_str());
    if (level >= 0) support_registry_put_long((base + "\\Default\\Level").c_str(), level);
}

void RemoveSource(const std::string &nickname) {
    support_registry_delete_section(("\\CONFIG\\Random\\" + nickname).c_str(), nullptr);
}

void RemoveDeliveredSources() {
    for (const char *nickname : {"OSRNG", "KVSD", "DSRF", "DSRF_EX", "BIO_GUI"}) RemoveSource(nickname);
}

}  // namespace zt::random::testing

#include "random_fixture.h"

namespace zt::random::testing {

CRYPT_CSP *ProcessProvider() {
    static KvDefaultCSP owner;
    static CRYPT_CSP *csp = [] {
        KvC_CONFIG_ config{};
        config.size = KVC_CONFIG_DEFAULT_SIZE;
        KvCGetDefaultConfig(&config, 0);
        KvCCreateProvider(&owner, &config);
        return owner.provider.load();
    }();
    return csp;
}

}  // namespace zt::random::testing
