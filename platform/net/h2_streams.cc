#include "platform/net/h2_streams.h"

namespace oskel::net {

using Clock = std::chrono::steady_clock;

OpenStreams::~OpenStreams() { budget_.Give(streams_.size() + reset_unanswered_.size()); }

bool OpenStreams::Open(std::uint32_t stream, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool settled_light =
      now - born_ >= kSettledAfter && streams_.size() + reset_unanswered_.size() < kLightCalls;
  if (!budget_.TryTake(1, settled_light ? budget_.Bound() / 10 : 0)) return false;
  if (!streams_.emplace(stream, State{now}).second) budget_.Give(1);
  return true;
}

void OpenStreams::EndLocked(std::unordered_map<std::uint32_t, State>::iterator it) {
  streams_.erase(it);
  budget_.Give(1);
}

void OpenStreams::ClientEnded(std::uint32_t stream) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  it->second.client_ended = true;
  if (it->second.server_ended) EndLocked(it);
}

bool OpenStreams::ClientReset(std::uint32_t stream, Clock::time_point now, Clock::duration within) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(stream);
  if (it == streams_.end()) return true;
  const bool answered = it->second.answered;
  const bool rapid = !answered && now - it->second.opened < within;
  streams_.erase(it);
  if (answered)
    budget_.Give(1);
  else
    reset_unanswered_.push_back(stream);
  return rapid;
}

void OpenStreams::ServerFrame(const h2::FrameCursor::Header& h) {
  if (h.type == h2::kData) server_data_.fetch_add(1, std::memory_order_relaxed);
  if (h.stream == 0 || (h.type != h2::kData && h.type != h2::kHeaders && h.type != h2::kRstStream)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (h.type == h2::kHeaders) {
    // The server got to a later stream: the reset ones before it are done.
    std::uint64_t done = 0;
    for (; !reset_unanswered_.empty() && reset_unanswered_.front() < h.stream; ++done) reset_unanswered_.pop_front();
    if (done > 0) budget_.Give(done);
  }
  auto it = streams_.find(h.stream);
  if (it == streams_.end()) return;
  if (h.type == h2::kRstStream) return EndLocked(it);
  it->second.answered = true;
  if (h.flags & h2::kEndStream) {
    it->second.server_ended = true;
    if (it->second.client_ended) EndLocked(it);
  }
}

bool OpenStreams::ServerMaySend(const h2::FrameCursor::Header& h) const {
  if (h.stream == 0 || (h.type != h2::kHeaders && h.type != h2::kRstStream)) return true;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(h.stream);
  // Not open: ended both ways, reset by either side, or never opened.
  if (it == streams_.end()) return false;
  // Ended by the server: only a reset may follow (while the client still
  // sends), no further header block.
  return !it->second.server_ended || h.type == h2::kRstStream;
}

bool OpenStreams::IsOpen(std::uint32_t stream) const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.count(stream) != 0;
}

std::size_t OpenStreams::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.size() + reset_unanswered_.size();
}

}  // namespace oskel::net
