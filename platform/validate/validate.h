#pragma once

#include "platform/validate/errors.h"

namespace google::protobuf {
class Message;
}

// Validator engine: checks a message against the `validate.rules` options of
// its schema, walking fields in declaration order (then set oneof members,
// then set optional fields). Every message-typed field, and every element of
// a list of messages, is checked as an embedded message.
namespace oskel::validation {

// First-error mode: nullptr when every check passes, else the
// ValidationError of the first failed check. An absent message passes.
ErrorPtr Validate(const google::protobuf::Message* m);
inline ErrorPtr Validate(const google::protobuf::Message& m) { return Validate(&m); }

// All-errors mode: nullptr when every check passes, else a MultiError with a
// record for each failed check.
ErrorPtr ValidateAll(const google::protobuf::Message* m);
inline ErrorPtr ValidateAll(const google::protobuf::Message& m) { return ValidateAll(&m); }

// Both modes through one worker.
ErrorPtr Run(const google::protobuf::Message* m, bool all);

}  // namespace oskel::validation
