#pragma once

#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/db/snapshot_source.h"

namespace oskel::testing {

// Snapshot rows handed out by a test: a call waits, as on a loop, until the
// test answers its table. Everything runs on the thread that calls it (the
// test's, or the loop's it posts to); a cancelled call is answered "context
// canceled" at once, as by db::LoopSnapshots.
class SnapshotRows final : public db::SnapshotSourceOver<SnapshotRows> {
 public:
  template <class R>
  struct Waiting {
    std::optional<Clock::time_point> deadline;
    Done<R> done;
  };

  template <class R>
  Ticket Latest(std::optional<Clock::time_point> deadline, Done<R> done, const std::optional<otel::Context>&) {
    auto w = std::make_shared<Waiting<R>>(Waiting<R>{deadline, std::move(done)});
    calls<R>().push_back(w);
    return w;
  }
  template <class R>
  void Cancel(const Ticket& ticket) {
    auto w = std::static_pointer_cast<Waiting<R>>(ticket);
    if (auto done = std::exchange(w->done, nullptr)) done({nullptr, client::db::Error("context canceled", client::db::ErrorKind::kContext)});
  }

  // Answers the calls waiting for R's table; how many there were.
  template <class R>
  int Answer(const Row<R>& row) {
    auto waiting = std::move(calls<R>());
    calls<R>().clear();
    int n = 0;
    for (auto& w : waiting) {
      if (auto done = std::exchange(w->done, nullptr)) {
        done(row);
        ++n;
      }
    }
    return n;
  }
  template <class R>
  int Answer(R row) {
    return Answer<R>(Row<R>{std::make_shared<const R>(std::move(row)), {}});
  }
  template <class R>
  int Fail(client::db::Error error) {
    return Answer<R>(Row<R>{nullptr, std::move(error)});
  }

  template <class R>
  std::vector<std::shared_ptr<Waiting<R>>>& calls() {
    return std::get<std::vector<std::shared_ptr<Waiting<R>>>>(calls_);
  }

 private:
  std::tuple<std::vector<std::shared_ptr<Waiting<model::ResourceSummary>>>,
             std::vector<std::shared_ptr<Waiting<model::PodSummary>>>,
             std::vector<std::shared_ptr<Waiting<model::AlertSummary>>>,
             std::vector<std::shared_ptr<Waiting<model::ProductList>>>,
             std::vector<std::shared_ptr<Waiting<model::Usage>>>>
      calls_;
};

}  // namespace oskel::testing
