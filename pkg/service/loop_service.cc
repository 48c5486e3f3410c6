#include "pkg/service/loop_service.h"

#include "pkg/service/oskel_service.h"

namespace oskel::service {
namespace {

namespace v1 = ::oskel::io::api::oskel::v1alpha1;

constexpr const char kPrefix[] = "/oskel.io.api.oskel.v1alpha1.Oskel/";

grpc::Status Unknown(const std::string& text) { return grpc::Status(grpc::StatusCode::UNKNOWN, text); }

template <class T>
std::shared_ptr<const rpc::Reply> ReplyOf(rpc::Result<T>&& r) {
  return std::make_shared<const rpc::Reply>(std::shared_ptr<const T>(r.TakeResponse()));
}

}  // namespace

LoopOskel::LoopOskel(db::LoopSnapshots& snapshots, const config::ThresholdOpt& threshold)
    : snapshots_(snapshots), threshold_(threshold) {}

bool LoopOskel::Serves(const std::string& method) {
  static const char* const kMethods[] = {"GetVersion",    "ListProducts",    "GetResourceSummary",
                                         "GetPodSummary", "GetAlertSummary", "GetResourceUsage"};
  if (method.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return false;
  const std::string_view name = std::string_view(method).substr(sizeof kPrefix - 1);
  for (const char* m : kMethods) {
    if (name == m) return true;
  }
  return false;
}

template <class R, class Build>
std::function<void()> LoopOskel::fromRow(std::optional<Clock::time_point> deadline, Kept<R>& kept, Build build,
                                         std::function<grpc::Status(const client::db::Error&)> failed, Done done) {
  auto ticket = snapshots_.Latest<R>(
      deadline, [&kept, build = std::move(build), failed = std::move(failed), done](const db::LoopSnapshots::Row<R>& row) {
        if (row.error) return done(failed(row.error), nullptr);
        // The same row object: the reply built from it still answers.
        if (kept.reply && kept.row == row.value) return done(grpc::Status::OK, kept.reply);
        bool keep = true;
        std::shared_ptr<const rpc::Reply> reply;
        grpc::Status st = build(*row.value, &reply, &keep);
        if (!st.ok()) return done(st, nullptr);
        if (keep) kept = {row.value, reply};
        done(grpc::Status::OK, reply);
      });
  return [this, ticket] { snapshots_.Cancel<R>(ticket); };
}

std::function<void()> LoopOskel::Invoke(const std::string& method, const rpc::CallContext& ctx,
                                        const google::protobuf::Message& request,
                                        std::optional<Clock::time_point> deadline, Done done) {
  const std::string_view name =
      method.size() > sizeof kPrefix - 1 ? std::string_view(method).substr(sizeof kPrefix - 1) : std::string_view();
  auto plainError = [](const client::db::Error& e) { return Unknown(e.Text()); };

  if (name == "GetVersion") {
    if (!version_) version_ = std::make_shared<const rpc::Reply>(std::shared_ptr<const v1::VersionInfo>(VersionReply()));
    done(grpc::Status::OK, version_);
    return nullptr;
  }
  if (name == "GetResourceSummary") {
    return fromRow(
        deadline, summary_,
        [this](const model::ResourceSummary& row, std::shared_ptr<const rpc::Reply>* out, bool*) {
          auto r = SummaryReply(row, threshold_);
          if (!r.ok()) return r.status();
          *out = ReplyOf(std::move(r));
          return grpc::Status::OK;
        },
        plainError, std::move(done));
  }
  if (name == "GetPodSummary") {
    const int view = static_cast<const v1::GetPodSummaryRequest&>(request).type();
    if (view < 0 || view > 2) {
      done(Unknown("unsupported view"), nullptr);
      return nullptr;
    }
    static const char* const kViewNames[] = {"namespace", "cluster", "pod"};
    return fromRow(
        deadline, pods_[view],
        [view](const model::PodSummary& row, std::shared_ptr<const rpc::Reply>* out, bool*) {
          auto r = PodReply(row, view);
          if (!r.ok()) return r.status();
          *out = ReplyOf(std::move(r));
          return grpc::Status::OK;
        },
        [view](const client::db::Error& e) {
          return Unknown(std::string("failed to get pod summary through ") + kViewNames[view] + " view: " + e.Text());
        },
        std::move(done));
  }
  if (name == "GetAlertSummary") {
    return fromRow(
        deadline, alerts_,
        [](const model::AlertSummary& row, std::shared_ptr<const rpc::Reply>* out, bool*) {
          auto r = AlertReply(row);
          if (!r.ok()) return r.status();
          *out = ReplyOf(std::move(r));
          return grpc::Status::OK;
        },
        plainError, std::move(done));
  }
  if (name == "GetResourceUsage") {
    // While no usage row exists the reply holds the two thresholds alone.
    if (!noUsage_) noUsage_ = std::make_shared<const rpc::Reply>(
                       std::shared_ptr<const v1::GetResourceUsageResponse>(UsageThresholds(threshold_)));
    auto finish = [this, done](grpc::Status st, std::shared_ptr<const rpc::Reply> reply) {
      done(std::move(st), std::move(reply));
    };
    return fromRow(
        deadline, usage_,
        [this](const model::Usage& row, std::shared_ptr<const rpc::Reply>* out, bool* keep) {
          auto r = UsageReply(row, threshold_, keep);
          if (!r.ok()) return r.status();
          *out = ReplyOf(std::move(r));
          return grpc::Status::OK;
        },
        plainError,
        [this, finish](grpc::Status st, std::shared_ptr<const rpc::Reply> reply) {
          if (st.error_message() == client::db::kRecordNotFound) return finish(grpc::Status::OK, noUsage_);
          finish(std::move(st), std::move(reply));
        });
  }
  if (name == "ListProducts") {
    const bool english = getRequestLanguage(ctx);
    return fromRow(
        deadline, products_[english ? 1 : 0],
        [english](const model::ProductList& row, std::shared_ptr<const rpc::Reply>* out, bool*) {
          auto r = ProductsReply(row, english);
          if (!r.ok()) return r.status();
          *out = ReplyOf(std::move(r));
          return grpc::Status::OK;
        },
        plainError, std::move(done));
  }
  done(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + method), nullptr);
  return nullptr;
}

}  // namespace oskel::service
