#pragma once
// The newest row of each snapshot table, read on one event loop without
// blocking it: a non-blocking connection per table (so a slow or locked
// table holds up only its own readers), shared reads (every answer from a
// read begun after the call arrived), and the newest row kept per table.
//
// A read asks for the newest row's ID and time stamp; only when that is not
// the row already held is the row read whole. Rows never change once
// written, so an unchanged row is handed out as the same shared, immutable
// object, and whatever a caller builds from it can be kept by the row.
//
// Everything runs on the loop's thread: Latest, Cancel and the completions.

#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/client/db/async_conn.h"
#include "pkg/client/db/error.h"
#include "pkg/model/model.h"
#include "pkg/db/loop_reads.h"
#include "pkg/db/snapshot_source.h"
#include "pkg/db/tables.h"
#include "platform/otel/context.h"

namespace oskel::db {

// The newest row of each table as one object for the whole process: a loop
// whose read finds the row another loop holds takes that object instead of
// reading and keeping a copy of its own. Safe on any thread.
class SharedRows {
 public:
  // The row held for R's table when it is the one with that ID and time stamp.
  template <class R>
  std::shared_ptr<const R> Find(std::int64_t id, model::Time at) const {
    std::lock_guard lock(mu_);
    auto row = std::static_pointer_cast<const R>(rows_[static_cast<size_t>(Table<R>::kId)]);
    if (row && row->ID == id && row->UpdateAt == at) return row;
    return nullptr;
  }

  // Holds `row`, unless the same row is held already: returns the one held.
  template <class R>
  std::shared_ptr<const R> Keep(std::shared_ptr<const R> row) {
    std::lock_guard lock(mu_);
    auto& slot = rows_[static_cast<size_t>(Table<R>::kId)];
    auto held = std::static_pointer_cast<const R>(slot);
    if (held && held->ID == row->ID && held->UpdateAt == row->UpdateAt) return held;
    slot = row;
    return row;
  }

 private:
  mutable std::mutex mu_;
  std::array<std::shared_ptr<const void>, kTableCount> rows_;  // by TableId
};

// Clock, Row<R>, Done<R> and Ticket are SnapshotSource's.
class LoopSnapshots final : public SnapshotSourceOver<LoopSnapshots> {
 public:
  // At most `maxWaiting` calls wait per table; the next gets "too many
  // calls waiting for <table>". The loops of one process share `rows` (when
  // null, these snapshots hold their rows alone).
  LoopSnapshots(boost::asio::io_context& loop, client::db::AsyncTarget target, size_t maxWaiting = 4096,
                std::shared_ptr<SharedRows> rows = nullptr);
  ~LoopSnapshots();

  // The newest row of R's table ("record not found" when it is empty). A
  // call past `deadline` gets "context deadline exceeded". `trace` is the
  // call's trace context (when absent, the calling thread's): each statement
  // of a shared read is a span under the first waiting call of its batch.
  template <class R>
  Ticket Latest(std::optional<Clock::time_point> deadline, Done<R> done,
                const std::optional<otel::Context>& trace = std::nullopt);

  // The caller went away: its completion runs now with "context canceled".
  template <class R>
  void Cancel(const Ticket& ticket);

 private:
  template <class R>
  struct TableReads;
  template <class R>
  TableReads<R>& table();

  boost::asio::io_context& loop_;
  client::db::AsyncTarget target_;
  size_t maxWaiting_;
  std::shared_ptr<SharedRows> rows_;
  std::array<std::shared_ptr<void>, kTableCount> tables_;  // by TableId
};

}  // namespace oskel::db
