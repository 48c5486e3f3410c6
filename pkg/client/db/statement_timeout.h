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

// Whether the timeout set for a wish of `ms` is that wish: a timeout the
// database took as asked, so that it ending a statement is the caller's
// deadline passing. Not for no wish, nor for one clamped to the largest.
constexpr bool StatementTimeoutIsAsAsked(TimeoutDialect dialect, long long ms) {
  return ms > 0 && ClampStatementTimeoutMs(dialect, ms) == ms;
}

// The server's errors for a statement its statement timeout ended: MariaDB's
// max_statement_time (1969) and MySQL's max_execution_time (3024).
// PostgreSQL's (SQLSTATE 57014, query_canceled) is also what a cancel asked
// for gives: a statement ended so before its timeout was not ended by it.
constexpr bool IsMySQLStatementTimeout(unsigned error) { return error == 1969 || error == 3024; }
inline constexpr const char kPostgresQueryCanceled[] = "57014";

}  // namespace oskel::client::db
