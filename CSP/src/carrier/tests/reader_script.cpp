// Registration of the test reader and an open container on it.
#include "carrier/context.h"
#include "container/header.h"
#include "reader_script.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <random/prsg.h>
#include <support/registry.h>
#include <support/supsys.h>

#include <random/prsg.h>

#include "carrier/component.h"
#include "provider/provider.h"
#include <asn1rt/scoped_context.h>
#include "provider/params.h"
#include "provider/provider.h"
#include "reader_registry.h"
#include "test_tree.h"

namespace zt::carrier::testing {
namespace {

using test_reader::registry::kLibrary;
using test_reader::registry::Module;

}  // namespace

// A whole provider for the generator's tables, which the services of the test provider do not make.
CRYPT_CSP *WholeProvider() {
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

PRSGenerator *NewGenerator(_KV_CALL_CTX_ *ctx) {
    CRYPT_CSP *whole = WholeProvider();
    return whole != nullptr ? CreatePRSGenerator(ctx, nullptr, whole->sBoxBlob, whole->startHashVectorBlob) : nullptr;
}

std::vector<DWORD> OidArcs(const std::string &dotted) {
    std::vector<DWORD> arcs{0};
    size_t at = 0;
    while (at < dotted.size()) {
        const size_t dot = dotted.find('.', at);
        arcs.push_back(static_cast<DWORD>(std::stoul(dotted.substr(at, dot - at))));
        at = dot == std::string::npos ? dotted.size() : dot + 1;
    }
    arcs[0] = static_cast<DWORD>(arcs.size() - 1);
    return arcs;
}

void InstallTestReaders(std::initializer_list<const char *> connects) {
    CarrierLayer();
    ASSERT_NE(Module(), nullptr) << dlerror();
    ASSERT_EQ(test_reader::registry::RegisterReaders(connects), 0u);
    for (const char *connect : connects) {
        test_reader::State &state = ReaderState(connect);
        std::lock_guard<std::mutex> lock(state.mutex);
        state.reset();
        if (state.folder.empty()) state.folder = test_tree::fresh_directory(connect);
    }
}

test_reader::State &ReaderState(const char *connect) { return *test_reader::registry::StateOf(connect); }

void InstallTestDisplays(std::initializer_list<std::pair<const char *, long>> instances) {
    ASSERT_NE(Module(), nullptr) << dlerror();
    ASSERT_EQ(support_registry_put_string((std::string("\\config\\apppath\\") + kLibrary).c_str(), ZT_TEST_READER), 0u);
    support_registry_delete_section("\\Config\\Display", test_reader::kDisplayNickname);
    const std::string module = std::string("\\Config\\Display\\") + test_reader::kDisplayNickname;
    ASSERT_EQ(support_registry_put_string((module + "\\DLL").c_str(), kLibrary), 0u);
    for (const auto &[connect, level] : instances) {
        const std::string section = module + "\\" + (connect[0] != '\0' ? connect : "Default");
        ASSERT_EQ(support_registry_put_section(section.c_str()), 0u);
        ASSERT_EQ(support_registry_put_long((section + "\\Level").c_str(), level), 0u);
        DisplayState(connect) = test_reader::Display{};
    }
}

test_reader::Display &DisplayState(const char *connect) {
    static auto getter = reinterpret_cast<test_reader::DisplayGetter>(
        Module() != nullptr ? dlsym(Module(), test_reader::kDisplayGetter) : nullptr);
    return *getter(connect);
}

void ConnectDefaultParams(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    const DWORD kinds[KVC_CONTAINER_PARAM_SLOTS] = {30, 31, 50, 51, 52, 36, 37, 46, 47, 38, 39, 48, 49};
    for (int slot = 0; slot < KVC_CONTAINER_PARAM_SLOTS; ++slot)
        container->params[slot] = ConnectContainerCryptParams_2(ctx, kinds[slot], nullptr);
    const std::vector<DWORD> cipher = OidArcs("1.2.643.2.2.31.1");
    container->params[KVC_SLOT_CIPHER] = FindeOIDPointer(ctx, reinterpret_cast<const KV_OID *>(cipher.data()));
}

bool SetCardSespakePassword(const char *connect, uint32_t kind, uint32_t curveId, const char *password,
                            const uint8_t *cardSalt, uint8_t ind) {
    return test_reader::registry::SetSespakePassword(connect, kind, curveId, password, cardSalt, ind);
}

void PutContainerName(const std::string &folder, const char *name) {
    std::filesystem::create_directories(folder);
    carrier_names names{};
    names.container_name = const_cast<char *>(name);
    current_params params{};
    params.names = &names;
    ASN1ScopedContext codec;
    BYTE buffer[448];
    DWORD length = 0;
    ASSERT_EQ(format_name(&params, codec.get(), buffer, sizeof buffer, &length, nullptr), 0u);
    std::ofstream(folder + "/name.key", std::ios::binary).write(reinterpret_cast<const char *>(buffer), length);
}

OpenOnTestReader::OpenOnTestReader(const char *connect, const char *containerName, DWORD openFlags)
    : state_(&ReaderState(connect)) {
    container_.acquireFlags = openFlags;
    ctx()->provider->kcar_context = kcar_init(ctx());
    EXPECT_NE(ctx()->provider->kcar_context, nullptr);
    EXPECT_EQ(kcar_open_rdr_list(ctx(), &list_), 0u);
    if (list_ == nullptr) return;
    std::string internal = std::string(test_reader::kNickname) + "_" + connect;
    for (char &c : internal) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    TSupSysContext_ *reader = nullptr;
    EXPECT_EQ(supsys_parse_internal_name(static_cast<rdr_list *>(list_)->modules, internal.c_str(), &reader), 0u);
    carrier_names names{};
    names.container_name = const_cast<char *>(containerName);
    EXPECT_EQ(create_new_current_params(ctx(), openFlags, nullptr, &names, reader, static_cast<rdr_list *>(list_),
                                        0x3DE, &params_),
              0u);
    supsys_context_free(reader);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->log.clear();
    state_->calls = 0;
}

OpenOnTestReader::~OpenOnTestReader() {
    delete_current_params(ctx(), &container_, params_, FALSE, TRUE);
    kcar_done(ctx(), ctx()->provider->kcar_context);
    ctx()->provider->kcar_context = nullptr;
}

std::string OpenOnTestReader::ids() const {
    std::string text;
    for (const test_reader::Call &call : state_->log) {
        char id[16];
        std::snprintf(id, sizeof id, "%s%04X", text.empty() ? "" : " ", call.id);
        text += id;
    }
    return text;
}

std::string OpenOnTestReader::calls() const {
    std::string text;
    for (const test_reader::Call &call : state_->log) {
        char line[400];
        std::snprintf(line, sizeof line, "%04X %s -> 0x%X\n", call.id, call.detail.c_str(), call.answer);
        text += line;
    }
    return text;
}

}  // namespace zt::carrier::testing
