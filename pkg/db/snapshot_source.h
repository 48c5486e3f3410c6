#pragma once
// Where a serving loop takes the newest row of each snapshot table from. On
// the server it is db::LoopSnapshots, reading on the loop's own non-blocking
// connections; a test hands out rows of its own.
//
// A call joins the next read of its table with Latest and leaves with
// Cancel; its completion runs exactly once, on the source's loop.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "pkg/client/db/error.h"
#include "pkg/model/model.h"
#include "platform/otel/context.h"

namespace oskel::db {

class SnapshotSource {
 public:
  using Clock = std::chrono::steady_clock;
  template <class R>
  using Row = client::db::Result<std::shared_ptr<const R>>;
  template <class R>
  using Done = std::function<void(const Row<R>&)>;
  // A ticket of a waiting call, for Cancel.
  using Ticket = std::shared_ptr<void>;

  virtual ~SnapshotSource() = default;

  // The newest row of R's table ("record not found" when it is empty),
  // from a read begun after this call. A call past `deadline` gets "context
  // deadline exceeded". `trace` is the call's trace context (when absent,
  // the calling thread's).
  template <class R>
  Ticket Latest(std::optional<Clock::time_point> deadline, Done<R> done,
                const std::optional<otel::Context>& trace = std::nullopt) {
    return latest(Of<R>{}, deadline, std::move(done), trace);
  }

  // The caller went away: its completion runs now with "context canceled".
  template <class R>
  void Cancel(const Ticket& ticket) {
    cancel(Of<R>{}, ticket);
  }

 protected:
  template <class R>
  struct Of {};

  // One pair per snapshot table (member templates cannot be virtual).
  virtual Ticket latest(Of<model::ResourceSummary>, std::optional<Clock::time_point>, Done<model::ResourceSummary>,
                        const std::optional<otel::Context>&) = 0;
  virtual Ticket latest(Of<model::PodSummary>, std::optional<Clock::time_point>, Done<model::PodSummary>,
                        const std::optional<otel::Context>&) = 0;
  virtual Ticket latest(Of<model::AlertSummary>, std::optional<Clock::time_point>, Done<model::AlertSummary>,
                        const std::optional<otel::Context>&) = 0;
  virtual Ticket latest(Of<model::ProductList>, std::optional<Clock::time_point>, Done<model::ProductList>,
                        const std::optional<otel::Context>&) = 0;
  virtual Ticket latest(Of<model::Usage>, std::optional<Clock::time_point>, Done<model::Usage>,
                        const std::optional<otel::Context>&) = 0;
  virtual void cancel(Of<model::ResourceSummary>, const Ticket&) = 0;
  virtual void cancel(Of<model::PodSummary>, const Ticket&) = 0;
  virtual void cancel(Of<model::AlertSummary>, const Ticket&) = 0;
  virtual void cancel(Of<model::ProductList>, const Ticket&) = 0;
  virtual void cancel(Of<model::Usage>, const Ticket&) = 0;
};

// The source over a class of its own with member templates Latest<R> and
// Cancel<R> of the same signatures as SnapshotSource's:
//   class Mine : public SnapshotSourceOver<Mine> { public: template <class R> Ticket Latest(...); ... };
template <class Impl>
class SnapshotSourceOver : public SnapshotSource {
 protected:
  Ticket latest(Of<model::ResourceSummary>, std::optional<Clock::time_point> deadline,
                Done<model::ResourceSummary> done, const std::optional<otel::Context>& trace) override {
    return self().template Latest<model::ResourceSummary>(deadline, std::move(done), trace);
  }
  Ticket latest(Of<model::PodSummary>, std::optional<Clock::time_point> deadline, Done<model::PodSummary> done,
                const std::optional<otel::Context>& trace) override {
    return self().template Latest<model::PodSummary>(deadline, std::move(done), trace);
  }
  Ticket latest(Of<model::AlertSummary>, std::optional<Clock::time_point> deadline, Done<model::AlertSummary> done,
                const std::optional<otel::Context>& trace) override {
    return self().template Latest<model::AlertSummary>(deadline, std::move(done), trace);
  }
  Ticket latest(Of<model::ProductList>, std::optional<Clock::time_point> deadline, Done<model::ProductList> done,
                const std::optional<otel::Context>& trace) override {
    return self().template Latest<model::ProductList>(deadline, std::move(done), trace);
  }
  Ticket latest(Of<model::Usage>, std::optional<Clock::time_point> deadline, Done<model::Usage> done,
                const std::optional<otel::Context>& trace) override {
    return self().template Latest<model::Usage>(deadline, std::move(done), trace);
  }
  void cancel(Of<model::ResourceSummary>, const Ticket& t) override { self().template Cancel<model::ResourceSummary>(t); }
  void cancel(Of<model::PodSummary>, const Ticket& t) override { self().template Cancel<model::PodSummary>(t); }
  void cancel(Of<model::AlertSummary>, const Ticket& t) override { self().template Cancel<model::AlertSummary>(t); }
  void cancel(Of<model::ProductList>, const Ticket& t) override { self().template Cancel<model::ProductList>(t); }
  void cancel(Of<model::Usage>, const Ticket& t) override { self().template Cancel<model::Usage>(t); }

 private:
  Impl& self() { return static_cast<Impl&>(*this); }
};

}  // namespace oskel::db
