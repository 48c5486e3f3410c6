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

#include "pkg/model/model.h"

namespace oskel::service {

template <class Reply>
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

 private:
  mutable std::mutex mu_;
  Stamp stamp_;
  std::shared_ptr<const Reply> reply_;
};

// Reads the newest row for a memo: without its texts when it is the row the
// memo holds (then `known` is the remembered reply), whole otherwise.
template <class Reply, class Store>
auto ReadThrough(const ReplyMemo<Reply>& memo, Store& store, std::shared_ptr<const Reply>* known) {
  auto stamp = memo.Known();
  bool unchanged = false;
  auto row = store.GetLatestIfNewer(stamp.id, stamp.at, &unchanged);
  if (!row.error && unchanged) {
    *known = memo.Find(row.value.ID, row.value.UpdateAt);
    // Another call remembered a newer row meanwhile: read this one whole.
    if (!*known) row = store.GetLatest();
  }
  return row;
}

}  // namespace oskel::service
