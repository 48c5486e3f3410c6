#pragma once
// The trace span of one database statement, for every path that talks to the
// database (the pooled SOCI sessions here, and any reader of its own).
//
//   db::StatementSpan span(handle->Target(), sql);           // parent: this thread's context
//   db::StatementSpan span(handle->Target(), sql, callCtx);  // parent given (event loops)
//   ... run the statement ...
//   span.End(err, rows);
//
// The span is a client span of the process-wide tracer provider named after
// the statement's operation and table ("SELECT usages"), with the fixed
// attributes db.name and server.address, db.system, and db.statement: the
// statement text with its placeholders (statements are parameterised, so the
// text holds no values), never a bound value. A failed statement marks the
// span as an error with the error's text; a successful one leaves the status
// unset. While tracing is off nothing is started or allocated.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/client/db/error.h"
#include "platform/otel/context.h"
#include "platform/otel/span.h"

namespace oskel::client::db {

// Where the statements go: the database name and server address parsed from
// the connection string, and the kind of server.
struct StatementTarget {
  std::string dbName;         // db.name
  std::string serverAddress;  // server.address: the host (mysql: host:port)
  std::string system;         // db.system: "mysql" or "postgresql"
};

class StatementSpan {
 public:
  // Starts the span of one statement under `parent`, or under the calling
  // thread's current context when none is given. `sql` is the statement text
  // with placeholders only (or a label such as "(migration script)").
  StatementSpan(const StatementTarget& target, std::string_view sql,
                const std::optional<otel::Context>& parent = std::nullopt);
  // Ends the span (as a success) unless End was called.
  ~StatementSpan();

  StatementSpan(StatementSpan&&) noexcept = default;
  StatementSpan& operator=(StatementSpan&&) noexcept;
  StatementSpan(const StatementSpan&) = delete;
  StatementSpan& operator=(const StatementSpan&) = delete;

  // False while tracing is off or after End.
  bool Recording() const { return span_ != nullptr; }
  // The span's context (invalid while tracing is off), e.g. to link to it.
  otel::SpanContext SpanContext() const;

  // Records the outcome and ends the span: `err` marks it failed; rows (when
  // known, >= 0) becomes db.rows_affected. Later calls do nothing.
  void End(const Error& err, long long rows = -1);

 private:
  std::shared_ptr<otel::Span> span_;  // null while tracing is off
};

// The span name of a statement: its operation and, when the text names one,
// its table ("INSERT usages", "SELECT schema_migrations", "SELECT" for a
// SELECT without a table). A text that is no statement names itself, less
// any surrounding parentheses ("migration script").
std::string StatementName(std::string_view sql);

}  // namespace oskel::client::db
