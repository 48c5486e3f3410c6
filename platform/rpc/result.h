#pragma once

#include <grpcpp/support/status.h>

#include <memory>
#include <utility>

namespace oskel::rpc {

// The outcome of a call: a response or an error, never both. A failed call
// carries no response; a successful one always carries one.
template <typename T>
class Result {
 public:
  static Result Ok(std::unique_ptr<T> response) { return Result(std::move(response), grpc::Status::OK); }
  static Result Err(grpc::Status status) {
    if (status.ok()) status = grpc::Status(grpc::StatusCode::UNKNOWN, "error reported without a code");
    return Result(nullptr, std::move(status));
  }

  // From a call's status and the response it filled: the response is kept
  // only when the call succeeded.
  static Result From(grpc::Status status, std::unique_ptr<T> response) {
    if (!status.ok()) return Err(std::move(status));
    return Ok(std::move(response));
  }

  // A successful call. A null response is treated as a failed call.
  explicit Result(std::unique_ptr<T> response) : response_(std::move(response)) {
    if (!response_) status_ = grpc::Status(grpc::StatusCode::UNKNOWN, "no response");
  }
  // A failed call. An OK status without a response would be both and neither,
  // so it is reported as an unknown failure.
  explicit Result(grpc::Status error) : status_(std::move(error)) {
    if (status_.ok()) status_ = grpc::Status(grpc::StatusCode::UNKNOWN, "no response");
  }

  template <typename U>
  Result(Result<U>&& other) : response_(std::move(other).TakeResponse()), status_(other.status()) {}

  bool ok() const { return status_.ok() && response_ != nullptr; }
  explicit operator bool() const { return ok(); }
  // OK for a successful call, else the call's error unchanged.
  const grpc::Status& status() const { return status_; }

  const T* response() const { return response_.get(); }
  T* response() { return response_.get(); }
  // The response; only valid when ok().
  T& value() { return *response_; }
  const T& value() const { return *response_; }
  T* operator->() { return response_.get(); }
  const T* operator->() const { return response_.get(); }
  T& operator*() { return *response_; }
  const T& operator*() const { return *response_; }

  // Hands the response over to the caller (null on a failed call).
  std::unique_ptr<T> TakeResponse() && { return std::move(response_); }
  std::unique_ptr<T> Take() { return std::move(response_); }

 private:
  template <typename U>
  friend class Result;
  Result(std::unique_ptr<T> r, grpc::Status s) : response_(std::move(r)), status_(std::move(s)) {
    if (status_.ok() && !response_) status_ = grpc::Status(grpc::StatusCode::INTERNAL, "no response");
  }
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
