#pragma once
// Error values of the storage layer. An operation returns an Error that is
// empty on success; a wrapping error keeps its cause so callers can still
// recognise the kind (Is) after the text has been extended.

#include <memory>
#include <string>
#include <utility>

namespace oskel::client::db {

enum class ErrorKind {
  kOther,
  kNotFound,        // a lookup found no row: "record not found"
  kConfig,          // unknown database kind
  kParse,           // connection string rejected
  kConnect,         // open or first contact failed
  kContext,         // the caller's context ended first
  kSilent,          // a connection gave no answer within its bound
  kNoChange,        // migration: nothing was pending
  kDirty,           // migration: database marked dirty by an earlier failure
  kMigrate,         // migration failed
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther)
      : state_(std::make_shared<State>(State{std::move(text), kind, nullptr})) {}
  // "prefix: cause", keeping the cause for Is().
  static Error Wrap(const std::string& prefix, const Error& cause, ErrorKind kind = ErrorKind::kOther) {
    Error e(prefix + cause.Text(), kind);
    e.state_->cause = cause.state_;
    return e;
  }

  // "<cause's text><suffix>": the cause said more fully, with its kind, and
  // kept for Is().
  static Error Extend(const Error& cause, const std::string& suffix) {
    Error e(cause.Text() + suffix, cause.Kind());
    e.state_->cause = cause.state_;
    return e;
  }

  bool Ok() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }  // true when failed
  const std::string& Text() const {
    static const std::string kEmpty;
    return state_ ? state_->text : kEmpty;
  }
  ErrorKind Kind() const { return state_ ? state_->kind : ErrorKind::kOther; }
  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const {
    for (auto s = state_; s; s = s->cause) {
      if (s->kind == kind) return true;
    }
    return false;
  }

 private:
  struct State {
    std::string text;
    ErrorKind kind;
    std::shared_ptr<State> cause;
  };
  std::shared_ptr<State> state_;
};

// The text of the not-found error; handlers tell it apart by this text.
inline constexpr const char* kRecordNotFound = "record not found";

inline Error NotFoundError() { return Error(kRecordNotFound, ErrorKind::kNotFound); }

// The caller's deadline passed: before a statement began, or while it ran
// (its statement timeout, set from that deadline, ended it).
inline Error DeadlineExceededError() { return Error("context deadline exceeded", ErrorKind::kContext); }

// A value, or the error that kept it from being made. True on success, the
// opposite of its Error.
template <class T>
struct Result {
  T value{};
  Error error;
  explicit operator bool() const { return !error; }
};

}  // namespace oskel::client::db
