#pragma once
// Answers calls on the server's event loops. A call is run on the loop of
// the thread that makes it (a REST session's loop), or, from any other
// thread, on the next loop in turn, in named steps: its server span (trace),
// authentication (admit, with the call's metadata, deadline and
// cancellation as over the port), then the method (invoke). The snapshot
// methods and the version method are answered on the loop itself
// (service::LoopOskel), the footer-theme method by a call to the theme
// service that holds no thread while it waits (service::FooterTheme). Any
// other method is answered UNIMPLEMENTED where it arrives, before it goes to
// a loop.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/server/event_loops.h"
#include "pkg/service/footer_theme.h"
#include "pkg/service/loop_service.h"
#include "platform/gateway/invoker.h"
#include "platform/rpc/admission.h"

namespace oskel::server {

class LoopCalls final : public gateway::MessageInvoker {
 public:
  struct Options {
    // Deadline of a call whose request carries no Grpc-Timeout.
    std::chrono::milliseconds default_timeout = std::chrono::seconds(60);
    // Largest reply handed back, as the gRPC server's send limit.
    size_t max_reply_size = 20 * 1024 * 1024;
  };

  // `services[i]` answers on loop i. `admission` is read at each call (it
  // may be filled after construction, before anything is served; while it
  // is empty every call is refused). Everything borrowed must outlive this
  // object.
  LoopCalls(EventLoops& loops, std::vector<service::LoopOskel*> services, service::FooterTheme* theme,
            const rpc::Admission* admission, Options options);

  // Whether `method` (a full gRPC method name) is answered here; any other
  // is answered Unimplemented(method).
  bool Serves(const std::string& method) const;
  static grpc::Status Unimplemented(const std::string& method);

  void Call(const std::string& method, std::unique_ptr<google::protobuf::Message> request,
            gateway::Metadata metadata, std::optional<std::chrono::nanoseconds> timeout, Done done,
            std::shared_ptr<gateway::CancelSignal> cancel = nullptr) override;

  // The same from outside the loops, on the loop `affinity` picks: calls of
  // one connection go to one loop, where they share reads.
  void CallOn(size_t affinity, const std::string& method, std::unique_ptr<google::protobuf::Message> request,
              gateway::Metadata metadata, std::optional<std::chrono::nanoseconds> timeout, Done done,
              std::shared_ptr<gateway::CancelSignal> cancel);

 private:
  struct State;
  std::shared_ptr<State> makeState(const std::string& method, std::unique_ptr<google::protobuf::Message> request,
                                   gateway::Metadata metadata, std::optional<std::chrono::nanoseconds> timeout,
                                   Done done, std::shared_ptr<gateway::CancelSignal> cancel);
  // The steps of a call on loop `loop` (-1: a call that reads nothing, on
  // the calling thread).
  void run(int loop, std::shared_ptr<State> state);
  void trace(State& state);
  void admit(int loop, const std::shared_ptr<State>& state);
  void invoke(int loop, const std::shared_ptr<State>& state);
  // Ends the call once: the caller's end (gone, past its deadline) over the
  // method's outcome, then the reply's checks, the span, `done`.
  void finish(const std::shared_ptr<State>& state, grpc::Status status, std::shared_ptr<const rpc::Reply> reply);
  // Once the caller goes away, the call's read (or outgoing call) is cancelled.
  void watchCancel(int loop, const std::shared_ptr<State>& state);

  EventLoops& loops_;
  std::vector<service::LoopOskel*> services_;
  service::FooterTheme* theme_;
  const rpc::Admission* admission_;
  Options options_;
};

}  // namespace oskel::server
