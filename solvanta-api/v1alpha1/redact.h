#pragma once

// Text form of multicloud messages for logs and diagnostics, with
// credentials masked: administrator kube-configs of instances and the values
// of secrets are never logged as they stand. The masked fields are the
// sibling APIs' one list (sibling-redact/sensitive_fields.cc).

#include <google/protobuf/message.h>

#include <string>

#include "sibling-redact/sensitive_fields.h"

namespace solvanta::api {

using oskel::sibling::IsSensitiveField;
using oskel::sibling::kRedacted;
using oskel::sibling::RedactedText;

}  // namespace solvanta::api
