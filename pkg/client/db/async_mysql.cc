// MySQL/MariaDB side of AsyncConnection: MariaDB Connector/C's non-blocking
// API. Every library call is started with its _start form and continued with
// its _cont form each time the socket is ready for what the library waits
// for, so the loop's thread never blocks. Queries run as prepared
// statements, each prepared once per connection.

#include <mysql.h>

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

#include "pkg/client/db/async_internal.h"
#include "pkg/client/db/connect_failure.h"

namespace oskel::client::db {
namespace {

class MySQLConnection final : public AsyncConnectionBase {
 public:
  MySQLConnection(boost::asio::io_context& loop, AsyncTarget target)
      : AsyncConnectionBase(loop, std::move(target)), timer_(loop) {}

  ~MySQLConnection() override { close(); }

 private:
  bool isOpen() const override { return connected_; }

  void closeSession() override {
    timer_.cancel();
    if (conn_) {
      mysql_close(conn_);
      conn_ = nullptr;
    }
    // Closing the connection detached its statements: closing them now
    // only frees them.
    for (auto& [sql, stmt] : stmts_) mysql_stmt_close(stmt);
    stmts_.clear();
    connected_ = false;
    timeoutMs_ = -1;
  }

  // The session's thread, as the server lists it: "Sleep" between
  // statements, "Query" or "Execute" while one runs (waiting for a lock
  // included).
  std::string probeSql() const override {
    if (conn_ == nullptr || !connected_) return {};
    return fmt::format("SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = {}", mysql_thread_id(conn_));
  }
  bool probeSaysRunning(const Rows& rows) const override {
    return rows.size() == 1 && !rows[0].empty() && rows[0][0] && *rows[0][0] != "Sleep";
  }

  TimeoutDialect dialect() const { return mariadb_ ? TimeoutDialect::kMariaDB : TimeoutDialect::kMySQL; }

  // Continues a started library call: waits for what `status` asks (read,
  // write, a time-out), calls `cont` with what happened, until the call
  // returns 0; then `next`.
  void drive(int status, std::function<int(int)> cont, std::function<void()> next) {
    if (status == 0) return next();
    watchSocket(mysql_get_socket(conn_));
    auto fired = std::make_shared<bool>(false);
    auto step = [this, fired, cont, next](int happened) {
      if (*fired) return;
      *fired = true;
      boost::system::error_code ec;
      socket().cancel(ec);
      timer_.cancel();
      drive(cont(happened), cont, next);
    };
    if (status & MYSQL_WAIT_READ) {
      socket().async_wait(boost::asio::posix::descriptor_base::wait_read, onReady([step] { step(MYSQL_WAIT_READ); }));
    }
    if (status & MYSQL_WAIT_WRITE) {
      socket().async_wait(boost::asio::posix::descriptor_base::wait_write, onReady([step] { step(MYSQL_WAIT_WRITE); }));
    }
    if (status & MYSQL_WAIT_TIMEOUT) {
      timer_.expires_after(std::chrono::milliseconds(mysql_get_timeout_value_ms(conn_)));
      timer_.async_wait(onReady([step] { step(MYSQL_WAIT_TIMEOUT); }));
    }
  }

  Error lastError(ErrorKind kind = ErrorKind::kOther) const {
    return Error(mask(fmt::format("Error {} ({}): {}", mysql_errno(conn_), mysql_sqlstate(conn_), mysql_error(conn_))),
                 kind);
  }

  // A failed connect, with its cause in words when the library gives only
  // its number ("(111)": connection refused).
  Error connectFailure() const {
    std::string text = "failed to connect mysql: " + lastError().Text();
    if (IsMySQLConnectFailure(mysql_errno(conn_))) {
      const std::string reason = SystemErrorReason(mysql_error(conn_));
      if (!reason.empty()) text += ": " + reason;
    }
    return Error(std::move(text), ErrorKind::kConnect);
  }

  void open() override {
    if (conn_) close();  // a session whose set-up failed
    conn_ = mysql_init(nullptr);
    if (conn_ == nullptr) return failFront(Error("failed to connect mysql: out of memory", ErrorKind::kConnect), true);
    mysql_options(conn_, MYSQL_OPT_NONBLOCK, nullptr);
    const MySQLConfig& c = target_.mysql;
    if (!c.Charset.empty()) mysql_options(conn_, MYSQL_SET_CHARSET_NAME, c.Charset.c_str());
    if (c.Timeout.count() > 0) {
      unsigned int secs = static_cast<unsigned int>(std::max<long long>(1, c.Timeout.count() / 1000));
      mysql_options(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &secs);
    }
    host_ = c.Net == "unix" ? std::string("localhost") : c.HostName();
    MYSQL* ret = nullptr;
    const bool unixSocket = c.Net == "unix";
    int status = mysql_real_connect_start(&ret, conn_, host_.c_str(), c.User.c_str(), c.Password.c_str(),
                                          c.DBName.c_str(), unixSocket ? 0 : static_cast<unsigned>(c.PortNumber()),
                                          unixSocket ? c.Addr.c_str() : nullptr, 0);
    auto connected = [this, ret]() mutable {
      (void)ret;
      if (mysql_errno(conn_) != 0) {
        return failFront(connectFailure(), true);
      }
      // The statement timeout's setting differs between MariaDB and MySQL.
      const char* version = mysql_get_server_info(conn_);
      mariadb_ = version != nullptr && std::strstr(version, "MariaDB") != nullptr;
      // Times are read and written in UTC, as on the pooled sessions.
      startQuery("SET time_zone = '+00:00'", [this] {
        connected_ = true;
        opened();
      });
    };
    if (status == 0) {
      if (ret == nullptr) return failFront(connectFailure(), true);
      return connected();
    }
    drive(status, [this](int ready) {
      MYSQL* r = nullptr;
      return mysql_real_connect_cont(&r, conn_, ready);
    }, connected);
  }

  // Runs one statement that returns no rows, then `next`.
  void startQuery(const std::string& sql, std::function<void()> next) {
    int err = 0;
    auto sqlCopy = std::make_shared<std::string>(sql);
    int status = mysql_real_query_start(&err, conn_, sqlCopy->data(), sqlCopy->size());
    drive(status, [this, sqlCopy](int ready) {
      int e = 0;
      return mysql_real_query_cont(&e, conn_, ready);
    }, [this, next] {
      if (mysql_errno(conn_) != 0) return failFront(lastError(), brokenNow());
      // Drop any result the statement had.
      MYSQL_RES* res = mysql_store_result(conn_);
      if (res) mysql_free_result(res);
      next();
    });
  }

  // A lost connection, as opposed to a statement the server refused.
  static bool Broken(unsigned e) { return e == 2006 || e == 2013 || e == 2055 || e == 2002 || e == 2003; }
  bool brokenNow() const { return Broken(mysql_errno(conn_)); }

  Error stmtError(MYSQL_STMT* stmt) const {
    return Error(mask(fmt::format("Error {} ({}): {}", mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt),
                                  mysql_stmt_error(stmt))));
  }
  // The statement in front ended by its statement timeout, set as its
  // caller asked: the caller's deadline passed.
  bool timedOut(unsigned e) const {
    return IsMySQLStatementTimeout(e) && StatementTimeoutIsAsAsked(dialect(), front().timeoutMs);
  }
  // A statement error. When its table changed shape since it was prepared,
  // the connection is left out of step with the server's answer: it is
  // opened again, the statements prepared again, and the read runs once more.
  void failStmt(MYSQL_STMT* stmt) { failStmt(mysql_stmt_errno(stmt), stmtError(stmt)); }
  void failStmt(unsigned e, Error error) {
    if (timedOut(e)) return failFront(DeadlineExceededError(), false);
    const bool stale = e == 2057 /* new metadata */ || e == 1615 /* needs re-preparing */;
    failFront(std::move(error), Broken(e) || stale);
  }

  void run(const Job& job) override {
    const long long ms = ClampStatementTimeoutMs(dialect(), job.timeoutMs);
    if (ms != timeoutMs_) {
      std::string set = mariadb_
                            ? fmt::format("SET SESSION max_statement_time = {:.3f}", static_cast<double>(ms) / 1000.0)
                            : fmt::format("SET SESSION max_execution_time = {}", ms);
      return startQuery(set, [this, ms] {
        timeoutMs_ = ms;
        run(front());
      });
    }
    if (auto it = stmts_.find(job.sql); it != stmts_.end()) return execute(it->second);
    MYSQL_STMT* stmt = mysql_stmt_init(conn_);
    if (stmt == nullptr) return failFront(Error("mysql: cannot make a statement: out of memory"), false);
    int err = 0;
    int status = mysql_stmt_prepare_start(&err, stmt, job.sql.data(), job.sql.size());
    drive(status, [stmt](int ready) {
      int e = 0;
      return mysql_stmt_prepare_cont(&e, stmt, ready);
    }, [this, stmt] {
      if (mysql_stmt_errno(stmt) != 0) {
        // Preparing waits for a lock on the table as running does.
        const unsigned e = mysql_stmt_errno(stmt);
        Error error = timedOut(e) ? DeadlineExceededError() : stmtError(stmt);
        // Never prepared: nothing to close on the server.
        mysql_stmt_close(stmt);
        return failFront(std::move(error), Broken(e));
      }
      stmts_.emplace(front().sql, stmt);
      execute(stmt);
    });
  }

  void execute(MYSQL_STMT* stmt) {
    int err = 0;
    int status = mysql_stmt_execute_start(&err, stmt);
    drive(status, [stmt](int ready) {
      int e = 0;
      return mysql_stmt_execute_cont(&e, stmt, ready);
    }, [this, stmt] {
      if (mysql_stmt_errno(stmt) != 0) return failStmt(stmt);
      int e = 0;
      int status = mysql_stmt_store_result_start(&e, stmt);
      drive(status, [stmt](int ready) {
        int e2 = 0;
        return mysql_stmt_store_result_cont(&e2, stmt, ready);
      }, [this, stmt] {
        if (mysql_stmt_errno(stmt) != 0) return failStmt(stmt);
        finish(stmt);
      });
    });
  }

  // The stored rows as text (the library converts numbers and times), read
  // from memory: fetching never waits. Each value is fetched into a small
  // buffer of its column; a longer one is fetched again whole.
  void finish(MYSQL_STMT* stmt) {
    static constexpr unsigned long kSmall = 64;
    Rows rows;
    const unsigned m = mysql_stmt_field_count(stmt);
    std::vector<MYSQL_BIND> binds(m);
    std::vector<char> small(static_cast<size_t>(m) * kSmall);
    std::vector<unsigned long> lengths(m, 0);
    std::vector<my_bool> nulls(m, 0), truncated(m, 0);
    for (unsigned j = 0; j < m; ++j) {
      std::memset(&binds[j], 0, sizeof(MYSQL_BIND));
      binds[j].buffer_type = MYSQL_TYPE_STRING;
      binds[j].buffer = small.data() + static_cast<size_t>(j) * kSmall;
      binds[j].buffer_length = kSmall;
      binds[j].length = &lengths[j];
      binds[j].is_null = &nulls[j];
      binds[j].error = &truncated[j];
    }
    bool failed = m > 0 && mysql_stmt_bind_result(stmt, binds.data()) != 0;
    int rc = 0;
    while (!failed && ((rc = mysql_stmt_fetch(stmt)) == 0 || rc == MYSQL_DATA_TRUNCATED)) {
      Row row(m);
      for (unsigned j = 0; j < m && !failed; ++j) {
        if (nulls[j]) continue;
        if (!truncated[j] && lengths[j] <= kSmall) {
          row[j].emplace(small.data() + static_cast<size_t>(j) * kSmall, lengths[j]);
          continue;
        }
        std::string value(lengths[j], '\0');
        {
          MYSQL_BIND one;
          std::memset(&one, 0, sizeof one);
          unsigned long got = 0;
          one.buffer_type = MYSQL_TYPE_STRING;
          one.buffer = value.data();
          one.buffer_length = lengths[j];
          one.length = &got;
          failed = mysql_stmt_fetch_column(stmt, &one, j, 0) != 0;
        }
        row[j] = std::move(value);
      }
      rows.push_back(std::move(row));
    }
    if (!failed && rc == 1) failed = true;
    // Freeing the result clears the statement's error: it is taken first.
    const unsigned e = failed ? mysql_stmt_errno(stmt) : 0;
    Error error = failed ? stmtError(stmt) : Error();
    mysql_stmt_free_result(stmt);
    if (failed) return failStmt(e, std::move(error));
    succeed(std::move(rows));
  }

  boost::asio::steady_timer timer_;  // the library's own time-outs
  MYSQL* conn_ = nullptr;
  // This connection's prepared statements, by their SQL.
  std::unordered_map<std::string, MYSQL_STMT*> stmts_;
  std::string host_;
  bool connected_ = false;
  bool mariadb_ = true;  // the server is MariaDB (max_statement_time), else MySQL (max_execution_time)
  long long timeoutMs_ = -1;
};

}  // namespace

std::unique_ptr<AsyncConnection> MakeMySQLConnection(boost::asio::io_context& loop, AsyncTarget target) {
  return std::make_unique<MySQLConnection>(loop, std::move(target));
}

}  // namespace oskel::client::db
