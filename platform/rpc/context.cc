/*
 * Answers for a call's metadata, deadline and cancellation in the same way whether it came through
 * gRPC or was made inside the process. Metadata is copied once at construction, while deadline and
 * cancellation are asked of the server context each time; without a server context, the values set
 * on the object answer.
 */
#include "platform/rpc/context.h"

#include <grpc/support/time.h>
#include <grpcpp/server_context.h>

#include "platform/rpc/deadline.h"

namespace oskel::rpc {

CallContext::CallContext(const grpc::ServerContextBase* server) : server_(server) {
  if (server == nullptr) return;
  has_metadata_ = true;
  // Copied by length, because gRPC's string references need not be null-terminated and binary
  // values may contain zero bytes.
  for (const auto& [k, v] : server->client_metadata())
    metadata_.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
}

std::optional<std::chrono::system_clock::time_point> ServerDeadline(const grpc::ServerContextBase& server) {
  gpr_timespec raw = server.raw_deadline();
  // An infinite time is how gRPC says there is no deadline. It is compared on its own clock, as
  // gpr_time_cmp needs both times on the same one.
  if (gpr_time_cmp(raw, gpr_inf_future(raw.clock_type)) == 0) return std::nullopt;
  // SystemDeadline counts from the epoch, so a time kept on another clock is moved to the
  // real-time one first.
  raw = gpr_convert_clock_type(raw, GPR_CLOCK_REALTIME);
  return SystemDeadline(raw.tv_sec, raw.tv_nsec);
}

std::optional<std::chrono::system_clock::time_point> CallContext::Deadline() const {
  // The server's deadline wins: one given to SetDeadline is not looked at here.
  if (server_ != nullptr) return ServerDeadline(*server_);
  return deadline_;
}

bool CallContext::Cancelled() const {
  if (server_ != nullptr) return server_->IsCancelled();
  // With no check set the call counts as not cancelled; calling an empty std::function would
  // throw.
  return cancelled_ && cancelled_();
}

std::optional<std::string> CallContext::Metadata(std::string_view key) const {
  const std::string* v = FirstMetadata(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

const std::string* CallContext::FirstMetadata(std::string_view key) const {
  auto it = metadata_.find(key);
  if (it == metadata_.end()) return nullptr;
  return &it->second;
}

std::vector<std::string> CallContext::MetadataValues(std::string_view key) const {
  std::vector<std::string> out;
  auto [b, e] = metadata_.equal_range(key);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

void CallContext::AddMetadata(std::string key, std::string value) {
  // Lookups ignore case anyway; this keeps the keys that AllMetadata hands out in lower case.
  for (char& c : key) c = text::ToLower(c);
  has_metadata_ = true;
  metadata_.emplace(std::move(key), std::move(value));
}

}  // namespace oskel::rpc
