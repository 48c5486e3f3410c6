#include "pkg/client/db/database.h"

#include <libpq-fe.h>
#include <mysql.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "pkg/client/db/connect_failure.h"
#include "pkg/client/db/dsn.h"
#include "platform/text/text.h"

namespace oskel::client::db {

using Clock = std::chrono::steady_clock;

// How long a caller waits for a busy connection before opening one more
// than the idle limit keeps.
constexpr auto kReturnWait = std::chrono::milliseconds(2);

const char* KindName(Kind kind) { return kind == Kind::kMySQL ? "mysql" : "postgres"; }

namespace {

int socketOf(Kind kind, soci::session& s) {
  if (kind == Kind::kPostgres) {
    auto* conn = static_cast<soci::postgresql_session_backend*>(s.get_backend())->conn_;
    return conn ? PQsocket(conn) : -1;
  }
  auto* conn = static_cast<soci::mysql_session_backend*>(s.get_backend())->conn_;
  return conn ? static_cast<int>(mysql_get_socket(conn)) : -1;
}

// Between statements the server has nothing to say: bytes or an end on the
// socket of a session at rest mean the server closed it (a restart, a killed
// session), most often with a parting error message.
bool quietSocketClosed(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0;
}

// What a statement does, told by its first word: SELECT reads; INSERT,
// UPDATE and DELETE change rows, and may run in a transaction of their own;
// anything else (DDL, CREATE DATABASE, KILL, SET, ...) may not.
enum class StatementKind { kRead, kRowWrite, kOther };

StatementKind kindOf(const std::string& sql) {
  const size_t i = sql.find_first_not_of(" \t\r\n(");
  if (i == std::string::npos) return StatementKind::kOther;
  size_t end = i;
  while (end < sql.size() && (std::isalpha(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) ++end;
  const std::string_view word = std::string_view(sql).substr(i, end - i);
  auto is = [&](std::string_view w) { return text::EqualsIgnoreCase(word, w); };
  if (is("SELECT")) return StatementKind::kRead;
  if (is("INSERT") || is("UPDATE") || is("DELETE")) return StatementKind::kRowWrite;
  return StatementKind::kOther;
}

std::string silenceText(std::chrono::milliseconds waited) {
  return fmt::format("no answer from the database in {:.1f}s: the connection was closed", waited.count() / 1000.0);
}

Clock::time_point saturatingAdd(Clock::time_point t, std::chrono::milliseconds d) {
  const auto room = Clock::time_point::max() - t;
  if (std::chrono::duration_cast<std::chrono::milliseconds>(room) <= d) return Clock::time_point::max();
  return t + d;
}

}  // namespace

// Shuts down the socket of a statement that outlived its bound, so that the
// client library's blocking wait on it ends (with "server closed the
// connection"). Only shutdown: the descriptor stays the session's, which
// closes it when it is discarded.
class Database::Watchdog {
 public:
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t Arm(int fd, Clock::time_point until) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    const std::uint64_t id = next_++;
    armed_.emplace(id, Entry{fd, until, false});
    if (until < waitingUntil_) cv_.notify_one();
    return id;
  }

  // True when the bound had passed and the socket was shut down.
  bool Disarm(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = armed_.find(id);
    const bool fired = it != armed_.end() && it->second.fired;
    if (it != armed_.end()) armed_.erase(it);
    return fired;
  }

 private:
  struct Entry {
    int fd;
    Clock::time_point until;
    bool fired;
  };

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      const auto now = Clock::now();
      waitingUntil_ = Clock::time_point::max();
      for (auto& [id, e] : armed_) {
        if (e.fired || e.until == Clock::time_point::max()) continue;
        if (e.until <= now) {
          ::shutdown(e.fd, SHUT_RDWR);
          e.fired = true;
        } else {
          waitingUntil_ = std::min(waitingUntil_, e.until);
        }
      }
      if (waitingUntil_ == Clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, waitingUntil_);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Entry> armed_;
  std::uint64_t next_ = 1;
  Clock::time_point waitingUntil_ = Clock::time_point::min();
  bool stop_ = false;
  std::thread thread_;
};

// ---- Lease ----

Lease::Lease(Lease&& o) noexcept
    : db_(o.db_),
      session_(std::move(o.session_)),
      created_(o.created_),
      timeoutMs_(o.timeoutMs_),
      discard_(o.discard_) {
  o.db_ = nullptr;
}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    session_ = std::move(o.session_);
    created_ = o.created_;
    timeoutMs_ = o.timeoutMs_;
    discard_ = o.discard_;
    o.db_ = nullptr;
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (db_ && session_) db_->giveBack(std::move(session_), created_, timeoutMs_, discard_);
  db_ = nullptr;
}

// ---- Database ----

Database::Database(SessionSettings settings, PoolLimits limits, StatementLogSettings log, AnswerBounds answers)
    : settings_(std::move(settings)), limits_(limits), log_(log), answers_(answers), watchdog_(std::make_unique<Watchdog>()) {
  target_.system = settings_.kind == Kind::kMySQL ? "mysql" : "postgresql";
  if (limits_.MaxOpen < 1) limits_.MaxOpen = 1;
  if (limits_.MaxIdle < 0) limits_.MaxIdle = 0;
}

Database::~Database() = default;

Result<std::shared_ptr<Database>> Database::Open(SessionSettings settings, PoolLimits limits,
                                                 StatementLogSettings log, AnswerBounds answers) {
  std::shared_ptr<Database> db(new Database(std::move(settings), limits, log, answers));
  auto [session, err] = db->connect();
  if (err) return {nullptr, err};
  {
    std::lock_guard<std::mutex> lock(db->mu_);
    db->open_ = 1;
    if (db->limits_.MaxIdle > 0) {
      db->idle_.push_back(Idle{std::move(session), Clock::now()});
    } else {
      db->open_ = 0;
    }
  }
  return {db, {}};
}

std::string Database::Mask(std::string text) const {
  for (const auto& s : settings_.secrets) text = MaskSecret(std::move(text), s);
  return text;
}

namespace {

// A driver's message as one line: libpq writes the attempt, the cause and a
// hint on lines of their own, which would break the log line they end up in.
std::string oneLine(std::string_view message) {
  std::string out;
  while (!message.empty()) {
    const size_t end = message.find('\n');
    std::string_view line = text::Trim(message.substr(0, end));
    message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
    if (line.empty()) continue;
    if (!out.empty()) out += out.back() == '.' || out.back() == ':' ? " " : "; ";
    out += line;
  }
  return out;
}

// Where a MySQL session was dialled: the driver's messages name the host
// at most ("Can't connect to server on '127.0.0.1' (115)").
std::string mysqlAddress(const MySQLConfig& cfg) {
  if (cfg.Net == "unix") return "unix socket " + cfg.Addr;
  const std::string host = cfg.HostName();
  const std::string port = std::to_string(cfg.PortNumber());
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// The error of a failed connect, `masked` already free of secrets, and its
// cause in words (`reason`) when the driver's message has only a number.
Error connectError(const SessionSettings& settings, const std::string& masked, const std::string& reason = {}) {
  std::string text = oneLine(masked);
  if (settings.kind == Kind::kMySQL) text += " while connecting to " + mysqlAddress(settings.mysql);
  if (!reason.empty()) text += ": " + reason;
  return Error(std::move(text), ErrorKind::kConnect);
}

// Why a MySQL connect that reached no server failed: the library names the
// cause by its number, which is that of its own wait ("(115)") when it
// connected under a connect timeout; then a connect of our own says why.
std::string mysqlConnectReason(const SessionSettings& settings, const std::exception& failure) {
  const auto* e = dynamic_cast<const soci::mysql_soci_error*>(&failure);
  if (e == nullptr || !IsMySQLConnectFailure(static_cast<unsigned>(e->err_num_))) return {};
  std::string reason = SystemErrorReason(e->get_error_message());
  if (reason.empty() && settings.mysql.Net != "unix") {
    const auto bound = std::min<std::chrono::milliseconds>(settings.sockets.Connect, std::chrono::seconds(2));
    reason = TcpConnectFailure(settings.mysql.HostName(), settings.mysql.PortNumber(), bound);
  }
  return reason;
}

}  // namespace

Result<std::unique_ptr<soci::session>> Database::connect() {
  // The first statements of a session are bounded like its connect.
  std::optional<std::uint64_t> armed;
  auto disarm = [&] {
    const bool fired = armed && watchdog_->Disarm(*armed);
    armed.reset();
    return fired;
  };
  try {
    std::unique_ptr<soci::session> s;
    const auto until = saturatingAdd(Clock::now(), settings_.sockets.Connect);
    if (settings_.kind == Kind::kMySQL) {
      s = std::make_unique<soci::session>(soci::mysql, settings_.connectString);
      auto* backend = static_cast<soci::mysql_session_backend*>(s->get_backend());
      ApplySocketBounds(static_cast<int>(mysql_get_socket(backend->conn_)), settings_.sockets);
      armed = watchdog_->Arm(static_cast<int>(mysql_get_socket(backend->conn_)), until);
      // Several statements in one text only for migration files, and only
      // when the connection string asks for it.
      mysql_set_server_option(backend->conn_, MYSQL_OPTION_MULTI_STATEMENTS_OFF);
      *s << "SET time_zone = '+00:00'";
      std::string version;
      *s << "SELECT VERSION()", soci::into(version);
      mariadb_ = version.find("MariaDB") != std::string::npos;
    } else {
      s = std::make_unique<soci::session>(soci::postgresql, settings_.connectString);
      armed = watchdog_->Arm(socketOf(Kind::kPostgres, *s), until);
      // Server notices ("already exists, skipping") are not errors: keep them off stderr.
      PQsetNoticeProcessor(static_cast<soci::postgresql_session_backend*>(s->get_backend())->conn_,
                           [](void*, const char*) {}, nullptr);
      for (const auto& [name, value] : settings_.runtimeParams) {
        std::string k = name, v = value, out;
        *s << "SELECT set_config(:name, :value, false)", soci::use(k), soci::use(v), soci::into(out);
      }
    }
    if (disarm()) return {nullptr, connectError(settings_, silenceText(settings_.sockets.Connect))};
    return {std::move(s), {}};
  } catch (const soci::soci_error& e) {
    if (disarm()) return {nullptr, connectError(settings_, silenceText(settings_.sockets.Connect))};
    return {nullptr, connectError(settings_, Mask(e.get_error_message()), mysqlConnectReason(settings_, e))};
  } catch (const std::exception& e) {
    if (disarm()) return {nullptr, connectError(settings_, silenceText(settings_.sockets.Connect))};
    return {nullptr, connectError(settings_, Mask(e.what()))};
  }
}

Result<Lease> Database::Acquire(const Context& ctx) { return acquire(ctx, false); }

Result<Lease> Database::acquire(const Context& ctx, bool fresh) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<Clock::time_point> openAfter;
  // Closes a session taken from the idle list (the lock is released meanwhile).
  auto drop = [&](Idle idle) {
    --open_;
    lock.unlock();
    idle.session.reset();
    lock.lock();
  };
  while (true) {
    if (ctx.Cancelled()) return {Lease(), Error("context canceled", ErrorKind::kContext)};
    if (ctx.Expired()) return {Lease(), DeadlineExceededError()};
    while (!fresh && !idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      // Too old, or closed by the server while it rested: not lent, so no
      // statement is ever sent on it.
      if (Clock::now() - idle.created >= limits_.MaxLifetime ||
          quietSocketClosed(socketOf(settings_.kind, *idle.session))) {
        drop(std::move(idle));
        continue;
      }
      Lease lease;
      lease.db_ = this;
      lease.session_ = std::move(idle.session);
      lease.created_ = idle.created;
      lease.timeoutMs_ = idle.timeoutMs;
      return {std::move(lease), {}};
    }
    if (fresh && open_ >= limits_.MaxOpen && !idle_.empty()) {
      // Room for the new session: an idle one goes.
      Idle idle = std::move(idle_.front());
      idle_.erase(idle_.begin());
      drop(std::move(idle));
      continue;
    }
    if (open_ < limits_.MaxOpen) {
      // Past the idle limit a new connection is closed again when it comes
      // back, so under a burst every call would pay for a connect: wait a
      // moment for a connection in use to come back first.
      if (!fresh && limits_.MaxIdle > 0 && open_ >= limits_.MaxIdle) {
        const auto now = Clock::now();
        if (!openAfter) openAfter = now + kReturnWait;
        if (now < *openAfter) {
          auto until = *openAfter;
          if (ctx.Deadline() && *ctx.Deadline() < until) until = *ctx.Deadline();
          freed_.wait_until(lock, until);
          continue;
        }
      }
      ++open_;
      lock.unlock();
      auto [session, err] = connect();
      if (err) {
        lock.lock();
        --open_;
        freed_.notify_one();
        return {Lease(), err};
      }
      Lease lease;
      lease.db_ = this;
      lease.session_ = std::move(session);
      lease.created_ = Clock::now();
      return {std::move(lease), {}};
    }
    // Every connection is in use: wait for one, waking now and then to look
    // at the caller's cancellation.
    auto until = Clock::now() + std::chrono::milliseconds(50);
    if (ctx.Deadline() && *ctx.Deadline() < until) until = *ctx.Deadline();
    freed_.wait_until(lock, until);
  }
}

void Database::giveBack(std::unique_ptr<soci::session> session, Clock::time_point created, long long timeoutMs,
                        bool discard) {
  std::unique_lock<std::mutex> lock(mu_);
  bool keep = !discard && static_cast<int>(idle_.size()) < limits_.MaxIdle &&
              Clock::now() - created < limits_.MaxLifetime;
  if (keep) {
    idle_.push_back(Idle{std::move(session), created, timeoutMs});
  } else {
    --open_;
    lock.unlock();
    session.reset();
    lock.lock();
  }
  freed_.notify_one();
}

int Database::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

int Database::IdleConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(idle_.size());
}

Error Database::Run(const Context& ctx, const std::string& sql, const Body& body) {
  StatementSpan span(target_, sql);
  const auto start = Clock::now();
  // When a second try is safe: a read changes nothing, and a row write runs
  // in a transaction of its own, which the server rolls back when the
  // session ends before its COMMIT arrived. A COMMIT that was sent may have
  // been applied though its answer was lost: that write is never tried
  // again, whatever the error, so no row is stored twice. Other statements
  // (DDL, which commits by itself on MySQL; CREATE DATABASE, which may not
  // run in a transaction) run as they stand and are not tried again.
  const StatementKind what = kindOf(sql);
  long long rows = -1;
  Error result;
  for (int round = 0; round < 2; ++round) {
    auto [lease, err] = acquire(ctx, round > 0);
    if (err) {
      // A retry that cannot begin keeps the first failure unless the server
      // cannot be reached at all.
      if (round == 0 || !err.Is(ErrorKind::kContext)) result = err;
      if (round == 0) rows = 0;
      break;
    }
    Attempt a = attempt(ctx, lease, body, what == StatementKind::kRowWrite, rows);
    result = a.error;
    const bool safe = what == StatementKind::kRead || (what == StatementKind::kRowWrite && a.withoutEffect);
    if (!a.error || !a.broken || !safe || ctx.Cancelled() || ctx.Expired()) break;
  }
  LogStatement(log_, sql, Clock::now() - start, rows, result);
  span.End(result, rows);
  return result;
}

Error Database::RunOn(const Context& ctx, Lease& lease, const std::string& sql, const Body& body) {
  StatementSpan span(target_, sql);
  const auto start = Clock::now();
  long long rows = -1;
  Error result = attempt(ctx, lease, body, false, rows).error;
  LogStatement(log_, sql, Clock::now() - start, rows, result);
  span.End(result, rows);
  return result;
}

Database::Attempt Database::attempt(const Context& ctx, Lease& lease, const Body& body, bool transaction,
                                    long long& rows) {
  Attempt out;
  rows = -1;
  if (ctx.Cancelled()) {
    out.error = Error("context canceled", ErrorKind::kContext);
    return out;
  }
  if (ctx.Expired()) {
    out.error = DeadlineExceededError();
    return out;
  }
  soci::session& s = lease.Session();
  const auto now = Clock::now();
  const long long askedMs = ctx.Deadline() ? TimeoutFor(*ctx.Deadline() - now) : 0;
  const long long timeoutMs = ClampStatementTimeoutMs(dialect(), askedMs);
  // The bound past which the statement is taken for unanswered.
  const auto bound = ctx.Deadline() ? saturatingAdd(*ctx.Deadline(), answers_.Grace) : saturatingAdd(now, answers_.Undeadlined);
  const auto ticket = watchdog_->Arm(socketOf(settings_.kind, s), bound);
  bool committing = false;
  bool threw = false;
  try {
    // The session keeps its timeout between calls; it changes only when
    // this call needs another one.
    if (timeoutMs != lease.timeoutMs_) {
      lease.timeoutMs_ = -1;  // unknown until the change succeeds
      setStatementTimeout(s, timeoutMs);
      lease.timeoutMs_ = timeoutMs;
    }
    if (transaction) s.begin();
    out.error = body(s, rows);
    if (transaction) {
      committing = true;
      s.commit();
    }
  } catch (const std::exception& e) {
    threw = true;
    const auto* se = dynamic_cast<const soci::soci_error*>(&e);
    out.error = Error(Mask(se ? se->get_error_message() : e.what()));
    // The statement timeout, set from the caller's deadline, ended it: that
    // deadline passed.
    if (StatementTimeoutIsAsAsked(dialect(), askedMs) && endedByStatementTimeout(e) &&
        Clock::now() - now >= std::chrono::milliseconds(timeoutMs)) {
      out.error = DeadlineExceededError();
    }
    out.broken = broken(s, e);
    if (transaction && !out.broken && !committing) {
      try {
        s.rollback();
      } catch (...) {
        out.broken = true;
      }
    }
    out.withoutEffect = !transaction || !committing;
  }
  if (watchdog_->Disarm(ticket)) {
    // Shut down under the statement: the session is gone either way; a
    // statement that completed first keeps its outcome.
    out.broken = true;
    if (threw) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - now);
      out.error = Error(silenceText(waited));
    }
  }
  // A session whose timeout is unknown is not reused, nor one that broke.
  if (lease.timeoutMs_ < 0 || out.broken) lease.Discard();
  return out;
}

bool Database::endedByStatementTimeout(const std::exception& failure) const {
  if (const auto* e = dynamic_cast<const soci::postgresql_soci_error*>(&failure)) {
    return e->sqlstate() == kPostgresQueryCanceled;
  }
  if (const auto* e = dynamic_cast<const soci::mysql_soci_error*>(&failure)) {
    return IsMySQLStatementTimeout(static_cast<unsigned>(e->err_num_));
  }
  return false;
}

bool Database::broken(soci::session& s, const std::exception& failure) const {
  if (settings_.kind == Kind::kPostgres) {
    auto* conn = static_cast<soci::postgresql_session_backend*>(s.get_backend())->conn_;
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) return true;
  } else if (const auto* e = dynamic_cast<const soci::mysql_soci_error*>(&failure)) {
    // The client library's own errors (server gone, connection lost, ...)
    // and the server's word that the session ends: killed (MariaDB 1927),
    // shutting down (1053), closed after inactivity (MySQL 4031).
    const unsigned n = e->err_num_;
    if ((n >= 2000 && n < 3000) || n == 1927 || n == 1053 || n == 4031) return true;
    return false;
  }
  // Anything else: the connection is gone when its socket says so.
  return quietSocketClosed(socketOf(settings_.kind, s));
}

TimeoutDialect Database::dialect() const {
  if (settings_.kind == Kind::kPostgres) return TimeoutDialect::kPostgres;
  return mariadb_ ? TimeoutDialect::kMariaDB : TimeoutDialect::kMySQL;
}

long long Database::TimeoutFor(Clock::duration left) {
  // Never shorter than the time left: a timeout that fires is the deadline passing.
  const long long ms = std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count());
  const long long step = ms > 10000 ? 1000 : 100;
  return (ms + step - 1) / step * step;
}

void Database::setStatementTimeout(soci::session& s, long long ms) {
  if (settings_.kind == Kind::kPostgres) {
    std::string value = std::to_string(ms), out;
    s << "SELECT set_config('statement_timeout', :ms, false)", soci::use(value), soci::into(out);
  } else if (mariadb_) {
    double seconds = static_cast<double>(ms) / 1000.0;
    s << "SET SESSION max_statement_time = :s", soci::use(seconds);
  } else {
    s << "SET SESSION max_execution_time = :ms", soci::use(ms);
  }
}

void LogStatement(const StatementLogSettings& log, const std::string& sql, Clock::duration elapsed, long long rows,
                  const Error& err) {
  if (log.Level == StatementLogLevel::kSilent) return;
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  bool slow = log.SlowThreshold.count() > 0 && elapsed > log.SlowThreshold;
  spdlog::level::level_enum level;
  nlohmann::ordered_json fields;
  if (err && log.Level >= StatementLogLevel::kError) {
    level = spdlog::level::err;
    fields["error"] = err.Text();
  } else if (slow && log.Level >= StatementLogLevel::kWarn) {
    level = spdlog::level::warn;
  } else if (log.Level >= StatementLogLevel::kInfo) {
    level = spdlog::level::info;
  } else {
    return;
  }
  fields["elapsed"] = fmt::format("{:.3f}ms", ms);
  fields["rows"] = rows;
  fields["sql"] = sql;
  SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), level, "trace\t{}",
                     fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// ---- time stamps ----

std::string Database::TimeParam(model::Time t) const {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(system_clock::time_point(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld%s", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros),
                settings_.kind == Kind::kPostgres ? "+00" : "");
  return buf;
}

std::string Database::TimeColumnFor(Kind kind, const std::string& column) {
  if (kind == Kind::kMySQL) return "DATE_FORMAT(" + column + ", '%Y-%m-%d %H:%i:%s.%f')";
  return "to_char(" + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US')";
}

bool Database::ParseTimeText(const std::string& text, model::Time& out) {
  int y, mo, d, h, mi, s;
  char frac[16] = {0};
  int n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%15[0-9]", &y, &mo, &d, &h, &mi, &s, frac);
  if (n < 6) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  std::time_t tt = timegm(&tm);
  long long micros = 0;
  if (n == 7) {
    std::string f(frac);
    f.resize(6, '0');
    micros = std::stoll(f);
  }
  out = model::Time(std::chrono::seconds(tt)) + std::chrono::microseconds(micros);
  return true;
}

}  // namespace oskel::client::db
