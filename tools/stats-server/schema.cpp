/*
 * Brings the collector's database up to the current table layout. SchemaVersionOf reads the
 * highest version recorded in schema_version, and Migrate runs the newer entries of the migration
 * list in list order. Each entry's version row is written in the same transaction as its tables,
 * so a version whose statements fail is rolled back whole and tried again at the next call.
 */
#include "schema.h"

#include <vector>

namespace {

struct Migration {
  int version;
  std::vector<const char*> statements;  // "{ID}" is the dialect's row id
};

// Keep versions ascending, as entries run in list order. A new entry needs kSchemaVersion raised
// to match: otherwise the call after the one that applied it finds a database newer than the
// constant and refuses it.
const std::vector<Migration>& Migrations() {
  static const std::vector<Migration> migrations = {
      {1,
       {"CREATE TABLE reports ("
        " id {ID},"
        " received BIGINT NOT NULL,"  // Unix seconds, stamped by the collector
        " day TEXT NOT NULL,"         // YYYY-MM-DD (UTC) of received
        " type INTEGER NOT NULL,"
        " client_id TEXT, product TEXT, loader_version TEXT, release_held TEXT, release_announced TEXT,"
        " stage TEXT, result TEXT, error_code BIGINT, stage_ms BIGINT, run_ms BIGINT, bytes BIGINT,"
        " mirror TEXT, speed BIGINT, manifest INTEGER, dropped BIGINT, have_client TEXT, client TEXT)",
        "CREATE INDEX reports_type ON reports (type)", "CREATE INDEX reports_day ON reports (day)",
        "CREATE INDEX reports_client ON reports (client_id)"}},
  };
  return migrations;
}

}  // namespace

int SchemaVersionOf(Database& db) {
  std::string error;
  std::vector<SqlRow> rows;
  if (!db.Query("SELECT MAX(version) FROM schema_version", {}, rows, error)) return 0;
  // MAX over an empty table still gives one row, holding NULL, which counts as version 0.
  if (rows.empty() || !rows[0][0]) return 0;
  return std::stoi(*rows[0][0]);
}

bool Migrate(Database& db, std::string& error) {
  if (!db.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", error)) return false;
  const int current = SchemaVersionOf(db);
  if (current > kSchemaVersion) {
    error = "the database's schema " + std::to_string(current) + " is newer than this collector's " +
            std::to_string(kSchemaVersion);
    return false;
  }
  const std::string id =
      db.dialect() == SqlDialect::kSqlite ? "INTEGER PRIMARY KEY" : "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY";
  for (const Migration& m : Migrations()) {
    if (m.version <= current) continue;
    if (!db.Exec("BEGIN", error)) return false;
    bool ok = true;
    for (std::string sql : m.statements) {
      const size_t at = sql.find("{ID}");
      if (at != std::string::npos) sql.replace(at, 4, id);
      if (!(ok = db.Exec(sql, error))) break;
    }
    ok = ok && db.Exec("INSERT INTO schema_version (version) VALUES (?)", {std::to_string(m.version)}, error);
    std::string ignored;
    // The rollback's own error goes to `ignored`, so `error` keeps the reason the migration
    // failed.
    if (!ok) {
      db.Exec("ROLLBACK", ignored);
      return false;
    }
    if (!db.Exec("COMMIT", error)) return false;
  }
  return true;
}
