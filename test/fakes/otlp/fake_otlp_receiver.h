#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace oskel::fakes {

// An in-process OTLP/gRPC trace receiver on a free loopback port. It records
// every Export request with its metadata and can fail, answer with a partial
// success, or hold requests until released.
class FakeOtlpReceiver final
    : public opentelemetry::proto::collector::trace::v1::TraceService::Service {
 public:
  using Request = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
  using Response = opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse;
  using Span = opentelemetry::proto::trace::v1::Span;

  FakeOtlpReceiver();
  ~FakeOtlpReceiver() override;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string endpoint() const { return "http://" + address(); }

  std::vector<Request> requests() const;
  std::vector<std::multimap<std::string, std::string>> metadata() const;
  // Every span received, in order.
  std::vector<Span> spans() const;

  // Wait until that many spans (requests, held requests) arrived; false when
  // the guard passes first (a broken test, not a slow one).
  bool WaitForSpans(size_t n, std::chrono::seconds guard = std::chrono::seconds(20));
  bool WaitForRequests(size_t n, std::chrono::seconds guard = std::chrono::seconds(20));
  bool WaitForHeld(size_t n, std::chrono::seconds guard = std::chrono::seconds(20));

  // Answers every later request with status (recorded all the same).
  void FailWith(grpc::Status status);
  void PartialSuccess(int64_t rejected, std::string message);
  // Holds later requests in the handler until Release.
  void Hold();
  void Release();

  grpc::Status Export(grpc::ServerContext* context, const Request* request,
                      Response* response) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<std::multimap<std::string, std::string>> metadata_;
  size_t span_count_ = 0;
  size_t held_ = 0;
  bool hold_ = false;
  grpc::Status status_;
  std::unique_ptr<Response> partial_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace oskel::fakes
