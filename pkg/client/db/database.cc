#include "pkg/client/db/database.h"

#include <libpq-fe.h>
#include <mysql.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "pkg/client/db/dsn.h"

namespace oskel::client::db {

using Clock = std::chrono::steady_clock;

// How long a caller waits for a busy connection before opening one more
// than the idle limit keeps.
constexpr auto kReturnWait = std::chrono::milliseconds(2);

const char* KindName(Kind kind) { return kind == Kind::kMySQL ? "mysql" : "postgres"; }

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

Database::Database(SessionSettings settings, PoolLimits limits, StatementLogSettings log)
    : settings_(std::move(settings)), limits_(limits), log_(log) {
  target_.system = settings_.kind == Kind::kMySQL ? "mysql" : "postgresql";
  if (limits_.MaxOpen < 1) limits_.MaxOpen = 1;
  if (limits_.MaxIdle < 0) limits_.MaxIdle = 0;
}

Database::~Database() = default;

Result<std::shared_ptr<Database>> Database::Open(SessionSettings settings, PoolLimits limits,
                                                 StatementLogSettings log) {
  std::shared_ptr<Database> db(new Database(std::move(settings), limits, log));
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

Result<std::unique_ptr<soci::session>> Database::connect() {
  try {
    std::unique_ptr<soci::session> s;
    if (settings_.kind == Kind::kMySQL) {
      s = std::make_unique<soci::session>(soci::mysql, settings_.connectString);
      auto* backend = static_cast<soci::mysql_session_backend*>(s->get_backend());
      // Several statements in one text only for migration files, and only
      // when the connection string asks for it.
      mysql_set_server_option(backend->conn_, MYSQL_OPTION_MULTI_STATEMENTS_OFF);
      *s << "SET time_zone = '+00:00'";
      std::string version;
      *s << "SELECT VERSION()", soci::into(version);
      mariadb_ = version.find("MariaDB") != std::string::npos;
    } else {
      s = std::make_unique<soci::session>(soci::postgresql, settings_.connectString);
      // Server notices ("already exists, skipping") are not errors: keep them off stderr.
      PQsetNoticeProcessor(static_cast<soci::postgresql_session_backend*>(s->get_backend())->conn_,
                           [](void*, const char*) {}, nullptr);
      for (const auto& [name, value] : settings_.runtimeParams) {
        std::string k = name, v = value, out;
        *s << "SELECT set_config(:name, :value, false)", soci::use(k), soci::use(v), soci::into(out);
      }
    }
    return {std::move(s), {}};
  } catch (const soci::soci_error& e) {
    return {nullptr, Error(Mask(e.get_error_message()), ErrorKind::kConnect)};
  } catch (const std::exception& e) {
    return {nullptr, Error(Mask(e.what()), ErrorKind::kConnect)};
  }
}

Result<Lease> Database::Acquire(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<Clock::time_point> openAfter;
  while (true) {
    if (ctx.Cancelled()) return {Lease(), Error("context canceled", ErrorKind::kContext)};
    if (ctx.Expired()) return {Lease(), Error("context deadline exceeded", ErrorKind::kContext)};
    while (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      if (Clock::now() - idle.created >= limits_.MaxLifetime) {
        --open_;
        lock.unlock();
        idle.session.reset();
        lock.lock();
        continue;
      }
      Lease lease;
      lease.db_ = this;
      lease.session_ = std::move(idle.session);
      lease.created_ = idle.created;
      lease.timeoutMs_ = idle.timeoutMs;
      return {std::move(lease), {}};
    }
    if (open_ < limits_.MaxOpen) {
      // Past the idle limit a new connection is closed again when it comes
      // back, so under a burst every call would pay for a connect: wait a
      // moment for a connection in use to come back first.
      if (limits_.MaxIdle > 0 && open_ >= limits_.MaxIdle) {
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
  auto start = Clock::now();
  auto [lease, err] = Acquire(ctx);
  if (err) {
    LogStatement(log_, sql, Clock::now() - start, 0, err);
    span.End(err, 0);
    return err;
  }
  return runOn(ctx, lease, sql, body, span);
}

Error Database::RunOn(const Context& ctx, Lease& lease, const std::string& sql, const Body& body) {
  StatementSpan span(target_, sql);
  return runOn(ctx, lease, sql, body, span);
}

Error Database::runOn(const Context& ctx, Lease& lease, const std::string& sql, const Body& body,
                      StatementSpan& span) {
  auto start = Clock::now();
  long long rows = -1;
  Error result;
  if (ctx.Cancelled()) {
    result = Error("context canceled", ErrorKind::kContext);
  } else if (ctx.Expired()) {
    result = Error("context deadline exceeded", ErrorKind::kContext);
  } else {
    bool failed = false;
    const long long timeoutMs =
        ctx.Deadline() ? ClampStatementTimeoutMs(dialect(), TimeoutFor(*ctx.Deadline() - Clock::now())) : 0;
    try {
      // The session keeps its timeout between calls; it changes only when
      // this call needs another one.
      if (timeoutMs != lease.timeoutMs_) {
        lease.timeoutMs_ = -1;  // unknown until the change succeeds
        setStatementTimeout(lease.Session(), timeoutMs);
        lease.timeoutMs_ = timeoutMs;
      }
      result = body(lease.Session(), rows);
    } catch (const soci::soci_error& e) {
      result = Error(Mask(e.get_error_message()));
      failed = true;
    } catch (const std::exception& e) {
      result = Error(Mask(e.what()));
      failed = true;
    }
    // A session whose timeout is unknown is not reused.
    if (lease.timeoutMs_ < 0) lease.Discard();
    if (failed) {
      bool alive = false;
      try {
        alive = lease.Session().is_connected();
      } catch (...) {
      }
      if (!alive) lease.Discard();
    }
  }
  LogStatement(log_, sql, Clock::now() - start, rows, result);
  span.End(result, rows);
  return result;
}

TimeoutDialect Database::dialect() const {
  if (settings_.kind == Kind::kPostgres) return TimeoutDialect::kPostgres;
  return mariadb_ ? TimeoutDialect::kMariaDB : TimeoutDialect::kMySQL;
}

long long Database::TimeoutFor(Clock::duration left) {
  const long long ms = std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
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
