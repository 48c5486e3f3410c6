/*
 * Builds the text of failures, where a ValidationError appends the text of its cause, so that an
 * error deep in nested messages spells out the whole chain.
 */
#include "platform/validate/errors.h"

namespace oskel::validation {

ValidationError::ValidationError(std::string message, std::string field, std::string reason, ErrorPtr cause,
                                 bool key)
    : message_(std::move(message)),
      field_(std::move(field)),
      reason_(std::move(reason)),
      cause_(std::move(cause)),
      key_(key) {}

std::string ValidationError::ErrorName() const { return message_ + "ValidationError"; }

// With message "A", field "B" and reason "value is required" this gives "invalid A.B: value is
// required"; a cause adds its own full text behind that.
std::string ValidationError::Error() const {
  std::string out = "invalid ";
  if (key_) out += "key for ";
  out += message_;
  out += '.';
  out += field_;
  out += ": ";
  out += reason_;
  if (cause_) {
    out += " | caused by: ";
    out += cause_->Error();
  }
  return out;
}

MultiError::MultiError(std::string message, std::vector<ErrorPtr> errors)
    : message_(std::move(message)), errors_(std::move(errors)) {}

std::string MultiError::Error() const {
  std::string out;
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i) out += "; ";
    out += errors_[i]->Error();
  }
  return out;
}

}  // namespace oskel::validation
