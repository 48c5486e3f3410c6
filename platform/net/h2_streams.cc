#include "platform/net/h2_streams.h"

#include <algorithm>

namespace oskel::net {

namespace {

constexpr OpenStreams::Clock::time_point kNever = OpenStreams::Clock::time_point::max();

std::string Seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

OpenStreams::OpenStreams(CallBudget& budget, const StreamLimits& limits) : budget_(budget), limits_(limits) {
  budget_.Join(*this);
}

OpenStreams::~OpenStreams() {
  budget_.Leave(*this);
  budget_.Give(CountLocked());
  budget_.NoteBeyond(-static_cast<std::int64_t>(beyond_streams_));
  budget_.NoteLetGo(cut_.size());
}

void OpenStreams::ServerCalls(int delta) {
  std::lock_guard<std::mutex> lock(mu_);
  if (delta < 0) {
    const std::size_t done = static_cast<std::size_t>(-delta);
    server_calls_ = server_calls_ > done ? server_calls_ - done : 0;
  } else {
    server_calls_ += static_cast<std::size_t>(delta);
    calls_begun_ += static_cast<std::uint64_t>(delta);
    last_begun_ = Clock::now();
  }
  HoldServerCallsLocked();
}

void OpenStreams::HoldUntilClosed() {
  std::lock_guard<std::mutex> lock(mu_);
  held_at_end_ = std::max(held_at_end_, CountLocked() + beyond_streams_);
}

void OpenStreams::HoldServerCallsLocked() {
  const std::size_t counted = CountLocked() + cut_.size();
  std::size_t want = server_calls_ > counted ? server_calls_ - counted : 0;
  if (held_at_end_ > CountLocked() + want) want = held_at_end_ - CountLocked();
  if (want != beyond_streams_)
    budget_.NoteBeyond(static_cast<std::int64_t>(want) - static_cast<std::int64_t>(beyond_streams_));
  beyond_streams_ = want;
}

bool OpenStreams::Open(std::uint32_t stream, Clock::time_point now) {
  std::size_t held, open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The server's calls beyond the streams are the connection's too: one
    // that holds many is not light.
    held = CountLocked() + beyond_streams_;
    open = streams_.size() - ending_;
  }
  // The share counts the streams open as the client counts them (not those
  // it reset, which it no longer counts against the server's limit).
  if (open >= limits_.max_per_connection) return false;
  const CallBudget::Shedding shedding{limits_.few, limits_.light_calls, limits_.reserve_percent, limits_.cut_percent,
                                      limits_.cut_bound_factor};
  if (!budget_.TakeForStream(*this, held, shedding, now)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  State s{now};
  s.window = initial_window_;
  if (!streams_.emplace(stream, s).second) budget_.Give(1);
  return true;
}

OpenStreams::Clock::duration OpenStreams::ConnShutTotalLocked(Clock::time_point now) const {
  Clock::duration total = conn_shut_total_;
  if (conn_window_ <= 0 && conn_shut_since_ != Clock::time_point{} && now > conn_shut_since_)
    total += now - conn_shut_since_;
  return total;
}

void OpenStreams::StreamShutLocked(State& s, Clock::time_point now) {
  s.shut_since = now;
  if (!s.answered) return;
  // Until now it waited on the connection's window alone.
  s.waited += ConnShutTotalLocked(now) - s.conn_mark;
}

void OpenStreams::StreamOpenedLocked(State& s, Clock::time_point now) {
  if (s.answered && s.shut_since != Clock::time_point{} && now > s.shut_since) s.waited += now - s.shut_since;
  s.shut_since = {};
  s.conn_mark = ConnShutTotalLocked(now);
}

OpenStreams::Clock::duration OpenStreams::WindowDebtLocked(const State& s, Clock::time_point now) const {
  if (limits_.send_min_rate == 0) {
    // Without a floor: since the last byte, or the window's shutting.
    const Clock::time_point since = s.window <= 0 ? s.shut_since : conn_shut_since_;
    return now > since ? now - since : Clock::duration::zero();
  }
  Clock::duration waited = s.waited;
  if (s.window <= 0) {
    if (now > s.shut_since) waited += now - s.shut_since;
  } else {
    waited += ConnShutTotalLocked(now) - s.conn_mark;
  }
  const auto earned = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(s.sent) / static_cast<double>(limits_.send_min_rate)));
  return waited - earned;
}

OpenStreams::Clock::time_point OpenStreams::WaitsOnClientSinceLocked(const State& s, Clock::time_point now) const {
  if (!s.client_ended) return s.opened;  // for its request
  Clock::time_point since = kNever;
  if (socket_full_since_ != Clock::time_point{} && socket_behind_since_ != kNever)
    since = std::max(socket_full_since_, socket_behind_since_);
  if (WindowShutLocked(s)) {
    const Clock::duration debt = WindowDebtLocked(s, now);
    if (debt > Clock::duration::zero()) since = std::min(since, now - debt);
  }
  return since;
}

bool OpenStreams::StalledLocked(const State& s, Clock::time_point now) const {
  const Clock::time_point since = WaitsOnClientSinceLocked(s, now);
  return since != kNever && now - since >= limits_.stalled_after;
}

std::size_t OpenStreams::Sheddable(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = ResetSheddableLocked(MayBeginLocked(now));
  for (const auto& [stream, s] : streams_)
    if (StalledLocked(s, now)) ++n;
  return n;
}

std::uint64_t OpenStreams::MayBeginLocked(Clock::time_point now) const {
  if (whole_requests_ <= calls_begun_) return 0;
  if (server_calls_ == 0 && now - last_begun_ >= limits_.stalled_after) return 0;
  return whole_requests_ - calls_begun_;
}

std::size_t OpenStreams::ResetSheddableLocked(std::uint64_t may_begin) const {
  const std::size_t reset = reset_unanswered_.size();
  return reset > may_begin ? reset - static_cast<std::size_t>(may_begin) : 0;
}

void OpenStreams::CutLocked(Streams::iterator it, Clock::time_point now, CutFor why) {
  cut_.push_back(Cut{it->first, now, why});
  cut_count_.store(cut_.size(), std::memory_order_release);
  EraseLocked(it);
  budget_.Give(1);
  budget_.NoteCut();
}

std::size_t OpenStreams::Shed(Clock::time_point now, std::size_t most) {
  std::lock_guard<std::mutex> lock(mu_);
  // Streams the server ended since the count of its calls last changed are
  // still its calls: counted first, so that what shedding gives back is
  // measured from what the connection holds.
  HoldServerCallsLocked();
  const std::size_t before = CountLocked() + beyond_streams_;
  // The oldest first: the server begins calls in the order their streams
  // came.
  const std::uint64_t may_begin = MayBeginLocked(now);
  if (may_begin == 0) calls_begun_ = whole_requests_;  // what it dropped is counted as done
  const std::size_t reset = ResetSheddableLocked(may_begin);
  reset_unanswered_.erase(reset_unanswered_.begin(), reset_unanswered_.begin() + static_cast<std::ptrdiff_t>(reset));
  budget_.Give(reset);
  for (auto it = streams_.begin(); it != streams_.end() && most > 0;) {
    auto next = std::next(it);
    if (StalledLocked(it->second, now)) {
      CutLocked(it, now, CutFor::kShed);
      --most;
    }
    it = next;
  }
  // Those of the reset calls the server still works through stay held.
  HoldServerCallsLocked();
  const std::size_t after = CountLocked() + beyond_streams_;
  return before > after ? before - after : 0;
}

void OpenStreams::EraseLocked(Streams::iterator it) {
  if (it->second.ending) --ending_;
  streams_.erase(it);
}

void OpenStreams::EndLocked(Streams::iterator it) {
  EraseLocked(it);
  budget_.Give(1);
}

void OpenStreams::ServerEnding(const WriteEnds& ends) {
  if (ends.ended.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [stream, reset] : ends.ended) {
    auto it = streams_.find(stream);
    if (it == streams_.end() || it->second.ending) continue;
    // The server's END_STREAM closes the stream for the client once the
    // client has ended its side too; a reset closes it at once.
    if (reset || it->second.client_ended) {
      it->second.ending = true;
      ++ending_;
    }
  }
}

void OpenStreams::ClientEnded(std::uint32_t stream) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  if (!it->second.client_ended) ++whole_requests_;
  it->second.client_ended = true;
  if (it->second.server_ended) EndLocked(it);
}

bool OpenStreams::ClientReset(std::uint32_t stream, Clock::time_point now, Clock::duration within) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(stream);
  // Never opened, reset again, or cut by the guard: the server has no call
  // of it to end, and ignores the reset.
  if (it == streams_.end()) return false;
  const State s = it->second;
  // A stream whose request is complete is the server's to work on: its reset
  // (a call given up at its deadline) is no rapid one, however soon.
  const bool rapid =
      !s.answered && !s.client_ended && now - s.opened < within && !ClientWindowWasLow(s.opened);
  EraseLocked(it);
  if (s.answered) {
    budget_.Give(1);
    HoldServerCallsLocked();
  } else {
    reset_unanswered_.push_back(Reset{stream, now});
  }
  return rapid;
}

bool OpenStreams::ClientWindowWasLow(Clock::time_point since) const {
  if (client_window_.load(std::memory_order_relaxed) < std::int64_t{h2::kDefaultMaxFrameSize}) return true;
  return Clock::time_point(Clock::duration(client_window_low_at_.load(std::memory_order_relaxed))) >= since;
}

void OpenStreams::ClientData(std::uint32_t length, Clock::time_point now) {
  const std::int64_t left = client_window_.fetch_sub(length, std::memory_order_relaxed) - length;
  if (left < std::int64_t{h2::kDefaultMaxFrameSize})
    client_window_low_at_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

void OpenStreams::ServerConnectionWindowUpdate(std::uint32_t increment, Clock::time_point now) {
  // Low until now: the streams opened before it may have waited on it.
  if (client_window_.fetch_add(increment, std::memory_order_relaxed) < std::int64_t{h2::kDefaultMaxFrameSize})
    client_window_low_at_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

void OpenStreams::ClientWindowUpdate(std::uint32_t stream, std::uint32_t increment, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stream == 0) {
    const bool was_shut = conn_window_ <= 0;
    conn_window_ += increment;
    if (was_shut && conn_window_ > 0) {
      conn_shut_total_ = ConnShutTotalLocked(now);
      conn_shut_since_ = {};
    }
    return;
  }
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  const bool was_shut = it->second.window <= 0;
  it->second.window += increment;
  if (was_shut && it->second.window > 0) StreamOpenedLocked(it->second, now);
}

void OpenStreams::ClientInitialWindow(std::uint32_t size, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::int64_t delta = static_cast<std::int64_t>(size) - initial_window_;
  initial_window_ = size;
  if (delta == 0) return;
  for (auto& [stream, s] : streams_) {
    const bool was_shut = s.window <= 0;
    s.window += delta;
    if (s.window > 0 && was_shut)
      StreamOpenedLocked(s, now);
    else if (s.window <= 0 && !was_shut)
      StreamShutLocked(s, now);
  }
}

void OpenStreams::SocketBehindSince(Clock::time_point since) {
  std::lock_guard<std::mutex> lock(mu_);
  socket_behind_since_ = since;
}

void OpenStreams::ServerBlocked(bool blocked, Clock::time_point now) {
  if (!blocked && !socket_full_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!blocked)
    socket_full_since_ = {};
  else if (socket_full_since_ == Clock::time_point{})
    socket_full_since_ = now;
  socket_full_.store(blocked, std::memory_order_relaxed);
}

void OpenStreams::ServerFrame(const h2::FrameCursor::Header& h, Clock::time_point now) {
  if (h.type == h2::kData) server_data_.fetch_add(1, std::memory_order_relaxed);
  if (h.type != h2::kData && (h.stream == 0 || (h.type != h2::kHeaders && h.type != h2::kRstStream))) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (h.type == h2::kData && h.length > 0) {
    const bool was_shut = conn_window_ <= 0;
    conn_window_ -= h.length;
    if (conn_window_ <= 0 && !was_shut) conn_shut_since_ = now;
    last_data_at_ = now;
  }
  if (h.stream == 0) return;
  if (h.type == h2::kHeaders) {
    // The server got to a later stream: the reset ones before it are done.
    std::uint64_t done = 0;
    for (; !reset_unanswered_.empty() && reset_unanswered_.front().stream < h.stream; ++done)
      reset_unanswered_.pop_front();
    if (done > 0) {
      budget_.Give(done);
      HoldServerCallsLocked();
    }
  }
  auto it = streams_.find(h.stream);
  if (it == streams_.end()) return;
  if (h.type == h2::kRstStream) return EndLocked(it);
  State& s = it->second;
  if (!s.answered) {
    // Its pace is counted from here.
    s.answered = true;
    answered_.fetch_add(1, std::memory_order_relaxed);
    s.waited = {};
    s.conn_mark = ConnShutTotalLocked(now);
    if (s.window <= 0) s.shut_since = now;
  }
  if (h.type == h2::kData && h.length > 0) {
    const bool was_shut = s.window <= 0;
    s.window -= h.length;
    s.sent += h.length;
    if (s.window <= 0) {
      // A byte taken through a window opened that far: the time since it
      // shut before counts, as does the time from here.
      if (was_shut) StreamOpenedLocked(s, now);
      StreamShutLocked(s, now);
    }
  }
  if (h.type == h2::kHeaders && (h.flags & h2::kEndStream)) {
    s.server_ended = true;
    if (s.client_ended) EndLocked(it);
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
  bool answer_waits = false;  // an answer waits on the connection's window or socket
  // Behind the floor by half the limit (the floor's slack, as the socket's
  // pace has): too slow. An answer sent nothing at all is timed by the
  // limit itself, as is one whose connection has sent no DATA for that long
  // (its earlier pace does not cover a connection that has stopped).
  const Clock::duration slack = limits_.send_within / 2;
  const bool connection_quiet = now - last_data_at_ >= limits_.send_within;
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto next = std::next(it);
    const State& s = it->second;
    if (!s.client_ended) {
      if (now - s.opened >= limits_.request_within) CutLocked(it, now, CutFor::kRequest);
    } else {
      bool cut = false;
      if (socket_full_since_ != Clock::time_point{} && socket_behind_since_ != kNever) {
        answer_waits = true;
        cut = now - std::max(socket_full_since_, socket_behind_since_) >= limits_.send_within;
      }
      if (WindowShutLocked(s)) {
        answer_waits = true;
        const Clock::duration debt = WindowDebtLocked(s, now);
        const Clock::time_point streak = s.window <= 0 ? s.shut_since : conn_shut_since_;
        if (debt >= (s.sent > 0 && limits_.send_min_rate != 0 ? slack : Clock::duration(limits_.send_within)) ||
            (connection_quiet && now - streak >= limits_.send_within))
          cut = true;
      }
      if (cut) CutLocked(it, now, CutFor::kAnswer);
    }
    it = next;
  }
  Swept swept;
  bool stuck = false;
  for (Cut& c : cut_) {
    if (!c.told) {
      c.told = true;
      swept.cut.push_back(c.stream);
      (c.why == CutFor::kRequest ? swept.for_request : c.why == CutFor::kAnswer ? swept.for_answer : swept.shed)++;
    }
    if (now - c.at >= limits_.let_go_within) stuck = true;
  }
  if (to_end_.load(std::memory_order_acquire)) {
    swept.end = "shed at the process's call bound: it held the most streams cut for not progressing and not yet let "
                "go by the server";
  } else if (socket_full_since_ != Clock::time_point{} && socket_behind_since_ != kNever &&
             now - std::max(socket_full_since_, socket_behind_since_) >= limits_.send_within) {
    swept.end = "the client took nothing of what the server sent for " + Seconds(limits_.send_within);
    swept.not_taken = true;
  } else if (answer_waits && conn_window_ <= 0 && now - conn_shut_since_ >= limits_.send_within) {
    swept.end = "the client kept the connection's flow-control window shut for " + Seconds(limits_.send_within);
  } else if (stuck) {
    swept.end = "streams reset for not progressing, and the client sends nothing that would let the server end them";
  }
  return swept;
}

std::vector<std::uint32_t> OpenStreams::TakeCut(std::size_t most) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < cut_.size() && out.size() < most; ++i) out.push_back(cut_[i].stream);
  return out;
}

std::vector<std::uint32_t> OpenStreams::LetGo(const std::vector<std::uint32_t>& streams) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::size_t before = cut_.size();
  std::vector<std::uint32_t> untold;
  cut_.erase(std::remove_if(cut_.begin(), cut_.end(),
                            [&](const Cut& c) {
                              if (std::find(streams.begin(), streams.end(), c.stream) == streams.end()) return false;
                              if (!c.told) untold.push_back(c.stream);
                              return true;
                            }),
             cut_.end());
  cut_count_.store(cut_.size(), std::memory_order_release);
  budget_.NoteLetGo(before - cut_.size());
  return untold;
}

bool OpenStreams::IsOpen(std::uint32_t stream) const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.count(stream) != 0;
}

std::size_t OpenStreams::OpenCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.size() - ending_;
}

std::size_t OpenStreams::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return CountLocked();
}

std::size_t OpenStreams::ServerCallsBeyond() const {
  std::lock_guard<std::mutex> lock(mu_);
  return beyond_streams_;
}

OpenStreams::Clock::time_point OpenStreams::HeldUpByClientSince(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (streams_.empty()) return kNever;
  Clock::time_point latest{};
  for (const auto& [stream, s] : streams_) {
    const Clock::time_point since = WaitsOnClientSinceLocked(s, now);
    if (since == kNever) return kNever;
    latest = std::max(latest, since);
  }
  return latest;
}

}  // namespace oskel::net
