#pragma once
// Non-blocking database connections driven by an Asio event loop, for the
// server's snapshot reads: no thread ever waits on the database. PostgreSQL
// through libpq's asynchronous API in pipeline mode, with every statement
// prepared once per connection; MySQL/MariaDB through MariaDB Connector/C's
// non-blocking API.
//
// A connection runs one statement at a time, in the order asked, and calls
// each completion on its loop. Statements take no parameters: the reads are
// fixed texts made from table and column names of our own. A connection that
// failed is opened again for the next statement.

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/client/db/database.h"
#include "pkg/client/db/dsn.h"
#include "pkg/client/db/error.h"
#include "pkg/client/db/rows.h"
#include "pkg/client/db/statement_timeout.h"

namespace oskel::client::db {

// Where the loop's connections go: the same server, database and settings
// as the pooled sessions.
struct AsyncTarget {
  Kind kind = Kind::kPostgres;
  std::string conninfo;  // postgres: libpq keyword form
  std::vector<std::pair<std::string, std::string>> runtimeParams;  // postgres
  MySQLConfig mysql;                                                // mysql
  std::vector<std::string> secrets;  // masked in every message
  StatementTarget statements;        // the statement spans' attributes
};

class AsyncConnection {
 public:
  using Done = std::function<void(Result<Rows>)>;

  // Opens lazily: the first statement connects. `loop` must outlive the
  // connection; the connection must be used and destroyed on the loop.
  static std::unique_ptr<AsyncConnection> Make(boost::asio::io_context& loop, AsyncTarget target);
  virtual ~AsyncConnection() = default;

  // Runs `sql` with the statement bounded by `timeoutMs` on the server
  // (0: no bound); `done` runs on the loop, never inside this call.
  virtual void Query(std::string sql, long long timeoutMs, Done done) = 0;

  // Statements asked and not yet answered (the one running included).
  virtual size_t Pending() const = 0;
};

}  // namespace oskel::client::db
