// The keychain's SQLite database and its prepared statements with bound parameters.
#include "Statement.h"

namespace keychain {
namespace {

// How long a call waits for another process that holds the database.
constexpr int busyTimeoutMilliseconds = 10000;

}  // namespace

std::unique_ptr<Database> Database::open(const std::filesystem::path &path) {
    sqlite3 *db = nullptr;
    const int status =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (status != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, busyTimeoutMilliseconds);
    sqlite3_extended_result_codes(db, 1);
    return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() { sqlite3_close(db_); }

bool Database::execute(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

int Database::changes() const { return sqlite3_changes(db_); }

Statement::Statement(Database &db, const std::string &sql) {
    if (sqlite3_prepare_v2(db.handle(), sql.c_str(), static_cast<int>(sql.size()), &statement_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
}

Statement::~Statement() { sqlite3_finalize(statement_); }

void Statement::bind(const std::vector<Value> &values) {
    if (!statement_) return;
    int index = 1;
    for (const Value &value : values) {
        int status = SQLITE_OK;
        if (const auto *number = std::get_if<std::int64_t>(&value))
            status = sqlite3_bind_int64(statement_, index, *number);
        else if (const auto *text = std::get_if<std::string>(&value))
            status = sqlite3_bind_text64(statement_, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        else if (const auto *bytes = std::get_if<std::vector<std::uint8_t>>(&value))
            // An empty blob stays a blob, not NULL.
            status =
                sqlite3_bind_blob64(statement_, index, bytes->empty() ? "" : static_cast<const void *>(bytes->data()),
                                    bytes->size(), SQLITE_TRANSIENT);
        else
            status = sqlite3_bind_null(statement_, index);
        bound_ = bound_ && status == SQLITE_OK;
        ++index;
    }
}

StepResult Statement::step() {
    if (!statement_ || !bound_) return StepResult::failed;
    const int status = sqlite3_step(statement_);
    if (status == SQLITE_ROW) return StepResult::row;
    if (status == SQLITE_DONE) return StepResult::done;
    if ((status & 0xFF) == SQLITE_CONSTRAINT) return StepResult::constraint;
    return StepResult::failed;
}

bool Statement::isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::string Statement::text(int column) const {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement_, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
}

std::vector<std::uint8_t> Statement::blob(int column) const {
    const auto *bytes = static_cast<const std::uint8_t *>(sqlite3_column_blob(statement_, column));
    return bytes ? std::vector<std::uint8_t>(bytes, bytes + sqlite3_column_bytes(statement_, column))
                 : std::vector<std::uint8_t>();
}

Transaction::Transaction(Database &db) : db_(db) { begun_ = db_.execute("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (begun_ && !committed_) db_.execute("ROLLBACK");
}

bool Transaction::commit() {
    committed_ = begun_ && db_.execute("COMMIT");
    return committed_;
}

}  // namespace keychain
