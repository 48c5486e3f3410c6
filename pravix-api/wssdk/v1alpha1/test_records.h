#pragma once

// Test helpers: change records as short texts, and the log lines written
// while a scope lives.

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pravix-api/wssdk/v1alpha1/types/types.h"

namespace oskel::pravix::wssdk::testing {

inline std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

// "<workspace id>:<resource name>/<member name>[<roles>] <event>"; the
// member part only when there is a member, the event only when set.
inline std::string Text(const types::WorkspaceResource& r) {
  std::string out = std::to_string(r.WorkspaceId) + ":" + r.ResourceName;
  if (!r.MemberName.empty()) out += "/" + r.MemberName + "[" + Join(r.RoleName) + "]";
  if (!r.ChangeEvent.empty()) out += " " + r.ChangeEvent;
  return out;
}

inline std::string Text(const types::MemberRoles& m) { return m.MemberName + "[" + Join(m.Roles) + "]"; }

// "<name>@<scope>{<type>:<actions>;...}"
inline std::string Text(const types::RolePerms& r) {
  std::string out = r.Name + "@" + r.AuthScope + "{";
  for (size_t i = 0; i < r.Perms.size(); ++i)
    out += (i ? ";" : "") + r.Perms[i].ResourceType + ":" + Join(r.Perms[i].Actions);
  return out + "}";
}

template <typename T>
std::vector<std::string> Texts(const std::vector<T>& list) {
  std::vector<std::string> out;
  for (const auto& x : list) out.push_back(Text(x));
  return out;
}

template <typename Map>
std::vector<std::string> ValueTexts(const Map& byKey) {
  std::vector<std::string> out;
  for (const auto& [k, v] : byKey) out.push_back(Text(v));
  return out;
}

inline std::string Text(const types::Events& e) {
  return "+{" + Join(Texts(e.Added)) + "} -{" + Join(Texts(e.Deleted)) + "}";
}
inline std::string Text(const types::DeltaMemberRoles& d) {
  return "+{" + Join(Texts(d.Added)) + "} -{" + Join(Texts(d.Deleted)) + "}";
}
inline std::string Text(const types::RoleChangedEvents& e) {
  return "+{" + Join(Texts(e.AddedPerm)) + "} -{" + Join(Texts(e.DeletedPerm)) + "} gone{" +
         Join(Texts(e.DeletedRole)) + "}";
}

// Keeps what is logged in memory. Loggers that informer tasks took while a
// capture was installed keep the sink alive after the capture ends.
class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string Text() {
    std::lock_guard<std::mutex> l(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    text_.append(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

// Makes spdlog's default logger write into memory while it lives.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<MemorySink>()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string Text() { return sink_->Text(); }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<MemorySink> sink_;
};

}  // namespace oskel::pravix::wssdk::testing
