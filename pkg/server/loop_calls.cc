#include "pkg/server/loop_calls.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "platform/otel/grpc_tracing.h"
#include "platform/rpc/deadline.h"
#include "platform/otel/tracer.h"

namespace oskel::server {

namespace pb = google::protobuf;
using SysClock = std::chrono::system_clock;


struct LoopCalls::State {
  std::string method;
  std::unique_ptr<pb::Message> request;
  gateway::Metadata metadata;
  std::optional<SysClock::time_point> deadline;
  std::shared_ptr<gateway::CancelSignal> cancel;
  Done done;
  rpc::CallContext ctx;
  std::shared_ptr<otel::Span> span;
  bool finished = false;
  std::function<void()> cancelRead;
};

LoopCalls::LoopCalls(EventLoops& loops, std::vector<service::LoopOskel*> services, service::FooterTheme* theme,
                     const rpc::UnaryServerInterceptor* auth, Options options)
    : loops_(loops), services_(std::move(services)), theme_(theme), auth_(auth), options_(options) {}

bool LoopCalls::Serves(const std::string& method) const {
  return service::LoopOskel::Serves(method) || (theme_ && service::FooterTheme::Serves(method));
}

grpc::Status LoopCalls::Unimplemented(const std::string& method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + method);
}

std::shared_ptr<LoopCalls::State> LoopCalls::makeState(const std::string& method,
                                                       std::unique_ptr<pb::Message> request,
                                                       gateway::Metadata metadata,
                                                       std::optional<std::chrono::nanoseconds> timeout, Done done,
                                                       std::shared_ptr<gateway::CancelSignal> cancel) {
  auto state = std::make_shared<State>();
  state->method = method;
  state->request = std::move(request);
  state->metadata = std::move(metadata);
  state->deadline = rpc::DeadlineAfter<SysClock>(timeout ? *timeout : options_.default_timeout);
  state->cancel = std::move(cancel);
  state->done = std::move(done);
  return state;
}

void LoopCalls::Call(const std::string& method, std::unique_ptr<pb::Message> request,
                     gateway::Metadata metadata, std::optional<std::chrono::nanoseconds> timeout, Done done,
                     std::shared_ptr<gateway::CancelSignal> cancel) {
  if (!Serves(method)) return done(Unimplemented(method), nullptr);
  auto state = makeState(method, std::move(request), std::move(metadata), timeout, std::move(done), std::move(cancel));
  const int here = loops_.Current();
  if (here >= 0) return run(here, std::move(state));
  const int there = loops_.NextIndex();
  boost::asio::post(loops_.at(there), [this, there, state = std::move(state)]() mutable { run(there, std::move(state)); });
}

void LoopCalls::CallOn(size_t affinity, const std::string& method, std::unique_ptr<pb::Message> request,
                       gateway::Metadata metadata, std::optional<std::chrono::nanoseconds> timeout, Done done,
                       std::shared_ptr<gateway::CancelSignal> cancel) {
  if (!Serves(method)) return done(Unimplemented(method), nullptr);
  auto state = makeState(method, std::move(request), std::move(metadata), timeout, std::move(done), std::move(cancel));
  // A call that reads nothing finishes on the calling thread.
  if (service::LoopOskel::IsVersion(method)) return run(-1, std::move(state));
  const int there = static_cast<int>(affinity % static_cast<size_t>(loops_.size()));
  boost::asio::post(loops_.at(there), [this, there, state = std::move(state)]() mutable { run(there, std::move(state)); });
}

namespace {

// As over the port: a caller gone or past its deadline gets that status,
// before the method runs and whatever it answered.
std::optional<grpc::Status> Ended(const gateway::CancelSignal* cancel, const std::optional<SysClock::time_point>& deadline) {
  if (cancel && cancel->cancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
  if (deadline && SysClock::now() >= *deadline) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  return std::nullopt;
}

}  // namespace

void LoopCalls::run(int loop, std::shared_ptr<State> state) {
  auto finish = [this, state](grpc::Status status, std::shared_ptr<const rpc::Reply> reply) {
    if (state->finished) return;
    state->finished = true;
    if (auto st = Ended(state->cancel.get(), state->deadline)) {
      status = *st;
      reply.reset();
    } else if (status.ok()) {
      if (!reply || !reply->BytesOk()) {
        status = grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error while marshaling the response");
        reply.reset();
      } else if (reply->Bytes()->size() > options_.max_reply_size) {
        status = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                              fmt::format("Sent message larger than max ({} vs. {})", reply->Bytes()->size(),
                                          options_.max_reply_size));
        reply.reset();
      }
    }
    if (state->span) otel::grpctrace::EndServerSpan(*state->span, status);
    Done done = std::move(state->done);
    state->cancelRead = nullptr;
    done(std::move(status), std::move(reply));
  };
  if (auto st = Ended(state->cancel.get(), state->deadline)) return finish(*st, nullptr);
  const bool theme = theme_ && service::FooterTheme::Serves(state->method);

  rpc::CallContext& ctx = state->ctx;
  ctx.SetMetadataPresent();
  // The call's context takes the metadata over: nothing else reads it.
  for (auto& [key, value] : state->metadata) ctx.AddMetadata(std::move(key), std::move(value));
  state->metadata.clear();
  if (state->deadline) ctx.SetDeadline(*state->deadline);
  if (state->cancel) ctx.SetCancelCheck([cancel = state->cancel] { return cancel->cancelled(); });

  // The call's server span, its parent from the incoming trace context.
  if (otel::TracingEnabled()) {
    std::multimap<grpc::string_ref, grpc::string_ref> md;
    for (const auto& [k, v] : ctx.AllMetadata()) md.emplace(grpc::string_ref(k), grpc::string_ref(v));
    state->span = otel::grpctrace::StartServerSpan(md, state->method).span;
  }

  // Authentication admits the call by calling on; without it set up no
  // call is admitted.
  if (!auth_ || !*auth_) {
    return finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "authentication is not set up"), nullptr);
  }
  {
    bool admitted = false;
    rpc::UnaryServerInfo info{nullptr, state->method};
    rpc::MessageResult r = (*auth_)(ctx, *state->request, info,
                                    [&admitted](rpc::CallContext&, const pb::Message&) {
                                      // The reply is made by the method, after this check.
                                      admitted = true;
                                      return rpc::MessageResult::Ok(nullptr);
                                    });
    if (!admitted) return finish(r.ok() ? grpc::Status(grpc::StatusCode::INTERNAL, "call not admitted") : r.status(), nullptr);
  }

  if (loop < 0) return finish(grpc::Status::OK, service::LoopOskel::Version());

  if (theme) {
    // The theme service answers on one of gRPC's threads; the call ends on
    // its loop. Its client span is a child of the call's span.
    boost::asio::io_context& io = loops_.at(loop);
    std::optional<otel::Scope> traced;
    if (state->span) traced.emplace(otel::Context().WithSpan(state->span));
    state->cancelRead = theme_->Call(state->deadline, [&io, finish](grpc::Status status,
                                                                    std::unique_ptr<service::FooterTheme::Reply> r) {
      std::shared_ptr<const rpc::Reply> reply;
      if (r) reply = std::make_shared<const rpc::Reply>(std::shared_ptr<const pb::Message>(std::move(r)));
      boost::asio::post(io, [finish, status = std::move(status), reply = std::move(reply)]() mutable {
        finish(std::move(status), std::move(reply));
      });
    });
    watchCancel(loop, state);
    return;
  }

  std::optional<std::chrono::steady_clock::time_point> steadyDeadline;
  if (state->deadline) {
    steadyDeadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(*state->deadline - SysClock::now());
  }
  {
    // The reads the method starts are children of the call's span.
    std::optional<otel::Scope> traced;
    if (state->span) traced.emplace(otel::Context().WithSpan(state->span));
    state->cancelRead = services_[static_cast<size_t>(loop)]->Invoke(state->method, ctx, *state->request,
                                                                       steadyDeadline, finish);
  }
  watchCancel(loop, state);
}

void LoopCalls::watchCancel(int loop, const std::shared_ptr<State>& state) {
  if (state->cancelRead && state->cancel && !state->finished) {
    boost::asio::io_context& io = loops_.at(loop);
    state->cancel->OnCancel([&io, weak = std::weak_ptr<State>(state)] {
      boost::asio::post(io, [weak] {
        auto s = weak.lock();
        if (s && !s->finished && s->cancelRead) s->cancelRead();
      });
    });
  }
}

}  // namespace oskel::server
