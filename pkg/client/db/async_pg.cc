// PostgreSQL side of AsyncConnection: libpq's asynchronous API in pipeline
// mode. One statement of ours becomes one pipeline: the session settings it
// still lacks (run-time parameters after a connect, a changed statement
// timeout), the statement's preparation on first use, its execution, then a
// sync point; so a read costs one round trip whatever it needs first.

#include <libpq-fe.h>

#include <chrono>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/client/db/async_internal.h"

namespace oskel::client::db {
namespace {

class PgConnection final : public AsyncConnectionBase {
 public:
  PgConnection(boost::asio::io_context& loop, AsyncTarget target) : AsyncConnectionBase(loop, std::move(target)) {}

  ~PgConnection() override { close(); }

 private:
  // What one command of the running pipeline was for.
  enum class Cmd { kRuntimeParam, kTimeout, kPrepare, kExecute };

  bool isOpen() const override { return conn_ != nullptr; }

  void closeSession() override {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    running_ = false;
    readWaiting_ = false;
    settingsDone_ = false;
    timeoutMs_ = -1;
    prepared_.clear();
    stale_ = false;
  }

  // The session's server process, as the server lists it: running a
  // statement while its state is "active" (a statement waiting for a lock
  // included); "idle" once it has sent its answer.
  std::string probeSql() const override {
    const int pid = conn_ != nullptr ? PQbackendPID(conn_) : 0;
    if (pid <= 0) return {};
    return "SELECT state FROM pg_stat_activity WHERE pid = " + std::to_string(pid);
  }
  bool probeSaysRunning(const Rows& rows) const override {
    return rows.size() == 1 && !rows[0].empty() && rows[0][0] == "active";
  }

  void open() override {
    conn_ = PQconnectStart(target_.conninfo.c_str());
    if (conn_ == nullptr) return failFront(Error("failed to connect pg: out of memory", ErrorKind::kConnect), true);
    if (PQstatus(conn_) == CONNECTION_BAD) return connectFailed();
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    pollConnect(PGRES_POLLING_WRITING);
  }

  void connectFailed() {
    failFront(Error("failed to connect pg: " + mask(PQerrorMessage(conn_)), ErrorKind::kConnect), true);
  }

  void pollConnect(PostgresPollingStatusType want) {
    if (want == PGRES_POLLING_OK) {
      if (PQsetnonblocking(conn_, 1) != 0 || PQenterPipelineMode(conn_) != 1) return connectFailed();
      if (!watchSocket(PQsocket(conn_))) return connectFailed();
      return opened();
    }
    if (want == PGRES_POLLING_FAILED || !watchSocket(PQsocket(conn_))) return connectFailed();
    socket().async_wait(want == PGRES_POLLING_READING ? boost::asio::posix::descriptor_base::wait_read
                                                      : boost::asio::posix::descriptor_base::wait_write,
                        onReady([this] { pollConnect(PQconnectPoll(conn_)); }));
  }

  void run(const Job& job) override {
    running_ = true;
    ranAt_ = std::chrono::steady_clock::now();
    canceled_ = false;
    const long long timeoutMs = ClampStatementTimeoutMs(TimeoutDialect::kPostgres, job.timeoutMs);
    cmds_.clear();
    cmd_ = 0;
    rows_.clear();
    error_ = Error();
    bool ok = true;
    if (!settingsDone_) {
      for (const auto& [name, value] : target_.runtimeParams) {
        const char* values[2] = {name.c_str(), value.c_str()};
        ok = ok && PQsendQueryParams(conn_, "SELECT set_config($1, $2, false)", 2, nullptr, values, nullptr,
                                     nullptr, 0) == 1;
        cmds_.push_back(Cmd::kRuntimeParam);
      }
    }
    if (timeoutMs != timeoutMs_) {
      const std::string ms = std::to_string(timeoutMs);
      const char* values[1] = {ms.c_str()};
      ok = ok && PQsendQueryParams(conn_, "SELECT set_config('statement_timeout', $1, false)", 1, nullptr, values,
                                   nullptr, nullptr, 0) == 1;
      cmds_.push_back(Cmd::kTimeout);
    }
    auto it = prepared_.find(job.sql);
    std::string name;
    if (it == prepared_.end()) {
      name = "oskel_read_" + std::to_string(++statements_);
      ok = ok && PQsendPrepare(conn_, name.c_str(), job.sql.c_str(), 0, nullptr) == 1;
      cmds_.push_back(Cmd::kPrepare);
      preparing_ = name;
    } else {
      name = it->second;
    }
    ok = ok && PQsendQueryPrepared(conn_, name.c_str(), 0, nullptr, nullptr, nullptr, 0) == 1;
    cmds_.push_back(Cmd::kExecute);
    ok = ok && PQpipelineSync(conn_) == 1;
    if (!ok) return failFront(Error(mask(PQerrorMessage(conn_))), true);
    flush();
  }

  void flush() {
    const int r = PQflush(conn_);
    if (r < 0) return failFront(Error(mask(PQerrorMessage(conn_))), true);
    if (r == 1) {
      socket().async_wait(boost::asio::posix::descriptor_base::wait_write, onReady([this] { flush(); }));
    }
    waitRead();
  }

  void waitRead() {
    if (readWaiting_) return;
    readWaiting_ = true;
    socket().async_wait(boost::asio::posix::descriptor_base::wait_read, onReady([this] {
                          readWaiting_ = false;
                          onReadable();
                        }));
  }

  void onReadable() {
    if (!running_) return;
    if (PQconsumeInput(conn_) != 1) return failFront(Error(mask(PQerrorMessage(conn_))), true);
    while (PQisBusy(conn_) == 0) {
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) {
        ++cmd_;  // the end of one command's results
        if (cmd_ > cmds_.size()) break;
        continue;
      }
      const ExecStatusType status = PQresultStatus(r);
      if (status == PGRES_PIPELINE_SYNC) {
        PQclear(r);
        return finish();
      }
      const Cmd what = cmd_ < cmds_.size() ? cmds_[cmd_] : Cmd::kExecute;
      if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR) {
        if (!error_) error_ = Error(mask(PQresultErrorMessage(r)));
        // "cached plan must not change result type": the table changed
        // shape since the statement was prepared.
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        if (what == Cmd::kExecute && state != nullptr && std::string_view(state) == "0A000") stale_ = true;
        // Preparing waits for a lock on the table as running does.
        if (state != nullptr && std::string_view(state) == kPostgresQueryCanceled) canceled_ = true;
      } else if (what == Cmd::kPrepare && status == PGRES_COMMAND_OK) {
        prepared_[front().sql] = preparing_;
      } else if (what == Cmd::kExecute && status == PGRES_TUPLES_OK) {
        collect(r);
      }
      PQclear(r);
    }
    if (PQstatus(conn_) == CONNECTION_BAD) return failFront(Error(mask(PQerrorMessage(conn_))), true);
    waitRead();
  }

  void collect(PGresult* r) {
    const int n = PQntuples(r), m = PQnfields(r);
    rows_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      Row row(static_cast<size_t>(m));
      for (int j = 0; j < m; ++j) {
        if (!PQgetisnull(r, i, j)) row[static_cast<size_t>(j)].emplace(PQgetvalue(r, i, j), PQgetlength(r, i, j));
      }
      rows_.push_back(std::move(row));
    }
  }

  void finish() {
    running_ = false;
    if (stale_) {
      // Prepared again under a new name; the read runs once more. (The old
      // statement stays on the server until the connection closes.)
      stale_ = false;
      prepared_.erase(front().sql);
      settingsDone_ = false;
      timeoutMs_ = -1;
      rows_ = {};
      const Error stale = std::move(error_);
      error_ = Error();
      if (runAgain()) return;
      error_ = stale;
    }
    if (error_) {
      // A failed command rolled back the settings of this pipeline.
      settingsDone_ = false;
      timeoutMs_ = -1;
      rows_ = {};
      Error err = std::move(error_);
      error_ = Error();
      if (canceled_ && endedByItsTimeout()) err = DeadlineExceededError();
      return failFront(std::move(err), false);
    }
    settingsDone_ = true;
    timeoutMs_ = ClampStatementTimeoutMs(TimeoutDialect::kPostgres, front().timeoutMs);
    Rows rows = std::move(rows_);
    rows_ = {};
    succeed(std::move(rows));
  }

  // The statement in front was cancelled by its statement timeout, set as
  // its caller asked: the cancel came no sooner than that timeout after the
  // statement was sent (a cancel asked for sooner is not the timeout).
  bool endedByItsTimeout() const {
    const long long ms = front().timeoutMs;
    return StatementTimeoutIsAsAsked(TimeoutDialect::kPostgres, ms) &&
           std::chrono::steady_clock::now() - ranAt_ >= std::chrono::milliseconds(ms);
  }

  PGconn* conn_ = nullptr;
  bool running_ = false;  // a pipeline of the statement in front is out
  std::chrono::steady_clock::time_point ranAt_{};  // when it was sent
  bool canceled_ = false;  // the server cancelled its statement (query_canceled)
  bool readWaiting_ = false;
  bool settingsDone_ = false;
  long long timeoutMs_ = -1;  // the session's statement timeout; -1: unknown
  std::unordered_map<std::string, std::string> prepared_;  // statement text -> name
  long long statements_ = 0;
  std::string preparing_;
  bool stale_ = false;  // the running pipeline's statement was stale
  std::vector<Cmd> cmds_;
  size_t cmd_ = 0;
  Rows rows_;
  Error error_;
};

}  // namespace

std::unique_ptr<AsyncConnection> MakePgConnection(boost::asio::io_context& loop, AsyncTarget target) {
  return std::make_unique<PgConnection>(loop, std::move(target));
}

}  // namespace oskel::client::db
