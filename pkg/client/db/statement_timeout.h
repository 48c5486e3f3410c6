#pragma once
// Statement timeouts as each database accepts them. A call's deadline bounds
// its statements; a deadline further away than a database can express bounds
// them by that database's largest timeout instead of failing the statement.

namespace oskel::client::db {

enum class TimeoutDialect {
  kPostgres,  // statement_timeout: milliseconds, a 32-bit signed integer
  kMariaDB,   // max_statement_time: seconds, at most one year
  kMySQL,     // max_execution_time: milliseconds, a 32-bit unsigned integer
};

// The largest statement timeout `dialect` accepts, in milliseconds.
constexpr long long MaxStatementTimeoutMs(TimeoutDialect dialect) {
  switch (dialect) {
    case TimeoutDialect::kPostgres: return 2147483647LL;
    case TimeoutDialect::kMariaDB: return 31536000LL * 1000;
    case TimeoutDialect::kMySQL: return 4294967295LL;
  }
  return 2147483647LL;
}

// The timeout to set for a wish of `ms` milliseconds: 0 (no timeout) for a
// wish of 0 or less, at most the database's largest.
constexpr long long ClampStatementTimeoutMs(TimeoutDialect dialect, long long ms) {
  if (ms <= 0) return 0;
  const long long max = MaxStatementTimeoutMs(dialect);
  return ms > max ? max : ms;
}

}  // namespace oskel::client::db
