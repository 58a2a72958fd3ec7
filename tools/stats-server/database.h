// Storage for the collector: one small interface over SQLite (a file, the
// default) and PostgreSQL (libpq, a connection string). Every value a client
// sent travels as a bound parameter; SQL text is always the collector's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using SqlValue = std::optional<std::string>;  // NULL or text
using SqlRow = std::vector<SqlValue>;

enum class SqlDialect { kSqlite, kPostgres };

// The row being read, seen in place: its texts last until the next row, so a
// pass over a large table copies nothing it does not keep.
class SqlCursor {
 public:
  virtual int Columns() const = 0;
  virtual bool Null(int column) const = 0;
  virtual std::string_view Text(int column) const = 0;  // "" for NULL
  virtual int64_t Int(int column) const = 0;            // 0 for NULL or text that is no number
 protected:
  ~SqlCursor() = default;
};

class Database {
 public:
  virtual ~Database() = default;
  // `sql` uses '?' for parameters in either dialect. On failure `error` says why.
  bool Query(const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>& rows,
             std::string& error);
  // Hands each row to `row` as it is read, so a large result is never held
  // whole (PostgreSQL's client library holds the raw result only).
  virtual bool ForEach(const std::string& sql, const std::vector<SqlValue>& params,
                       const std::function<void(const SqlCursor&)>& row, std::string& error) = 0;
  // As Exec, for a statement run again and again: the connection keeps it
  // parsed (and PostgreSQL planned) under its text.
  virtual bool ExecPrepared(const std::string& sql, const std::vector<SqlValue>& params, std::string& error) = 0;
  virtual SqlDialect dialect() const = 0;

  bool Exec(const std::string& sql, std::string& error) { return Exec(sql, {}, error); }
  bool Exec(const std::string& sql, const std::vector<SqlValue>& params, std::string& error) {
    std::vector<SqlRow> rows;
    return Query(sql, params, rows, error);
  }
};

// "postgresql://..." or "postgres://..." opens PostgreSQL; anything else is a
// SQLite file name. Null with `error` set when it cannot be opened.
std::unique_ptr<Database> OpenDatabase(const std::string& target, std::string& error);
bool IsPostgresTarget(const std::string& target);

// '?' placeholders as PostgreSQL's $1, $2, ... (the collector's SQL has no
// '?' inside literals).
std::string NumberPlaceholders(const std::string& sql);
