// A thin layer over SQLite for the keychain: one connection, prepared statements with bound
// values only, and a transaction guard.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace keychain {

enum class StepResult { row, done, constraint, failed };

class Database {
public:
    // Opens an existing file (read-write), with a busy timeout for other processes.
    static std::unique_ptr<Database> open(const std::filesystem::path &path);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Runs fixed SQL (no outside values).
    bool execute(const char *sql);
    int changes() const;
    sqlite3 *handle() const { return db_; }

private:
    explicit Database(sqlite3 *db) : db_(db) {}
    sqlite3 *db_;
};

class Statement {
public:
    using Value = std::variant<std::monostate, std::int64_t, std::string, std::vector<std::uint8_t>>;

    Statement(Database &db, const std::string &sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Binds the values to the parameters in order.
    void bind(const std::vector<Value> &values);
    void bind(std::initializer_list<Value> values) { bind(std::vector<Value>(values)); }
    StepResult step();

    bool isNull(int column) const;
    std::int64_t integer(int column) const;
    std::string text(int column) const;
    std::vector<std::uint8_t> blob(int column) const;

private:
    sqlite3_stmt *statement_ = nullptr;
    bool bound_ = true;
};

// BEGIN IMMEDIATE on construction, ROLLBACK unless committed.
class Transaction {
public:
    explicit Transaction(Database &db);
    ~Transaction();
    explicit operator bool() const { return begun_; }
    bool commit();

private:
    Database &db_;
    bool begun_ = false;
    bool committed_ = false;
};

}  // namespace keychain
