#pragma once
// Answers the REST gateway's calls inside the process. Each call runs
// through the registered service exactly as one that came in through the
// port: the method decodes its payload, then the server's interceptors
// (tracing, authentication) and the handler run with the call's metadata,
// deadline and cancellation. Calls run on a pool of their own, never on the
// threads that serve connections, so a slow database holds no socket's I/O.
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "platform/gateway/invoker.h"
#include "platform/rpc/service.h"

namespace oskel::server {

class LocalCalls final : public gateway::UnaryInvoker {
 public:
  struct Options {
    int threads = 16;
    // Deadline of a call whose request carries no Grpc-Timeout.
    std::chrono::milliseconds default_timeout = std::chrono::seconds(60);
    // Largest reply handed back, as the gRPC server's send limit.
    size_t max_reply_size = 20 * 1024 * 1024;
  };

  // `service` must outlive this object.
  LocalCalls(const rpc::DescribedService& service, Options options);
  // Waits for the calls in flight; later calls are not run.
  void Drain();
  ~LocalCalls() override;

  void Call(const std::string& method, std::string request, const gateway::Metadata& metadata,
            std::optional<std::chrono::nanoseconds> timeout, Done done,
            std::shared_ptr<gateway::CancelSignal> cancel = nullptr) override;

 private:
  const rpc::DescribedService& service_;
  Options options_;
  boost::asio::thread_pool pool_;
};

}  // namespace oskel::server
