#pragma once

// The one list of credential fields of the sibling APIs (container
// management, observability, multicloud), and the text form that masks them.
// Every sibling API's redacting text form goes through here, so a credential
// field is added to the list once and masked everywhere.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

#include "platform/proto/redact.h"

namespace oskel::sibling {

using oskel::proto::kRedacted;

// True for a field whose values are credentials: its full name
// ("trevik.io.api.core.v1alpha1.Secret.data") is on the list, or its own name
// is on the list of names masked in every message ("kube_config_string").
bool IsSensitiveField(const google::protobuf::FieldDescriptor* field);

// One-line text form of `message` with every sensitive value masked (see
// oskel::proto::RedactedText); "<nil>" for an absent message.
std::string RedactedText(const google::protobuf::Message* message);

}  // namespace oskel::sibling
