// Provider parameters that reach the carrier layer, over named containers of the carrier stand-in: every
// forwarded number with its arguments and the layer's answer and code, handles of other contexts and handle
// lists (kept locked while the carrier works), the enumerations, the container status, extensions, the list
// of carriers used for encryption, PINs kept out of the trace, and parameter 100's random key blob.
// OpenSSL first: its names collide with the CryptoAPI header's. The engine interface is all the GOST engine has.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <support/lasterror.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "carrier_param_answers.h"
#include "carrier_standin.h"
#include "gost_engine.h"
#include "provider/container.h"
#include "provider/entries.h"
#include "provider/provider.h"
#include "provider/provparams_carrier.h"
#include "provider/session_exchange.h"
#include "provider/session_key.h"
#include "provider_calls.h"
#include "trace_recorder.h"

using zt::provider::testing::CarrierParamAnswers;
using zt::provider::testing::CarrierStandIn;
using zt::provider::testing::Table;
using zt::provider::testing::TraceRecorder;

namespace {

using Bytes = std::vector<BYTE>;
using Answer = CarrierParamAnswers::Answer;

constexpr DWORD kLayerError = SCARD_W_CHV_BLOCKED;
constexpr DWORD kCertStoreFlag = 0x4000;
constexpr char kBlobKeyPath[] = "\\config\\Parameters\\RandomBlobKey";

std::string Hex(DWORD v) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
}

// Named contexts of provider type 80 on the stand-in with the recorded carrier calls, and the core of the
// parameters called on their containers as the entry points call it.
class CarrierParams : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(KvGetDefaultCSP(), nullptr);
        answers().Install();
        CarrierStandIn::Instance().Reset();
        answers().Clear();
        answers().SetAnswer(Answer{});
        rInitCallCtx(&ctx_, KvGetDefaultCSP());
        prov_ = Acquire("params-main");
        ASSERT_NE(prov_, 0u);
    }
    void TearDown() override {
        answers().DuringSplitPin(nullptr);
        for (HCRYPTPROV_CSP prov : provs_) Table()->CPReleaseContext(prov, 0);
        answers().Uninstall();
    }
    static CarrierParamAnswers &answers() { return CarrierParamAnswers::Instance(); }

    HCRYPTPROV_CSP Acquire(const char *name, DWORD flags = 0x8 | CRYPT_SILENT) {
        const HCRYPTPROV_CSP prov = zt::provider::testing::Acquire(name, flags);
        if (prov != 0) provs_.push_back(prov);
        return prov;
    }
    _CRYPT_CONTAINER_ *Container(HCRYPTPROV_CSP prov) {
        void *c = KvCSPGetHandle(&ctx_, static_cast<DWORD>(prov), CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_NONE);
        if (c != nullptr) KvCSPReleaseHandle(&ctx_, static_cast<_CRYPT_OBJECT_HEADER_ *>(c), CRWLOCK_NONE);
        return static_cast<_CRYPT_CONTAINER_ *>(c);
    }
    // The core's result, its code as set (0 on success or when none was set) and, for reads, the bytes written.
    struct Outcome {
        BOOL ok;
        DWORD code;
        Bytes out;
    };
    Outcome Get(HCRYPTPROV_CSP prov, DWORD param, DWORD flags = 0, DWORD room = 64) {
        Bytes out(room);
        DWORD length = room;
        rSetLastError(&ctx_, 0);
        const BOOL ok = GetProvParam(&ctx_, Container(prov), param, out.data(), &length, flags);
        out.resize(ok ? length : 0);
        return {ok, ok ? 0 : ctx_.lastError, out};
    }
    Outcome Set(HCRYPTPROV_CSP prov, DWORD param, const void *data, DWORD flags = 0) {
        rSetLastError(&ctx_, 0);
        const BOOL ok = SetProvParams(&ctx_, Container(prov), param, static_cast<const BYTE *>(data), flags);
        return {ok, ok ? 0 : ctx_.lastError, {}};
    }
    std::string LastCall() const {
        const auto calls = answers().Calls();
        return calls.empty() ? std::string() : calls.back();
    }

    _KV_CALL_CTX_ ctx_{};
    HCRYPTPROV_CSP prov_ = 0;
    std::vector<HCRYPTPROV_CSP> provs_;
};

TEST_F(CarrierParams, ReadsReachTheCarrierAndComeBackUnchanged) {
    const Bytes value = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    const DWORD word = 0x12345678;
    const Bytes wordBytes = {0x78, 0x56, 0x34, 0x12};
    const std::string acquire = Hex(Container(prov_)->acquireFlags);
    auto padded = [&](size_t n) {
        Bytes b = value;
        b.resize(n);
        return b;
    };
    struct Row {
        DWORD param;
        DWORD flags;
        std::string call;
        Bytes out;
        bool failsWithCode;
    } rows[] = {
        {42, kCertStoreFlag, "kcar_get_certstore 40 0", value, true},
        {46, kCertStoreFlag, "kcar_get_certstore 40 1", value, true},
        {43, 0, "kcar_get_smartcard_reader 40", value, true},
        {45, 0, "kcar_get_smartcard_guid 40", value, true},
        {111, 3, "kcar_get_fqcn 40 3", value, true},
        {115, 0, "kcar_cache_size_get", padded(12), false},
        {120, 0, "kcar_pin_info 40", value, true},
        {123, 2, "kcar_get_passwd_term 40 2", value, true},
        {124, 0, "kcar_same_media 40", Bytes(64, 0), true},  // the media buffer goes as given
        {146, 1, "kcar_get_keyset_enum", padded(20), true},
        {164, 0, "kcar_get_container_version", wordBytes, true},
        {165, 0, "kcar_password_cache_get 1 " + acquire, wordBytes, true},
        {211, 0, "kcar_get_fp 2", value, true},
        {212, 0, "kcar_get_fp 1", value, true},
        {215, 5, "kcar_get_wnd_list 40 5", value, true},
        {216, 0, "kcar_get_wnd_reader_icon 40 0", value, true},
        {217, 0, "kcar_get_carrier_types", padded(8), true},
        {218, 0, "kcar_auth_info 40", value, true},
        {223, 0, "kcar_get_carrier_flags", {0x78}, true},
        {225, 0, "kcar_get_hardware_store_flags", wordBytes, true},
        {227, 0, "kcar_get_nk_header 40", value, true},
        {110, 0x711, "kcar_select_container 710 Test Provider", value, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.param);
        answers().SetAnswer(Answer{TRUE, 0, value, word});
        const Outcome good = Get(prov_, row.param, row.flags);
        EXPECT_TRUE(good.ok) << std::hex << good.code;
        EXPECT_EQ(LastCall(), row.call);
        EXPECT_EQ(good.out, row.out);
        if (!row.failsWithCode) continue;
        answers().SetAnswer(Answer{FALSE, kLayerError, {}, 0});
        const Outcome bad = Get(prov_, row.param, row.flags);
        EXPECT_FALSE(bad.ok);
        EXPECT_EQ(bad.code, kLayerError);
    }
    // Without a buffer the sizes come back in two calls.
    answers().SetAnswer(Answer{TRUE, 0, value, word});
    DWORD length = 0;
    EXPECT_TRUE(GetProvParam(&ctx_, Container(prov_), 120, nullptr, &length, 0));
    EXPECT_EQ(length, value.size());
    length = 0;
    EXPECT_TRUE(GetProvParam(&ctx_, Container(prov_), 226, nullptr, &length, 0));
    EXPECT_EQ(length, 4u);
    BYTE four[4];
    length = 4;
    EXPECT_TRUE(GetProvParam(&ctx_, Container(prov_), 226, four, &length, 0));
    EXPECT_EQ(Bytes(four, four + 4), wordBytes);
    length = 5;
    EXPECT_FALSE(GetProvParam(&ctx_, Container(prov_), 226, four, &length, 0));
    EXPECT_EQ(rGetLastError(&ctx_), NTE_BAD_DATA);
    // The certificate stores need flag 0x4000.
    EXPECT_EQ(Get(prov_, 42).code, NTE_BAD_TYPE);
}

TEST_F(CarrierParams, NamesComeInTwoCalls) {
    struct Row {
        DWORD param;
        std::string name;
    } rows[] = {{PP_CONTAINER, "params-main"}, {PP_UNIQUE_CONTAINER, "MEMORY\\params-main"}};
    for (const Row &row : rows) {
        DWORD length = 0;
        ASSERT_TRUE(Table()->CPGetProvParam(prov_, row.param, nullptr, &length, 0)) << std::hex << GetLastError();
        EXPECT_EQ(length, row.name.size() + 1) << row.param;
        BYTE one[1];
        length = sizeof one;
        SetLastError(0);
        EXPECT_FALSE(Table()->CPGetProvParam(prov_, row.param, one, &length, 0));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_MORE_DATA});
        EXPECT_EQ(length, row.name.size() + 1) << row.param;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(Get(prov_, row.param).out.data())), row.name);
    }
    const HCRYPTPROV_CSP verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    EXPECT_EQ(Get(verify, PP_CONTAINER).code, NTE_BAD_UID);
}

TEST_F(CarrierParams, ChangesReachTheCarrierAndComeBackUnchanged) {
    const DWORD word = 0x77;
    const DWORD param222[] = {5, 3, 0x99};
    const KvCPinRecord textPin{KVC_PIN_TEXT, {"0000"}};
    KvCPinRecord noPin{};
    noPin.kind = KVC_PIN_NONE;
    const std::string acquire = Hex(Container(prov_)->acquireFlags);
    struct Row {
        DWORD param;
        const void *data;
        DWORD flags;
        std::string call;
    } rows[] = {
        {7, &textPin, 0, "kcar_set_pin 0 0"},
        {107, &noPin, 0, "kcar_set_pin 5 0"},
        {32, "4711", 0, "kcar_set_pin 0 0"},
        {33, nullptr, 1, "kcar_set_pin 5 1"},
        {46, &word, kCertStoreFlag, "kcar_set_root_certstore 77 4000 2e"},
        {108, &textPin, 0, "kcar_change_pin 0 0"},
        {115, &word, 0, "kcar_cache_size_set " + acquire + " 1 77"},
        {126, nullptr, 2, "kcar_clear_passwd 2"},
        {135, nullptr, 0, "kcar_set_as_default"},
        {164, &word, 0, "kcar_set_container_version 77"},
        {165, &word, 0, "kcar_password_cache_set 77"},
        {214, &word, 0, "kcar_set_wnd_reader_info 77"},
        {217, &word, 1, "kcar_set_carrier_types 77 1"},
        {219, &word, 0, "kcar_change_auth 77 0"},
        {220, &word, 4, "kcar_change_auth 77 4"},
        {221, &word, 0, "kcar_set_disable_passwords 77"},
        {222, param222, 0, "kcar_set_container_param 5 99 3"},
        {225, &word, 0, "kcar_set_hardware_store_flags 77"},
        {227, &word, 0, "kcar_set_nk_header 77"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.param);
        answers().SetAnswer(Answer{});
        const Outcome good = Set(prov_, row.param, row.data, row.flags);
        EXPECT_TRUE(good.ok) << std::hex << good.code;
        EXPECT_EQ(LastCall(), row.call);
        answers().SetAnswer(Answer{FALSE, kLayerError, {}, 0});
        const Outcome bad = Set(prov_, row.param, row.data, row.flags);
        EXPECT_FALSE(bad.ok);
        EXPECT_EQ(bad.code, kLayerError);
    }
    // Missing data is refused before the carrier is asked.
    struct Refusal {
        DWORD param;
        DWORD error;
    } refusals[] = {
        {46, ERROR_INVALID_PARAMETER},  {164, NTE_BAD_TYPE}, {221, NTE_BAD_DATA}, {222, ERROR_INVALID_PARAMETER},
        {225, ERROR_INVALID_PARAMETER}, {226, NTE_BAD_DATA}};
    for (const Refusal &r : refusals) {
        answers().Clear();
        EXPECT_EQ(Set(prov_, r.param, nullptr, r.param == PP_ROOT_CERTSTORE ? kCertStoreFlag : 0).code, r.error)
            << r.param;
        EXPECT_TRUE(answers().Calls().empty()) << r.param;
    }
    // A verify-only context keeps no PIN.
    const HCRYPTPROV_CSP verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    answers().Clear();
    EXPECT_TRUE(Set(verify, 32, "4711").ok);
    EXPECT_TRUE(answers().Calls().empty());
}

TEST_F(CarrierParams, OtherHandlesAreLockedForTheCarrierCall) {
    const HCRYPTPROV_CSP second = Acquire("params-second");
    const HCRYPTPROV_CSP third = Acquire("params-third");
    const HCRYPTPROV_CSP verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    const DWORD handles[] = {static_cast<DWORD>(second), static_cast<DWORD>(third)};
    const DWORD withVerify[] = {static_cast<DWORD>(second), static_cast<DWORD>(verify)};
    auto split = [](const DWORD *list, uint16_t count, uint16_t capacity) {
        KvCPinRecord r{};
        r.kind = KVC_PIN_SPLIT;
        r.u.list = KvCHandleList{count, capacity, list};
        return r;
    };
    auto byHandle = [](DWORD handle) {
        KvCPinRecord r{};
        r.kind = KVC_PIN_BY_HANDLE;
        r.u.handle = handle;
        return r;
    };
    const KvCPinRecord good = split(handles, 2, 2), empty = split(handles, 0, 2), over = split(handles, 2, 1),
                       noCarrier = split(withVerify, 2, 2), other = byHandle(static_cast<DWORD>(second)),
                       stale = byHandle(0x12345678);
    const DWORD secondWord = static_cast<DWORD>(second), staleWord = 0x12345678;
    struct Row {
        DWORD param;
        const void *data;
        DWORD error;
        std::string call;
    } rows[] = {
        {7, &good, 0, "kcar_set_pin_nk 2 1 1 0"},
        {108, &good, 0, "kcar_change_pin_nk 2 1 1 0"},
        {7, &other, 0, "kcar_set_pin_enc 1 0"},
        {108, &other, 0, "kcar_change_pin_enc 1 0"},
        {117, &secondWord, 0, "kcar_nk_sync 1"},
        {7, &empty, SCARD_W_WRONG_CHV, ""},
        {7, &over, 0, "kcar_set_pin_nk 2 1 1 0"},
        {7, &noCarrier, NTE_BAD_FLAGS, ""},
        {117, &staleWord, NTE_BAD_FLAGS, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.param << " " << row.call);
        answers().Clear();
        const Outcome outcome = Set(prov_, row.param, row.data);
        EXPECT_EQ(outcome.code, row.error);
        EXPECT_EQ(LastCall(), row.call);
    }
    EXPECT_FALSE(Set(prov_, 7, &stale).ok);
    // Every lock was given back: the listed contexts can be released.
    for (HCRYPTPROV_CSP prov : {second, third, verify}) {
        EXPECT_TRUE(Table()->CPReleaseContext(prov, 0)) << std::hex << GetLastError();
        provs_.erase(std::find(provs_.begin(), provs_.end(), prov));
    }
}

// Another thread releases a listed context while the carrier splits the PIN over the list: the release waits
// for the carrier call or fails busy, and the carrier never sees a freed container.
TEST_F(CarrierParams, AListedContextOutlivesTheCarrierCall) {
    const HCRYPTPROV_CSP second = Acquire("params-second");
    const DWORD handles[] = {static_cast<DWORD>(second)};
    KvCPinRecord record{};
    record.kind = KVC_PIN_SPLIT;
    record.u.list = KvCHandleList{1, 1, handles};
    BOOL released = FALSE;
    std::thread releaser;
    answers().DuringSplitPin([&] {
        releaser = std::thread([&] { released = Table()->CPReleaseContext(second, 0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    EXPECT_TRUE(Set(prov_, 7, &record).ok);
    EXPECT_EQ(LastCall(), "kcar_set_pin_nk 1 1 0");
    releaser.join();
    answers().DuringSplitPin(nullptr);
    if (released) provs_.erase(std::find(provs_.begin(), provs_.end(), second));
}

TEST_F(CarrierParams, PinsNeverReachTheTrace) {
    TraceRecorder trace(KvGetDefaultCSP(), true);
    const char pin[] = "pin-never-traced-4711";
    const KvCPinRecord record{KVC_PIN_TEXT, {pin}};
    answers().SetAnswer(Answer{FALSE, kLayerError, {}, 0});
    for (DWORD param : {DWORD{32}, DWORD{33}})
        EXPECT_FALSE(Table()->CPSetProvParam(prov_, param, reinterpret_cast<const BYTE *>(pin), 0));
    for (DWORD param : {DWORD{7}, DWORD{107}, DWORD{108}})
        EXPECT_FALSE(Table()->CPSetProvParam(prov_, param, reinterpret_cast<const BYTE *>(&record), 0));
    for (const std::string &line : trace.Lines()) EXPECT_EQ(line.find(pin), std::string::npos) << line;
}

TEST_F(CarrierParams, EnumerationsFollowTheirPositions) {
    CarrierStandIn::Instance().AddContainer("params-other");
    // Containers: the first call without a buffer reports the longest entry and consumes the first one.
    DWORD length = 0;
    _CRYPT_CONTAINER_ *c = Container(prov_);
    EXPECT_EQ(Get(prov_, PP_ENUMCONTAINERS).code, NTE_BAD_FLAGS);
    EXPECT_TRUE(GetProvParam(&ctx_, c, PP_ENUMCONTAINERS, nullptr, &length, CRYPT_FIRST));
    EXPECT_EQ(length, 656u);
    Outcome next = Get(prov_, PP_ENUMCONTAINERS);
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(next.out.data())), "params-other");
    EXPECT_EQ(Get(prov_, PP_ENUMCONTAINERS).code, DWORD{ERROR_NO_MORE_ITEMS});
    EXPECT_EQ(Get(prov_, PP_ENUMCONTAINERS).code, DWORD{ERROR_NO_MORE_ITEMS});
    next = Get(prov_, PP_ENUMCONTAINERS, CRYPT_FIRST);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(next.out.data())), "params-main");
    // A short buffer leaves the length as it was and the entry for the next call.
    BYTE tiny[4];
    length = sizeof tiny;
    EXPECT_FALSE(GetProvParam(&ctx_, c, PP_ENUMCONTAINERS, tiny, &length, 0));
    EXPECT_EQ(rGetLastError(&ctx_), DWORD{ERROR_MORE_DATA});
    EXPECT_EQ(length, sizeof tiny);
    next = Get(prov_, PP_ENUMCONTAINERS);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(next.out.data())), "params-other");
    EXPECT_EQ(Get(prov_, PP_ENUMCONTAINERS).code, DWORD{ERROR_NO_MORE_ITEMS});

    // Readers.
    EXPECT_EQ(Get(prov_, 114).code, NTE_BAD_FLAGS);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(Get(prov_, 114, CRYPT_FIRST).out.data())), "HDIMAGE");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(Get(prov_, 114).out.data())), "MEMORY");
    EXPECT_EQ(Get(prov_, 114).code, DWORD{ERROR_NO_MORE_ITEMS});

    // Extensions: the key-audit one is never shown.
    CarrierStandIn::Instance().SetExtension("params-main", "1.2.643.2.2.37.3.12", {0x30, 0x00});
    CarrierStandIn::Instance().SetExtension("params-main", "1.2.3.4", {0x04, 0x01, 0x55});
    EXPECT_EQ(Get(prov_, 133).code, NTE_BAD_FLAGS);
    const Outcome extension = Get(prov_, 133, CRYPT_FIRST);
    ASSERT_TRUE(extension.ok) << std::hex << extension.code;
    const Bytes expected = {0, 0, 0, 0, 3, 0, 0, 0, 0x04, 0x01, 0x55, '1', '.', '2', '.', '3', '.', '4', 0};
    EXPECT_EQ(extension.out, expected);
    EXPECT_FALSE(Get(prov_, 133).ok);
    EXPECT_EQ(Get(prov_, 133).code, DWORD{ERROR_NO_MORE_ITEMS});
    const HCRYPTPROV_CSP verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    EXPECT_EQ(Get(verify, 133, CRYPT_FIRST).code, NTE_BAD_FLAGS);
}

TEST_F(CarrierParams, ReloadReadsTheContainerAgainAndKeepsItsKeys) {
    HCRYPTKEY_CSP key = 0;
    ASSERT_TRUE(Table()->CPGenKey(prov_, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
    Table()->CPDestroyKey(prov_, key);
    DWORD own = 0, length = sizeof own;
    answers().Clear();
    ASSERT_TRUE(Table()->CPGetProvParam(prov_, 109, reinterpret_cast<BYTE *>(&own), &length, 0))
        << std::hex << GetLastError();
    EXPECT_EQ(own, static_cast<DWORD>(prov_));
    EXPECT_EQ(answers().Calls(), std::vector<std::string>{"kcar_load_container"});
    ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_SIGNATURE, &key)) << std::hex << GetLastError();
    Table()->CPDestroyKey(prov_, key);
    answers().SetAnswer(Answer{FALSE, kLayerError, {}, 0});
    EXPECT_EQ(Get(prov_, 109).code, kLayerError);
}

TEST_F(CarrierParams, StatusTellsAbsentFromBroken) {
    struct Row {
        BOOL read;
        DWORD code;
        DWORD status;  // or the error when the call fails
        bool fails;
    } rows[] = {
        {TRUE, 0, 0, false},
        {FALSE, ERROR_FILE_NOT_FOUND, 1, false},
        {FALSE, SCARD_W_UNSUPPORTED_CARD, 1, false},
        {FALSE, CRYPT_E_NO_REVOCATION_DLL, 1, false},
        {FALSE, CRYPT_E_HASH_VALUE, 1, false},
        {FALSE, NTE_BAD_KEY_STATE, 1, false},
        {FALSE, NTE_BAD_KEYSET, 1, false},
        {FALSE, SCARD_W_CANCELLED_BY_USER, SCARD_W_CANCELLED_BY_USER, true},
        {FALSE, NTE_SILENT_CONTEXT, NTE_SILENT_CONTEXT, true},
        {FALSE, NTE_FAIL, 0x40000000, false},
    };
    for (const Row &row : rows) {
        answers().SetAnswer(Answer{row.read, row.code, {}, 0});
        const Outcome outcome = Get(prov_, 146);
        EXPECT_EQ(LastCall(), "kcar_read_carrier 1");
        if (row.fails) {
            EXPECT_EQ(outcome.code, row.status);
            continue;
        }
        ASSERT_TRUE(outcome.ok) << std::hex << row.code;
        DWORD status = 0;
        std::memcpy(&status, outcome.out.data(), 4);
        EXPECT_EQ(status, row.status) << std::hex << row.code;
    }
}

TEST_F(CarrierParams, ExtensionsAreWrittenAndTheAuditOneIsRefused) {
    const Bytes der = {0x04, 0x01, 0x2A};
    struct Record {
        const char *oid;
        DWORD critical;
        CRYPT_DATA_BLOB value;
    };
    const Record plain{"1.2.643.100.1", 0, {3, const_cast<BYTE *>(der.data())}};
    const Record critical{"1.2.643.100.1", 1, {3, const_cast<BYTE *>(der.data())}};
    const Record audit{"1.2.643.2.2.37.3.12", 0, {3, const_cast<BYTE *>(der.data())}};
    const Record broken{"1..2", 0, {3, const_cast<BYTE *>(der.data())}};
    const HCRYPTPROV_CSP verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    struct Row {
        HCRYPTPROV_CSP prov;
        DWORD param;
        const void *data;
        bool ok;
        DWORD error;
    } rows[] = {
        {prov_, 132, &plain, true, 0},
        {prov_, 132, &critical, false, 0},
        {prov_, 132, &audit, false, ERROR_INVALID_PARAMETER},
        {prov_, 132, &broken, false, ERROR_INVALID_PARAMETER},
        {verify, 132, &plain, false, ERROR_INVALID_PARAMETER},
        {prov_, 134, "1.2.643.2.2.37.3.12", false, ERROR_INVALID_PARAMETER},
        {prov_, 134, "1.2.643.100.1", true, 0},
        {prov_, 132, nullptr, false, ERROR_INVALID_PARAMETER},
    };
    for (const Row &row : rows) {
        const Outcome outcome = Set(row.prov, row.param, row.data);
        EXPECT_EQ(outcome.ok, row.ok) << row.param;
        EXPECT_EQ(outcome.code, row.error) << row.param;
    }
    const auto stored = CarrierStandIn::Instance().StoredOf("params-main");
    ASSERT_FALSE(stored.extensions.empty());
    EXPECT_EQ(stored.extensions.front().first, "1.2.643.100.1");
}

// A usage period written for a key that exists is checked at once: an expired signature key loses signing.
TEST_F(CarrierParams, AWrittenUsagePeriodIsCheckedAgainstTheKey) {
    HCRYPTKEY_CSP key = 0;
    ASSERT_TRUE(Table()->CPGenKey(prov_, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
    Table()->CPDestroyKey(prov_, key);
    const std::string notAfter = "20200101000000Z";
    Bytes der = {0x30, 0x11, 0x81, 0x0F};
    der.insert(der.end(), notAfter.begin(), notAfter.end());
    struct Record {
        const char *oid;
        DWORD critical;
        CRYPT_DATA_BLOB value;
    };
    const Record other{"1.2.643.100.1", 0, {static_cast<DWORD>(der.size()), der.data()}};
    const Record period{"1.2.643.2.2.37.3.9", 0, {static_cast<DWORD>(der.size()), der.data()}};
    CRYPT_CSP *csp = KvGetDefaultCSP();
    const int64_t control = csp->ControlKeyTimeValidity;
    csp->ControlKeyTimeValidity = 1;
    _CRYPT_CONTAINER_ *c = Container(prov_);
    const BYTE before = c->permission;
    ASSERT_NE(before & 0x04, 0);
    EXPECT_TRUE(Set(prov_, 132, &other).ok);
    EXPECT_EQ(c->permission, before);
    EXPECT_TRUE(Set(prov_, 132, &period).ok);
    EXPECT_EQ(c->permission & 0x04, 0) << "signing forbidden";
    csp->ControlKeyTimeValidity = control;
}

TEST_F(CarrierParams, TheEncryptionListFollowsItsContainers) {
    const HCRYPTPROV_CSP second = Acquire("params-second");
    CRYPT_CSP *csp = KvGetDefaultCSP();
    void *mainCarrier = Container(prov_)->carrier;
    void *secondCarrier = Container(second)->carrier;
    ASSERT_TRUE(Set(prov_, 140, nullptr).ok);
    ASSERT_TRUE(Set(second, 140, nullptr).ok);
    ASSERT_TRUE(Set(prov_, 140, nullptr).ok);  // added again: moved to the end, never twice
    ASSERT_EQ(csp->pointerListCount, 2u);
    EXPECT_EQ(csp->pointerList[0], secondCarrier);
    EXPECT_EQ(csp->pointerListLast, mainCarrier);
    // Deleting the container takes its carrier out; a failed delete keeps the context's carrier.
    answers().SetAnswer(Answer{FALSE, kLayerError, {}, 0});
    EXPECT_EQ(Set(prov_, 125, nullptr).code, kLayerError);
    EXPECT_NE(Container(prov_)->carrier, nullptr);
    answers().SetAnswer(Answer{});
    ASSERT_TRUE(Set(prov_, 125, nullptr).ok);
    EXPECT_EQ(LastCall(), "kcar_delete 1");
    EXPECT_EQ(Container(prov_)->carrier, nullptr);
    ASSERT_EQ(csp->pointerListCount, 1u);
    EXPECT_EQ(csp->pointerListLast, secondCarrier);
    // Releasing the last context empties the list.
    EXPECT_TRUE(Table()->CPReleaseContext(second, 0));
    provs_.erase(std::find(provs_.begin(), provs_.end(), second));
    EXPECT_EQ(csp->pointerListCount, 0u);
    EXPECT_EQ(csp->pointerList, nullptr);
    EXPECT_EQ(csp->pointerListLast, nullptr);
}

// A simple blob unwrapped with the GOST engine under the S-box 1.2.643.2.2.31.1: the key-encryption key
// diversified by the blob's UKM (RFC 4357 section 6.5, CFB steps through the engine's "gost89"), then the
// wrapped key decrypted block by block (the engine's CBC over a zero IV is ECB for one block).
Bytes EngineUnwrap(const BYTE *kek, const Bytes &blob) {
    using zt::gost::testing::GostEngine;
    if (ENGINE_ctrl_cmd_string(GostEngine(), "CRYPT_PARAMS", "1.2.643.2.2.31.1", 0) != 1) return {};
    Bytes key(kek, kek + 32);
    const BYTE *ukm = blob.data() + 16;
    for (int i = 0; i < 8; ++i) {
        uint32_t sums[2] = {0, 0};
        for (int j = 0; j < 8; ++j) {
            uint32_t word;
            std::memcpy(&word, key.data() + 4 * j, 4);
            sums[((ukm[i] >> j) & 1) != 0 ? 0 : 1] += word;
        }
        Bytes iv(8);
        std::memcpy(iv.data(), sums, 8);
        Bytes next = key;
        zt::gost::testing::PeerCipher("gost89", key, iv).Update(next.data(), next.size());
        key = next;
    }
    const EVP_CIPHER *cbc = ENGINE_get_cipher(GostEngine(), OBJ_sn2nid("gost89-cbc"));
    if (cbc == nullptr) return {};
    Bytes out(32);
    const BYTE zero[8] = {};
    for (size_t at = 0; at < out.size(); at += 8) {
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        int length = 0;
        const bool ok = EVP_DecryptInit_ex(c, cbc, GostEngine(), key.data(), zero) == 1 &&
                        EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
                        EVP_DecryptUpdate(c, out.data() + at, &length, blob.data() + 24 + at, 8) == 1 && length == 8;
        EVP_CIPHER_CTX_free(c);
        if (!ok) return {};
    }
    return out;
}

// ---- Parameter 100 ------------------------------------------------------------------------------------------

class RandomKeyBlob : public CarrierParams {
protected:
    void SetUp() override {
        CarrierParams::SetUp();
        DWORD size = sizeof key_;
        ASSERT_EQ(support_registry_get_hex(kBlobKeyPath, &size, key_), 0u) << "the delivered setting";
        ASSERT_EQ(size, 32u);
    }
    void TearDown() override {
        EXPECT_EQ(support_registry_put_hex(kBlobKeyPath, sizeof key_, key_), 0u);
        CarrierParams::TearDown();
    }
    Bytes Blob(HCRYPTPROV_CSP prov) {
        Bytes blob(115);
        DWORD length = static_cast<DWORD>(blob.size());
        EXPECT_TRUE(Table()->CPGetProvParam(prov, 100, blob.data(), &length, 0)) << std::hex << GetLastError();
        EXPECT_EQ(length, 115u);
        return blob;
    }
    // The key under a blob, unwrapped by importing the blob under a key of the configured value.
    Bytes Unwrapped(HCRYPTPROV_CSP prov, const Bytes &blob) {
        HCRYPTHASH_CSP hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(prov, 0x8021, 0, 0, &hash));
        EXPECT_TRUE(Table()->CPSetHashParam(prov, hash, HP_HASHVAL, key_, 0));
        HCRYPTKEY_CSP wrapping = 0;
        EXPECT_TRUE(Table()->CPDeriveKey(prov, 0x661E, hash, 0, &wrapping));
        Table()->CPDestroyHash(prov, hash);
        EXPECT_TRUE(Table()->CPSetKeyParam(prov, wrapping, KP_CIPHEROID,
                                           reinterpret_cast<const BYTE *>("1.2.643.2.2.31.1"), 0));
        // The blob's own import checks its MAC under the wrapping key.
        void *object = KvCSPGetHandle(&ctx_, static_cast<DWORD>(wrapping), CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_READ);
        if (object != nullptr) KvCSPReleaseHandle(&ctx_, static_cast<_CRYPT_OBJECT_HEADER_ *>(object), CRWLOCK_READ);
        CRYPT_KEY_OBJECT *key =
            ImportSessionKey(&ctx_, Container(prov), blob.data(), 71, static_cast<CRYPT_KEY_OBJECT *>(object), 0xFB, 0);
        Table()->CPDestroyKey(prov, wrapping);
        Bytes value;
        if (const KeyMaterial *m = SessionKeyMaterial(key); m != nullptr) {
            value.resize(m->keyShare->length);
            if (DemaskKeyMaterial(&ctx_, nullptr, m, value.data()) != 1) value.clear();
        }
        if (key != nullptr) DestroyCryptObject(&ctx_, Container(prov), &key->header);
        return value;
    }
    BOOL Seed(HCRYPTPROV_CSP prov, const Bytes &blob, DWORD length) {
        CRYPT_DATA_BLOB data{length, const_cast<BYTE *>(blob.data())};
        return Table()->CPSetProvParam(prov, 100, reinterpret_cast<const BYTE *>(&data), 0);
    }

    BYTE key_[32] = {};
};

TEST_F(RandomKeyBlob, BlobsWrapRandomKeysUnderTheSetting) {
    DWORD length = 0;
    EXPECT_TRUE(Table()->CPGetProvParam(prov_, 100, nullptr, &length, 0));
    EXPECT_EQ(length, 115u);
    const Bytes first = Blob(prov_), second = Blob(prov_);
    EXPECT_EQ(first[0], 1);  // a simple blob
    EXPECT_EQ(Bytes(first.begin() + 71, first.end()), Bytes(44, 0));
    const Bytes key1 = Unwrapped(prov_, first), key2 = Unwrapped(prov_, second);
    ASSERT_EQ(key1.size(), 32u);
    EXPECT_NE(key1, key2);
    if (zt::gost::testing::GostEngineAvailable() || zt::gost::testing::PeersRequired()) {
        ASSERT_TRUE(zt::gost::testing::GostEngineAvailable()) << zt::gost::testing::GostEngineLoadError();
        EXPECT_EQ(EngineUnwrap(key_, first), key1);
    }

    const HCRYPTPROV_CSP verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    EXPECT_TRUE(Seed(verify, first, 115)) << std::hex << GetLastError();
    EXPECT_TRUE(Table()->CPSetProvParam(verify, 100, nullptr, 0));
    SetLastError(0);
    EXPECT_FALSE(Seed(verify, first, 114));
    EXPECT_EQ(GetLastError(), NTE_FAIL);

    // Another setting refuses the old blobs; a malformed one refuses both directions.
    BYTE other[32];
    std::memcpy(other, key_, sizeof other);
    other[0] ^= 1;
    ASSERT_EQ(support_registry_put_hex(kBlobKeyPath, sizeof other, other), 0u);
    EXPECT_FALSE(Seed(verify, first, 115));
    ASSERT_EQ(support_registry_put_hex(kBlobKeyPath, 16, other), 0u);
    EXPECT_EQ(Get(verify, 100, 0, 115).code, NTE_FAIL);
    SetLastError(0);
    EXPECT_FALSE(Seed(verify, first, 115));
    EXPECT_EQ(GetLastError(), NTE_FAIL);
}

}  // namespace
