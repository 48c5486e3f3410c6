#pragma once
// The Oskel methods that read the snapshot tables, and the version method,
// answered on one event loop without blocking it. Each call joins its
// table's next shared read (see db::SnapshotSource); the reply of a stored row
// is built once on this loop and then handed out, with its wire bytes and
// JSON body, as one shared immutable rpc::Reply. Decode failures are never
// kept, so "data corrupted" and its log lines come on every call.
//
// Everything runs on the loop's thread: Invoke, the cancel functions it
// returns, and the completions.

#include <boost/asio/io_context.hpp>
#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>

#include "api/oskel/v1alpha1/types.h"
#include "pkg/config/options.h"
#include "pkg/db/snapshot_source.h"
#include "platform/rpc/context.h"
#include "platform/rpc/reply.h"

namespace oskel::service {

// The forms of reply built from stored rows: one per method, with the pod
// summary's three views and the product list's two languages apart.
enum class ReplyForm {
  kResourceSummary,
  kPodsNamespaceView,
  kPodsClusterView,
  kPodsPodView,
  kAlertSummary,
  kResourceUsage,
  kProductsChinese,
  kProductsEnglish,
};

// The replies built from stored rows, shared by every loop: a row's reply
// is built once in the process, whichever loop reads the row first, and
// handed to the others as the same object. Keyed by method form, row ID and
// time stamp; only the newest reply of each method form is kept.
class SharedReplies {
 public:
  std::shared_ptr<const rpc::Reply> Find(ReplyForm form, std::int64_t id, model::Time at) const;
  void Keep(ReplyForm form, std::int64_t id, model::Time at, std::shared_ptr<const rpc::Reply> reply);

 private:
  struct Kept {
    std::int64_t id = 0;
    model::Time at{};
    std::shared_ptr<const rpc::Reply> reply;
  };
  mutable std::mutex mu_;
  std::map<ReplyForm, Kept> kept_;
};

class LoopOskel {
 public:
  using Done = std::function<void(grpc::Status, std::shared_ptr<const rpc::Reply>)>;
  using Clock = std::chrono::steady_clock;

  LoopOskel(db::SnapshotSource& snapshots, const config::ThresholdOpt& threshold, SharedReplies& shared);

  // The version method's reply, the same for every call of the process
  // (safe on any thread).
  static std::shared_ptr<const rpc::Reply> Version();
  static bool IsVersion(const std::string& method);

  // True for the methods answered here (full names, "/package.Service/Method").
  static bool Serves(const std::string& method);

  // Runs `method` with `request` (of the method's request type); `done` runs
  // exactly once, possibly inside this call. A call past `deadline` ends
  // with the store's "context deadline exceeded". Returns what cancels the
  // call (null when there is nothing to cancel): it runs `done` at once with
  // "context canceled".
  std::function<void()> Invoke(const std::string& method, const rpc::CallContext& ctx,
                               const google::protobuf::Message& request, std::optional<Clock::time_point> deadline,
                               Done done);

 private:
  template <class R>
  struct Kept {
    std::shared_ptr<const R> row;
    std::shared_ptr<const rpc::Reply> reply;
  };
  template <class R, class Build>
  std::function<void()> fromRow(std::optional<Clock::time_point> deadline, ReplyForm form, Kept<R>& kept, Build build,
                                std::function<grpc::Status(const client::db::Error&)> failed, Done done);

  db::SnapshotSource& snapshots_;
  const config::ThresholdOpt& threshold_;
  SharedReplies& shared_;
  Kept<model::ResourceSummary> summary_;
  Kept<model::PodSummary> pods_[3];
  Kept<model::AlertSummary> alerts_;
  Kept<model::Usage> usage_;
  Kept<model::ProductList> products_[2];  // Chinese, English titles
  std::shared_ptr<const rpc::Reply> noUsage_;
};

}  // namespace oskel::service
