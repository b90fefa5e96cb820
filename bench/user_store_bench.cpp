// The user store at its cost: listing 1,000 users beside a bare sqlite3_step loop over the same table, and
// unlocking a stored authentication key for a request beside Cryptor::decrypt alone, in one run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <sqlite3.h>

#include <host/HostEnvironment.h>
#include <models/Access.h>
#include <models/UserKeys.h>
#include <security/Cryptor.h>
#include <security/FixedKeyPassword.h>
#include <security/SecureEnclave.h>
#include <storing/CoreDataManager.h>
#include <storing/StorageManager.h>
#include <support/sandbox.h>

#include "bridge_internal.h"
#include "provider/provider.h"

namespace {

using namespace quillon;

constexpr int kUsers = 1000;

KeyDataHandle keyOfValue(std::uint8_t seed) {
    uint8_t value[32];
    for (int i = 0; i < 32; ++i) value[i] = static_cast<uint8_t>(i * 7 + seed);
    HCRYPTKEY made = 0;
    if (SetSymKey(CALG_G28147, value, sizeof value, &made) != 0) abort();
    return {static_cast<std::int64_t>(made), {}};
}

// A working tree, a private folder and a store of 1,000 users of their own, removed at exit.
struct Environment {
    std::filesystem::path root;
    VessaUser stored = detail::UserAccess::make(std::nullopt, std::nullopt, std::nullopt, "", "", 0, 0,
                                                *URL::make("https://vessa.test"), {}, VessaUser::Keys::stored(),
                                                VessaDevice::State::active, 180, std::nullopt,
                                                VessaUser::VerificationType::notRequired, "");
    Data authKey;
    Environment() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ql-store-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) abort();
        root = pattern;
        setenv(SUPPORT_BASE_DIR_ENV, (root / "engine").c_str(), 1);
        if (KvCSP_GetFunctionTable() == nullptr) abort();
        host::HostEnvironment environment;
        environment.bundleIdentifier = "org.quillon.bench";
        environment.documents = root / "Documents";
        environment.privateFolder = root / "Private";
        host::setEnvironment(environment);
        SecureEnclave::local().createLocalKeyPairIfNeeded();
        const VessaUser user = detail::UserAccess::make(
            "ext", "alias", std::nullopt, "uid", "kid-0001", 1, 2, *URL::make("https://vessa.test/service"), {},
            VessaUser::Keys::activated(keyOfValue(1), keyOfValue(2)), VessaDevice::State::active, 60, "profile",
            VessaUser::VerificationType::notRequired, "S0");
        stored = StorageManager::store(user, "bench", "123456");
        authKey = StorageManager::entity(stored)->authKey;
        // The other rows are copies under their own storage ids: listing reads them all the same.
        sqlite3 *db = nullptr;
        if (sqlite3_open(CoreDataManager::storeURL().c_str(), &db) != SQLITE_OK) abort();
        const std::string copy = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                 std::to_string(kUsers - 1) +
                                 ") INSERT INTO UserEntity SELECT name, 'S' || i, externalId, alias, vessaUserId, "
                                 "QuillonKeyId, serviceURL, codeExpirationInterval, keyFlags, notBefore, notAfter, "
                                 "state, profile, verification, confirmKey, authKey FROM UserEntity, n "
                                 "WHERE storageId = 'S0'";
        if (sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) abort();
        sqlite3_close(db);
        if (StorageManager::users().size() != kUsers) abort();
    }
    ~Environment() {
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }
};

const Environment &environment() {
    static Environment instance;
    return instance;
}

void BM_ListThousandUsers(benchmark::State &state) {
    environment();
    for (auto _ : state) benchmark::DoNotOptimize(StorageManager::users());
}
BENCHMARK(BM_ListThousandUsers)->Unit(benchmark::kMillisecond);

// The floor: the same rows stepped through by SQLite alone, every column read.
void BM_BareStepOverTheSameTable(benchmark::State &state) {
    environment();
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(CoreDataManager::storeURL().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) abort();
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM UserEntity ORDER BY rowid", -1, &statement, nullptr);
    for (auto _ : state) {
        std::size_t bytes = 0;
        while (sqlite3_step(statement) == SQLITE_ROW)
            for (int column = 0; column < 16; ++column)
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
        sqlite3_reset(statement);
        benchmark::DoNotOptimize(bytes);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
}
BENCHMARK(BM_BareStepOverTheSameTable)->Unit(benchmark::kMillisecond);

void BM_GetAuthKeyHandle(benchmark::State &state) {
    const VessaUser &user = environment().stored;
    for (auto _ : state) {
        const KeyDataHandle key = detail::getAuthKeyHandle(user);
        Cryptor::freeHandles(std::span(&key, 1));
    }
}
BENCHMARK(BM_GetAuthKeyHandle)->Unit(benchmark::kMillisecond);

void BM_CryptorDecryptAlone(benchmark::State &state) {
    const Data &stored = environment().authKey;
    const std::optional<SecretText> password = fixedKeyPassword();
    if (!password) abort();
    for (auto _ : state) {
        const KeyDataHandle key = Cryptor::decrypt(stored, "kid-0001", password->value());
        Cryptor::freeHandles(std::span(&key, 1));
    }
}
BENCHMARK(BM_CryptorDecryptAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
