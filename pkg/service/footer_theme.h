#pragma once

// The footer-theme method without a thread that waits: the call to the
// global-management theme service goes out on gRPC's callback API, and its
// outcome is handed back when it comes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <grpcpp/support/status.h>

#include "api/oskel/v1alpha1/service.h"
#include "v1alpha1/theme.grpc.pb.h"

namespace oskel::service {

class FooterTheme {
 public:
  using Reply = ::oskel::io::api::oskel::v1alpha1::GetFooterThemeConfigResponse;
  // Runs on one of gRPC's threads: the reply, or the theme service's error
  // unchanged (a deadline or a cancellation as gRPC reports them).
  using Done = std::function<void(grpc::Status, std::unique_ptr<Reply>)>;

  explicit FooterTheme(std::unique_ptr<::v1alpha1::theme::Theme::Stub> stub);
  // Cancels the calls still out and waits until each has handed back (its
  // `done` must not need what is being destroyed).
  ~FooterTheme();
  FooterTheme(const FooterTheme&) = delete;
  FooterTheme& operator=(const FooterTheme&) = delete;

  // Whether `method` (a full gRPC method name) is the footer-theme method.
  static bool Serves(const std::string& method);

  // Asks the theme service with `deadline` and a context of its own (the
  // caller's credentials are not passed on). Returns what cancels the call;
  // it may be called at any time, also after `done` ran.
  std::function<void()> Call(std::optional<std::chrono::system_clock::time_point> deadline, Done done);

 private:
  struct Pending;

  std::unique_ptr<::v1alpha1::theme::Theme::Stub> stub_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::unordered_map<Pending*, std::weak_ptr<Pending>> pending_;
};

}  // namespace oskel::service
