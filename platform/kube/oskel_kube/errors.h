#pragma once
// Error values of the Kubernetes client, with the API server's Status decoded.

#include <memory>
#include <optional>
#include <string>

#include "platform/kube/oskel_kube/json_fields.h"

namespace oskel::kube {

struct StatusCause {
  std::string Type;
  std::string Message;
  std::string Field;
  OSKEL_KUBE_FIELDS {
    v("reason", s.Type, kOmitEmpty);
    v("message", s.Message, kOmitEmpty);
    v("field", s.Field, kOmitEmpty);
  }
  bool operator==(const StatusCause&) const = default;
};

struct StatusDetails {
  std::string Name;
  std::string Group;
  std::string Kind;
  std::string UID;
  std::optional<std::vector<StatusCause>> Causes;
  int32_t RetryAfterSeconds = 0;
  OSKEL_KUBE_FIELDS {
    v("name", s.Name, kOmitEmpty);
    v("group", s.Group, kOmitEmpty);
    v("kind", s.Kind, kOmitEmpty);
    v("uid", s.UID, kOmitEmpty);
    v("causes", s.Causes, kOmitEmpty);
    v("retryAfterSeconds", s.RetryAfterSeconds, kOmitEmpty);
  }
  bool operator==(const StatusDetails&) const = default;
};

// The Kubernetes API's Status record ("kind": "Status").
struct Status {
  std::string APIVersion = "v1";
  std::string Kind = "Status";
  std::string Status_;  // "Success" or "Failure"
  std::string Message;
  std::string Reason;
  std::optional<StatusDetails> Details;
  int32_t Code = 0;
  OSKEL_KUBE_FIELDS {
    v("apiVersion", s.APIVersion, kOmitEmpty);
    v("kind", s.Kind, kOmitEmpty);
    v("status", s.Status_, kOmitEmpty);
    v("message", s.Message, kOmitEmpty);
    v("reason", s.Reason, kOmitEmpty);
    v("details", s.Details, kOmitEmpty);
    v("code", s.Code, kOmitEmpty);
  }
};

// Common status reasons.
inline constexpr const char* kReasonNotFound = "NotFound";
inline constexpr const char* kReasonGone = "Gone";
inline constexpr const char* kReasonExpired = "Expired";
inline constexpr const char* kReasonAlreadyExists = "AlreadyExists";
inline constexpr const char* kReasonConflict = "Conflict";
inline constexpr const char* kReasonUnauthorized = "Unauthorized";
inline constexpr const char* kReasonForbidden = "Forbidden";
inline constexpr const char* kReasonTimeout = "Timeout";
inline constexpr const char* kReasonInternalError = "InternalError";
inline constexpr const char* kReasonBadRequest = "BadRequest";

// An error value: empty means success. Errors carrying a Status are the API
// server's answers (or built like them, such as a lister's not-found error).
class Error {
 public:
  Error() = default;
  static Error New(std::string message);
  static Error FromStatus(Status status);

  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& Message() const;
  // The decoded Status, or nullptr for errors that are not status errors.
  const Status* StatusValue() const;
  // The HTTP code of a status error, else 0.
  int32_t Code() const;
  // The reason of a status error, else "".
  std::string Reason() const;
  // Prefixes the message, keeping the status.
  Error Wrap(const std::string& prefix) const;
  // The same error, noting the request that it answered ("GET <url>"); the
  // message stays as it is.
  Error WithRequest(std::string request) const;
  // The request that a status error answered, when known, else "".
  const std::string& Request() const;

 private:
  struct Impl {
    std::string message;
    std::optional<Status> status;
    std::string request;
  };
  std::shared_ptr<const Impl> impl_;
};

bool IsNotFound(const Error& e);
bool IsGone(const Error& e);  // 410: the requested resource version is too old
bool IsAlreadyExists(const Error& e);
bool IsConflict(const Error& e);

// The not-found status error "<resource>.<group> \"<name>\" not found".
Error NewNotFound(const std::string& group, const std::string& resource, const std::string& name);

// The error for a log line: a status error that answered a known request
// as "<request>: <code> <reason>: <message>" (so that a refusal such as 401
// names the address and the status), any other error as its message.
std::string Describe(const Error& e);

// A Go-style %q of text: double quotes with backslash escapes.
std::string Quote(const std::string& text);

// Builds an error from an HTTP answer that is not a success: decodes a Status
// body when there is one, otherwise makes a status from the code.
Error ErrorFromResponse(long httpCode, const std::string& body, const std::string& verb,
                        const std::string& resource, const std::string& name);

}  // namespace oskel::kube
