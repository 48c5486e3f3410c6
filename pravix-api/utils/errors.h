#pragma once

// Error values of the workspace SDK. Fixed values are made once at start and
// shared; callers recognise them by identity (`err == utils::BadToken`).

#include <cstdint>
#include <memory>
#include <string>

#include <grpcpp/support/status.h>

namespace oskel::pravix::utils {

// Anything an SDK operation can fail with.
class Failure {
 public:
  virtual ~Failure() = default;
  virtual std::string Error() const = 0;
};
using Err = std::shared_ptr<const Failure>;

// A failure that is just a text (a decoder's error, a remote call's status).
class TextFailure final : public Failure {
 public:
  explicit TextFailure(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};
Err NewError(std::string text);

// A remote call's error, its status unchanged. Its text is the gRPC error
// text "rpc error: code = <Name> desc = <message>".
class StatusFailure final : public Failure {
 public:
  explicit StatusFailure(grpc::Status status) : status_(std::move(status)) {}
  std::string Error() const override;
  const grpc::Status& status() const { return status_; }

 private:
  grpc::Status status_;
};
Err StatusError(grpc::Status status);

class SDKError final : public Failure {
 public:
  SDKError(uint32_t code, std::string message, Err cause = nullptr)
      : Code(code), Message(std::move(message)), Err_(std::move(cause)) {}

  // "SDK error: code: %d, message: %s[, err: %s]".
  std::string Error() const override;

  const uint32_t Code;
  const std::string Message;
  const Err Err_;
};

std::shared_ptr<const SDKError> newSDKError(uint32_t code, std::string message);

// An SDKError with the same code and message as `err` and `cause`; any other
// error comes back as it is.
Err WithError(const Err& err, Err cause);

extern const std::shared_ptr<const SDKError> GRPCInitError;
extern const std::shared_ptr<const SDKError> MetadataNotExits;
extern const std::shared_ptr<const SDKError> ErrorTokenNotFound;
extern const std::shared_ptr<const SDKError> BadToken;
extern const std::shared_ptr<const SDKError> TokenNoUsername;
extern const std::shared_ptr<const SDKError> TokenNoGroups;
extern const std::shared_ptr<const SDKError> TokenGroupsError;
extern const std::shared_ptr<const SDKError> LoadPermissionError;
extern const std::shared_ptr<const SDKError> PermissionFormatErr;
extern const std::shared_ptr<const SDKError> LoadMemberRolesError;
extern const std::shared_ptr<const SDKError> ClientNotStartedErr;
extern const std::shared_ptr<const SDKError> ResourceTypeEmptyErr;
extern const std::shared_ptr<const SDKError> InvalidWorkspaceResourceErr;

}  // namespace oskel::pravix::utils
