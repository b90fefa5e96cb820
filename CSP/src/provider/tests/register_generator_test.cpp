// The register generator through the provider: the provider parameter that installs it in a container and
// the copy each new GOST session key takes of its state.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <gost/keymaterial.h>
#include <random/reg13.h>
#include <winapi/errors.h>

#include "provider/container_record.h"
#include "provider/handles.h"
#include "provider/provider.h"
#include "provider/session_key.h"
#include "provider_calls.h"

using zt::provider::testing::AcquireVerify;
using zt::provider::testing::Failure;
using zt::provider::testing::Random;
using zt::provider::testing::Table;

namespace {

class RegisterGeneratorParam : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(KvGetDefaultCSP(), nullptr);
        ASSERT_NO_FATAL_FAILURE(AcquireVerify(&prov_));
        rInitCallCtx(&ctx_, KvGetDefaultCSP());
    }
    void TearDown() override {
        for (HCRYPTKEY_CSP key : keys_) Table()->CPDestroyKey(prov_, key);
        EXPECT_TRUE(Table()->CPReleaseContext(prov_, 0));
    }
    // The objects behind handles, looked at while no entry runs.
    void *Object(DWORD handle, DWORD kind) {
        void *object = KvCSPGetHandle(&ctx_, handle, kind, CRWLOCK_NONE);
        if (object != nullptr) KvCSPReleaseHandle(&ctx_, static_cast<_CRYPT_OBJECT_HEADER_ *>(object), CRWLOCK_NONE);
        return object;
    }
    REG13Generator *ContainerGenerator() {
        auto *c = static_cast<_CRYPT_CONTAINER_ *>(Object(static_cast<DWORD>(prov_), CRYPT_OBJECT_KIND_CONTAINER));
        return c != nullptr ? static_cast<REG13Generator *>(c->registerGenerator) : nullptr;
    }
    REG13Generator *KeyGenerator(HCRYPTKEY_CSP key) {
        auto *object = static_cast<CRYPT_KEY_OBJECT *>(Object(static_cast<DWORD>(key), CRYPT_OBJECT_KIND_ANY_KEY));
        CRYPT_SESSION_KEY *part = object != nullptr ? GostSessionPart(object) : nullptr;
        return part != nullptr ? static_cast<REG13Generator *>(part->registerState) : nullptr;
    }
    HCRYPTKEY_CSP Generate(ALG_ID algId) {
        HCRYPTKEY_CSP key = 0;
        EXPECT_TRUE(Table()->CPGenKey(prov_, algId, 0, &key)) << std::hex << GetLastError();
        if (key != 0) keys_.push_back(key);
        return key;
    }
    static std::vector<DWORD> Words(const REG13Generator *g) {
        const auto *w = reinterpret_cast<const DWORD *>(g->words->data);
        return {w, w + REG13_WORDS};
    }

    HCRYPTPROV_CSP prov_ = 0;
    _KV_CALL_CTX_ ctx_{};
    std::vector<HCRYPTKEY_CSP> keys_;
};

TEST_F(RegisterGeneratorParam, EachNewSessionKeyStartsFromTheContainersState) {
    EXPECT_EQ(Generate(0x661E) != 0 ? KeyGenerator(keys_.back()) : nullptr, nullptr);
    const std::vector<BYTE> seed = Random(32, 160);
    ASSERT_TRUE(Table()->CPSetProvParam(prov_, PP_REGISTER_GENERATOR, seed.data(), 0)) << std::hex << GetLastError();
    REG13Generator *container = ContainerGenerator();
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(std::memcmp(container->words->data, seed.data(), 32) == 0, false);  // mixed, not the bare seed
    EXPECT_EQ(container->position, 0u);

    // A key moved along keeps its own state; the next key starts from the container's again.
    const HCRYPTKEY_CSP first = Generate(0x661E);
    REG13Generator *own = KeyGenerator(first);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(own, container);
    EXPECT_EQ(Words(own), Words(container));
    EXPECT_EQ(own->flags, container->flags);
    DWORD word = 0, status = 0;
    ASSERT_EQ(own->RegMakeData(&ctx_, own, container, 4321, &word, &status), 1u);
    const HCRYPTKEY_CSP second = Generate(0x6630);
    ASSERT_NE(KeyGenerator(second), nullptr);
    EXPECT_EQ(Words(KeyGenerator(second)), Words(container));
    EXPECT_EQ(KeyGenerator(second)->position, 0u);
    EXPECT_EQ(own->position, 4321u);

    // Setting the parameter again replaces the container's generator; keys keep theirs.
    ASSERT_TRUE(Table()->CPSetProvParam(prov_, PP_REGISTER_GENERATOR, seed.data(), 0));
    EXPECT_NE(Words(ContainerGenerator()), Words(KeyGenerator(second)));
    EXPECT_EQ(Failure([&] { return Table()->CPSetProvParam(prov_, PP_REGISTER_GENERATOR, nullptr, 0); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
