#include "platform/net/h2_streams.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

namespace oskel::net {

using Clock = std::chrono::steady_clock;

// The connections on one budget, for shedding across them, and the streams
// they cut that the server has not let go of yet.
struct OpenStreams::Group {
  std::mutex mu;
  std::unordered_set<OpenStreams*> members;
  std::atomic<std::uint64_t> cut{0};
};

namespace {

std::mutex groups_mu;

// Kept for the process's life: a budget's group is looked up by address, and
// one made at an address a budget had before is empty again by then.
std::unordered_map<const Budget*, std::unique_ptr<OpenStreams::Group>>& Groups() {
  static auto* groups = new std::unordered_map<const Budget*, std::unique_ptr<OpenStreams::Group>>;
  return *groups;
}

}  // namespace

OpenStreams::Group& OpenStreams::GroupOf(const Budget& budget) {
  std::lock_guard<std::mutex> lock(groups_mu);
  auto& g = Groups()[&budget];
  if (!g) g = std::make_unique<Group>();
  return *g;
}

std::uint64_t OpenStreams::CutOf(const Budget& budget) { return GroupOf(budget).cut.load(std::memory_order_relaxed); }

OpenStreams::OpenStreams(Budget& budget, const StreamLimits& limits, Clock::time_point born)
    : budget_(budget), limits_(limits), born_(born), group_(GroupOf(budget)) {
  std::lock_guard<std::mutex> lock(group_.mu);
  group_.members.insert(this);
}

OpenStreams::~OpenStreams() {
  {
    std::lock_guard<std::mutex> lock(group_.mu);
    group_.members.erase(this);
  }
  budget_.Give(CountLocked());
  group_.cut.fetch_sub(cut_.size(), std::memory_order_relaxed);
}

bool OpenStreams::Open(std::uint32_t stream, Clock::time_point now) {
  std::size_t held, open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held = CountLocked();
    open = streams_.size();
  }
  // The share counts the streams open as the client counts them (not those
  // it reset, which it no longer counts against the server's limit).
  if (open >= limits_.max_per_connection) return false;
  const bool settled_light = now - born_ >= kSettledAfter && held < kLightCalls;
  const std::uint64_t reserve = settled_light ? budget_.Bound() / 10 : 0;
  if (!budget_.TryTake(1, reserve)) {
    // What does not progress goes before a connection holding few is refused.
    if (held >= limits_.few || !MakeRoom(now) || !budget_.TryTake(1, reserve)) return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!streams_.emplace(stream, State{now}).second) budget_.Give(1);
  return true;
}

std::size_t OpenStreams::SheddableLocked(Clock::time_point now) const {
  std::size_t n = reset_unanswered_.size();
  for (const auto& [stream, s] : streams_)
    if (!s.client_ended && now - s.opened >= limits_.stalled_after) ++n;
  return n;
}

void OpenStreams::CutLocked(std::unordered_map<std::uint32_t, State>::iterator it, Clock::time_point now) {
  cut_.push_back(Cut{it->first, now});
  cut_count_.store(cut_.size(), std::memory_order_release);
  streams_.erase(it);
  budget_.Give(1);
  group_.cut.fetch_add(1, std::memory_order_relaxed);
}

std::size_t OpenStreams::ShedLocked(Clock::time_point now, std::size_t most) {
  std::size_t freed = reset_unanswered_.size();
  reset_unanswered_.clear();
  budget_.Give(freed);
  for (auto it = streams_.begin(); it != streams_.end() && most > 0;) {
    auto next = std::next(it);
    if (!it->second.client_ended && now - it->second.opened >= limits_.stalled_after) {
      CutLocked(it, now);
      ++freed;
      --most;
    }
    it = next;
  }
  return freed;
}

bool OpenStreams::MakeRoom(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(group_.mu);
  // The streams cut and not yet let go are bounded too: a fifth of the
  // bound, room for a full reserve (a tenth) to be shed below the bound.
  const std::uint64_t cut_bound = budget_.Bound() / 5;
  for (;;) {
    if (budget_.Held() < budget_.Bound()) return true;
    OpenStreams* victim = nullptr;
    std::size_t most = 0;
    for (OpenStreams* m : group_.members) {
      if (m == this) continue;
      std::lock_guard<std::mutex> member(m->mu_);
      const std::size_t n = m->SheddableLocked(now);
      if (n > most) most = n, victim = m;
    }
    if (victim == nullptr) return false;
    const std::uint64_t cut = group_.cut.load(std::memory_order_relaxed);
    const std::size_t room = cut >= cut_bound ? 0 : static_cast<std::size_t>(cut_bound - cut);
    std::lock_guard<std::mutex> member(victim->mu_);
    if (victim->ShedLocked(now, room) == 0) return false;
  }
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

bool OpenStreams::ClientReset(std::uint32_t stream, Clock::time_point now, Clock::duration within,
                              bool opened_before) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(stream);
  if (it == streams_.end()) {
    // Reset again, or after the guard cut it: the client's own end of it.
    for (const Cut& c : cut_)
      if (c.stream == stream) return false;
    for (const Reset& r : reset_unanswered_)
      if (r.stream == stream) return false;
    return !opened_before;
  }
  const State s = it->second;
  // A stream whose request is complete is the server's to work on: its reset
  // (a call given up at its deadline) is no rapid one, however soon.
  const bool rapid = !s.answered && !s.client_ended && now - s.opened < within;
  streams_.erase(it);
  if (s.answered)
    budget_.Give(1);
  else
    reset_unanswered_.push_back(Reset{stream, now});
  return rapid;
}

void OpenStreams::ServerFrame(const h2::FrameCursor::Header& h) {
  if (h.type == h2::kData) server_data_.fetch_add(1, std::memory_order_relaxed);
  if (h.stream == 0 || (h.type != h2::kData && h.type != h2::kHeaders && h.type != h2::kRstStream)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (h.type == h2::kHeaders) {
    // The server got to a later stream: the reset ones before it are done.
    std::uint64_t done = 0;
    for (; !reset_unanswered_.empty() && reset_unanswered_.front().stream < h.stream; ++done)
      reset_unanswered_.pop_front();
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

bool OpenStreams::ServerMaySend(const h2::FrameCursor::Header& h, WriteEnds& in_write) const {
  if (h.stream == 0 || (h.type != h2::kHeaders && h.type != h2::kRstStream)) return true;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(h.stream);
  // Not open: ended both ways, reset by either side, or never opened.
  if (it == streams_.end()) return false;
  bool server_ended = it->second.server_ended;
  for (const auto& [stream, reset] : in_write.ended) {
    if (stream != h.stream) continue;
    if (reset) return false;
    server_ended = true;
  }
  // Ended by the server: only a reset may follow, while the client still
  // sends; no further header block.
  const bool may = !server_ended || (h.type == h2::kRstStream && !it->second.client_ended);
  if (may) in_write.Note(h);
  return may;
}

OpenStreams::Swept OpenStreams::Sweep(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto next = std::next(it);
    if (!it->second.client_ended && now - it->second.opened >= limits_.request_within) CutLocked(it, now);
    it = next;
  }
  std::uint64_t done = 0;
  for (; !reset_unanswered_.empty() && now - reset_unanswered_.front().at >= limits_.reset_held_for; ++done)
    reset_unanswered_.pop_front();
  if (done > 0) budget_.Give(done);
  Swept swept;
  for (Cut& c : cut_) {
    if (!c.told) {
      c.told = true;
      swept.cut.push_back(c.stream);
    }
    if (now - c.at >= limits_.let_go_within) swept.stuck = true;
  }
  return swept;
}

std::vector<std::uint32_t> OpenStreams::TakeCut(std::size_t most) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < cut_.size() && out.size() < most; ++i) out.push_back(cut_[i].stream);
  return out;
}

void OpenStreams::LetGo(const std::vector<std::uint32_t>& streams) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::size_t before = cut_.size();
  cut_.erase(std::remove_if(cut_.begin(), cut_.end(),
                            [&](const Cut& c) { return std::find(streams.begin(), streams.end(), c.stream) != streams.end(); }),
             cut_.end());
  cut_count_.store(cut_.size(), std::memory_order_release);
  group_.cut.fetch_sub(before - cut_.size(), std::memory_order_relaxed);
}

bool OpenStreams::IsOpen(std::uint32_t stream) const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.count(stream) != 0;
}

std::size_t OpenStreams::OpenCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.size();
}

std::size_t OpenStreams::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return CountLocked();
}

}  // namespace oskel::net
