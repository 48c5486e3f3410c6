/*
 * Takes a call through a chain of steps that may pause without holding a thread. Call and CallOn
 * build a shared State and pick a loop; run, trace, admit and invoke follow, and finish ends the
 * call from whichever step it stops at. Callbacks keep the State alive between steps. Its plain
 * fields have no lock, so work completed on other threads is posted back to the call's loop before
 * it touches them.
 */
#include "pkg/server/loop_calls.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "platform/otel/grpc_tracing.h"
#include "platform/rpc/deadline.h"
#include "platform/otel/tracer.h"

#include <atomic>
#include <thread>

namespace oskel::server {

namespace pb = google::protobuf;
using SysClock = std::chrono::system_clock;

// One call's data, shared by the callbacks of its steps. Apart from `deciding`, the fields rely on
// the steps following one another on one thread at a time.
struct LoopCalls::State {
  std::string method;
  std::unique_ptr<pb::Message> request;
  gateway::Metadata metadata;
  std::optional<SysClock::time_point> deadline;
  std::shared_ptr<gateway::CancelSignal> cancel;
  Done done;
  rpc::CallContext ctx;
  std::shared_ptr<otel::Span> span;
  // Set by the first finish; later ones return without effect.
  bool finished = false;
  // Empty until invoke has started the method, and emptied again by finish.
  std::function<void()> cancelRead;
  // Set while the admission runs on the call's thread: a decision made
  // inside it goes on at once, one made later is handed to the loop.
  std::atomic<std::thread::id> deciding{};
};

LoopCalls::LoopCalls(EventLoops& loops, std::vector<service::LoopOskel*> services, service::FooterTheme* theme,
                     const rpc::Admission* admission, Options options)
    : loops_(loops), services_(std::move(services)), theme_(theme), admission_(admission), options_(options) {}

// Without a theme service its method is not served, so invoke never gets a theme method it has no
// client for.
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
  // Made absolute here, so the time spent waiting for the loop and for admission counts against
  // it.
  state->deadline = rpc::DeadlineAfter<SysClock>(timeout ? *timeout : options_.default_timeout);
  state->cancel = std::move(cancel);
  state->done = std::move(done);
  return state;
}

void LoopCalls::Call(const std::string& method, std::unique_ptr<pb::Message> request,
                     gateway::Metadata metadata, std::optional<std::chrono::nanoseconds> timeout, Done done,
                     std::shared_ptr<gateway::CancelSignal> cancel) {
  // A refusal calls `done` on the calling thread, before Call returns.
  if (!Serves(method)) return done(Unimplemented(method), nullptr);
  auto state = makeState(method, std::move(request), std::move(metadata), timeout, std::move(done), std::move(cancel));
  // Negative when the calling thread runs no loop. On a loop the call starts at once, so `done`
  // may run before Call returns.
  const int here = loops_.Current();
  if (here >= 0) return run(here, std::move(state));
  const int there = loops_.NextIndex();
  // The index travels with the call, as run must use the service that belongs to the loop it is
  // on.
  boost::asio::post(loops_.at(there), [this, there, state = std::move(state)]() mutable { run(there, std::move(state)); });
}

void LoopCalls::CallOn(size_t affinity, const std::string& method, std::unique_ptr<pb::Message> request,
                       gateway::Metadata metadata, std::optional<std::chrono::nanoseconds> timeout, Done done,
                       std::shared_ptr<gateway::CancelSignal> cancel) {
  if (!Serves(method)) return done(Unimplemented(method), nullptr);
  auto state = makeState(method, std::move(request), std::move(metadata), timeout, std::move(done), std::move(cancel));
  // A call that reads nothing finishes on the calling thread.
  if (service::LoopOskel::IsVersion(method)) return run(-1, std::move(state));
  // With 4 loops, affinity 10 gives loop 2, and gives it again for each later call with that
  // affinity.
  const int there = static_cast<int>(affinity % static_cast<size_t>(loops_.size()));
  boost::asio::post(loops_.at(there), [this, there, state = std::move(state)]() mutable { run(there, std::move(state)); });
}

namespace {

// As over the port: a caller gone or past its deadline gets that status,
// before the method runs and whatever it answered.
std::optional<grpc::Status> Ended(const gateway::CancelSignal* cancel, const std::optional<SysClock::time_point>& deadline) {
  // Tested before the deadline, so a call both cancelled and late reports CANCELLED.
  if (cancel && cancel->cancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
  if (deadline && SysClock::now() >= *deadline) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  return std::nullopt;
}

}  // namespace

void LoopCalls::run(int loop, std::shared_ptr<State> state) {
  // Comes first, so a call that ended while queued gets no span and is not authenticated.
  if (auto st = Ended(state->cancel.get(), state->deadline)) return finish(state, *st, nullptr);
  rpc::CallContext& ctx = state->ctx;
  ctx.SetMetadataPresent();
  // The call's context takes the metadata over: nothing else reads it.
  for (auto& [key, value] : state->metadata) ctx.AddMetadata(std::move(key), std::move(value));
  state->metadata.clear();
  if (state->deadline) ctx.SetDeadline(*state->deadline);
  // Captures the signal and not the state: the context lives in the state, so a captured state
  // would hold itself alive.
  if (state->cancel) ctx.SetCancelCheck([cancel = state->cancel] { return cancel->cancelled(); });
  // A refused call has its span too, ended with the refusal.
  trace(*state);
  admit(loop, state);
}

// The call's server span, its parent from the incoming trace context.
void LoopCalls::trace(State& state) {
  // The span then stays null, which invoke and finish test for.
  if (!otel::TracingEnabled()) return;
  std::multimap<grpc::string_ref, grpc::string_ref> md;
  // string_ref copies nothing: the metadata strings have to outlive `md`.
  for (const auto& [k, v] : state.ctx.AllMetadata()) md.emplace(grpc::string_ref(k), grpc::string_ref(v));
  state.span = otel::grpctrace::StartServerSpan(md, state.method).span;
}

// Authentication decides; without it set up no call is admitted.
void LoopCalls::admit(int loop, const std::shared_ptr<State>& state) {
  // Covers both a null pointer and an admission not yet filled in.
  if (!admission_ || !*admission_) {
    return finish(state, grpc::Status(grpc::StatusCode::UNAVAILABLE, "authentication is not set up"), nullptr);
  }
  // Must be set before the admission is called, since the decision may come inside that call and
  // compares its own thread with this one.
  state->deciding.store(std::this_thread::get_id());
  (*admission_)(state->ctx, state->method, [this, loop, state](grpc::Status status) {
    auto next = [this, loop, state, status = std::move(status)] {
      if (!status.ok()) return finish(state, status, nullptr);
      invoke(loop, state);
    };
    // Decided inside the admission, or for a call bound to no loop: on at
    // once. Decided later on another thread: on the call's loop.
    if (loop < 0 || state->deciding.load() == std::this_thread::get_id()) return next();
    boost::asio::post(loops_.at(loop), std::move(next));
  });
  // A default id equals no running thread's, so a decision made from here on is posted, even when
  // it comes from this same thread.
  state->deciding.store(std::thread::id());
}

void LoopCalls::invoke(int loop, const std::shared_ptr<State>& state) {
  auto finishing = [this, state](grpc::Status status, std::shared_ptr<const rpc::Reply> reply) {
    finish(state, std::move(status), std::move(reply));
  };
  // No loop means no service to ask: the version reply is built without one. The call has passed
  // admission by now like the others.
  if (loop < 0) return finishing(grpc::Status::OK, service::LoopOskel::Version());

  // What the method starts (the reads, the call to the theme service) are
  // children of the call's span.
  std::optional<otel::Scope> traced;
  if (state->span) traced.emplace(otel::Context().WithSpan(state->span));
  if (theme_ && service::FooterTheme::Serves(state->method)) {
    // The theme service answers on one of gRPC's threads; the call ends on
    // its loop.
    boost::asio::io_context& io = loops_.at(loop);
    // The callback runs off the loop, so it only wraps the reply and posts; finish then touches
    // the state on the loop. A failed call may bring no message, which leaves `reply` null.
    state->cancelRead = theme_->Call(state->deadline, [&io, finishing](grpc::Status status,
                                                                       std::unique_ptr<service::FooterTheme::Reply> r) {
      std::shared_ptr<const rpc::Reply> reply;
      if (r) reply = std::make_shared<const rpc::Reply>(std::shared_ptr<const pb::Message>(std::move(r)));
      boost::asio::post(io, [finishing, status = std::move(status), reply = std::move(reply)]() mutable {
        finishing(std::move(status), std::move(reply));
      });
    });
  } else {
    std::optional<std::chrono::steady_clock::time_point> steadyDeadline;
    if (state->deadline) {
      // The two clocks have unrelated epochs, so the time left is carried over, not the time
      // point: 60 s left becomes steady now plus 60 s, and a deadline already past stays in the
      // past.
      steadyDeadline = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(*state->deadline - SysClock::now());
    }
    state->cancelRead = services_[static_cast<size_t>(loop)]->Invoke(state->method, state->ctx, *state->request,
                                                                       steadyDeadline, finishing);
  }
  // Ends the scope once the method is started, so the span does not stay current for whatever this
  // thread does next.
  traced.reset();
  watchCancel(loop, state);
}

void LoopCalls::finish(const std::shared_ptr<State>& state, grpc::Status status,
                       std::shared_ptr<const rpc::Reply> reply) {
  if (state->finished) return;
  state->finished = true;
  // Checked again at the end: a caller that left meanwhile gets its own status, and even a good
  // reply is dropped.
  if (auto st = Ended(state->cancel.get(), state->deadline)) {
    status = *st;
    reply.reset();
  } else if (status.ok()) {
    // OK without a reply counts as a marshaling failure. BytesOk has to be tested before the size
    // check, which dereferences Bytes().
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
  // Placed after the checks so the span records the status the caller gets, not the one the method
  // gave.
  if (state->span) otel::grpctrace::EndServerSpan(*state->span, status);
  // Moved out, and `cancelRead` cleared, before `done` runs: a late callback may keep the state
  // alive, and what these two captured should not stay with it.
  Done done = std::move(state->done);
  state->cancelRead = nullptr;
  done(std::move(status), std::move(reply));
}

void LoopCalls::watchCancel(int loop, const std::shared_ptr<State>& state) {
  // The method may already have finished inside invoke, and then there is nothing left to cancel.
  if (state->cancelRead && state->cancel && !state->finished) {
    boost::asio::io_context& io = loops_.at(loop);
    // The state owns the signal, so a strong reference in the hook could keep both alive; the weak
    // one lets a finished call go.
    state->cancel->OnCancel([&io, weak = std::weak_ptr<State>(state)] {
      boost::asio::post(io, [weak] {
        auto s = weak.lock();
        // Tested again on the loop, since the call may have finished between the signal and this
        // task.
        if (s && !s->finished && s->cancelRead) s->cancelRead();
      });
    });
  }
}

}  // namespace oskel::server
