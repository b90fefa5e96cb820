// The user store's database: one SQLite file in the host's Documents folder, opened once per process
// on first use and reached by every operation through one transaction under one lock. SQLite stands
// in for the platform's object store; the schema, compiled into the library, is the model.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

class CoreDataManager {
public:
    static constexpr std::string_view modelResourceName = "QuillonModel";
    static constexpr std::string_view databaseResourceName = "QuillonStorage";

    static CoreDataManager &main();

    // The schema's additive steps, in order: step n takes a file of version n to n + 1, and each
    // only adds tables, columns or indexes, so a file of a later version still serves this build.
    static std::vector<std::string> &migrationSteps();

    // The file the store lives in: "QuillonStorage.sqlite" directly in the Documents folder.
    static std::filesystem::path storeURL();

    CoreDataManager(const CoreDataManager &) = delete;
    CoreDataManager &operator=(const CoreDataManager &) = delete;

private:
    friend class StoreTransaction;
    CoreDataManager() = default;
    ~CoreDataManager();

    // Opens the file unless it is open; throws StoreError. A file found corrupt stays refused for
    // the life of the process, while a transient failure is tried again by the next operation.
    sqlite3 *connection();
    void openFile();
    void migrate();
    void exec(const char *sql);
    [[noreturn]] void fail(int code, std::string message);
    [[noreturn]] void failWithConnection(int code);
    void close();

    std::mutex mutex_;
    sqlite3 *db_ = nullptr;
    std::optional<std::pair<int, std::string>> corrupt_;  // the code and message that condemned the file
};

// One prepared statement with bound parameters.
class StoreStatement {
public:
    StoreStatement(class StoreTransaction &transaction, const char *sql);
    ~StoreStatement();
    StoreStatement(const StoreStatement &) = delete;
    StoreStatement &operator=(const StoreStatement &) = delete;

    StoreStatement &bind(int index, const std::string &text);
    StoreStatement &bind(int index, const std::optional<std::string> &text);
    StoreStatement &bind(int index, std::span<const std::uint8_t> bytes);
    StoreStatement &bind(int index, double number);
    StoreStatement &bind(int index, std::int64_t number);

    // True while there is a row; throws StoreError.
    bool step();
    void run() {
        while (step()) {}
    }

    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    std::vector<std::uint8_t> bytes(int column) const;
    double real(int column) const;
    std::int64_t integer(int column) const;

private:
    StoreTransaction &transaction_;
    sqlite3_stmt *statement_ = nullptr;
};

// One operation of the store: the lock held and a transaction open from construction to commit;
// anything left uncommitted is rolled back. Writers begin IMMEDIATE, so a writer of another process
// is waited for (up to the busy timeout) before anything is read that the write depends on.
class StoreTransaction {
public:
    enum class Kind { read, write };

    explicit StoreTransaction(Kind kind, CoreDataManager &manager = CoreDataManager::main());
    ~StoreTransaction();
    StoreTransaction(const StoreTransaction &) = delete;
    StoreTransaction &operator=(const StoreTransaction &) = delete;

    void commit();

private:
    friend class StoreStatement;
    [[noreturn]] void fail(int code);

    CoreDataManager &manager_;
    std::unique_lock<std::mutex> lock_;
    sqlite3 *db_ = nullptr;
    bool open_ = false;
};

}  // namespace quillon
