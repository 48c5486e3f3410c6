/*
 * Answers calls for a table's newest row by joining them to reads of one or two statements. Latest
 * finds or builds the table's TableReads, whose LoopReads starts read(); that sends the head
 * statement, then the row statement only if neither the row held here nor the one in SharedRows
 * matches. The result returns through LoopReads to the waiting calls. A TableReads has no lock and
 * depends on staying on its loop's thread, while SharedRows, which several loops may use, locks
 * itself.
 */
#include "pkg/db/loop_snapshots.h"

#include <fmt/format.h>

#include "pkg/client/db/statement_span.h"
#include "pkg/db/newest_row.h"

namespace oskel::db {
namespace {

using client::db::AsyncConnection;
using client::db::Database;
using client::db::Error;
using client::db::ErrorKind;
using client::db::Kind;
using client::db::Rows;
using client::db::StatementSpan;

// The span of one statement, or null while tracing is off (nothing kept).
std::shared_ptr<StatementSpan> StartSpan(const client::db::StatementTarget& target, const std::string& sql,
                                         const otel::Context& parent) {
  // Only a built span can tell whether it records, so it is built first and then moved to shared
  // ownership for the query callback to carry to EndSpan.
  StatementSpan span(target, sql, parent);
  if (!span.Recording()) return nullptr;
  return std::make_shared<StatementSpan>(std::move(span));
}

// `rows` is -1 when the statement failed and there is no count, 0 when it ran and found nothing.
void EndSpan(const std::shared_ptr<StatementSpan>& span, const Error& err, long long rows) {
  if (span) span->End(err, rows);
}

}  // namespace

// The callbacks made here capture `this`, so the object must stay where it was built; the
// shared_ptr in tables_ keeps it there.
template <class R>
struct LoopSnapshots::TableReads {
  using T = Table<R>;
  using Result = Row<R>;

  TableReads(boost::asio::io_context& loop, const client::db::AsyncTarget& target, size_t maxWaiting,
             SharedRows& rows)
      : conn(AsyncConnection::Make(loop, target)),
        shared(rows),
        headSql(HeadSql<R>(target.kind)),
        rowSql(RowSql<R>(target.kind)),
        statements(target.statements),
        reads(loop,
              [this](long long ms, const otel::Context& parent, std::function<void(Result)> done) {
                read(ms, parent, std::move(done));
              },
              [](ReadEnd why) -> Result {
                switch (why) {
                  case ReadEnd::kDeadline: return {nullptr, client::db::DeadlineExceededError()};
                  case ReadEnd::kCancelled: return {nullptr, Error("context canceled", ErrorKind::kContext)};
                  case ReadEnd::kTooMany: break;
                }
                // Reached for kTooMany: "too many calls waiting for alert_summaries", for one.
                return {nullptr, Error(fmt::format("too many calls waiting for {}", T::kName))};
              },
              maxWaiting, SteadyLoopClock{}, [this](const typename LoopReads<Result>::Waiters& w) { follow(w); },
              // The connection answers so for a statement its statement
              // timeout, set from the calls' deadlines, ended.
              [](const Result& r) { return r.error.Is(ErrorKind::kContext); }) {}

  // The calls of the read in flight changed: its statements are waited for
  // as long as they wait.
  void follow(const typename LoopReads<Result>::Waiters& w) {
    // Kept as well as passed on, because a row statement sent later in the same read needs it
    // again.
    following = w;
    conn->Want(w);
  }

  void read(long long timeoutMs, const otel::Context& parent, std::function<void(Result)> done) {
    // Waiters reported during an earlier read must not be applied to this one.
    following.reset();
    auto span = StartSpan(statements, headSql, parent);
    conn->Query(headSql, timeoutMs, [this, timeoutMs, parent, span, done = std::move(done)](client::db::Result<Rows> head) {
      if (head.error) {
        EndSpan(span, head.error, -1);
        return done({nullptr, head.error});
      }
      if (head.value.empty()) {
        EndSpan(span, client::db::NotFoundError(), 0);
        return done({nullptr, client::db::NotFoundError()});
      }
      // Ended before decoding: the statement itself succeeded, even if its cells turn out to be
      // invalid.
      EndSpan(span, {}, static_cast<long long>(head.value.size()));
      auto [at, bad] = DecodeHead<R>(head.value.front());
      if (bad) return done({nullptr, bad});
      // The same ID with another time stamp is another row (a table emptied
      // and filled again): read it whole, like any newer row.
      if (held && held->ID == at.ID && held->UpdateAt == at.UpdateAt) return done({held, {}});
      // Another loop read this row already: the same object serves here.
      if (auto row = shared.Find<R>(at.ID, at.UpdateAt)) {
        // Held here too, so the next unchanged read needs no look into the shared rows.
        held = row;
        return done({held, {}});
      }
      auto rowSpan = StartSpan(statements, rowSql, parent);
      // This statement picks the newest row afresh, not the head's ID. If the head said 7 and row
      // 8 was added since, row 8 is read and held under its own ID, and the next head of 8 matches
      // it.
      conn->Query(rowSql, timeoutMs, [this, rowSpan, done](client::db::Result<Rows> full) {
        if (full.error) {
          EndSpan(rowSpan, full.error, -1);
          return done({nullptr, full.error});
        }
        // The table can have been emptied since the head statement found a row.
        if (full.value.empty()) {
          EndSpan(rowSpan, client::db::NotFoundError(), 0);
          return done({nullptr, client::db::NotFoundError()});
        }
        EndSpan(rowSpan, {}, static_cast<long long>(full.value.size()));
        auto row = decode(full.value.front());
        full.value = {};  // the cells' copy goes before the row is handed out
        if (row.error) return done(row);
        // Another loop may have kept the same row since Find; Keep then returns that object and
        // the one decoded here is dropped.
        held = shared.Keep<R>(row.value);
        done({held, {}});
      });
      if (following) conn->Want(*following);
    });
  }

  static Result decode(const client::db::Row& cells) {
    auto [row, err] = DecodeRow<R>(cells);
    if (err) return {nullptr, err};
    return {std::make_shared<const R>(std::move(row)), {}};
  }

  std::unique_ptr<AsyncConnection> conn;
  // Owned through LoopSnapshots::rows_, which is declared before tables_ and so outlives the
  // tables.
  SharedRows& shared;
  std::string headSql;
  std::string rowSql;
  client::db::StatementTarget statements;
  std::shared_ptr<const R> held;  // the newest row read so far
  std::optional<AsyncConnection::Waiters> following;  // who waits for the read in flight, once one of its calls left
  // Declared last, so it is built after the members its callbacks use and destroyed before them.
  LoopReads<Result> reads;
};

LoopSnapshots::LoopSnapshots(boost::asio::io_context& loop, client::db::AsyncTarget target, size_t maxWaiting,
                             std::shared_ptr<SharedRows> rows)
    : loop_(loop),
      target_(std::move(target)),
      maxWaiting_(maxWaiting),
      rows_(rows ? std::move(rows) : std::make_shared<SharedRows>()) {}

LoopSnapshots::~LoopSnapshots() = default;

template <class R>
LoopSnapshots::TableReads<R>& LoopSnapshots::table() {
  auto& slot = tables_[static_cast<size_t>(Table<R>::kId)];
  if (!slot) slot = std::make_shared<TableReads<R>>(loop_, target_, maxWaiting_, *rows_);
  // The slot has lost its type, so this cast holds only while each table has a kId of its own.
  return *std::static_pointer_cast<TableReads<R>>(slot);
}

template <class R>
LoopSnapshots::Ticket LoopSnapshots::Latest(std::optional<Clock::time_point> deadline, Done<R> done,
                                            const std::optional<otel::Context>& trace) {
  return table<R>().reads.Join(
      deadline, [done = std::move(done)](std::shared_ptr<const Row<R>> v) { done(*v); },
      trace ? *trace : otel::Context::Current());
}

template <class R>
void LoopSnapshots::Cancel(const Ticket& ticket) {
  // The cast is unchecked: the ticket must come from Latest with the same R.
  table<R>().reads.Cancel(std::static_pointer_cast<typename LoopReads<Row<R>>::Entry>(ticket));
}

#define OSKEL_LOOP_SNAPSHOT(R)                                                                          \
  template LoopSnapshots::Ticket LoopSnapshots::Latest<R>(std::optional<Clock::time_point>, Done<R>, \
                                                          const std::optional<otel::Context>&);     \
  template void LoopSnapshots::Cancel<R>(const Ticket&);
// The template bodies are in this file, so a table missing from this list fails to link where it
// is used.
OSKEL_LOOP_SNAPSHOT(model::ResourceSummary)
OSKEL_LOOP_SNAPSHOT(model::PodSummary)
OSKEL_LOOP_SNAPSHOT(model::AlertSummary)
OSKEL_LOOP_SNAPSHOT(model::ProductList)
OSKEL_LOOP_SNAPSHOT(model::Usage)
#undef OSKEL_LOOP_SNAPSHOT

}  // namespace oskel::db
