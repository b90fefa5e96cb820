// The cipher self-tests of one cipher parameter set: the modes, MACs and masked ECB and MAC routines of GOST
// 28147-89, Magma and Kuznyechik on stored masked keys, each through the provider's installed mode slots.
#include <cstring>
#include <initializer_list>

#include <capi/algorithms.h>
#include <gost/ccontext.h>
#include <gost/gr3413.h>
#include <gost/keymaterial.h>
#include <gost/modes.h>
#include <math/mpint.h>
#include <secmem/secmem.h>

#include "provider/compare.h"
#include "provider/csp.h"
#include "provider/params.h"
#include "provider/pool_secret.h"
#include "random/selftest_cipher_data.h"
#include "random/selftests.h"

namespace {

constexpr DWORD kModeCbc = 1;
constexpr DWORD kModeEcb = 2;
constexpr DWORD kModeCntOrOfb = 3;
constexpr DWORD kModeCfb = 4;
constexpr DWORD kModeCtr = 32;
constexpr DWORD kFinal = 1;

constexpr DWORD kBlock = SELFTEST_CIPHER_BLOCK_BYTES;
constexpr DWORD kText = SELFTEST_CIPHER_TEXT_BYTES;
constexpr DWORD kSchedule = SELFTEST_KUZNYECHIK_SCHEDULE_BYTES;

const CipherModeTable *Slots(_KV_CALL_CTX_ *ctx) {
    return ctx->provider != nullptr ? &ctx->provider->gostFunctions.cipherModes : nullptr;
}

const void *TablesOf(const CRYPT_PARAMS *params) { return params != nullptr ? params->tables : nullptr; }

const SELFTEST_CIPHER_EXPECTED *ExpectedFor(ALG_ID algId) {
    switch (algId) {
    case CALG_G28147:
        return &SelfTestG28147Expected;
    case CALG_GR3412_2015_M:
        return &SelfTestMagmaExpected;
    case CALG_GR3412_2015_K:
        return &SelfTestKuznyechikExpected;
    default:
        return nullptr;
    }
}

// A mode slot of the provider read when the test runs, so that a test sees what the provider has installed.
template <GOST_CIPHER_MODE_FN CipherModeTable::*Slot>
BOOL ViaSlot(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables) {
    const CipherModeTable *slots = Slots(ctx);
    if (slots == nullptr || slots->*Slot == nullptr) return FALSE;
    return (slots->*Slot)(ctx, data, length, context, tables, 0);
}

// The stored mask share of each key slot that PrepareTestEncryptContext fills.
struct KeySlot {
    KeyMaterial *CContext::*field;
    DWORD length;
    DWORD maskType;
    const BYTE *mask;
};

int KeySlotsOf(ALG_ID algId, KeySlot out[2]) {
    switch (algId) {
    case CALG_G28147:
        out[0] = {&CContext::key, 32, KEY_MASK_ADD32, SelfTestG28147Mask};
        return 1;
    case CALG_GR3412_2015_M:
        out[0] = {&CContext::roundKey, 32, KEY_MASK_ADD32, SelfTestMagmaMask};
        return 1;
    case CALG_GR3412_2015_K:
        out[0] = {&CContext::roundKey, kSchedule, KEY_MASK_ADD2, SelfTestKuznyechikMask};
        out[1] = {&CContext::decryptKey, kSchedule, KEY_MASK_ADD2, SelfTestKuznyechikMask};
        return 2;
    default:
        return 0;
    }
}

// Takes the test key material off a context (the slots it does not use are null) and frees the context.
void DestroyTestContext(_KV_CALL_CTX_ *ctx, CContext *context) {
    if (context == nullptr) return;
    for (KeyMaterial *CContext::*field : {&CContext::key, &CContext::roundKey, &CContext::decryptKey}) {
        DestroyTesterKeyMaterial(ctx, context->*field);
        context->*field = nullptr;
    }
    CContextDestroyContext(ctx, context);
}

// A cleared context with the test key material of the algorithm and none of its keys loaded yet.
CContext *CreateTestContext(_KV_CALL_CTX_ *ctx, ALG_ID algId) {
    CContext *context = CContextCreateContext(ctx, nullptr, CALG_G28147, nullptr, CCONTEXT_NO_KEY);
    if (context != nullptr && !PrepareTestEncryptContext(ctx, context, algId)) {
        DestroyTestContext(ctx, context);
        return nullptr;
    }
    return context;
}

bool Equal(const BYTE *a, const BYTE *b, DWORD length) { return CmpMemory(a, b, length) == CMP_MEMORY_EQUAL; }

// One encryption-driver test: the six inputs and expected outputs, the 256-byte input taken from a local copy
// that the tamper hook sees under the test's bit.
BOOL RunMode(_KV_CALL_CTX_ *ctx, ALG_ID algId, DWORD mode, const CRYPT_PARAMS *params, DWORD bit,
             const SELFTEST_CIPHER_OUTPUTS *in, const SELFTEST_CIPHER_OUTPUTS *out, SELFTEST_CIPHER_FN cipher) {
    BYTE text[kText];
    std::memcpy(text, in->text, kText);
    SelfTestTamper(bit, text, kText);
    const BYTE *const inputs[SELFTEST_CIPHER_CASES] = {in->block[0], in->block[1], in->block[2],
                                                       in->block[3], in->block[4], text};
    const BYTE *const expected[SELFTEST_CIPHER_CASES] = {out->block[0], out->block[1], out->block[2],
                                                         out->block[3], out->block[4], out->text};
    const BOOL passed = TestEncryptionInternal(ctx, algId, mode, params, inputs, expected, cipher);
    zt::SecureWipe(text, sizeof text);
    return passed;
}

enum Direction { kEncrypt, kDecrypt };

// A mode test: the test data (the block for keys 1-5, the text for the last case) to the stored outputs, or
// those outputs back to the test data.
BOOL TestMode(_KV_CALL_CTX_ *ctx, ALG_ID algId, const CRYPT_PARAMS *params, DWORD mode, DWORD bit,
              SELFTEST_CIPHER_OUTPUTS SELFTEST_CIPHER_EXPECTED::*outputs, Direction direction,
              SELFTEST_CIPHER_FN cipher) {
    const SELFTEST_CIPHER_EXPECTED *expected = ExpectedFor(algId);
    if (expected == nullptr) return FALSE;
    SELFTEST_CIPHER_OUTPUTS plain;
    for (auto &block : plain.block) std::memcpy(block, SelfTestCipherBlock, kBlock);
    std::memcpy(plain.text, SelfTestCipherText, kText);
    const SELFTEST_CIPHER_OUTPUTS *answers = &(expected->*outputs);
    return direction == kEncrypt ? RunMode(ctx, algId, mode, params, bit, &plain, answers, cipher)
                                 : RunMode(ctx, algId, mode, params, bit, answers, &plain, cipher);
}

using Table = CipherModeTable;
using Expected = SELFTEST_CIPHER_EXPECTED;

BOOL TestECB(_KV_CALL_CTX_ *ctx, ALG_ID algId, const CRYPT_PARAMS *params, Direction direction) {
    if (direction == kEncrypt)
        return TestMode(ctx, algId, params, kModeEcb, TESTER_BIT_ECB_ENCRYPT, &Expected::ecb, direction,
                        CContextG28147EncryptECB_Wrapper);
    return TestMode(ctx, algId, params, kModeEcb, TESTER_BIT_ECB_DECRYPT, &Expected::ecb, direction,
                    ViaSlot<&Table::CContextG28147DecryptECB_O>);
}

BOOL TestCBC(_KV_CALL_CTX_ *ctx, ALG_ID algId, const CRYPT_PARAMS *params, Direction direction) {
    if (direction == kEncrypt)
        return TestMode(ctx, algId, params, kModeCbc, TESTER_BIT_CBC_ENCRYPT, &Expected::cbc, direction,
                        ViaSlot<&Table::CContextG28147EncryptCBC_O>);
    return TestMode(ctx, algId, params, kModeCbc, TESTER_BIT_CBC_DECRYPT, &Expected::cbc, direction,
                    ViaSlot<&Table::CContextG28147DecryptCBC_O>);
}

// GOST 28147-89 counter mode, or OFB of the GOST R 34.12 ciphers.
BOOL TestCNTorOFB(_KV_CALL_CTX_ *ctx, ALG_ID algId, const CRYPT_PARAMS *params) {
    return TestMode(ctx, algId, params, kModeCntOrOfb, TESTER_BIT_CNT_OR_OFB, &Expected::cntOrOfb, kEncrypt,
                    zt::alg::IsGR3412(algId) ? ViaSlot<&Table::CContextGR3412GammaOFB_O>
                                             : ViaSlot<&Table::CContextG28147GammaCNT_O>);
}

BOOL TestCFB(_KV_CALL_CTX_ *ctx, ALG_ID algId, const CRYPT_PARAMS *params, Direction direction) {
    if (direction == kEncrypt)
        return TestMode(ctx, algId, params, kModeCfb, TESTER_BIT_CFB_ENCRYPT, &Expected::cfb, direction,
                        ViaSlot<&Table::CContextG28147EncryptCFB_O>);
    return TestMode(ctx, algId, params, kModeCfb, TESTER_BIT_CFB_DECRYPT, &Expected::cfb, direction,
                    ViaSlot<&Table::CContextG28147DecryptCFB_O>);
}

BOOL TestCTR(_KV_CALL_CTX_ *ctx, ALG_ID algId, const CRYPT_PARAMS *params) {
    return TestMode(ctx, algId, params, kModeCtr, TESTER_BIT_CTR, &Expected::ctr, kEncrypt,
                    ViaSlot<&Table::CContextGR3412GammaCTR_O>);
}

}  // namespace

extern "C" {

KeyMaterial *CreateTesterKeyMaterial(_KV_CALL_CTX_ *ctx, DWORD length, DWORD maskType) {
    auto *key = static_cast<KeyMaterial *>(rAllocMemory(ctx, sizeof(KeyMaterial), KV_POOL_DATA));
    if (key == nullptr) return nullptr;
    std::memset(key, 0, sizeof *key);
    key->maskType = maskType;
    key->keyShare = CreateDataBlob(ctx, nullptr, length, KV_POOL_KEY_SHARE | KV_POOL_NO_ZERO, 1, 0);
    key->maskShare = CreateDataBlob(ctx, nullptr, length, KV_POOL_MASK_SHARE | KV_POOL_NO_ZERO, 1, 0);
    if (key->keyShare == nullptr || key->maskShare == nullptr) {
        DestroyTesterKeyMaterial(ctx, key);
        return nullptr;
    }
    return key;
}

void DestroyTesterKeyMaterial(_KV_CALL_CTX_ *ctx, KeyMaterial *key) { DestroyKeyMaterial(ctx, key); }

BOOL PrepareTestEncryptContext(_KV_CALL_CTX_ *ctx, CContext *context, ALG_ID algId) {
    KeySlot slots[2];
    const int count = KeySlotsOf(algId, slots);
    if (context == nullptr || count == 0) return FALSE;
    for (int i = 0; i < count; ++i) {
        KeyMaterial *key = CreateTesterKeyMaterial(ctx, slots[i].length, slots[i].maskType);
        if (key == nullptr) {
            for (int j = 0; j < i; ++j) {
                DestroyTesterKeyMaterial(ctx, context->*slots[j].field);
                context->*slots[j].field = nullptr;
            }
            return FALSE;
        }
        std::memcpy(key->maskShare->data, slots[i].mask, slots[i].length);
        context->*slots[i].field = key;
    }
    const DWORD n = CContextBlockLength(algId);
    context->algId = algId;
    context->ivLength = n;
    context->segmentLength = n;
    return TRUE;
}

BOOL SetKeyDataToEncryptContext(CContext *context, DWORD index) {
    if (context == nullptr || index >= SELFTEST_CIPHER_CASES) return FALSE;
    const DWORD key = index < SELFTEST_CIPHER_KEYS ? index : SELFTEST_CIPHER_KEYS - 1;
    auto load = [](KeyMaterial *material, const BYTE *share, DWORD length) {
        if (material == nullptr || material->keyShare == nullptr || material->keyShare->length != length) return false;
        std::memcpy(material->keyShare->data, share, length);
        return true;
    };
    switch (context->algId) {
    case CALG_G28147:
        return load(context->key, SelfTestG28147KeyShares[key], 32) ? TRUE : FALSE;
    case CALG_GR3412_2015_M:
        return load(context->roundKey, SelfTestMagmaKeyShares[key], 32) ? TRUE : FALSE;
    case CALG_GR3412_2015_K:
        return load(context->roundKey, SelfTestKuznyechikEncryptShares[key], kSchedule) &&
                       load(context->decryptKey, SelfTestKuznyechikDecryptShares[key], kSchedule)
                   ? TRUE
                   : FALSE;
    default:
        return FALSE;
    }
}

BOOL SetK1K2Data(KeyMaterial *k1, KeyMaterial *k2, ALG_ID algId, DWORD index) {
    if (index >= SELFTEST_CIPHER_CASES) return FALSE;
    if (algId == CALG_G28147) return TRUE;
    if (!zt::alg::IsGR3412(algId) || k1 == nullptr || k2 == nullptr) return FALSE;
    const DWORD key = index < SELFTEST_CIPHER_KEYS ? index : SELFTEST_CIPHER_KEYS - 1;
    const DWORD n = CContextBlockLength(algId);
    const BYTE *pair = algId == CALG_GR3412_2015_K ? SelfTestKuznyechikSubkeys[key][0] : SelfTestMagmaSubkeys[key][0];
    if (k1->keyShare == nullptr || k2->keyShare == nullptr || k1->keyShare->length != n || k2->keyShare->length != n)
        return FALSE;
    std::memcpy(k1->keyShare->data, pair, n);
    std::memcpy(k2->keyShare->data, pair + n, n);
    return TRUE;
}

BOOL CContextG28147EncryptECB_Wrapper(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context,
                                      const void *tables) {
    const CipherModeTable *slots = Slots(ctx);
    if (slots == nullptr || slots->CContextG28147EncryptECB_O == nullptr) return FALSE;
    return slots->CContextG28147EncryptECB_O(ctx, data, length, context, tables, kFinal);
}

void CContextG28147GetImitVal_Wrapper(BYTE *macOut, CContext *context, const void *tables, const KeyMaterial *,
                                      const KeyMaterial *) {
    CContextG28147GetImitVal(macOut, context, tables);
}

BOOL DoTestEncryption(_KV_CALL_CTX_ *ctx, DWORD mode, const BYTE *iv, DWORD length, const BYTE *input,
                      const BYTE *expected, BYTE *work, CContext *context, const CRYPT_PARAMS *params,
                      SELFTEST_CIPHER_FN cipher) {
    if (context == nullptr || cipher == nullptr) return FALSE;
    const void *tables = TablesOf(params);
    const DWORD n = CContextBlockLength(context->algId);
    if (context->algId == CALG_G28147) {
        switch (mode) {
        case kModeEcb:
            break;
        case kModeCbc:
            std::memcpy(context->state, iv, 8);
            break;
        case kModeCntOrOfb: {
            // The counter starts from the encrypted IV.
            const CipherModeTable *slots = Slots(ctx);
            std::memcpy(context->state, iv, 8);
            if (slots == nullptr || slots->CContextG28147EncryptECB_O == nullptr ||
                !slots->CContextG28147EncryptECB_O(ctx, context->state, 8, context, tables, 0))
                return FALSE;
            break;
        }
        case kModeCfb:
            std::memcpy(context->gamma, iv, 8);
            break;
        default:
            return FALSE;
        }
    } else if (zt::alg::IsGR3412(context->algId)) {
        switch (mode) {
        case kModeEcb:
            break;
        case kModeCbc:
        case kModeCntOrOfb:
        case kModeCfb:
            std::memcpy(context->state, iv, n);
            break;
        case kModeCtr:
            std::memcpy(context->state, iv, n / 2);
            std::memset(context->state + n / 2, 0, n / 2);
            break;
        default:
            return FALSE;
        }
    } else {
        return FALSE;
    }
    std::memcpy(work, input, length);
    return cipher(ctx, work, length, context, tables) && Equal(work, expected, length) ? TRUE : FALSE;
}

BOOL TestEncryptionInternal(_KV_CALL_CTX_ *ctx, ALG_ID algId, DWORD mode, const CRYPT_PARAMS *params,
                            const BYTE *const inputs[6], const BYTE *const expected[6], SELFTEST_CIPHER_FN cipher) {
    zt::SecretBytes work = zt::provider::PoolSecret(ctx, kText, KV_POOL_DATA);
    CContext *context = work.data() != nullptr ? CreateTestContext(ctx, algId) : nullptr;
    BOOL passed = context != nullptr ? TRUE : FALSE;
    for (DWORD i = 0; passed && i < SELFTEST_CIPHER_KEYS; ++i)
        passed = SetKeyDataToEncryptContext(context, i) &&
                 DoTestEncryption(ctx, mode, SelfTestCipherIv[0], kBlock, inputs[i], expected[i], work.data(), context,
                                  params, cipher);
    if (passed)
        passed = SetKeyDataToEncryptContext(context, SELFTEST_CIPHER_CASES - 1) &&
                 DoTestEncryption(ctx, mode, SelfTestCipherIv[1], kText, inputs[SELFTEST_CIPHER_CASES - 1],
                                  expected[SELFTEST_CIPHER_CASES - 1], work.data(), context, params, cipher);
    DestroyTestContext(ctx, context);
    return passed;
}

BOOL TestImit(_KV_CALL_CTX_ *ctx, ALG_ID algId, const CRYPT_PARAMS *params) {
    const SELFTEST_CIPHER_EXPECTED *expected = ExpectedFor(algId);
    const CipherModeTable *slots = Slots(ctx);
    if (expected == nullptr || slots == nullptr) return FALSE;
    const bool gr3412 = zt::alg::IsGR3412(algId);
    const GOST_CIPHER_MODE_FN mac = gr3412 ? slots->CContextGR3413Imit_O : slots->CContextG28147Imit_OLD;
    void (*value)(BYTE *, CContext *, const void *, const KeyMaterial *, const KeyMaterial *) =
        gr3412 ? CContextGR3413GetImitVal : CContextG28147GetImitVal_Wrapper;
    const DWORD n = CContextBlockLength(algId);
    const DWORD compared = algId == CALG_GR3412_2015_K ? 8 : 4;
    const void *tables = TablesOf(params);

    zt::SecretBytes work = zt::provider::PoolSecret(ctx, kText, KV_POOL_DATA);
    CContext *context = work.data() != nullptr ? CreateTestContext(ctx, algId) : nullptr;
    KeyMaterial *k1 = nullptr, *k2 = nullptr;
    bool ready = context != nullptr && mac != nullptr;
    if (ready && gr3412) {
        k1 = CreateTesterKeyMaterial(ctx, n, KEY_MASK_ADD2);
        k2 = CreateTesterKeyMaterial(ctx, n, KEY_MASK_ADD2);
        ready = k1 != nullptr && k2 != nullptr;
        if (ready) {
            const BYTE *mask = algId == CALG_GR3412_2015_K ? SelfTestKuznyechikSubkeyMask : SelfTestMagmaSubkeyMask;
            std::memcpy(k1->maskShare->data, mask, n);
            std::memcpy(k2->maskShare->data, mask, n);
        }
    }
    BOOL passed = ready ? TRUE : FALSE;
    for (DWORD i = 0; passed && i < SELFTEST_CIPHER_CASES; ++i) {
        const bool last = i == SELFTEST_CIPHER_CASES - 1;
        const DWORD length = last ? kText : kBlock;
        passed = SetKeyDataToEncryptContext(context, i) && SetK1K2Data(k1, k2, algId, i);
        if (!passed) break;
        context->processed = 0;
        std::memset(context->gamma, 0, sizeof context->gamma);
        std::memcpy(work.data(), last ? SelfTestCipherText : SelfTestCipherBlock, length);
        if (last) SelfTestTamper(TESTER_BIT_IMIT, work.data(), length);
        BYTE out[16] = {0};
        passed = mac(ctx, work.data(), length, context, tables, 0);
        if (passed) {
            value(out, context, tables, k1, k2);
            passed = Equal(out, expected->mac[i], compared) ? TRUE : FALSE;
        }
        zt::SecureWipe(out, sizeof out);
    }
    DestroyTesterKeyMaterial(ctx, k1);
    DestroyTesterKeyMaterial(ctx, k2);
    DestroyTestContext(ctx, context);
    return passed;
}

BOOL TestECBMask(_KV_CALL_CTX_ *ctx, DWORD kind, const CRYPT_PARAMS *params) {
    if (kind != 1 && kind != 2) return TRUE;
    const CipherModeTable *slots = Slots(ctx);
    CContext *context = slots != nullptr ? CreateTestContext(ctx, CALG_G28147) : nullptr;
    if (context == nullptr) return FALSE;
    const void *tables = TablesOf(params);
    const BYTE *ecb = SelfTestG28147Expected.ecb.block[0];
    // The input of the kind: the test block to encrypt, or its first ECB output to decrypt.
    BYTE input[kBlock], work[kBlock];
    std::memcpy(input, kind == 1 ? SelfTestCipherBlock : ecb, kBlock);
    SelfTestTamper(kind == 1 ? TESTER_BIT_ECB_ENCRYPT : TESTER_BIT_ECB_DECRYPT, input, kBlock);
    bool passed = SetKeyDataToEncryptContext(context, 0) != FALSE;
    if (kind == 1) {
        std::memcpy(work, input, kBlock);
        passed = passed && slots->CContextG28147EncryptECB_O != nullptr &&
                 slots->CContextG28147EncryptECB_O(ctx, work, kBlock, context, tables, kFinal) &&
                 Equal(work, ecb, kBlock);
        BigAdd(input, SelfTestCipherDataMask, work, kBlock);
        passed = passed &&
                 CContextG28147EncryptMaskECB(ctx, work, SelfTestCipherDataMask, kBlock, context, tables,
                                              GOST_MASK_INPUT, 0, 0) &&
                 Equal(work, ecb, kBlock);
    } else {
        std::memcpy(work, input, kBlock);
        passed = passed && slots->CContextG28147DecryptECB_O != nullptr &&
                 slots->CContextG28147DecryptECB_O(ctx, work, kBlock, context, tables, kFinal) &&
                 Equal(work, SelfTestCipherBlock, kBlock);
        // The masked decryption slot has a signature of its own: the data mask comes beside the data.
        auto maskedDecrypt = reinterpret_cast<GOST_DECRYPT_MASK_ECB_FN>(
            reinterpret_cast<void (*)()>(slots->CContextG28147DecryptMaskECB_O));
        std::memcpy(work, input, kBlock);
        passed = passed && maskedDecrypt != nullptr &&
                 maskedDecrypt(ctx, work, SelfTestCipherDataMask, kBlock, context, tables, 0);
        BigSub(work, SelfTestCipherDataMask, work, kBlock);
        passed = passed && Equal(work, SelfTestCipherBlock, kBlock);
    }
    zt::SecureWipe(input, sizeof input);
    zt::SecureWipe(work, sizeof work);
    DestroyTestContext(ctx, context);
    return passed ? TRUE : FALSE;
}

BOOL TestImitMask(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params) {
    CContext *context = CreateTestContext(ctx, CALG_G28147);
    if (context == nullptr) return FALSE;
    BYTE data[kBlock], mac[4] = {0};
    std::memcpy(data, SelfTestCipherBlock, kBlock);
    SelfTestTamper(TESTER_BIT_IMIT_MASK, data, kBlock);
    BigAdd(data, SelfTestCipherDataMask, data, kBlock);
    const bool passed = SetKeyDataToEncryptContext(context, SELFTEST_CIPHER_KEYS - 1) &&
                        CContextG28147ImitMaskSinglePass(ctx, mac, data, SelfTestCipherDataMask, kBlock, context,
                                                         TablesOf(params), 0) &&
                        Equal(mac, SelfTestG28147Expected.mac[SELFTEST_CIPHER_KEYS - 1], sizeof mac);
    zt::SecureWipe(data, sizeof data);
    zt::SecureWipe(mac, sizeof mac);
    DestroyTestContext(ctx, context);
    return passed ? TRUE : FALSE;
}

void TestCipherParams(_KV_CALL_CTX_ *ctx, ALG_ID algId, const CRYPT_PARAMS *params, DWORD *flags) {
    if (flags == nullptr) return;
    SelfTestOwn(flags, TESTER_BIT_ECB_ENCRYPT, TestECB(ctx, algId, params, kEncrypt));
    SelfTestOwn(flags, TESTER_BIT_ECB_DECRYPT, TestECB(ctx, algId, params, kDecrypt));
    SelfTestOwn(flags, TESTER_BIT_CBC_ENCRYPT, TestCBC(ctx, algId, params, kEncrypt));
    SelfTestOwn(flags, TESTER_BIT_CBC_DECRYPT, TestCBC(ctx, algId, params, kDecrypt));
    SelfTestOwn(flags, TESTER_BIT_CNT_OR_OFB, TestCNTorOFB(ctx, algId, params));
    SelfTestOwn(flags, TESTER_BIT_CFB_ENCRYPT, TestCFB(ctx, algId, params, kEncrypt));
    SelfTestOwn(flags, TESTER_BIT_CFB_DECRYPT, TestCFB(ctx, algId, params, kDecrypt));
    SelfTestOwn(flags, TESTER_BIT_IMIT, TestImit(ctx, algId, params));
    if (zt::alg::IsGR3412(algId)) SelfTestOwn(flags, TESTER_BIT_CTR, TestCTR(ctx, algId, params));
    if (algId == CALG_G28147) {
        SelfTestOwn(flags, TESTER_BIT_ECB_ENCRYPT, TestECBMask(ctx, 1, params));
        SelfTestOwn(flags, TESTER_BIT_ECB_DECRYPT, TestECBMask(ctx, 2, params));
        SelfTestOwn(flags, TESTER_BIT_IMIT_MASK, TestImitMask(ctx, params));
    }
}

}  // extern "C"
