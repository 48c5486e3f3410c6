/*
 * Turns configured options into an open connection pool, or into the target for the event loops'
 * connections. Both start from SessionSettingsFor, which settles the connection string, parses it
 * and writes the database and host it names back into the options, so later steps must read those
 * fields after it has run. OpenDB and AsyncTargetFor add the statement log settings, and ConnectDB
 * also publishes the pool as the process-wide handle, which is guarded by a mutex. Failures come
 * back as values, and the first one ends the sequence.
 */
#include "pkg/client/db/connect.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "pkg/client/db/async_conn.h"
#include "pkg/client/db/dsn.h"
#include "pkg/client/db/migrate.h"
#include "pkg/client/db/socket_bounds.h"
#include "platform/text/text.h"

namespace oskel::client::db {

namespace {

// A shared_ptr object may not be read and assigned by several threads at once, so both accessors
// of globalDB take this lock.
std::mutex globalMu;
std::shared_ptr<Database> globalDB;

std::string lower(std::string s) { return text::ToLower(s); }

}  // namespace

std::shared_ptr<Database> GlobalDB() {
  std::lock_guard<std::mutex> lock(globalMu);
  // The copy shares ownership: a caller's pool stays alive even if SetGlobalDB replaces the global
  // one meanwhile.
  return globalDB;
}

void SetGlobalDB(std::shared_ptr<Database> db) {
  std::lock_guard<std::mutex> lock(globalMu);
  globalDB = std::move(db);
}

// Keys other than logLevel and slowThreshold are passed over without an error. On failure the
// partly filled settings come along, so callers check the error first.
Result<StatementLogSettings> StatementLogFromAdvanced(const AdvancedSettings& advanced) {
  // What the settings leave out is the default's: warn, 100 ms.
  StatementLogSettings s;
  s.Level = StatementLogLevel::kWarn;
  s.SlowThreshold = std::chrono::milliseconds(100);
  if (auto it = advanced.find("logLevel"); it != advanced.end()) {
    const std::string v = lower(it->second);
    if (v == "silent") s.Level = StatementLogLevel::kSilent;
    else if (v == "error") s.Level = StatementLogLevel::kError;
    else if (v == "warn") s.Level = StatementLogLevel::kWarn;
    else if (v == "info") s.Level = StatementLogLevel::kInfo;
    else {
      return {s, Error(fmt::format("invalid database.advanced.logLevel {}: use one of silent, error, warn, info",
                                   text::Quote(it->second)),
                       ErrorKind::kConfig)};
    }
  }
  if (auto it = advanced.find("slowThreshold"); it != advanced.end()) {
    const std::string& v = it->second;
    std::chrono::milliseconds d{};
    // Fifteen digits at most keep the number well inside long long, so std::stoll cannot throw.
    // Anything else, a longer number included, goes to ParseDuration.
    const bool digits = !v.empty() && v.size() <= 15 &&
                        std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    if (digits) {
      // A bare number counts milliseconds: "250" gives 250 ms. "0" is accepted too, and
      // LogStatement then marks no statement as slow.
      s.SlowThreshold = std::chrono::milliseconds(std::stoll(v));
    } else if (ParseDuration(v, d) && d.count() >= 0) {
      s.SlowThreshold = d;
    } else {
      return {s, Error(fmt::format("invalid database.advanced.slowThreshold {}: use a duration such as "
                                   "\"100ms\", \"2s\" or \"1m\", or a number of milliseconds",
                                   text::Quote(v)),
                       ErrorKind::kConfig)};
    }
  }
  return {s, {}};
}

namespace {

// Without "database.advanced": the process logger at warn level with a
// 100 ms slow-statement threshold.
const AdvancedSettings kDefaultAdvanced{{"logLevel", "warn"}, {"slowThreshold", "100ms"}};

// The session settings of `options`, which gets the connection string
// (when empty) and the database and host parsed from it.
Result<SessionSettings> SessionSettingsFor(Options& options) {
  const std::string kind = lower(options.Type);
  // The port is used only to build the connection string; out of range it
  // would reach the driver modulo 65536.
  if ((kind == "mysql" || kind == "postgres" || kind == "kingbase") && options.DSN.empty() &&
      (options.Port < 1 || options.Port > 65535)) {
    return {{}, Error("invalid database port " + std::to_string(options.Port) + ": must be between 1 and 65535",
                      ErrorKind::kConfig)};
  }
  SessionSettings settings;
  if (kind == "mysql") {
    if (options.DSN.empty()) {
      options.DSN = BuildMySQLDSN(options.User, options.Password, options.Host, options.Port, options.Database);
    }
    // The string is parsed even when it was just built, so a configured DSN and separate fields
    // yield their settings by the same path.
    auto [cfg, err] = ParseMySQLDSN(options.DSN);
    if (err) {
      return {{}, Error(MaskSecret("failed to parse DSN: " + err.Text(), options.Password), ErrorKind::kParse)};
    }
    // The parsed values replace the configured ones, so the attributes set later describe the
    // server in the connection string.
    options.Database = cfg.DBName;
    options.Host = cfg.Addr;
    // No connect waits for ever: the connection string's timeout, else the
    // default bound.
    if (cfg.Timeout.count() <= 0) cfg.Timeout = settings.sockets.Connect;
    settings.kind = Kind::kMySQL;
    // Built after the timeout default is in place, so the string and settings.mysql come from the
    // same values.
    settings.connectString = SociMySQLConnectString(cfg);
    settings.multiStatements = cfg.MultiStatements;
    settings.mysql = cfg;
    // A configured DSN can carry a password other than options.Password; Database::Mask removes
    // both from driver messages.
    settings.secrets = {cfg.Password, options.Password};
    settings.connectTimeout = cfg.Timeout;
  } else if (kind == "postgres" || kind == "kingbase") {
    if (options.DSN.empty()) {
      options.DSN = BuildPostgresDSN(options.Host, options.User, options.Password, options.Database, options.Port);
    }
    auto [cfg, err] = ParsePostgresDSN(options.DSN);
    if (err) {
      return {{}, Error(MaskSecret("failed to parse DSN: " + err.Text(), options.Password), ErrorKind::kParse)};
    }
    options.Database = cfg.DBName;
    options.Host = cfg.Host;
    // Connect timeout, keepalive and user timeout where the connection
    // string sets none (the event loops' connections take the same conninfo).
    AddMissingSocketKeywords(cfg.Conninfo, settings.sockets);
    settings.kind = Kind::kPostgres;
    settings.connectString = LibpqConninfo(cfg);
    settings.runtimeParams = cfg.RuntimeParams;
    settings.secrets = {cfg.Password, options.Password};
    for (const auto& [key, value] : cfg.Conninfo) {
      if (key != "connect_timeout") continue;
      try {
        // The keyword counts seconds: "5" gives five seconds. A negative value becomes 0, which
        // AsyncTargetFor takes as unset, and text that is no number leaves the field unchanged.
        settings.connectTimeout = std::chrono::seconds(std::max(0LL, std::stoll(value)));
      } catch (...) {
      }
    }
  } else {
    return {{}, Error("missing DB configuration", ErrorKind::kConfig)};
  }
  return {std::move(settings), {}};
}

}  // namespace

Result<std::shared_ptr<Database>> OpenDB(Options& options, PoolLimits limits) {
  if (!options.Advanced) options.Advanced = kDefaultAdvanced;
  // Read before anything is dialled, so a bad log setting is reported without a connection being
  // opened.
  auto [log, logErr] = StatementLogFromAdvanced(*options.Advanced);
  if (logErr) return {nullptr, logErr};
  auto [settings, err] = SessionSettingsFor(options);
  if (err) return {nullptr, err};
  // Copied now because settings is moved into Open, and the error prefix below still needs the
  // kind.
  const Kind kind = settings.kind;
  auto [db, openErr] = Database::Open(std::move(settings), limits, log);
  if (openErr) {
    const char* prefix = kind == Kind::kMySQL ? "failed to connect mysql: " : "failed to connect pg: ";
    return {nullptr, Error::Wrap(prefix, openErr, ErrorKind::kConnect)};
  }
  db->SetAttributes(options.Database, options.Host);
  return {db, {}};
}

// Takes the options by value, so the fields SessionSettingsFor overwrites change only this copy.
// It opens no connection itself.
Result<AsyncTarget> AsyncTargetFor(Options options) {
  auto [settings, err] = SessionSettingsFor(options);
  if (err) return {AsyncTarget{}, err};
  AsyncTarget t;
  auto [log, logErr] = StatementLogFromAdvanced(options.Advanced ? *options.Advanced : kDefaultAdvanced);
  if (logErr) return {AsyncTarget{}, logErr};
  t.log = log;
  // Without a positive timeout the target keeps the bound it was constructed with.
  if (settings.connectTimeout.count() > 0) t.bounds.connect = settings.connectTimeout;
  t.kind = settings.kind;
  if (settings.kind == Kind::kPostgres) t.conninfo = settings.connectString;
  t.runtimeParams = std::move(settings.runtimeParams);
  t.mysql = std::move(settings.mysql);
  t.secrets = std::move(settings.secrets);
  // The same names the Database constructor gives its statement target, so spans of pooled and
  // event-loop statements agree.
  t.statements.system = settings.kind == Kind::kMySQL ? "mysql" : "postgresql";
  t.statements.dbName = options.Database;
  t.statements.serverAddress = options.Host;
  return {std::move(t), {}};
}

Error ConnectDB(Options& options, const std::string& fixturePath, bool needMigrate) {
  auto [db, err] = OpenDB(options);
  if (err) return err;
  // Published before the migrations run: if they fail, the error is returned while GlobalDB
  // already hands out this pool.
  SetGlobalDB(db);
  if (needMigrate) return shouldMigrate(db, fixturePath + "/db");
  return Error();
}

}  // namespace oskel::client::db
