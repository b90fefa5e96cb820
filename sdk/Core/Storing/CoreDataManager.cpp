// The user store's database file, its schema and its migration, and the transaction every store
// operation runs in.
#include <storing/CoreDataManager.h>

#include <host/HostEnvironment.h>
#include <logging/Logger.h>
#include <quillon/StoreError.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon {
namespace {

constexpr int kBusyTimeoutMilliseconds = 5000;
constexpr int kBusyRetryMilliseconds = 20;

bool condemns(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The Documents folder, made private when this call makes it.
std::filesystem::path documentsDirectory() {
    const std::filesystem::path documents = host::environment().documents;
    std::error_code error;
    if (!std::filesystem::exists(documents, error)) {
        std::filesystem::create_directories(documents, error);
        if (!error) ::chmod(documents.c_str(), 0700);
    }
    return documents;
}

}  // namespace

CoreDataManager &CoreDataManager::main() {
    // Never destroyed: operations may still run from other threads while the process exits.
    static CoreDataManager *instance = new CoreDataManager();
    return *instance;
}

CoreDataManager::~CoreDataManager() { close(); }

std::vector<std::string> &CoreDataManager::migrationSteps() {
    static std::vector<std::string> steps{
        "CREATE TABLE UserEntity ("
        "name TEXT, "
        "storageId TEXT NOT NULL, "
        "externalId TEXT, "
        "alias TEXT, "
        "vessaUserId TEXT NOT NULL, "
        "QuillonKeyId TEXT NOT NULL, "
        "serviceURL TEXT NOT NULL, "
        "codeExpirationInterval REAL NOT NULL, "
        "keyFlags INTEGER NOT NULL, "
        "notBefore REAL NOT NULL, "
        "notAfter REAL NOT NULL, "
        "state TEXT NOT NULL, "
        "profile TEXT, "
        "verification TEXT NOT NULL, "
        "confirmKey BLOB NOT NULL, "
        "authKey BLOB NOT NULL) STRICT; "
        "CREATE UNIQUE INDEX UserEntityStorageId ON UserEntity (storageId);",
    };
    return steps;
}

std::filesystem::path CoreDataManager::storeURL() {
    return host::environment().documents / (std::string(databaseResourceName) + ".sqlite");
}

void CoreDataManager::close() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void CoreDataManager::fail(int code, std::string message) {
    if (condemns(code) && !corrupt_) {
        corrupt_.emplace(code, message);
        Logger::error(Logger::storage(), [&] { return "The user store is damaged and left as it is: " + message; });
        close();
    }
    throw StoreError(code, std::move(message));
}

void CoreDataManager::failWithConnection(int code) {
    fail(sqlite3_extended_errcode(db_) != SQLITE_OK ? sqlite3_extended_errcode(db_) : code, sqlite3_errmsg(db_));
}

void CoreDataManager::exec(const char *sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) failWithConnection(rc);
}

sqlite3 *CoreDataManager::connection() {
    if (corrupt_) throw StoreError(corrupt_->first, corrupt_->second);
    if (db_ == nullptr) {
        try {
            openFile();
        } catch (...) {
            close();
            throw;
        }
    }
    return db_;
}

void CoreDataManager::openFile() {
    Logger::standard(Logger::storage(), "Making the application documents directory's url");
    const std::filesystem::path documents = documentsDirectory();
    Logger::standard(Logger::storage(), "Looking for the Managed Object Model file");
    Logger::standard(Logger::storage(), "Making the Persistent Store Coordinator");
    const std::filesystem::path path = documents / (std::string(databaseResourceName) + ".sqlite");

    // Made private before the database sees it, and never through a link someone planted there.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const std::string message = std::strerror(errno);
        Logger::error(Logger::storage(), [&] { return message; });
        throw StoreError(SQLITE_CANTOPEN, message);
    }
    ::close(fd);

    const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        Logger::error(Logger::storage(), [&] { return message; });
        fail(db_ != nullptr ? sqlite3_extended_errcode(db_) : rc, message);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMilliseconds);
    // Switching a file to WAL and reading it while another process does the same can answer "database is
    // locked" at once, without the busy handler: the set-up is tried again until the busy timeout has passed.
    const auto setUp = [&] {
        // Freed pages are zeroed, so a deleted user's or a replaced wrapping leaves nothing behind.
        exec("PRAGMA secure_delete = ON");
        exec("PRAGMA journal_mode = WAL");
        sqlite3_stmt *check = nullptr;
        int checked = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &check, nullptr);
        std::string verdict;
        if (checked == SQLITE_OK && (checked = sqlite3_step(check)) == SQLITE_ROW) {
            const unsigned char *text = sqlite3_column_text(check, 0);
            verdict = text != nullptr ? reinterpret_cast<const char *>(text) : "";
        }
        sqlite3_finalize(check);
        if (checked != SQLITE_ROW) failWithConnection(checked);
        if (verdict != "ok") fail(SQLITE_CORRUPT, verdict);
        migrate();
    };
    for (int waited = 0;; waited += kBusyRetryMilliseconds) {
        try {
            setUp();
            break;
        } catch (const StoreError &error) {
            if (error.primaryCode() == SQLITE_BUSY && waited < kBusyTimeoutMilliseconds) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kBusyRetryMilliseconds));
                continue;
            }
            Logger::error(Logger::storage(), [&] { return error.message(); });
            throw;
        }
    }
    Logger::standard(Logger::storage(), "Making the Managed Object Context");
}

void CoreDataManager::migrate() {
    const std::vector<std::string> &steps = migrationSteps();
    for (;;) {
        // The version is read inside the write transaction, so of two processes opening one file
        // at once only the first applies a step; the second finds it done.
        exec("BEGIN IMMEDIATE");
        try {
            sqlite3_stmt *statement = nullptr;
            int rc = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &statement, nullptr);
            std::int64_t version = 0;
            if (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW)
                version = sqlite3_column_int64(statement, 0);
            sqlite3_finalize(statement);
            if (rc != SQLITE_ROW) failWithConnection(rc);
            // A later version than this build knows is used as it is, never rewritten down.
            if (version < 0 || version >= static_cast<std::int64_t>(steps.size())) {
                exec("COMMIT");
                return;
            }
            exec(steps[static_cast<std::size_t>(version)].c_str());
            exec(("PRAGMA user_version = " + std::to_string(version + 1)).c_str());
            exec("COMMIT");
        } catch (...) {
            if (db_ != nullptr) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
}

StoreTransaction::StoreTransaction(Kind kind, CoreDataManager &manager) : manager_(manager), lock_(manager.mutex_) {
    db_ = manager_.connection();
    const int rc = sqlite3_exec(db_, kind == Kind::write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    open_ = true;
}

StoreTransaction::~StoreTransaction() {
    if (open_ && manager_.db_ != nullptr) sqlite3_exec(manager_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void StoreTransaction::commit() {
    const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    open_ = false;
}

void StoreTransaction::fail(int code) {
    const int extended = sqlite3_extended_errcode(db_) != SQLITE_OK ? sqlite3_extended_errcode(db_) : code;
    std::string message = sqlite3_errmsg(db_);
    if (open_) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        open_ = false;
    }
    manager_.fail(extended, std::move(message));
}

StoreStatement::StoreStatement(StoreTransaction &transaction, const char *sql) : transaction_(transaction) {
    const int rc = sqlite3_prepare_v2(transaction_.db_, sql, -1, &statement_, nullptr);
    if (rc != SQLITE_OK) transaction_.fail(rc);
}

StoreStatement::~StoreStatement() { sqlite3_finalize(statement_); }

StoreStatement &StoreStatement::bind(int index, const std::string &text) {
    const int rc = sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) transaction_.fail(rc);
    return *this;
}

StoreStatement &StoreStatement::bind(int index, const std::optional<std::string> &text) {
    if (text) return bind(index, *text);
    const int rc = sqlite3_bind_null(statement_, index);
    if (rc != SQLITE_OK) transaction_.fail(rc);
    return *this;
}

StoreStatement &StoreStatement::bind(int index, std::span<const std::uint8_t> bytes) {
    // A zero-length blob is still a blob, not NULL.
    static const std::uint8_t kEmpty = 0;
    const int rc = sqlite3_bind_blob(statement_, index, bytes.empty() ? &kEmpty : bytes.data(),
                                     static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) transaction_.fail(rc);
    return *this;
}

StoreStatement &StoreStatement::bind(int index, double number) {
    const int rc = sqlite3_bind_double(statement_, index, number);
    if (rc != SQLITE_OK) transaction_.fail(rc);
    return *this;
}

StoreStatement &StoreStatement::bind(int index, std::int64_t number) {
    const int rc = sqlite3_bind_int64(statement_, index, number);
    if (rc != SQLITE_OK) transaction_.fail(rc);
    return *this;
}

bool StoreStatement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    transaction_.fail(rc);
}

std::string StoreStatement::text(int column) const {
    const unsigned char *value = sqlite3_column_text(statement_, column);
    return value != nullptr ? std::string(reinterpret_cast<const char *>(value),
                                          static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                            : std::string();
}

std::optional<std::string> StoreStatement::optionalText(int column) const {
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
    return text(column);
}

std::vector<std::uint8_t> StoreStatement::bytes(int column) const {
    const auto *value = static_cast<const std::uint8_t *>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return value != nullptr ? std::vector<std::uint8_t>(value, value + size) : std::vector<std::uint8_t>();
}

double StoreStatement::real(int column) const { return sqlite3_column_double(statement_, column); }

std::int64_t StoreStatement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

}  // namespace quillon
