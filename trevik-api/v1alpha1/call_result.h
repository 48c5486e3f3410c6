#pragma once

// The outcome of one unary call: either the response or the call's error,
// never both.

#include <grpcpp/support/status.h>

#include <memory>
#include <utility>

namespace trevik::io::api::v1alpha1 {

template <typename Response>
class CallResult {
 public:
  static CallResult Ok(std::unique_ptr<Response> response) {
    return CallResult(std::move(response), grpc::Status::OK);
  }
  // An OK status carries no response, so it is not an error: it is turned
  // into UNKNOWN rather than reported as a success without a response.
  static CallResult Error(grpc::Status status) {
    if (status.ok()) {
      status = grpc::Status(grpc::StatusCode::UNKNOWN, "call failed without a status");
    }
    return CallResult(nullptr, std::move(status));
  }

  bool ok() const { return response_ != nullptr; }
  explicit operator bool() const { return ok(); }

  // The call's error; OK when there is a response.
  const grpc::Status& status() const { return status_; }

  // The response; only valid when ok().
  const Response& response() const { return *response_; }
  Response& response() { return *response_; }
  const Response* operator->() const { return response_.get(); }
  Response* operator->() { return response_.get(); }

  // Hands the response to the caller; the result holds none afterwards.
  std::unique_ptr<Response> TakeResponse() { return std::move(response_); }

 private:
  CallResult(std::unique_ptr<Response> response, grpc::Status status)
      : response_(std::move(response)), status_(std::move(status)) {}

  std::unique_ptr<Response> response_;
  grpc::Status status_;
};

// Runs `invoke(Response*)`, which fills the response and returns the call's
// status, on a new response message: the response on success, the status
// alone on failure (a partly filled response is dropped).
template <typename Response, typename Invoke>
CallResult<Response> CallUnary(Invoke&& invoke) {
  auto response = std::make_unique<Response>();
  grpc::Status status = std::forward<Invoke>(invoke)(response.get());
  if (!status.ok()) {
    return CallResult<Response>::Error(std::move(status));
  }
  return CallResult<Response>::Ok(std::move(response));
}

}  // namespace trevik::io::api::v1alpha1
