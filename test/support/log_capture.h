#pragma once

// What the process logger writes while a LogCapture lives: the default
// logger is replaced by one writing into a ring buffer, and the previous one
// comes back when the capture ends.

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace oskel::testing {

class LogCapture {
 public:
  // `pattern`: spdlog's line pattern ("" keeps spdlog's default).
  explicit LogCapture(const std::string& pattern = "", size_t lines = 50)
      : previous_(spdlog::default_logger()), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(lines)) {
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    if (!pattern.empty()) logger->set_pattern(pattern);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far, oldest first.
  std::vector<std::string> Lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace oskel::testing
