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
// failed is opened again for the next statement. Every statement is written
// to the statement log as the pooled sessions' are.

#include <boost/asio/io_context.hpp>

#include <chrono>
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
#include "pkg/client/db/waiters.h"

namespace oskel::client::db {

// What a connection waits for at most. A server that goes silent (no bytes,
// no FIN, no RST: a frozen host, a failover behind a middlebox) is given up
// on: the connect fails, or the statement runs once more on a new connection
// and then fails. A server that is only slow (a statement waiting for a
// lock) is waited for as long as somebody waits for its answer.
struct AsyncBounds {
  std::chrono::milliseconds connect{10000};  // connecting, the session's set-up included
  // The silence bound: a statement without an answer for this long (or for
  // its statement timeout and `readGrace`, when that is sooner) has its
  // session checked from a second connection, the checking session, kept
  // open once made. A session the server reports running a statement is
  // waited for another such bound; one it reports idle or does not know is
  // silent, and so is the server when the checking session gives no answer
  // either and no new one can be made. A check that gets no session at all
  // (the server refuses or takes no more connections, a listener never
  // answers) knows nothing: the statement is waited for another bound, and
  // a peer that went away ends its connection through keepalive and the
  // user timeout.
  std::chrono::milliseconds read{30000};
  std::chrono::milliseconds readGrace{5000};  // a statement past its statement timeout
  // Whether a statement past its bound is checked so; false takes it as
  // silent at once and never tries it again (the check's own connection).
  bool checkSilence = true;
  // TCP sockets: keepalive probes after `keepIdle` without traffic, every
  // `keepInterval`, `keepCount` of them; sent data unacknowledged for
  // `userTimeout` ends the connection.
  std::chrono::seconds keepIdle{30};
  std::chrono::seconds keepInterval{10};
  int keepCount = 3;
  std::chrono::milliseconds userTimeout{30000};
};

// Where the loop's connections go: the same server, database and settings
// as the pooled sessions.
struct AsyncTarget {
  Kind kind = Kind::kPostgres;
  std::string conninfo;  // postgres: libpq keyword form
  std::vector<std::pair<std::string, std::string>> runtimeParams;  // postgres
  MySQLConfig mysql;                                                // mysql
  std::vector<std::string> secrets;  // masked in every message
  StatementTarget statements;        // the statement spans' attributes
  StatementLogSettings log;          // the statement log, as the pooled sessions write it
  AsyncBounds bounds;
  // A statement whose rows came to more bytes than this closes its session
  // once answered: the client library keeps its buffers at the size of the
  // largest answer until the connection ends.
  size_t shrinkAfter = 1 << 20;
};

class AsyncConnection {
 public:
  using Done = std::function<void(Result<Rows>)>;

  // Opens lazily: the first statement connects. `loop` must outlive the
  // connection; the connection must be used and destroyed on the loop.
  static std::unique_ptr<AsyncConnection> Make(boost::asio::io_context& loop, AsyncTarget target);
  virtual ~AsyncConnection() = default;

  // Runs `sql` with the statement bounded by `timeoutMs` on the server
  // (0: no bound); `done` runs on the loop, never inside this call. Its
  // caller is taken to wait `timeoutMs` from its start (0: for ever) until
  // Want says otherwise. The statement log counts an answer without rows as
  // a failed lookup ("record not found"); `done` gets the empty rows.
  virtual void Query(std::string sql, long long timeoutMs, Done done) = 0;

  // Who waits for the statements asked so far (the one running included):
  // nobody (`anyone` false), or callers until `until` at the latest (none:
  // one of them waits for ever). A statement is checked for silence no later
  // than `until` and the grace; one nobody waits for is checked only at the
  // silence bound and, found silent, fails without a second try, so that the
  // statements after it begin at once on a new connection.
  using Waiters = ::oskel::client::db::Waiters<>;
  virtual void Want(const Waiters& waiters) = 0;

  // Statements asked and not yet answered (the one running included).
  virtual size_t Pending() const = 0;
};

}  // namespace oskel::client::db
