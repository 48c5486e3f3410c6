#pragma once
// The opened database: a pool of SOCI sessions with the limits of the
// process-wide handle, and the statement runner every store goes through
// (context checks, timing, the statement log).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/client/db/context.h"
#include "pkg/client/db/dsn.h"
#include "pkg/client/db/error.h"
#include "pkg/client/db/socket_bounds.h"
#include "pkg/client/db/statement_span.h"
#include "pkg/client/db/statement_timeout.h"
#include "pkg/model/model.h"

namespace soci {
class session;
}

namespace oskel::client::db {

enum class Kind { kMySQL, kPostgres };

// The dialect's own name: "mysql" or "postgres" (Kingbase speaks postgres).
const char* KindName(Kind kind);

struct PoolLimits {
  int MaxOpen = 100;
  int MaxIdle = 10;
  std::chrono::seconds MaxLifetime{300};
};

enum class StatementLogLevel { kSilent, kError, kWarn, kInfo };

struct StatementLogSettings {
  StatementLogLevel Level = StatementLogLevel::kSilent;
  std::chrono::milliseconds SlowThreshold{100};
};

// Writes the statement log's line of one statement, as `log` asks: failed
// statements at error, slow ones at warn, every one at info.
void LogStatement(const StatementLogSettings& log, const std::string& sql, std::chrono::steady_clock::duration elapsed,
                  long long rows, const Error& err);

// What a new session needs: the SOCI connect string and the settings applied
// right after connecting.
struct SessionSettings {
  Kind kind = Kind::kMySQL;
  std::string connectString;  // holds the password: never logged
  std::vector<std::pair<std::string, std::string>> runtimeParams;  // postgres only
  bool multiStatements = false;  // mysql: the connection string allows several statements
  std::vector<std::string> secrets;  // masked in every message
  MySQLConfig mysql;                 // mysql: the parsed connection string
  SocketBounds sockets;              // mysql: set on each session's socket (postgres: in the conninfo)
  std::chrono::milliseconds connectTimeout{0};  // the connection string's, 0: none named
};

// How long a pooled statement may go unanswered before its connection is
// closed under it: past its deadline by `Grace` (the server's own statement
// timeout ends a statement of a server that answers first), or `Undeadlined`
// for a statement without a deadline.
struct AnswerBounds {
  std::chrono::milliseconds Grace{2000};
  std::chrono::milliseconds Undeadlined{std::chrono::minutes(10)};
};

class Database;

// A pooled session lent to one caller; goes back to the pool when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  soci::session& Session() const { return *session_; }
  explicit operator bool() const { return session_ != nullptr; }
  // Closes the session instead of returning it (after a failure that may
  // have left it unusable, the pool checks and calls this itself).
  void Discard() { discard_ = true; }

 private:
  friend class Database;
  void release();
  Database* db_ = nullptr;
  std::unique_ptr<soci::session> session_;
  std::chrono::steady_clock::time_point created_{};
  long long timeoutMs_ = 0;  // the session's statement timeout (0: none)
  bool discard_ = false;
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  // Opens the pool and makes the first contact (one session, kept idle).
  static Result<std::shared_ptr<Database>> Open(SessionSettings settings, PoolLimits limits,
                                                StatementLogSettings log, AnswerBounds answers = {});
  ~Database();

  Kind GetKind() const { return settings_.kind; }
  bool MultiStatements() const { return settings_.multiStatements; }
  const PoolLimits& Limits() const { return limits_; }

  // Span attributes of the statements: db.name and server.address. Set
  // once, before the handle is shared.
  void SetAttributes(std::string dbName, std::string serverAddress) {
    target_.dbName = std::move(dbName);
    target_.serverAddress = std::move(serverAddress);
  }
  const std::string& DBName() const { return target_.dbName; }
  const std::string& ServerAddress() const { return target_.serverAddress; }
  // What a StatementSpan of this database needs.
  const StatementTarget& Target() const { return target_; }

  // Lends a session; waits for one when MaxOpen are in use, until the
  // context's deadline or cancellation.
  Result<Lease> Acquire(const Context& ctx);

  // Runs one statement on a pooled session and records it in the statement
  // log and as a StatementSpan under the thread's current trace context (the
  // span includes the wait for a pooled session). The body sets rows (affected or returned; -1 when unknown) and
  // returns an error for outcomes such as "record not found"; exceptions
  // of the client library become errors. `sql` is the statement text with
  // its placeholders, which is what the log shows.
  //
  // An INSERT, UPDATE or DELETE (by the first word of `sql`) runs in a
  // transaction of its own. When the session breaks under the statement (the
  // server restarted, the session was killed, no answer came within the
  // AnswerBounds) it runs once more on a new session, provided it surely took
  // no effect: it is a SELECT, or a row write whose transaction had not been
  // sent its COMMIT. A write whose session broke while committing is not
  // tried again: it may have been stored, and a second try would store it
  // twice. Other statements are not tried again either. An idle session the
  // server closed meanwhile is never lent.
  using Body = std::function<Error(soci::session&, long long& rows)>;
  Error Run(const Context& ctx, const std::string& sql, const Body& body);

  // The same on a session the caller already holds: no transaction of its
  // own and no second attempt (the caller's session is the one that broke).
  Error RunOn(const Context& ctx, Lease& lease, const std::string& sql, const Body& body);

  // Masks every secret of the connection in a message.
  std::string Mask(std::string text) const;

  // Counters for tests and diagnostics.
  int OpenConnections() const;
  int IdleConnections() const;

  // Time stamps: the bound text of a time, the SQL expression that reads a
  // time column back as text, and the parse of that text. Times are stored
  // in UTC whatever the session's zone.
  std::string TimeParam(model::Time t) const;
  std::string TimeColumn(const std::string& column) const { return TimeColumnFor(settings_.kind, column); }
  static std::string TimeColumnFor(Kind kind, const std::string& column);
  static bool ParseTimeText(const std::string& text, model::Time& out);

 private:
  struct Idle {
    std::unique_ptr<soci::session> session;
    std::chrono::steady_clock::time_point created;
    long long timeoutMs = 0;
  };
  // One try of a statement: its outcome, whether the session broke, and
  // whether the statement surely took no effect.
  struct Attempt {
    Error error;
    bool broken = false;
    bool withoutEffect = false;
  };
  class Watchdog;
  friend class Lease;
  Database(SessionSettings settings, PoolLimits limits, StatementLogSettings log, AnswerBounds answers);
  Result<std::unique_ptr<soci::session>> connect();
  // Lends a session; `fresh` skips the idle ones (a retry after a broken
  // session: the others may have broken alike).
  Result<Lease> acquire(const Context& ctx, bool fresh);
  void giveBack(std::unique_ptr<soci::session> session, std::chrono::steady_clock::time_point created,
                long long timeoutMs, bool discard);
  Attempt attempt(const Context& ctx, Lease& lease, const Body& body, bool transaction, long long& rows);
  // Whether a session's connection is gone after a failure, told by the
  // client library's state (no round trip).
  bool broken(soci::session& s, const std::exception& failure) const;

  // Bounds the next statements of the session (0: no bound).
  void setStatementTimeout(soci::session& s, long long ms);
  // The statement timeout a call with `left` time needs: the time left rounded
  // up (to 100 ms, to whole seconds above ten), so that calls with similar
  // deadlines find it already set on the session.
  static long long TimeoutFor(std::chrono::steady_clock::duration left);
  // Whether `failure` is the server's statement timeout ending a statement
  // (for PostgreSQL, or a cancel asked for).
  bool endedByStatementTimeout(const std::exception& failure) const;
  TimeoutDialect dialect() const;

  SessionSettings settings_;
  std::atomic<bool> mariadb_{false};  // mysql kind: the server is MariaDB (max_statement_time)
  PoolLimits limits_;
  StatementLogSettings log_;
  AnswerBounds answers_;
  StatementTarget target_;
  std::unique_ptr<Watchdog> watchdog_;

  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Idle> idle_;
  int open_ = 0;
};

}  // namespace oskel::client::db
