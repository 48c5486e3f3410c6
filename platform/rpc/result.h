#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

namespace oskel::rpc {

// The outcome of a call: a response or an error, never both. A failed call
// carries no response; a successful one always carries one. A response may
// be shared and immutable (a reply kept for many calls): reading it costs
// nothing, and the first mutable access makes the caller's own copy.
template <typename T>
class Result {
 public:
  static Result Ok(std::unique_ptr<T> response) { return Result(std::move(response), grpc::Status::OK); }
  static Result Shared(std::shared_ptr<const T> response) {
    Result r(nullptr, grpc::Status::OK, std::move(response));
    return r;
  }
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
  Result(Result<U>&& other)
      : response_(std::move(other.response_)), shared_(std::move(other.shared_)), status_(other.status_) {}

  bool ok() const { return status_.ok(); }
  const grpc::Status& status() const { return status_; }
  const T* response() const { return response_ ? response_.get() : shared_.get(); }
  T* response() {
    own();
    return response_.get();
  }
  const T* operator->() const { return response(); }
  T* operator->() { return response(); }
  std::unique_ptr<T> TakeResponse() {
    own();
    return std::move(response_);
  }
  explicit operator bool() const { return ok(); }

 private:
  template <typename U>
  friend class Result;
  Result(std::unique_ptr<T> r, grpc::Status s, std::shared_ptr<const T> shared = nullptr)
      : response_(std::move(r)), shared_(std::move(shared)), status_(std::move(s)) {
    if (status_.ok() && !response_ && !shared_) status_ = grpc::Status(grpc::StatusCode::INTERNAL, "no response");
  }

  // Replaces a shared response by a copy of the caller's own.
  void own() {
    if (!shared_) return;
    if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
      response_.reset(static_cast<T*>(shared_->New()));
      response_->CopyFrom(*shared_);
    } else if constexpr (std::is_copy_constructible_v<T>) {
      response_ = std::make_unique<T>(*shared_);
    } else {
      std::abort();  // only copyable responses are ever shared
    }
    shared_.reset();
  }

  std::unique_ptr<T> response_;
  std::shared_ptr<const T> shared_;
  grpc::Status status_;
};

}  // namespace oskel::rpc
