/*
 * Runs the same SQL text against SQLite or PostgreSQL, with `OpenDatabase` choosing the backend
 * from the target string. One-off statements go from `Exec` through `Query` to the backend's
 * `ForEach`, which hands out each row through a cursor; repeated ones go to `ExecPrepared`, which
 * keeps a handle per SQL text for the life of the connection. Values travel as text or NULL both
 * ways, so numbers are parsed back on reading. Failures come back as false with the library's
 * message in `error`, not as exceptions.
 */
#include "database.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <charconv>
#include <unordered_map>

namespace {

// `from_chars` takes the leading number and leaves `value` alone when there is none or it
// overflows: "42" gives 42, "12ab" gives 12, while "", "abc" and " 7" give 0.
int64_t ParseInt(std::string_view text) {
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Opened with `SQLITE_OPEN_NOMUTEX`, so SQLite does no locking for this connection: one object
// must not be used by two threads at once.
class SqliteDatabase final : public Database {
 public:
  using Database::Exec;
  ~SqliteDatabase() override {
    // Statements go first: `sqlite3_close` refuses to close a connection that still has
    // unfinalized ones.
    for (auto& [sql, statement] : prepared_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }

  bool Open(const std::string& file, std::string& error) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      // SQLite usually leaves a handle even after a failed open, and the message is read from it;
      // the destructor still closes it. Only when no handle could be made is the text built here.
      error = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open " + file;
      return false;
    }
    // Readers and the writer work side by side; a busy file is waited for.
    sqlite3_busy_timeout(db_, 10000);
    // WAL lets readers go on while one connection writes. With NORMAL, commits are not each synced
    // to disk, so a power cut may lose the latest ones but does not corrupt the file.
    return Exec("PRAGMA journal_mode=WAL", error) && Exec("PRAGMA synchronous=NORMAL", error);
  }

  bool ForEach(const std::string& sql, const std::vector<SqlValue>& params,
               const std::function<void(const SqlCursor&)>& each, std::string& error) override {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db_);
      return false;
    }
    if (!Bind(statement, params, error)) {
      sqlite3_finalize(statement);
      return false;
    }
    // The last step code tells a finished result from a broken one: rows already handed to `each`
    // are not taken back when a later step fails.
    int rc;
    const Cursor cursor(statement);
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) each(cursor);
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE;
  }

  bool ExecPrepared(const std::string& sql, const std::vector<SqlValue>& params, std::string& error) override {
    // A reference into the map, so the prepare below fills the entry itself. A new text starts as
    // null, which is what triggers the prepare.
    sqlite3_stmt*& statement = prepared_[sql];
    if (statement == nullptr && sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                                   SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db_);
      // Without this a null entry would stay behind for each text that failed to prepare.
      prepared_.erase(sql);
      return false;
    }
    int rc = SQLITE_ERROR;
    if (Bind(statement, params, error)) {
      // Rows are stepped over and dropped, so a statement that returns some still runs to its end.
      while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_);
    }
    // Runs after failures too: a statement left mid-step would refuse new bindings and could hold
    // its lock. The message was taken before, and clearing drops the copies of the bound texts.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rc == SQLITE_DONE;
  }

  SqlDialect dialect() const override { return SqlDialect::kSqlite; }

 private:
  bool Bind(sqlite3_stmt* statement, const std::vector<SqlValue>& params, std::string& error) {
    for (size_t i = 0; i < params.size(); ++i) {
      // SQLite counts parameters from 1, so `params[0]` goes to the first '?'.
      const int index = static_cast<int>(i) + 1;
      int rc = params[i] ? sqlite3_bind_text(statement, index, params[i]->data(), static_cast<int>(params[i]->size()),
                                             SQLITE_TRANSIENT)
                         : sqlite3_bind_null(statement, index);
      if (rc != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        return false;
      }
    }
    return true;
  }

  class Cursor final : public SqlCursor {
   public:
    explicit Cursor(sqlite3_stmt* statement) : statement_(statement) {}
    int Columns() const override { return sqlite3_column_count(statement_); }
    bool Null(int c) const override { return sqlite3_column_type(statement_, c) == SQLITE_NULL; }
    std::string_view Text(int c) const override {
      // The text is fetched before its byte count, since fetching may convert the value and change
      // its length.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, c));
      return text == nullptr ? std::string_view() : std::string_view(text, sqlite3_column_bytes(statement_, c));
    }
    int64_t Int(int c) const override {
      // The type is asked before any text is fetched, as a conversion would make it unreliable.
      // Numbers stored as text take the slower way through `ParseInt`.
      if (sqlite3_column_type(statement_, c) == SQLITE_INTEGER) return sqlite3_column_int64(statement_, c);
      return ParseInt(Text(c));
    }

   private:
    sqlite3_stmt* statement_;
  };

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> prepared_;
};

class PostgresDatabase final : public Database {
 public:
  using Database::Exec;
  // libpq wants `PQfinish` even after a failed connect, since the connection object holds the
  // error; null is accepted.
  ~PostgresDatabase() override { PQfinish(connection_); }

  bool Open(const std::string& target, std::string& error) {
    connection_ = PQconnectdb(target.c_str());
    if (PQstatus(connection_) != CONNECTION_OK) {
      error = PQerrorMessage(connection_);
      return false;
    }
    std::string ignored;
    // Silences notices such as those of CREATE ... IF NOT EXISTS, which libpq prints to stderr by
    // default. The connection is usable without it, so a failure is ignored.
    Exec("SET client_min_messages TO WARNING", ignored);
    return true;
  }

  bool ForEach(const std::string& sql, const std::vector<SqlValue>& params,
               const std::function<void(const SqlCursor&)>& each, std::string& error) override {
    // These point into `params`, which must stay unchanged until the call returns; a null pointer
    // sends SQL NULL. The final 0 below asks for results as text, which `Cursor` relies on.
    std::vector<const char*> values;
    for (const SqlValue& p : params) values.push_back(p ? p->c_str() : nullptr);
    const std::string numbered = NumberPlaceholders(sql);
    PGresult* result = PQexecParams(connection_, numbered.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    // Statements without a result set end in COMMAND_OK, queries in TUPLES_OK, even with no rows.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      // The message belongs to `result`, so it is copied before the result is cleared.
      error = PQresultErrorMessage(result);
      PQclear(result);
      return false;
    }
    Cursor cursor(result);
    // The cursor stays one object and only its `row` moves; the views it gives out point into
    // `result` and end with `PQclear`.
    for (const int count = PQntuples(result); cursor.row < count; ++cursor.row) each(cursor);
    PQclear(result);
    return true;
  }

  bool ExecPrepared(const std::string& sql, const std::vector<SqlValue>& params, std::string& error) override {
    auto found = prepared_.find(sql);
    if (found == prepared_.end()) {
      // Named by the count so far: the first text becomes "s0", the third "s2". Entries are added
      // only after success and never removed, so a name in use is not given out twice.
      const std::string name = "s" + std::to_string(prepared_.size());
      PGresult* result = PQprepare(connection_, name.c_str(), NumberPlaceholders(sql).c_str(),
                                   static_cast<int>(params.size()), nullptr);
      const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
      if (!ok) error = PQresultErrorMessage(result);
      PQclear(result);
      if (!ok) return false;
      found = prepared_.emplace(sql, name).first;
    }
    std::vector<const char*> values;
    for (const SqlValue& p : params) values.push_back(p ? p->c_str() : nullptr);
    PGresult* result = PQexecPrepared(connection_, found->second.c_str(), static_cast<int>(values.size()),
                                      values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) error = PQresultErrorMessage(result);
    PQclear(result);
    return ok;
  }

  SqlDialect dialect() const override { return SqlDialect::kPostgres; }

 private:
  struct Cursor final : public SqlCursor {
    explicit Cursor(PGresult* result) : result(result) {}
    int Columns() const override { return PQnfields(result); }
    bool Null(int c) const override { return PQgetisnull(result, row, c) != 0; }
    std::string_view Text(int c) const override {
      return std::string_view(PQgetvalue(result, row, c), static_cast<size_t>(PQgetlength(result, row, c)));
    }
    int64_t Int(int c) const override { return ParseInt(Text(c)); }

    PGresult* result;
    int row = 0;
  };

  PGconn* connection_ = nullptr;
  std::unordered_map<std::string, std::string> prepared_;  // SQL text -> statement name
};

}  // namespace

bool Database::Query(const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>& rows,
                     std::string& error) {
  rows.clear();
  return ForEach(
      sql, params,
      [&rows](const SqlCursor& cursor) {
        // Cells start as NULL and only the others are filled, which keeps NULL apart from an empty
        // text. The texts are copied, as the cursor's views do not outlive the row.
        SqlRow& row = rows.emplace_back(static_cast<size_t>(cursor.Columns()));
        for (int c = 0; c < cursor.Columns(); ++c) {
          if (!cursor.Null(c)) row[c].emplace(cursor.Text(c));
        }
      },
      error);
}

bool IsPostgresTarget(const std::string& target) {
  return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

// "a = ? AND b = ?" becomes "a = $1 AND b = $2". Each '?' gets its own number, so a value used
// twice must be passed twice.
std::string NumberPlaceholders(const std::string& sql) {
  std::string out;
  int next = 1;
  for (char c : sql) {
    if (c == '?') {
      out += '$' + std::to_string(next++);
    } else {
      out += c;
    }
  }
  return out;
}

std::unique_ptr<Database> OpenDatabase(const std::string& target, std::string& error) {
  if (IsPostgresTarget(target)) {
    auto db = std::make_unique<PostgresDatabase>();
    // Returning null destroys `db`, whose destructor releases the half-opened connection.
    if (!db->Open(target, error)) return nullptr;
    return db;
  }
  auto db = std::make_unique<SqliteDatabase>();
  if (!db->Open(target, error)) return nullptr;
  return db;
}
