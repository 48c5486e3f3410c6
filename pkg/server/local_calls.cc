/*
 * Runs a blocking service method for callers that must not block. Call fixes the deadline, posts
 * one task to the pool and returns; a worker then invokes the service, serializes its response and
 * hands the outcome to `done` on the worker's own thread. The tasks hold `this`, so the pool must
 * be joined before the members go.
 */
#include "pkg/server/local_calls.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <optional>

#include "platform/rpc/deadline.h"
#include <utility>

namespace oskel::server {

// Zero or negative `threads` gives one thread: cast unclamped, -1 would become a huge size_t.
LocalCalls::LocalCalls(const rpc::DescribedService& service, Options options)
    : service_(service), options_(options), pool_(static_cast<size_t>(std::max(1, options.threads))) {}

// Stopping first keeps queued tasks from starting; join then waits for those already running,
// which are not interrupted.
void LocalCalls::Drain() {
  pool_.stop();
  pool_.join();
}

// Without a prior Drain this runs the queue to its end, as nothing stops the pool first.
LocalCalls::~LocalCalls() { pool_.join(); }

// The deadline is taken before queuing, so waiting for a worker uses it up: a 50 ms call that
// queues for 60 ms ends without reaching the service.
void LocalCalls::Call(const std::string& method, std::string request, const gateway::Metadata& metadata,
                      std::optional<std::chrono::nanoseconds> timeout, Done done,
                      std::shared_ptr<gateway::CancelSignal> cancel) {
  using Clock = std::chrono::system_clock;
  // A deadline too far for the clock is no deadline.
  const std::optional<Clock::time_point> deadline = rpc::DeadlineAfter<Clock>(
      timeout ? *timeout : std::chrono::duration_cast<std::chrono::nanoseconds>(options_.default_timeout));
  // The method name and metadata are copied, since the caller's references may be gone when a
  // worker starts.
  boost::asio::post(pool_, [this, method, request = std::move(request), metadata, deadline, done = std::move(done),
                            cancel = std::move(cancel)]() {
    // As over the port: a caller gone or past its deadline gets that status,
    // before the handler runs and whatever it answered.
    auto ended = [&]() -> std::optional<grpc::Status> {
      if (cancel && cancel->cancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
      if (deadline && Clock::now() >= *deadline) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
      return std::nullopt;
    };
    if (auto st = ended()) {
      done(*st, {}, {});
      return;
    }
    rpc::CallContext ctx;
    ctx.SetMetadataPresent();
    for (const auto& [key, value] : metadata) ctx.AddMetadata(key, value);
    if (deadline) ctx.SetDeadline(*deadline);
    if (cancel) ctx.SetCancelCheck([cancel] { return cancel->cancelled(); });
    rpc::MessageResult r = service_.Invoke(method, ctx, request);
    if (auto st = ended()) {
      done(*st, {}, {});
      return;
    }
    if (!r.ok()) {
      done(r.status(), {}, {});
      return;
    }
    std::string bytes;
    if (!std::as_const(r).response()->SerializeToString(&bytes)) {
      done(grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error while marshaling the response"), {}, {});
      return;
    }
    // The limit itself is allowed: with 1024, a reply of 1024 bytes passes and one of 1025 is
    // refused.
    if (bytes.size() > options_.max_reply_size) {
      done(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        fmt::format("Sent message larger than max ({} vs. {})", bytes.size(), options_.max_reply_size)),
           {}, {});
      return;
    }
    done(grpc::Status::OK, std::move(bytes), {});
  });
}

}  // namespace oskel::server
