// PostgreSQL side of AsyncConnection: libpq's asynchronous API in pipeline
// mode. One statement of ours becomes one pipeline: the session settings it
// still lacks (run-time parameters after a connect, a changed statement
// timeout), the statement's preparation on first use, its execution, then a
// sync point; so a read costs one round trip whatever it needs first.

#include <libpq-fe.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <deque>
#include <unordered_map>
#include <string_view>

#include "pkg/client/db/async_conn.h"
#include "pkg/client/db/async_internal.h"

namespace oskel::client::db {
namespace {

class PgConnection final : public AsyncConnection {
 public:
  PgConnection(boost::asio::io_context& loop, AsyncTarget target) : loop_(loop), target_(std::move(target)) {}

  ~PgConnection() override {
    *alive_ = false;
    close();
  }

  void Query(std::string sql, long long timeoutMs, Done done) override {
    queue_.push_back(Job{std::move(sql), ClampStatementTimeoutMs(TimeoutDialect::kPostgres, timeoutMs), std::move(done)});
    boost::asio::post(loop_, [this, alive = std::weak_ptr<bool>(alive_)] {
      if (auto a = alive.lock(); a && *a) startNext();
    });
  }

  size_t Pending() const override { return queue_.size(); }

 private:
  struct Job {
    std::string sql;
    long long timeoutMs;
    Done done;
    bool retried = false;
  };
  enum class State { kIdle, kConnecting, kRunning };
  // What one command of the running pipeline was for.
  enum class Cmd { kRuntimeParam, kTimeout, kPrepare, kExecute };

  // A handler that does nothing once the connection is gone.
  template <class F>
  auto guard(F f) {
    return [alive = std::weak_ptr<bool>(alive_), f = std::move(f)]() mutable {
      if (auto a = alive.lock(); a && *a) f();
    };
  }
  // The same for a socket wait, which also ends when the socket is closed.
  template <class F>
  auto onReady(F f) {
    return [alive = std::weak_ptr<bool>(alive_), f = std::move(f)](const boost::system::error_code& ec) mutable {
      if (ec == boost::asio::error::operation_aborted) return;
      if (auto a = alive.lock(); a && *a) f();
    };
  }

  void close() {
    if (socket_) {
      boost::system::error_code ec;
      socket_->cancel(ec);
      socket_->release();
      socket_.reset();
    }
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    socketFd_ = -1;
    readWaiting_ = false;
    settingsDone_ = false;
    timeoutMs_ = -1;
    prepared_.clear();
    stale_ = false;
  }

  std::string mask(std::string text) const {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (const auto& s : target_.secrets) text = MaskSecret(std::move(text), s);
    return text;
  }

  // Keeps the Asio descriptor on libpq's socket, which may change while connecting.
  bool watchSocket() {
    const int fd = PQsocket(conn_);
    if (fd < 0) return false;
    if (fd != socketFd_) {
      if (socket_) {
        boost::system::error_code ec;
        socket_->cancel(ec);
        socket_->release();
      }
      socket_ = std::make_unique<boost::asio::posix::stream_descriptor>(loop_, fd);
      socketFd_ = fd;
    }
    return true;
  }

  void startNext() {
    if (state_ != State::kIdle || queue_.empty()) return;
    if (!conn_) {
      connect();
      return;
    }
    send();
  }

  // Fails the statement in front with `err` and goes on with the others.
  // A statement that found its connection broken (the server restarted, say)
  // runs once more on a new one: the reads change nothing.
  void failFront(Error err, bool broken) {
    if (broken) close();
    state_ = State::kIdle;
    if (broken && !queue_.front().retried && err.Kind() != ErrorKind::kConnect) {
      queue_.front().retried = true;
      startNext();
      return;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    job.done({Rows{}, std::move(err)});
    startNext();
  }

  void connect() {
    state_ = State::kConnecting;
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
      if (!watchSocket()) return connectFailed();
      state_ = State::kIdle;
      startNext();
      return;
    }
    if (want == PGRES_POLLING_FAILED || !watchSocket()) return connectFailed();
    socket_->async_wait(want == PGRES_POLLING_READING ? boost::asio::posix::descriptor_base::wait_read
                                                      : boost::asio::posix::descriptor_base::wait_write,
                        onReady([this] { pollConnect(PQconnectPoll(conn_)); }));
  }

  void send() {
    state_ = State::kRunning;
    cmds_.clear();
    cmd_ = 0;
    rows_.clear();
    error_ = Error();
    const Job& job = queue_.front();
    bool ok = true;
    if (!settingsDone_) {
      for (const auto& [name, value] : target_.runtimeParams) {
        const char* values[2] = {name.c_str(), value.c_str()};
        ok = ok && PQsendQueryParams(conn_, "SELECT set_config($1, $2, false)", 2, nullptr, values, nullptr,
                                     nullptr, 0) == 1;
        cmds_.push_back(Cmd::kRuntimeParam);
      }
    }
    if (job.timeoutMs != timeoutMs_) {
      const std::string ms = std::to_string(job.timeoutMs);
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
      socket_->async_wait(boost::asio::posix::descriptor_base::wait_write, onReady([this] { flush(); }));
    }
    waitRead();
  }

  void waitRead() {
    if (readWaiting_) return;
    readWaiting_ = true;
    socket_->async_wait(boost::asio::posix::descriptor_base::wait_read, onReady([this] {
                          readWaiting_ = false;
                          onReadable();
                        }));
  }

  void onReadable() {
    if (state_ != State::kRunning) return;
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
      } else if (what == Cmd::kPrepare && status == PGRES_COMMAND_OK) {
        prepared_[queue_.front().sql] = preparing_;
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
    if (stale_) {
      // Prepared again under a new name; the read runs once more. (The old
      // statement stays on the server until the connection closes.)
      stale_ = false;
      prepared_.erase(queue_.front().sql);
      settingsDone_ = false;
      timeoutMs_ = -1;
      if (!queue_.front().retried) {
        queue_.front().retried = true;
        state_ = State::kIdle;
        rows_ = {};
        error_ = Error();
        startNext();
        return;
      }
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    state_ = State::kIdle;
    if (error_) {
      // A failed command rolled back the settings of this pipeline.
      settingsDone_ = false;
      timeoutMs_ = -1;
    } else {
      settingsDone_ = true;
      timeoutMs_ = job.timeoutMs;
    }
    Result<Rows> out{std::move(rows_), std::move(error_)};
    rows_ = {};
    error_ = Error();
    job.done(std::move(out));
    startNext();
  }

  boost::asio::io_context& loop_;
  AsyncTarget target_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  PGconn* conn_ = nullptr;
  std::unique_ptr<boost::asio::posix::stream_descriptor> socket_;
  int socketFd_ = -1;
  bool readWaiting_ = false;
  State state_ = State::kIdle;
  std::deque<Job> queue_;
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
