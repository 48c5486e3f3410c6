#pragma once

// Text form of container-management messages for logs and diagnostics, with
// credentials masked: cluster items, kube-config answers, secrets and the like
// carry credentials, so a reply is never logged as it stands. The masked
// fields are the sibling APIs' one list (sibling-redact/sensitive_fields.cc).

#include <google/protobuf/message.h>

#include <string>

#include "sibling-redact/sensitive_fields.h"

namespace trevik::api {

using oskel::sibling::IsSensitiveField;
using oskel::sibling::kRedacted;
using oskel::sibling::RedactedText;

}  // namespace trevik::api
