/*
 * Runs a gRPC trace service inside the test process and stores what its clients send. Export runs
 * on gRPC's own threads, records under one mutex and then signals one condition variable, on which
 * the Wait methods block in the test's thread. The getters copy under the same mutex, so a test
 * can read while requests still arrive. Hold parks Export before it records: a held request counts
 * for WaitForHeld, but not for WaitForRequests or WaitForSpans until Release lets it through.
 */
#include "test/fakes/otlp/fake_otlp_receiver.h"

#include <stdexcept>

namespace oskel::fakes {

FakeOtlpReceiver::FakeOtlpReceiver() {
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port, which BuildAndStart writes to port_.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(this);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("fake OTLP receiver: cannot listen");
}

FakeOtlpReceiver::~FakeOtlpReceiver() {
  // Wakes handlers parked by Hold, which would otherwise keep Shutdown waiting until its
  // five-second deadline.
  Release();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
}

std::vector<FakeOtlpReceiver::Request> FakeOtlpReceiver::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::multimap<std::string, std::string>> FakeOtlpReceiver::metadata() const {
  std::lock_guard lock(mu_);
  return metadata_;
}

std::vector<FakeOtlpReceiver::Span> FakeOtlpReceiver::spans() const {
  std::lock_guard lock(mu_);
  std::vector<Span> out;
  for (const auto& r : requests_)
    for (const auto& rs : r.resource_spans())
      for (const auto& ss : rs.scope_spans())
        for (const auto& s : ss.spans()) out.push_back(s);
  return out;
}

bool FakeOtlpReceiver::WaitForSpans(size_t n, std::chrono::seconds guard) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, guard, [&] { return span_count_ >= n; });
}

bool FakeOtlpReceiver::WaitForRequests(size_t n, std::chrono::seconds guard) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, guard, [&] { return requests_.size() >= n; });
}

bool FakeOtlpReceiver::WaitForHeld(size_t n, std::chrono::seconds guard) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, guard, [&] { return held_ >= n; });
}

void FakeOtlpReceiver::FailWith(grpc::Status status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

void FakeOtlpReceiver::PartialSuccess(int64_t rejected, std::string message) {
  std::lock_guard lock(mu_);
  partial_ = std::make_unique<Response>();
  partial_->mutable_partial_success()->set_rejected_spans(rejected);
  partial_->mutable_partial_success()->set_error_message(std::move(message));
}

void FakeOtlpReceiver::Hold() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void FakeOtlpReceiver::Release() {
  std::lock_guard lock(mu_);
  hold_ = false;
  cv_.notify_all();
}

grpc::Status FakeOtlpReceiver::Export(grpc::ServerContext* context, const Request* request,
                                      Response* response) {
  std::unique_lock lock(mu_);
  if (hold_) {
    ++held_;
    cv_.notify_all();
    // The wait gives up mu_, so further requests can be held and Release can get in.
    cv_.wait(lock, [&] { return !hold_ || context->IsCancelled(); });
    --held_;
  }
  std::multimap<std::string, std::string> md;
  for (const auto& [k, v] : context->client_metadata())
    md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  requests_.push_back(*request);
  metadata_.push_back(std::move(md));
  // A running total spares WaitForSpans a walk over the requests: scopes with 3 and 2 spans add 5.
  for (const auto& rs : request->resource_spans())
    for (const auto& ss : rs.scope_spans()) span_count_ += ss.spans_size();
  cv_.notify_all();
  if (partial_) *response = *partial_;
  return status_;
}

}  // namespace oskel::fakes
