#pragma once

// Text form of observability messages for logs and diagnostics, with
// credentials masked: the HTTP settings of a webhook receiver carry a basic
// authentication password and a bearer token, so a receiver is never logged
// as it stands. The masked fields are the sibling APIs' one list
// (sibling-redact/sensitive_fields.cc).

#include <google/protobuf/message.h>

#include <string>

#include "sibling-redact/sensitive_fields.h"

namespace lumarch::api {

using oskel::sibling::IsSensitiveField;
using oskel::sibling::kRedacted;

// One-line text form of `message` with every credential masked; "<nil>" for
// an absent message.
inline std::string RedactedText(const google::protobuf::Message* message) {
  return oskel::sibling::RedactedText(message);
}

}  // namespace lumarch::api
