#include "database.h"

#include <libpq-fe.h>
#include <sqlite3.h>

namespace {

class SqliteDatabase final : public Database {
 public:
  using Database::Exec;
  ~SqliteDatabase() override { sqlite3_close(db_); }

  bool Open(const std::string& file, std::string& error) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      error = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open " + file;
      return false;
    }
    // Readers and the writer work side by side; a busy file is waited for.
    sqlite3_busy_timeout(db_, 10000);
    return Exec("PRAGMA journal_mode=WAL", error) && Exec("PRAGMA synchronous=NORMAL", error);
  }

  bool Exec(const std::string& sql, const std::vector<SqlValue>& params, std::string& error) override {
    std::vector<SqlRow> rows;
    return Query(sql, params, rows, error);
  }

  bool Query(const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>& rows,
             std::string& error) override {
    rows.clear();
    return ForEach(
        sql, params, [&rows](const SqlRow& row) { rows.push_back(row); }, error);
  }

  bool ForEach(const std::string& sql, const std::vector<SqlValue>& params,
               const std::function<void(const SqlRow&)>& each, std::string& error) override {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db_);
      return false;
    }
    for (size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i) + 1;
      int rc = params[i] ? sqlite3_bind_text(statement, index, params[i]->data(), static_cast<int>(params[i]->size()),
                                             SQLITE_TRANSIENT)
                         : sqlite3_bind_null(statement, index);
      if (rc != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        sqlite3_finalize(statement);
        return false;
      }
    }
    int rc;
    SqlRow row;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      const int columns = sqlite3_column_count(statement);
      row.resize(static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
          row[c].reset();
        } else {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
          row[c].emplace(text, static_cast<size_t>(sqlite3_column_bytes(statement, c)));
        }
      }
      each(row);
    }
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE;
  }

  SqlDialect dialect() const override { return SqlDialect::kSqlite; }

 private:
  sqlite3* db_ = nullptr;
};

class PostgresDatabase final : public Database {
 public:
  using Database::Exec;
  ~PostgresDatabase() override { PQfinish(connection_); }

  bool Open(const std::string& target, std::string& error) {
    connection_ = PQconnectdb(target.c_str());
    if (PQstatus(connection_) != CONNECTION_OK) {
      error = PQerrorMessage(connection_);
      return false;
    }
    std::string ignored;
    Exec("SET client_min_messages TO WARNING", ignored);
    return true;
  }

  bool Exec(const std::string& sql, const std::vector<SqlValue>& params, std::string& error) override {
    std::vector<SqlRow> rows;
    return Query(sql, params, rows, error);
  }

  bool Query(const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>& rows,
             std::string& error) override {
    rows.clear();
    return ForEach(
        sql, params, [&rows](const SqlRow& row) { rows.push_back(row); }, error);
  }

  bool ForEach(const std::string& sql, const std::vector<SqlValue>& params,
               const std::function<void(const SqlRow&)>& each, std::string& error) override {
    std::vector<const char*> values;
    for (const SqlValue& p : params) values.push_back(p ? p->c_str() : nullptr);
    const std::string numbered = NumberPlaceholders(sql);
    PGresult* result = PQexecParams(connection_, numbered.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      error = PQresultErrorMessage(result);
      PQclear(result);
      return false;
    }
    const int count = PQntuples(result), columns = PQnfields(result);
    SqlRow row(static_cast<size_t>(columns));
    for (int r = 0; r < count; ++r) {
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(result, r, c)) {
          row[c].reset();
        } else {
          row[c].emplace(PQgetvalue(result, r, c), static_cast<size_t>(PQgetlength(result, r, c)));
        }
      }
      each(row);
    }
    PQclear(result);
    return true;
  }

  SqlDialect dialect() const override { return SqlDialect::kPostgres; }

 private:
  PGconn* connection_ = nullptr;
};

}  // namespace

bool IsPostgresTarget(const std::string& target) {
  return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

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
    if (!db->Open(target, error)) return nullptr;
    return db;
  }
  auto db = std::make_unique<SqliteDatabase>();
  if (!db->Open(target, error)) return nullptr;
  return db;
}
