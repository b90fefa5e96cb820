// The provider's services behind the tests' containers.
#include "provider_services.h"

#include <gost/gost_functions.h>
#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "carrier/context.h"
#include "carrier/password_cache.h"
#include "carrier/reader_calls.h"
#include "carrier/sespake.h"
#include "provider/block_encrypt.h"
#include "provider/hash.h"
#include "provider/hmac.h"
#include "provider/kdf.h"
#include "provider/params.h"
#include "provider/session_key.h"
#include "provider/tls_master.h"
#include "reader_script.h"
#include "support/ubimutex.h"

namespace zt::carrier::testing {
namespace {

template <typename F>
KvCCarrierCallback Lent(F *function) {
    return reinterpret_cast<KvCCarrierCallback>(function);
}

}  // namespace

ProviderServices::ProviderServices(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, uint64_t seed)
    : ctx_(ctx), generator_(zt::random::testing::MakeDeterministicGenerator(seed)) {
    set_GOST_functions(ctx);
    // MAC and HMAC objects hold their own copies of keys, made through the session-key family.
    InstallSessionKeys();
    EXPECT_TRUE(CreateParamsStorage(ctx));
    container->generator = generator_.get();
    ConnectDefaultParams(ctx, container);
    container->callbacks[KVC_CALLBACK_PBKDF2] = Lent(&PBKDF2);
    container->callbacks[KVC_CALLBACK_COMPUTE_FULL_HASH] = Lent(&ComputeFullHash);
    container->callbacks[KVC_CALLBACK_GOSTR3411_HMAC] = Lent(&GOSTR3411_HMAC);
    container->callbacks[KVC_CALLBACK_PRF_COMMON] = Lent(&PRF_COMMON);
    container->callbacks[KVC_CALLBACK_DIVERS_KDF] = Lent(&DiversKDF);
    container->callbacks[KVC_CALLBACK_ENCRYPT_BLOCK_DATA] = Lent(&EncryptBlockData);
    container->callbacks[KVC_CALLBACK_DECRYPT_BLOCK_DATA] = Lent(&DecryptBlockData);
    container->callbacks[KVC_CALLBACK_CREATE_SESSION_KEY] = Lent(&CreateSessionKey);
    container->callbacks[KVC_CALLBACK_DUPLICATE_SESSION_KEY] = Lent(&DuplicateSessionKey);
    container->callbacks[KVC_CALLBACK_DESTROY_SESSION_KEY] = Lent(&DestroySessionKey);
    container->callbacks[KVC_CALLBACK_CREATE_HASH] = Lent(&CreateHash);
    container->callbacks[KVC_CALLBACK_DESTROY_HASH] = Lent(&DestroyHash);
}

ProviderServices::~ProviderServices() {
    // What holds session keys goes before the parameter sets those keys use.
    if (kcar_context *context = zt::carrier::ContextOf(ctx_); context != nullptr) {
        clear_sm_cache(ctx_, context);
        clear_password_cache(ctx_, context);
        destroy_password_key(ctx_, context->password_cache_key, context->password_cache_key_destroy);
        context->password_cache_key = nullptr;
    }
    DestroyParamsStorage(ctx_);
}

DWORD StartSecureMessaging(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                           const char *password, const std::vector<uint8_t> &keys) {
    if (keys.size() != 64) return ERROR_INVALID_PARAMETER;
    CRYPT_KEY_OBJECT *cipher = nullptr;
    CRYPT_HASH_OBJECT *mac = nullptr;
    // The keys start on the container's cipher set; make_sm_keys moves them to the set secure messaging uses.
    CRYPT_PARAMS *set = ConnectCryptParams(ctx, container->params[KVC_SLOT_CIPHER]);
    if (set == nullptr) return NTE_FAIL;
    if (const DWORD rc = make_sm_keys(ctx, container, keys.data(), set, &cipher, &mac); rc != 0) return rc;
    if (const DWORD rc = add_sm_to_cache(ctx, container, params, kind, password, &PBKDF2, mac, cipher); rc != 0) {
        DestroyHash(ctx, mac);
        DestroySessionKey(ctx, cipher);
        return rc;
    }
    params->sm_kind = kind;
    return 0;
}

RecordOnReader::RecordOnReader(TSupSysContext_ *reader) {
    EXPECT_EQ(ubi_mutex_open(&params_.carrier_mutex, "record-on-reader", 0), 0);
    names_.container_name = const_cast<char *>("keys");
    params_.names = &names_;
    params_.reader = reader;
}

RecordOnReader::~RecordOnReader() {
    delete_sm_context_from_cache(ctx(), &params_);
    car_release_reader(&params_);
    if (params_.carrier_mutex != nullptr) ubi_mutex_close(params_.carrier_mutex);
}

}  // namespace zt::carrier::testing
