/*
 * Answers five read methods from the latest database rows and the version from a constant. Invoke
 * picks a reply form and a builder by method name, then fromRow asks snapshots_ for the row and
 * hands the outcome to done. A reply is looked up first in the Kept slot by row object, then in
 * SharedReplies by form, row ID and update time, and is built when both miss. SharedReplies takes
 * a mutex because several loops use it; the Kept slots have none.
 */
#include "pkg/service/loop_service.h"

#include <malloc.h>

#include "pkg/service/replies.h"

namespace oskel::service {
namespace {

namespace v1 = ::oskel::io::api::oskel::v1alpha1;

constexpr const char kPrefix[] = "/oskel.io.api.oskel.v1alpha1.Oskel/";
constexpr size_t kTrimAfter = 1 << 20;

grpc::Status Unknown(const std::string& text) { return grpc::Status(grpc::StatusCode::UNKNOWN, text); }

template <class T>
std::shared_ptr<const rpc::Reply> ReplyOf(rpc::Result<T>&& r) {
  return std::make_shared<const rpc::Reply>(std::shared_ptr<const T>(r.TakeResponse()));
}

}  // namespace

// Both the ID and the update time must match, so a row updated in place under the same ID misses
// and is built anew.
std::shared_ptr<const rpc::Reply> SharedReplies::Find(ReplyForm form, std::int64_t id, model::Time at) const {
  std::lock_guard lock(mu_);
  auto it = kept_.find(form);
  if (it == kept_.end() || it->second.id != id || it->second.at != at) return nullptr;
  return it->second.reply;
}

// Holds one reply per form: a newer row's reply replaces the older one, which lives on only while
// someone still holds it.
void SharedReplies::Keep(ReplyForm form, std::int64_t id, model::Time at, std::shared_ptr<const rpc::Reply> reply) {
  std::lock_guard lock(mu_);
  kept_[form] = {id, at, std::move(reply)};
}

LoopOskel::LoopOskel(db::SnapshotSource& snapshots, const config::ThresholdOpt& threshold, SharedReplies& shared)
    : snapshots_(snapshots), threshold_(threshold), shared_(shared) {}

std::shared_ptr<const rpc::Reply> LoopOskel::Version() {
  static const auto reply =
      std::make_shared<const rpc::Reply>(std::shared_ptr<const v1::VersionInfo>(VersionReply()));
  return reply;
}

bool LoopOskel::IsVersion(const std::string& method) { return method == std::string(kPrefix) + "GetVersion"; }

bool LoopOskel::Serves(const std::string& method) {
  // Each name here needs its branch in Invoke, which otherwise answers UNIMPLEMENTED.
  static const char* const kMethods[] = {"GetVersion",    "ListProducts",    "GetResourceSummary",
                                         "GetPodSummary", "GetAlertSummary", "GetResourceUsage"};
  // sizeof counts the terminating NUL, hence the minus one: 36 bytes, 35 characters. A shorter
  // method compares unequal, so substr stays in range.
  if (method.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return false;
  const std::string_view name = std::string_view(method).substr(sizeof kPrefix - 1);
  for (const char* m : kMethods) {
    if (name == m) return true;
  }
  return false;
}

// The callback holds kept by reference and this by pointer, so both must outlive the ticket. Each
// path through it calls done once.
template <class R, class Build>
std::function<void()> LoopOskel::fromRow(std::optional<Clock::time_point> deadline, ReplyForm form, Kept<R>& kept,
                                         Build build, std::function<grpc::Status(const client::db::Error&)> failed,
                                         Done done) {
  auto ticket = snapshots_.Latest<R>(deadline, [this, form, &kept, build = std::move(build),
                                                failed = std::move(failed), done](const db::SnapshotSource::Row<R>& row) {
    if (row.error) return done(failed(row.error), nullptr);
    // The same row object: the reply built from it still answers.
    if (kept.reply && kept.row == row.value) return done(grpc::Status::OK, kept.reply);
    // Another loop may have built this row's reply already.
    if (auto reply = shared_.Find(form, row.value->ID, row.value->UpdateAt)) {
      // Storing the shared reply here lets the next request for this row object skip the mutex.
      kept = {row.value, reply};
      return done(grpc::Status::OK, reply);
    }
    // A builder may clear keep: its reply is still sent, but the next request builds it again.
    bool keep = true;
    auto built = build(*row.value, &keep);
    if (!built.ok()) return done(built.status(), nullptr);
    std::shared_ptr<const rpc::Reply> reply = ReplyOf(std::move(built));
    if (keep) {
      kept = {row.value, reply};
      shared_.Keep(form, row.value->ID, row.value->UpdateAt, reply);
    }
    done(grpc::Status::OK, reply);
    // Decoding a large row leaves much freed memory behind: give it back to
    // the system rather than keep it for the process's lifetime.
    if (reply->Bytes()->size() > kTrimAfter) malloc_trim(0);
  });
  return [this, ticket] { snapshots_.Cancel<R>(ticket); };
}

std::function<void()> LoopOskel::Invoke(const std::string& method, const rpc::CallContext& ctx,
                                        const google::protobuf::Message& request,
                                        std::optional<Clock::time_point> deadline, Done done) {
  // A method no longer than the prefix gives an empty name and ends as UNIMPLEMENTED. The prefix
  // text itself is compared only in Serves.
  const std::string_view name =
      method.size() > sizeof kPrefix - 1 ? std::string_view(method).substr(sizeof kPrefix - 1) : std::string_view();
  auto plainError = [](const client::db::Error& e) { return Unknown(e.Text()); };

  if (name == "GetVersion") {
    done(grpc::Status::OK, Version());
    // Null tells the caller that done has already run and there is nothing to cancel.
    return nullptr;
  }
  if (name == "GetResourceSummary") {
    return fromRow(
        deadline, ReplyForm::kResourceSummary, summary_,
        [this](const model::ResourceSummary& row, bool*) { return SummaryReply(row, threshold_); },
        plainError, std::move(done));
  }
  if (name == "GetPodSummary") {
    const int view = static_cast<const v1::GetPodSummaryRequest&>(request).type();
    // view indexes three arrays, and a protobuf enum can carry numbers outside its declared
    // values. So 2 selects the pod view, while 3 is answered with an error before any lookup.
    if (view < 0 || view > 2) {
      done(Unknown("unsupported view"), nullptr);
      return nullptr;
    }
    static const char* const kViewNames[] = {"namespace", "cluster", "pod"};
    static const ReplyForm kViewForms[] = {ReplyForm::kPodsNamespaceView, ReplyForm::kPodsClusterView,
                                           ReplyForm::kPodsPodView};
    return fromRow(
        deadline, kViewForms[view], pods_[view],
        [view](const model::PodSummary& row, bool*) { return PodReply(row, view); },
        [view](const client::db::Error& e) {
          return Unknown(std::string("failed to get pod summary through ") + kViewNames[view] + " view: " + e.Text());
        },
        std::move(done));
  }
  if (name == "GetAlertSummary") {
    return fromRow(
        deadline, ReplyForm::kAlertSummary, alerts_,
        [](const model::AlertSummary& row, bool*) { return AlertReply(row); },
        plainError, std::move(done));
  }
  if (name == "GetResourceUsage") {
    // While no usage row exists the reply holds the two thresholds alone.
    if (!noUsage_) noUsage_ = std::make_shared<const rpc::Reply>(
                       std::shared_ptr<const v1::GetResourceUsageResponse>(UsageThresholds(threshold_)));
    return fromRow(
        deadline, ReplyForm::kResourceUsage, usage_,
        [this](const model::Usage& row, bool* keep) { return UsageReply(row, threshold_, keep); },
        plainError,
        [this, done](grpc::Status st, std::shared_ptr<const rpc::Reply> reply) {
          // This match works because plainError passes the database text on unchanged; a prefix
          // like the one pod summaries add would break it.
          if (st.error_message() == client::db::kRecordNotFound) return done(grpc::Status::OK, noUsage_);
          done(std::move(st), std::move(reply));
        });
  }
  if (name == "ListProducts") {
    const bool english = getRequestLanguage(ctx);
    // Each language has its own form and slot, so alternating requests do not evict each other's
    // reply.
    return fromRow(
        deadline, english ? ReplyForm::kProductsEnglish : ReplyForm::kProductsChinese, products_[english ? 1 : 0],
        [english](const model::ProductList& row, bool*) { return ProductsReply(row, english); },
        plainError, std::move(done));
  }
  done(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + method), nullptr);
  return nullptr;
}

}  // namespace oskel::service
