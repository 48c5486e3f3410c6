#pragma once

#include <memory>
#include <string>

namespace oskel::otel {

// Receives the failures of the trace machinery (failed exports, dropped
// spans, shut-down errors), which are never returned to the traced code.
class ErrorHandler {
 public:
  virtual ~ErrorHandler() = default;
  virtual void Handle(const std::string& error) = 0;
};

// Process-wide handler. Until one is set, errors are logged at error level
// through the default spdlog logger. Passing null restores that default.
void SetErrorHandler(std::shared_ptr<ErrorHandler> handler);
std::shared_ptr<ErrorHandler> GetErrorHandler();
// Hands error to the process-wide handler.
void HandleError(const std::string& error);

}  // namespace oskel::otel
