#include "pkg/db/loop_snapshots.h"

#include <fmt/format.h>

#include "pkg/client/db/statement_span.h"
#include "pkg/db/tables.h"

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
  StatementSpan span(target, sql, parent);
  if (!span.Recording()) return nullptr;
  return std::make_shared<StatementSpan>(std::move(span));
}

void EndSpan(const std::shared_ptr<StatementSpan>& span, const Error& err, long long rows) {
  if (span) span->End(err, rows);
}

template <class R>
constexpr int kSlot = 0;
template <>
constexpr int kSlot<model::PodSummary> = 1;
template <>
constexpr int kSlot<model::AlertSummary> = 2;
template <>
constexpr int kSlot<model::ProductList> = 3;
template <>
constexpr int kSlot<model::Usage> = 4;

template <class R>
std::string HeadSql(Kind kind) {
  using T = Table<R>;
  return fmt::format("SELECT id, {} FROM {} ORDER BY id DESC LIMIT 1",
                     Database::TimeColumnFor(kind, QuoteIdentifier(kind, "update_at")),
                     QuoteIdentifier(kind, T::kName));
}

template <class R>
std::string RowSql(Kind kind) {
  using T = Table<R>;
  std::string cols = "id";
  for (const auto& [name, member] : T::Texts()) cols += ", " + QuoteIdentifier(kind, name);
  if constexpr (T::kHasInt) cols += ", " + QuoteIdentifier(kind, "namespace_num");
  cols += ", " + Database::TimeColumnFor(kind, QuoteIdentifier(kind, "update_at"));
  return fmt::format("SELECT {} FROM {} ORDER BY id DESC LIMIT 1", cols, QuoteIdentifier(kind, T::kName));
}

bool ParseInt(const client::db::Cell& cell, long long& out) {
  if (!cell) return false;
  try {
    size_t used = 0;
    out = std::stoll(*cell, &used);
    return used == cell->size();
  } catch (...) {
    return false;
  }
}

}  // namespace

template <class R>
struct LoopSnapshots::TableReads {
  using T = Table<R>;
  using Result = Row<R>;

  TableReads(boost::asio::io_context& loop, const client::db::AsyncTarget& target, size_t maxWaiting)
      : conn(AsyncConnection::Make(loop, target)),
        headSql(HeadSql<R>(target.kind)),
        rowSql(RowSql<R>(target.kind)),
        statements(target.statements),
        reads(loop,
              [this](long long ms, const otel::Context& parent, std::function<void(Result)> done) {
                read(ms, parent, std::move(done));
              },
              [](ReadEnd why) -> Result {
                switch (why) {
                  case ReadEnd::kDeadline: return {nullptr, Error("context deadline exceeded", ErrorKind::kContext)};
                  case ReadEnd::kCancelled: return {nullptr, Error("context canceled", ErrorKind::kContext)};
                  case ReadEnd::kTooMany: break;
                }
                return {nullptr, Error(fmt::format("too many calls waiting for {}", T::kName))};
              },
              maxWaiting) {}

  void read(long long timeoutMs, const otel::Context& parent, std::function<void(Result)> done) {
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
      EndSpan(span, {}, static_cast<long long>(head.value.size()));
      const auto& cells = head.value.front();
      long long id = 0;
      model::Time at{};
      if (cells.size() != 2 || !ParseInt(cells[0], id) || !cells[1] || !Database::ParseTimeText(*cells[1], at)) {
        return done({nullptr, Error(fmt::format("invalid newest row in {}", T::kName))});
      }
      // The same ID with another time stamp is another row (a table emptied
      // and filled again): read it whole, like any newer row.
      if (held && held->ID == id && held->UpdateAt == at) return done({held, {}});
      auto rowSpan = StartSpan(statements, rowSql, parent);
      conn->Query(rowSql, timeoutMs, [this, rowSpan, done](client::db::Result<Rows> full) {
        if (full.error) {
          EndSpan(rowSpan, full.error, -1);
          return done({nullptr, full.error});
        }
        if (full.value.empty()) {
          EndSpan(rowSpan, client::db::NotFoundError(), 0);
          return done({nullptr, client::db::NotFoundError()});
        }
        EndSpan(rowSpan, {}, static_cast<long long>(full.value.size()));
        auto row = decode(full.value.front());
        if (row.error) return done(row);
        held = row.value;
        done(row);
      });
    });
  }

  Result decode(const client::db::Row& cells) const {
    const auto members = T::Texts();
    const size_t want = 2 + members.size() + (T::kHasInt ? 1 : 0);
    auto r = std::make_shared<R>();
    long long id = 0;
    if (cells.size() != want || !ParseInt(cells[0], id)) {
      return {nullptr, Error(fmt::format("invalid newest row in {}", T::kName))};
    }
    r->ID = id;
    size_t i = 1;
    for (const auto& [name, member] : members) (*r).*member = cells[i++].value_or(std::string());
    if constexpr (T::kHasInt) {
      long long n = 0;
      if (cells[i] && !ParseInt(cells[i], n)) return {nullptr, Error(fmt::format("invalid namespace_num in {}", T::kName))};
      *T::Int(*r) = static_cast<std::int32_t>(n);
      ++i;
    }
    if (!cells[i] || !Database::ParseTimeText(*cells[i], r->UpdateAt)) {
      return {nullptr, Error(fmt::format("invalid update_at \"{}\" in {}", cells[i].value_or(""), T::kName))};
    }
    return {std::move(r), {}};
  }

  std::unique_ptr<AsyncConnection> conn;
  std::string headSql;
  std::string rowSql;
  client::db::StatementTarget statements;
  std::shared_ptr<const R> held;  // the newest row read so far
  LoopReads<Result> reads;
};

LoopSnapshots::LoopSnapshots(boost::asio::io_context& loop, client::db::AsyncTarget target, size_t maxWaiting)
    : loop_(loop), target_(std::move(target)), maxWaiting_(maxWaiting) {}

LoopSnapshots::~LoopSnapshots() = default;

template <class R>
LoopSnapshots::TableReads<R>& LoopSnapshots::table() {
  auto& slot = tables_[kSlot<R>];
  if (!slot) slot = std::make_shared<TableReads<R>>(loop_, target_, maxWaiting_);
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
  table<R>().reads.Cancel(std::static_pointer_cast<typename LoopReads<Row<R>>::Entry>(ticket));
}

#define OSKEL_LOOP_SNAPSHOT(R)                                                                          \
  template LoopSnapshots::Ticket LoopSnapshots::Latest<R>(std::optional<Clock::time_point>, Done<R>, \
                                                          const std::optional<otel::Context>&);     \
  template void LoopSnapshots::Cancel<R>(const Ticket&);
OSKEL_LOOP_SNAPSHOT(model::ResourceSummary)
OSKEL_LOOP_SNAPSHOT(model::PodSummary)
OSKEL_LOOP_SNAPSHOT(model::AlertSummary)
OSKEL_LOOP_SNAPSHOT(model::ProductList)
OSKEL_LOOP_SNAPSHOT(model::Usage)
#undef OSKEL_LOOP_SNAPSHOT

}  // namespace oskel::db
