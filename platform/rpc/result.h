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

  template <typename U>
  Result(Result<U>&& other) : response_(std::move(other).TakeResponse()), status_(other.status()) {}

  bool ok() const { return status_.ok(); }
  const grpc::Status& status() const { return status_; }
  const T* response() const { return response_.get(); }
  T* response() { return response_.get(); }
  std::unique_ptr<T> TakeResponse() && { return std::move(response_); }

 private:
  template <typename U>
  friend class Result;
  Result(std::unique_ptr<T> r, grpc::Status s) : response_(std::move(r)), status_(std::move(s)) {
    if (status_.ok() && !response_) status_ = grpc::Status(grpc::StatusCode::INTERNAL, "no response");
  }
  std::unique_ptr<T> response_;
  grpc::Status status_;
};

}  // namespace oskel::rpc
