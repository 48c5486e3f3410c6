#pragma once

#include <memory>
#include <string>
#include <vector>

namespace oskel::validation {

// A failed validation: either one failed check (ValidationError) or the list
// of every failed check of one message (MultiError).
class ValidatorError {
 public:
  virtual ~ValidatorError() = default;
  virtual std::string Error() const = 0;
};

using ErrorPtr = std::shared_ptr<const ValidatorError>;

// One failed check of one field of one message.
class ValidationError final : public ValidatorError {
 public:
  ValidationError(std::string message, std::string field, std::string reason, ErrorPtr cause = nullptr,
                  bool key = false);

  const std::string& Field() const { return field_; }
  const std::string& Reason() const { return reason_; }
  const ErrorPtr& Cause() const { return cause_; }
  bool Key() const { return key_; }
  // The message's code name, e.g. "Product".
  const std::string& Message() const { return message_; }
  // "<Message>ValidationError".
  std::string ErrorName() const;
  // "invalid [key for ]<Message>.<Field>: <reason>[ | caused by: <cause>]".
  std::string Error() const override;

 private:
  std::string message_;
  std::string field_;
  std::string reason_;
  ErrorPtr cause_;
  bool key_;
};

// Every failure of an all-errors run over one message, in check order.
class MultiError final : public ValidatorError {
 public:
  MultiError(std::string message, std::vector<ErrorPtr> errors);

  const std::vector<ErrorPtr>& AllErrors() const { return errors_; }
  const std::string& Message() const { return message_; }
  std::string ErrorName() const { return message_ + "MultiError"; }
  // The entries' texts joined by "; ".
  std::string Error() const override;

 private:
  std::string message_;
  std::vector<ErrorPtr> errors_;
};

// A plain error with a fixed text, used as the cause of a well-known format
// check (e-mail, host name, UUID).
class TextError final : public ValidatorError {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace oskel::validation
