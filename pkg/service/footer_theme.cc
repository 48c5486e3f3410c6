/*
 * Each call sends one request on gRPC's callback API and turns the answer into a reply with
 * FooterThemeReply. Its state is a shared Pending that the gRPC callback keeps alive, while
 * pending_ and the returned canceller hold weak references that do not prolong it. The destructor
 * relies on the callback erasing its entry last, after done has run.
 */
#include "pkg/service/footer_theme.h"

#include <grpcpp/client_context.h>

#include <vector>

#include "pkg/service/replies.h"

namespace oskel::service {

struct FooterTheme::Pending {
  grpc::ClientContext ctx;
  ::v1alpha1::theme::GetFooterThemeConfigRequest request;
  ::v1alpha1::theme::GetFooterThemeConfigResponse response;
  Done done;
};

FooterTheme::FooterTheme(std::unique_ptr<::v1alpha1::theme::Theme::Stub> stub) : stub_(std::move(stub)) {}

FooterTheme::~FooterTheme() {
  // Cancelled outside the lock: a cancellation may end its call at once.
  std::vector<std::shared_ptr<Pending>> out;
  {
    std::lock_guard lock(mu_);
    for (auto& [raw, weak] : pending_) {
      if (auto p = weak.lock()) out.push_back(std::move(p));
    }
  }
  for (auto& p : out) p->ctx.TryCancel();
  out.clear();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return pending_.empty(); });
}

bool FooterTheme::Serves(const std::string& method) {
  return method == "/oskel.io.api.oskel.v1alpha1.Oskel/GetFooterThemeConfig";
}

std::function<void()> FooterTheme::Call(std::optional<std::chrono::system_clock::time_point> deadline, Done done) {
  auto p = std::make_shared<Pending>();
  if (deadline) p->ctx.set_deadline(*deadline);
  p->done = std::move(done);
  {
    std::lock_guard lock(mu_);
    pending_.emplace(p.get(), p);
  }
  // Capturing p keeps the context, request and response at a fixed address until gRPC is finished
  // with them.
  stub_->async()->GetFooterThemeConfig(&p->ctx, &p->request, &p->response, [this, p](grpc::Status status) {
    std::unique_ptr<Reply> reply;
    if (status.ok()) reply = FooterThemeReply(p->response);
    Done done = std::move(p->done);
    done(std::move(status), std::move(reply));
    std::lock_guard lock(mu_);
    pending_.erase(p.get());
    // Notified with mu_ still held, so the destructor cannot wake and destroy idle_ before
    // notify_all returns.
    if (pending_.empty()) idle_.notify_all();
  });
  return [weak = std::weak_ptr<Pending>(p)] {
    if (auto q = weak.lock()) q->ctx.TryCancel();
  };
}

}  // namespace oskel::service
