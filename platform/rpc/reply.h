#pragma once
// A finished reply, shared and immutable: the message and, each made once on
// first need and then handed out without copies, its wire bytes and its
// JSON body. Many calls answered from the same stored row share one Reply.

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace oskel::rpc {

class Reply {
 public:
  explicit Reply(std::shared_ptr<const google::protobuf::Message> message) : message_(std::move(message)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  const google::protobuf::Message& message() const { return *message_; }
  const std::shared_ptr<const google::protobuf::Message>& shared_message() const { return message_; }

  // The serialized message; empty when it cannot be serialized (then
  // BytesOk() is false).
  const std::shared_ptr<const std::string>& Bytes() const {
    std::call_once(bytes_once_, [this] {
      auto out = std::make_shared<std::string>();
      bytes_ok_ = message_->SerializeToString(out.get());
      bytes_ = std::move(out);
    });
    return bytes_;
  }
  bool BytesOk() const {
    Bytes();
    return bytes_ok_;
  }

  // The JSON body, made by `marshal` (message, out, error text) on first
  // need; null with `error` set when it fails (then it is tried again by
  // the next call).
  using Marshal = std::function<bool(const google::protobuf::Message&, std::string*, std::string*)>;
  std::shared_ptr<const std::string> Json(const Marshal& marshal, std::string* error) const {
    std::lock_guard lock(json_mu_);
    if (json_) return json_;
    auto out = std::make_shared<std::string>();
    if (!marshal(*message_, out.get(), error)) return nullptr;
    json_ = std::move(out);
    return json_;
  }

 private:
  std::shared_ptr<const google::protobuf::Message> message_;
  mutable std::once_flag bytes_once_;
  mutable std::shared_ptr<const std::string> bytes_;
  mutable bool bytes_ok_ = false;
  mutable std::mutex json_mu_;
  mutable std::shared_ptr<const std::string> json_;
};

}  // namespace oskel::rpc
