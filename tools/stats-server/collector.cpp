#include "collector.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <thread>

#include "report_page.h"

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string UtcNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

std::string QueryEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void Plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

bool SameSecret(const std::string& given, const std::string& secret) {
  if (secret.empty()) return false;
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
  return diff == 0;
}

Collector::Collector(ReportStore& store, CollectorOptions options)
    : store_(store),
      options_(std::move(options)),
      flood_(options_.flood_per_second, options_.flood_burst),
      server_(std::make_unique<httplib::Server>()) {
  httplib::Server& s = *server_;
  const int threads = options_.threads;
  s.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  s.set_payload_max_length(kMaxReportBody);
  s.set_read_timeout(10, 0);
  s.set_write_timeout(10, 0);
  s.set_keep_alive_max_count(1);  // the loader speaks HTTP/1.0, one report a connection
  // The answer's head and body leave in separate writes: without this the
  // body waits for the client's delayed acknowledgement.
  s.set_tcp_nodelay(true);
  // The library's own choice, SO_REUSEPORT, would let a second collector on
  // the same port take half the reports; SO_REUSEADDR only allows a quick
  // restart. The listening socket is kept to widen its backlog after Bind.
  s.set_socket_options([this](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_socket_ = sock;
  });

  s.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    if (!flood_.Allow(req.remote_addr, NowMs())) return Plain(res, 429, "too many reports from this address");
    std::string reason;
    const int64_t received = NowSeconds();
    const int status = Accept(req.body, received, reason);
    if (status == 200 && options_.journal != nullptr) options_.journal->Append(received, req.body);
    Plain(res, status, status == 200 ? "OK" : reason);
  });

  auto authorised = [this](const httplib::Request& req) {
    std::string given;
    const std::string header = req.get_header_value("Authorization");
    if (header.rfind("Bearer ", 0) == 0) {
      given = header.substr(7);
    } else if (req.has_param("token")) {
      given = req.get_param_value("token");
    }
    return SameSecret(given, options_.token);
  };
  auto page_headers = [](httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");  // the token may be in the address
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; img-src data:");
  };
  auto read = [this](ReportData& data, std::string& error) {
    bool ok = false;
    store_.Read([&](Database& db) { ok = ReadReportData(db, data, error); });
    return ok;
  };

  s.Get("/report", [=](const httplib::Request& req, httplib::Response& res) {
    page_headers(res);
    if (!authorised(req)) {
      res.set_header("WWW-Authenticate", "Bearer");
      return Plain(res, 401, "a valid token is needed");
    }
    ReportData data;
    std::string error;
    if (!read(data, error)) return Plain(res, 500, "the reports cannot be read");
    // CSV links carry the token only when the page was opened with it.
    const std::string csv_query = req.has_param("token") ? "token=" + QueryEncode(req.get_param_value("token")) : "";
    res.set_content(RenderReportPage(data, csv_query, UtcNow()), "text/html; charset=utf-8");
  });

  s.Get("/report.csv", [=](const httplib::Request& req, httplib::Response& res) {
    page_headers(res);
    if (!authorised(req)) {
      res.set_header("WWW-Authenticate", "Bearer");
      return Plain(res, 401, "a valid token is needed");
    }
    ReportData data;
    std::string error;
    if (!read(data, error)) return Plain(res, 500, "the reports cannot be read");
    const ReportTable* table = data.Find(req.get_param_value("table"));
    if (table == nullptr) return Plain(res, 404, "no such table");
    res.set_header("Content-Disposition", "attachment; filename=\"" + table->id + ".csv\"");
    res.set_content(RenderCsv(*table), "text/csv; charset=utf-8");
  });
}

Collector::~Collector() { Stop(); }

int Collector::Accept(const std::string& body, int64_t received, std::string& reason) {
  const ParsedReport parsed = ParseReport(body);
  switch (parsed.verdict) {
    case ReportVerdict::kTooLarge: reason = parsed.reason; return 413;
    case ReportVerdict::kMalformed: reason = parsed.reason; return 400;
    case ReportVerdict::kUnknownCode: reason = parsed.reason; return 422;
    case ReportVerdict::kOk: break;
  }
  if (!store_.Store(parsed.report, received)) {
    reason = "the report could not be stored";
    return 503;
  }
  return 200;
}

int Collector::Bind(const std::string& host, int port) {
  const int bound = port == 0 ? server_->bind_to_any_port(host) : server_->bind_to_port(host, port) ? port : -1;
  // The library listens with a backlog of 5: hundreds of players connecting
  // at once would wait for SYN retries. Listening again widens it.
  if (bound > 0 && listen_socket_ >= 0) ::listen(listen_socket_, SOMAXCONN);
  return bound;
}

bool Collector::Serve() {
  serving_ = true;
  if (stop_requested_) {  // stopped before its thread got here
    served_ = true;
    return true;
  }
  const bool ok = server_->listen_after_bind();
  served_ = true;
  return ok;
}

void Collector::Stop() {
  if (!server_) return;
  stop_requested_ = true;
  // The library stops only a server that already runs: a Stop right after
  // Serve began waits for it to get there, or to give up; a Serve that
  // begins after a Stop returns at once.
  while (serving_ && !served_ && !server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
}
