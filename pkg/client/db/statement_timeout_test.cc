/*
 * Runs a table of wishes through ClampStatementTimeoutMs: none, negative, within range, exactly at
 * a limit and beyond it, for each dialect.
 */
#include "pkg/client/db/statement_timeout.h"

#include <gtest/gtest.h>

namespace oskel::client::db {
namespace {

TEST(StatementTimeout, ClampedToWhatEachDatabaseAccepts) {
  // This is 2149200000 ms, 1716353 above PostgreSQL's limit but within MySQL's, so the two
  // dialects give different results. The LL suffix keeps the product out of 32-bit arithmetic.
  constexpr long long k597H = 597LL * 3600 * 1000;  // just past PostgreSQL's 32-bit milliseconds
  constexpr long long kYear = 8760LL * 3600 * 1000;
  // About 3.6e14 ms, above all three limits.
  constexpr long long kLargest = 99999999LL * 3600 * 1000;
  struct Case {
    TimeoutDialect dialect;
    long long wish, want;
  } cases[] = {
      {TimeoutDialect::kPostgres, 0, 0},
      {TimeoutDialect::kPostgres, -5, 0},
      {TimeoutDialect::kPostgres, 1500, 1500},
      {TimeoutDialect::kPostgres, 2147483647, 2147483647},
      {TimeoutDialect::kPostgres, k597H, 2147483647},
      {TimeoutDialect::kPostgres, kLargest, 2147483647},
      {TimeoutDialect::kMariaDB, kYear, kYear},
      {TimeoutDialect::kMariaDB, kYear + 1000, kYear},
      {TimeoutDialect::kMariaDB, kLargest, kYear},
      {TimeoutDialect::kMySQL, k597H, k597H},
      {TimeoutDialect::kMySQL, kLargest, 4294967295LL},
  };
  for (const auto& c : cases) {
    // A scoped enum has no stream output, hence the cast in the message.
    EXPECT_EQ(ClampStatementTimeoutMs(c.dialect, c.wish), c.want) << static_cast<int>(c.dialect) << " " << c.wish;
  }
}

}  // namespace
}  // namespace oskel::client::db
