#include "report_store.h"

#include <ctime>
#include <vector>

#include "schema.h"

namespace {

constexpr size_t kBatchLimit = 512;

SqlValue Text(const std::optional<std::string>& v) { return v; }
SqlValue Number(const std::optional<int64_t>& v) { return v ? SqlValue(std::to_string(*v)) : SqlValue(); }

constexpr char kColumns[] =
    "received, day, type, client_id, product, loader_version, release_held, release_announced, stage, result,"
    " error_code, stage_ms, run_ms, bytes, mirror, speed, manifest, dropped, have_client, client";
constexpr size_t kColumnCount = 20;

// SQLite runs in this process: one prepared row statement stepped per report
// inside a transaction costs no round trips and no parsing per batch.
const std::string& InsertRow() {
  static const std::string sql =
      std::string("INSERT INTO reports (") + kColumns + ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  return sql;
}

// PostgreSQL: one prepared statement for a batch of any size, each column
// travelling as one array parameter: a round trip, no parsing or planning
// per batch.
const std::string& InsertArrays() {
  static const std::string sql = std::string("INSERT INTO reports (") + kColumns +
                                 ") SELECT * FROM unnest(?::bigint[], ?::text[], ?::integer[], ?::text[], ?::text[],"
                                 " ?::text[], ?::text[], ?::text[], ?::text[], ?::text[], ?::bigint[], ?::bigint[],"
                                 " ?::bigint[], ?::bigint[], ?::text[], ?::bigint[], ?::integer[], ?::bigint[],"
                                 " ?::text[], ?::text[])";
  return sql;
}

// An array literal element: NULL bare, anything else quoted with its quotes
// and backslashes escaped, so no text can end the element early.
void AppendElement(std::string& array, const SqlValue& value) {
  array += array.size() == 1 ? "" : ",";
  if (!value) {
    array += "NULL";
    return;
  }
  array += '"';
  for (char c : *value) {
    if (c == '"' || c == '\\') array += '\\';
    array += c;
  }
  array += '"';
}

}  // namespace

std::string UtcDay(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

std::unique_ptr<ReportStore> ReportStore::Open(const std::string& target, std::string& error, bool async_commit) {
  std::unique_ptr<ReportStore> store(new ReportStore());
  store->writer_ = OpenDatabase(target, error);
  if (!store->writer_ || !Migrate(*store->writer_, error)) return nullptr;
  if (async_commit) {
    if (store->writer_->dialect() != SqlDialect::kPostgres) {
      error = "asynchronous commits are an option of PostgreSQL only";
      return nullptr;
    }
    if (!store->writer_->Exec("SET synchronous_commit TO off", error)) return nullptr;
  }
  store->reader_ = OpenDatabase(target, error);
  if (!store->reader_) return nullptr;
  store->thread_ = std::thread([s = store.get()] { s->WriteLoop(); });
  return store;
}

ReportStore::~ReportStore() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  wake_writer_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ReportStore::Store(const StatReport& report, int64_t received) {
  Pending pending{report, received, false, false, {}};
  std::unique_lock<std::mutex> guard(lock_);
  if (stop_) return false;
  queue_.push_back(&pending);
  wake_writer_.notify_one();
  pending.answered.wait(guard, [&] { return pending.done; });
  return pending.ok;
}

void ReportStore::WriteLoop() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_writer_.wait(guard, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    std::deque<Pending*> batch;
    while (!queue_.empty() && batch.size() < kBatchLimit) {
      batch.push_back(queue_.front());
      queue_.pop_front();
    }
    guard.unlock();
    const bool ok = WriteBatch(batch);
    guard.lock();
    for (Pending* p : batch) {
      p->ok = ok;
      p->done = true;
      p->answered.notify_one();
    }
  }
}

// All of a batch or none of it: a refused batch answers every report in it
// with an error rather than storing part of it.
bool ReportStore::WriteBatch(std::deque<Pending*>& batch) {
  const bool arrays = writer_->dialect() == SqlDialect::kPostgres;
  std::vector<SqlValue> columns(arrays ? kColumnCount : 0, SqlValue("{"));
  std::vector<SqlValue> row;
  std::string error;
  if (!arrays && !writer_->Exec("BEGIN", error)) return false;
  for (const Pending* p : batch) {
    const StatReport& r = p->report;
    row = {SqlValue(std::to_string(p->received)),
           SqlValue(UtcDay(p->received)),
           SqlValue(std::to_string(r.type)),
           Text(r.client_id),
           Text(r.product),
           Text(r.loader_version),
           Text(r.release_held),
           Text(r.release_announced),
           Text(r.stage),
           Text(r.result),
           Number(r.error_code),
           Number(r.stage_ms),
           Number(r.run_ms),
           Number(r.bytes),
           Text(r.mirror),
           Number(r.speed),
           Number(r.manifest),
           Number(r.dropped),
           Text(r.have_client),
           Text(r.client)};
    if (arrays) {
      for (size_t c = 0; c < kColumnCount; ++c) AppendElement(*columns[c], row[c]);
    } else if (!writer_->ExecPrepared(InsertRow(), row, error)) {
      std::string ignored;
      writer_->Exec("ROLLBACK", ignored);
      return false;
    }
  }
  if (!arrays) {
    if (writer_->Exec("COMMIT", error)) return true;
    std::string ignored;
    writer_->Exec("ROLLBACK", ignored);
    return false;
  }
  for (SqlValue& c : columns) *c += '}';
  // One statement is atomic by itself: all of the batch or none of it.
  return writer_->ExecPrepared(InsertArrays(), columns, error);
}

void ReportStore::Read(const std::function<void(Database&)>& read) {
  std::lock_guard<std::mutex> guard(reader_lock_);
  read(*reader_);
}

int64_t ReportStore::Count() {
  int64_t count = -1;
  Read([&](Database& db) {
    std::vector<SqlRow> rows;
    std::string error;
    if (db.Query("SELECT COUNT(*) FROM reports", {}, rows, error) && !rows.empty() && rows[0][0]) {
      count = std::stoll(*rows[0][0]);
    }
  });
  return count;
}
