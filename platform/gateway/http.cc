/*
 * Looks up headers and splits the target of an exchange, and implements the one-shot cancel hook.
 * The views returned point into the request or response and last only while its strings stay
 * unchanged. In CancelSignal one mutex guards both the flag and the hook.
 */
#include "platform/gateway/http.h"

#include "platform/text/text.h"

namespace oskel::gateway {

using text::EqualsIgnoreCase;

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualsIgnoreCase(k, name)) return v;
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualsIgnoreCase(k, name)) return true;
  return false;
}

std::string_view HttpRequest::Path() const {
  std::string_view t = target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

std::string_view HttpRequest::Query() const {
  std::string_view t = target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

void CancelSignal::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cancelled_) {
      fn_ = std::move(fn);
      return;
    }
  }
  // Reached only when already cancelled. The lock is released by now, so the hook may call back
  // into this signal without deadlock.
  if (fn) fn();
}

void CancelSignal::Cancel() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    // Taking the hook out under the lock, with the flag set, makes it run at most once even if two
    // threads cancel together.
    fn = std::move(fn_);
  }
  if (fn) fn();
}

bool CancelSignal::cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

std::string_view HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualsIgnoreCase(k, name)) return v;
  return {};
}

}  // namespace oskel::gateway
