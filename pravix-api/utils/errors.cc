/*
 * Builds the SDK's error values and their texts and defines the fixed ones that callers compare by
 * pointer. The fixed values are created during this file's static initialisation, so an
 * initialiser in another source file may still find them null. WithError is the way to attach a
 * cause: it makes a new object and leaves the shared one as it was.
 */
#include "pravix-api/utils/errors.h"

namespace oskel::pravix::utils {

Err NewError(std::string text) { return std::make_shared<TextFailure>(std::move(text)); }

namespace {
// The number is the index, so the names must stay in the order of the gRPC codes 0 to 16: code 5
// gives "NotFound".
const char* CodeName(grpc::StatusCode code) {
  static const char* const kNames[] = {"OK",       "Canceled",          "Unknown",          "InvalidArgument",
                                       "DeadlineExceeded", "NotFound",   "AlreadyExists",    "PermissionDenied",
                                       "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
                                       "Unimplemented", "Internal",      "Unavailable",      "DataLoss",
                                       "Unauthenticated"};
  int c = static_cast<int>(code);
  // A number outside the table gets the same name as code 2, which keeps the index within bounds.
  return c >= 0 && c <= 16 ? kNames[c] : "Unknown";
}
}  // namespace

// A NOT_FOUND status with message "no folder" reads "rpc error: code = NotFound desc = no folder".
std::string StatusFailure::Error() const {
  return std::string("rpc error: code = ") + CodeName(status_.error_code()) + " desc = " + status_.error_message();
}

Err StatusError(grpc::Status status) { return std::make_shared<StatusFailure>(std::move(status)); }

std::string SDKError::Error() const {
  std::string out = "SDK error: code: " + std::to_string(Code) + ", message: " + Message;
  // The cause renders itself, so a cause that has its own cause adds a further ", err: " part.
  if (Err_) out += ", err: " + Err_->Error();
  return out;
}

std::shared_ptr<const SDKError> newSDKError(uint32_t code, std::string message) {
  return std::make_shared<const SDKError>(code, std::move(message));
}

// The result is a new object and no longer equals the fixed value it came from, so compare by
// identity before adding a cause. A cause that `err` already had is replaced, not chained. For a
// null `err` the cast yields null and null is returned, dropping the cause.
Err WithError(const Err& err, Err cause) {
  if (const auto* e = dynamic_cast<const SDKError*>(err.get()))
    return std::make_shared<const SDKError>(e->Code, e->Message, std::move(cause));
  return err;
}

// gRPC status codes by number.
const std::shared_ptr<const SDKError> GRPCInitError = newSDKError(14, "pravix grpc service init failed");
// In this list 3 is InvalidArgument, 13 Internal and 14 Unavailable.
const std::shared_ptr<const SDKError> MetadataNotExits = newSDKError(3, "metadata does not exist");
const std::shared_ptr<const SDKError> ErrorTokenNotFound = newSDKError(3, "metadata does not have authorization");
const std::shared_ptr<const SDKError> BadToken = newSDKError(3, "bad authorization string");
const std::shared_ptr<const SDKError> TokenNoUsername = newSDKError(3, "jwt token does not exist username");
const std::shared_ptr<const SDKError> TokenNoGroups = newSDKError(3, "jwt token does not exist groups");
const std::shared_ptr<const SDKError> TokenGroupsError = newSDKError(3, "jwt token parse groups error");
const std::shared_ptr<const SDKError> LoadPermissionError = newSDKError(13, "load permission err");
const std::shared_ptr<const SDKError> PermissionFormatErr =
    newSDKError(3, "permission cannot contain *. must like A.B.C");
const std::shared_ptr<const SDKError> LoadMemberRolesError = newSDKError(13, "load member roles error");
const std::shared_ptr<const SDKError> ClientNotStartedErr = newSDKError(13, "sdk has not been started");
const std::shared_ptr<const SDKError> ResourceTypeEmptyErr = newSDKError(3, "resource types cannot be empty");
const std::shared_ptr<const SDKError> InvalidWorkspaceResourceErr = newSDKError(13, "invalid workspace resources");

}  // namespace oskel::pravix::utils
