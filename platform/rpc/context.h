#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/text.h"

namespace grpc {
class ServerContextBase;
}

namespace oskel::rpc {

// A server call's deadline, or nothing when it has none or one past what the
// clock holds (gRPC's own conversion wraps there).
std::optional<std::chrono::system_clock::time_point> ServerDeadline(const grpc::ServerContextBase& server);

// What one server call carries besides its request: the incoming metadata
// (keys lower-case), the peer, and values that interceptors attach for the
// handlers (the caller's identity, for example).
class CallContext {
 public:
  CallContext() = default;
  // Copies the call's metadata; the server context stays borrowed.
  explicit CallContext(const grpc::ServerContextBase* server);

  const grpc::ServerContextBase* server() const { return server_; }

  // The call's deadline (none: unbounded) and whether the caller gave up:
  // from the gRPC call, or what a caller inside the process set.
  std::optional<std::chrono::system_clock::time_point> Deadline() const;
  bool Cancelled() const;
  void SetDeadline(std::chrono::system_clock::time_point deadline) { deadline_ = deadline; }
  void SetCancelCheck(std::function<bool()> check) { cancelled_ = std::move(check); }

  // First value of `key`, or nothing.
  std::optional<std::string> Metadata(std::string_view key) const;
  // The same without a copy: null when there is none; valid while the
  // context holds its metadata.
  const std::string* FirstMetadata(std::string_view key) const;
  std::vector<std::string> MetadataValues(std::string_view key) const;
  // Keys lower-case, found by any spelling without a copy.
  using MetadataMap = std::multimap<std::string, std::string, text::LessIgnoreCase>;
  const MetadataMap& AllMetadata() const { return metadata_; }
  bool HasMetadata() const { return has_metadata_; }
  void AddMetadata(std::string key, std::string value);
  // A call made inside the process carries metadata like any gRPC call, even
  // when it holds no key.
  void SetMetadataPresent() { has_metadata_ = true; }

  template <typename T>
  void Set(const std::string& key, T value) {
    values_[key] = std::move(value);
  }
  template <typename T>
  const T* Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  const grpc::ServerContextBase* server_ = nullptr;
  std::optional<std::chrono::system_clock::time_point> deadline_;
  std::function<bool()> cancelled_;
  bool has_metadata_ = false;
  MetadataMap metadata_;
  std::map<std::string, std::any> values_;
};

}  // namespace oskel::rpc
