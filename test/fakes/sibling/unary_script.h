#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace oskel::fakes {

class ScriptBase;

// The scripts of one fake service, so the host can wake every waiting call
// when it stops.
class ScriptRegistry {
 public:
  void Register(ScriptBase* s) { scripts_.push_back(s); }
  void ReleaseAll();
  void ResetAll();
  // Every method of the service waits `d` before it answers (see Delay).
  void DelayAll(std::chrono::milliseconds d);
  // Whether the methods keep each call's request and metadata (the default)
  // or only count the calls, for fakes serving very many calls.
  void KeepRequestsAll(bool keep);

 private:
  std::vector<ScriptBase*> scripts_;
};

class ScriptBase {
 public:
  virtual ~ScriptBase() = default;
  // Wakes every call that hangs or waits out a delay; later calls no longer wait.
  virtual void Release() = 0;
  // Back to the default behaviour with no recorded calls.
  virtual void Reset() = 0;
  virtual void Delay(std::chrono::milliseconds d) = 0;
  virtual void KeepRequests(bool keep) = 0;
};

inline void ScriptRegistry::ReleaseAll() {
  for (auto* s : scripts_) s->Release();
}
inline void ScriptRegistry::ResetAll() {
  for (auto* s : scripts_) s->Reset();
}
inline void ScriptRegistry::DelayAll(std::chrono::milliseconds d) {
  for (auto* s : scripts_) s->Delay(d);
}
inline void ScriptRegistry::KeepRequestsAll(bool keep) {
  for (auto* s : scripts_) s->KeepRequests(keep);
}

// Client metadata of one call, as the fake received it.
using CallMetadata = std::multimap<std::string, std::string>;

// The behaviour of one unary method of a fake, set by the test, and the
// requests it received. Unscripted methods answer with an empty response.
// Thread-safe: calls may arrive while the test reads or rescripts.
template <class Req, class Resp>
class UnaryScript final : public ScriptBase {
 public:
  using Handler = std::function<grpc::Status(const Req&, Resp*)>;

  explicit UnaryScript(ScriptRegistry* registry) { registry->Register(this); }

  // Every call is answered with `reply`.
  void Reply(Resp reply) {
    std::lock_guard<std::mutex> l(mu_);
    mode_ = Mode::kReply;
    reply_ = std::move(reply);
  }
  // Every call fails with `status` (which should not be OK).
  void Fail(grpc::Status status) {
    std::lock_guard<std::mutex> l(mu_);
    mode_ = Mode::kFail;
    status_ = std::move(status);
  }
  void Fail(grpc::StatusCode code, std::string message) { Fail(grpc::Status(code, std::move(message))); }
  // Every call is answered with `partial` and then fails with `status`, as a
  // server that sent a message before its error. Only a fake whose methods
  // are registered by name (NamedUnaryService) sends the message: the
  // handlers of a generated service send none with an error status.
  void ReplyThenFail(Resp partial, grpc::Status status) {
    std::lock_guard<std::mutex> l(mu_);
    mode_ = Mode::kReplyThenFail;
    reply_ = std::move(partial);
    status_ = std::move(status);
  }
  // Every call is answered by `handler`: it fills the response or returns an error.
  void Handle(Handler handler) {
    std::lock_guard<std::mutex> l(mu_);
    mode_ = Mode::kHandle;
    handler_ = std::move(handler);
  }
  // Calls are never answered: each waits until its caller cancels it or its
  // deadline passes, or the fake is released (then it fails CANCELLED).
  void Hang() {
    std::lock_guard<std::mutex> l(mu_);
    mode_ = Mode::kHang;
  }
  // Each call waits this long before it is answered as scripted (a caller's
  // cancellation or deadline ends the wait early).
  void Delay(std::chrono::milliseconds d) override {
    std::lock_guard<std::mutex> l(mu_);
    delay_ = d;
  }
  // With false, calls are only counted: Requests, LastRequest and Metadata
  // no longer grow.
  void KeepRequests(bool keep) override {
    std::lock_guard<std::mutex> l(mu_);
    keepRequests_ = keep;
  }

  // Calls received so far (since the last Reset).
  std::size_t Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  std::vector<Req> Requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  // The last request; an empty one when none came.
  Req LastRequest() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_.empty() ? Req() : requests_.back();
  }
  std::vector<CallMetadata> Metadata() const {
    std::lock_guard<std::mutex> l(mu_);
    return metadata_;
  }
  // Number of calls that have reached the fake and still wait (hang or delay).
  std::size_t Waiting() const {
    std::lock_guard<std::mutex> l(mu_);
    return waiting_;
  }

  void Release() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  void Reset() override {
    std::lock_guard<std::mutex> l(mu_);
    mode_ = Mode::kDefault;
    reply_ = Resp();
    status_ = grpc::Status::OK;
    handler_ = nullptr;
    delay_ = std::chrono::milliseconds(0);
    calls_ = 0;
    requests_.clear();
    metadata_.clear();
  }

  // Serves one call; the fake service's method forwards here.
  grpc::Status Serve(grpc::ServerContext* ctx, const Req* in, Resp* out) {
    bool withMessage = false;
    return Serve(ctx, in, out, &withMessage);
  }
  // The same, telling whether `out` goes to the caller also with an error status.
  grpc::Status Serve(grpc::ServerContext* ctx, const Req* in, Resp* out, bool* withMessage) {
    *withMessage = false;
    const auto arrived = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> l(mu_);
    ++calls_;
    if (keepRequests_) {
      requests_.push_back(*in);
      CallMetadata md;
      for (const auto& [k, v] : ctx->client_metadata())
        md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      metadata_.push_back(std::move(md));
    }

    if (delay_.count() > 0) {
      const auto until = arrived + delay_;
      if (!WaitUntil(l, ctx, [&] { return std::chrono::steady_clock::now() >= until; }, until))
        return grpc::Status(grpc::StatusCode::CANCELLED, "call given up while the fake delayed it");
    }
    switch (mode_) {
      case Mode::kDefault:
        return grpc::Status::OK;
      case Mode::kReply:
        *out = reply_;
        return grpc::Status::OK;
      case Mode::kFail:
        return status_;
      case Mode::kReplyThenFail:
        *out = reply_;
        *withMessage = true;
        return status_;
      case Mode::kHandle: {
        Handler h = handler_;
        l.unlock();
        return h(*in, out);
      }
      case Mode::kHang:
        WaitUntil(l, ctx, [] { return false; });
        return grpc::Status(grpc::StatusCode::CANCELLED, "the fake never answers");
    }
    return grpc::Status::OK;
  }

 private:
  enum class Mode { kDefault, kReply, kFail, kReplyThenFail, kHandle, kHang };

  // Waits until `done` holds (true) or the call is cancelled or the script
  // released (false). Cancellation is polled: the server context offers no
  // wake-up for synchronous handlers. A wait that `done` ends at a known time
  // gives it as `wakeAt`, so a delay shorter than the poll is kept exactly.
  template <class Done>
  bool WaitUntil(std::unique_lock<std::mutex>& l, grpc::ServerContext* ctx, Done done,
                 std::chrono::steady_clock::time_point wakeAt = std::chrono::steady_clock::time_point::max()) {
    constexpr auto kPoll = std::chrono::milliseconds(5);
    constexpr auto kSpin = std::chrono::microseconds(300);
    ++waiting_;
    bool ok = true;
    while (!done()) {
      if (released_ || ctx->IsCancelled()) {
        ok = false;
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (wakeAt - now <= kSpin) {
        // Waking from a sleep can take far longer than the wait itself:
        // the last stretch is spun, without the lock.
        l.unlock();
        while (std::chrono::steady_clock::now() < wakeAt) std::this_thread::yield();
        l.lock();
        continue;
      }
      cv_.wait_until(l, wakeAt - now < kPoll ? wakeAt - kSpin : now + kPoll);
    }
    --waiting_;
    return ok;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::kDefault;
  Resp reply_;
  grpc::Status status_;
  Handler handler_;
  std::chrono::milliseconds delay_{0};
  bool keepRequests_ = true;
  std::size_t calls_ = 0;
  bool released_ = false;
  std::size_t waiting_ = 0;
  std::vector<Req> requests_;
  std::vector<CallMetadata> metadata_;
};

// Declares a fake's override of one unary method that forwards to its script.
#define OSKEL_FAKE_UNARY(Method, Req, Resp)                                        \
  grpc::Status Method(grpc::ServerContext* ctx, const Req* in, Resp* out) override { \
    return script.Method.Serve(ctx, in, out);                                        \
  }

}  // namespace oskel::fakes
