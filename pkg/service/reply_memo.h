#pragma once
// Remembers the reply a handler built from one snapshot row. Rows are
// written once per collection cycle and never change, and every call in
// between reads the same newest row: a call that finds the remembered row
// (same ID, same time stamp) still newest answers with the kept reply, and the
// store does not even send the row's texts again. Only successful decodes
// are remembered, so a newest row that does not decode is read, reported and
// logged on every call.
#include <memory>
#include <mutex>

#include "pkg/client/db/context.h"
#include "pkg/client/db/error.h"
#include "pkg/model/model.h"
#include "pkg/service/shared_reads.h"

namespace oskel::service {

// A read of the newest row; `known` is the remembered reply when the row is
// the one remembered (then `row` holds only its ID and time stamp).
template <class Reply, class Row>
struct FreshRow {
  client::db::Result<Row> row;
  std::shared_ptr<const Reply> known;
};

template <class Reply, class Row>
class ReplyMemo {
 public:
  struct Stamp {
    std::int64_t id = 0;  // 0: nothing remembered (row IDs start at 1)
    model::Time at{};
  };

  Stamp Known() const {
    std::lock_guard lock(mu_);
    return stamp_;
  }

  // The reply of row (id, at), when that is the one remembered.
  std::shared_ptr<const Reply> Find(std::int64_t id, model::Time at) const {
    std::lock_guard lock(mu_);
    if (!reply_ || stamp_.id != id || stamp_.at != at) return nullptr;
    return reply_;
  }

  void Remember(std::int64_t id, model::Time at, const Reply& reply) {
    auto kept = std::make_shared<const Reply>(reply);
    std::lock_guard lock(mu_);
    stamp_ = {id, at};
    reply_ = std::move(kept);
  }

  // Reads of the newest row by calls at the same time are shared.
  SharedReads<FreshRow<Reply, Row>> reads;

 private:
  mutable std::mutex mu_;
  Stamp stamp_;
  std::shared_ptr<const Reply> reply_;
};

// The shared-read rules of a storage result: a read that ended with its own
// caller's context is not handed to others, nor is a failure once that
// context has ended (the statement timeout comes from the caller's
// deadline); a call whose context ended while it waited gets the error the
// store gives for that.
template <class R>
bool Shareable(const client::db::Result<R>& r, const client::db::Context& reader) {
  if (!r.error) return true;
  return !r.error.Is(client::db::ErrorKind::kContext) && !reader.Cancelled() && !reader.Expired();
}
inline client::db::Error ContextEnded(const client::db::Context& ctx) {
  return client::db::Error(ctx.Cancelled() ? "context canceled" : "context deadline exceeded",
                           client::db::ErrorKind::kContext);
}

// Reads the newest row for a memo: without its texts when it is the row the
// memo holds (then `known` is the remembered reply), whole otherwise. Calls
// at the same time share reads (see SharedReads); `store` is bound to `ctx`.
template <class Reply, class Row, class Store>
std::shared_ptr<const FreshRow<Reply, Row>> ReadThrough(ReplyMemo<Reply, Row>& memo, const client::db::Context& ctx,
                                                         Store& store) {
  using Fresh = FreshRow<Reply, Row>;
  return memo.reads.Get(
      ctx,
      [&] {
        Fresh out;
        auto stamp = memo.Known();
        bool unchanged = false;
        out.row = store.GetLatestIfNewer(stamp.id, stamp.at, &unchanged);
        if (!out.row.error && unchanged) {
          out.known = memo.Find(out.row.value.ID, out.row.value.UpdateAt);
          // Another call remembered a newer row meanwhile: read this one whole.
          if (!out.known) out.row = store.GetLatest();
        }
        return out;
      },
      [&](const Fresh& f) { return Shareable(f.row, ctx); },
      [&] { return Fresh{{Row{}, ContextEnded(ctx)}, nullptr}; });
}

}  // namespace oskel::service
