#pragma once

#include <grpcpp/support/status.h>

#include <memory>
#include <utility>

namespace oskel::rpc {

// The outcome of one unary call: either the response or the call's error,
// never both. A failed call carries no partly filled response.
template <class T>
class Result {
 public:
  // A successful call. A null response is treated as a failed call.
  explicit Result(std::unique_ptr<T> response) : response_(std::move(response)) {
    if (!response_) status_ = grpc::Status(grpc::StatusCode::UNKNOWN, "no response");
  }
  // A failed call. An OK status without a response would be both and neither,
  // so it is reported as an unknown failure.
  explicit Result(grpc::Status error) : status_(std::move(error)) {
    if (status_.ok()) status_ = grpc::Status(grpc::StatusCode::UNKNOWN, "no response");
  }

  bool ok() const { return response_ != nullptr; }
  explicit operator bool() const { return ok(); }

  // OK for a successful call, else the call's error unchanged.
  const grpc::Status& status() const { return status_; }

  // The response; only valid when ok().
  T& value() { return *response_; }
  const T& value() const { return *response_; }
  T* operator->() { return response_.get(); }
  const T* operator->() const { return response_.get(); }
  T& operator*() { return *response_; }
  const T& operator*() const { return *response_; }

  // Hands the response over to the caller (null on a failed call).
  std::unique_ptr<T> Take() { return std::move(response_); }

 private:
  std::unique_ptr<T> response_;
  grpc::Status status_;
};

// Runs one unary call into a freshly made response and turns its status into
// a Result. `invoke` has the shape grpc::Status(Response*).
template <class Response, class Invoke>
Result<Response> CallUnary(Invoke&& invoke) {
  auto response = std::make_unique<Response>();
  grpc::Status status = std::forward<Invoke>(invoke)(response.get());
  if (!status.ok()) return Result<Response>(std::move(status));
  return Result<Response>(std::move(response));
}

}  // namespace oskel::rpc
