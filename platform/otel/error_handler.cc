#include "platform/otel/error_handler.h"

#include <atomic>

#include <spdlog/spdlog.h>

namespace oskel::otel {
namespace {

std::atomic<std::shared_ptr<ErrorHandler>>& GlobalHandler() {
  static std::atomic<std::shared_ptr<ErrorHandler>> handler;
  return handler;
}

}  // namespace

void SetErrorHandler(std::shared_ptr<ErrorHandler> handler) {
  GlobalHandler().store(std::move(handler));
}

std::shared_ptr<ErrorHandler> GetErrorHandler() { return GlobalHandler().load(); }

void HandleError(const std::string& error) {
  if (auto handler = GlobalHandler().load()) {
    try {
      handler->Handle(error);
    } catch (...) {
      // A failing handler must not take the exporting thread down.
    }
    return;
  }
  SPDLOG_ERROR("{}", error);
}

}  // namespace oskel::otel
