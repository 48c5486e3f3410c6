#include "platform/net/line_limiter.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <utility>

namespace oskel::net {

// Writes the summaries the limiters owe. One thread, started when a limiter
// first holds a line back; it sleeps until the earliest time a summary may
// be due and has nothing to do while nothing is owed. A limiter is known to
// it from its first line held back until its count is written or taken by
// a line let through. At the process's exit the summaries still owed are
// written and the thread ends.
//
// Locks: the flusher's before a limiter's, never the other way round (a
// limiter tells the flusher of what it owes after letting go of its own).
class LineFlusher {
 public:
  static LineFlusher& Get() {
    static LineFlusher* flusher = new LineFlusher;  // never destroyed: limiters end after exit's handlers
    return *flusher;
  }

  void Owe(LineLimiter* limiter, LineLimiter::Clock::time_point due) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      owing_.push_back({limiter, due});
      if (!thread_.joinable()) {
        thread_ = std::thread([this] { Run(); });
        std::atexit([] { Get().Stop(); });
      }
    }
    cv_.notify_one();
  }

  // `limiter` ends: it is forgotten, and the summary it still owes returned.
  std::string Forget(LineLimiter* limiter) {
    std::lock_guard lock(mu_);
    if (stopped_) return "";  // the process exits: what is owed was written then
    auto it = std::find_if(owing_.begin(), owing_.end(), [&](const Owing& o) { return o.limiter == limiter; });
    if (it == owing_.end()) return "";
    owing_.erase(it);
    LineLimiter::Clock::time_point due;
    return limiter->TakeSummary(LineLimiter::Clock::now(), true, &due);
  }

 private:
  struct Owing {
    LineLimiter* limiter;
    LineLimiter::Clock::time_point due;  // not before then
  };

  void Run() {
    std::unique_lock lock(mu_);
    std::vector<std::string> lines;
    while (!stopped_) {
      if (owing_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto next =
          std::min_element(owing_.begin(), owing_.end(), [](const Owing& a, const Owing& b) { return a.due < b.due; })
              ->due;
      const auto now = LineLimiter::Clock::now();
      if (now < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      for (auto it = owing_.begin(); it != owing_.end();) {
        if (it->due > now) {
          ++it;
          continue;
        }
        LineLimiter::Clock::time_point due;
        std::string line = it->limiter->TakeSummary(now, false, &due);
        if (!line.empty()) lines.push_back(std::move(line));
        if (due == LineLimiter::Clock::time_point::max()) {
          it = owing_.erase(it);
        } else {
          it->due = due;  // more were held back since: a period after the last of them
          ++it;
        }
      }
      if (lines.empty()) continue;
      lock.unlock();
      for (const auto& line : lines) SPDLOG_WARN("{}", line);
      lines.clear();
      lock.lock();
    }
  }

  void Stop() {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (const Owing& o : owing_) {
        LineLimiter::Clock::time_point due;
        std::string line = o.limiter->TakeSummary(LineLimiter::Clock::now(), true, &due);
        if (!line.empty()) lines.push_back(std::move(line));
      }
      owing_.clear();
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    for (const auto& line : lines) SPDLOG_WARN("{}", line);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Owing> owing_;  // a few limiters at most: a list is enough
  bool stopped_ = false;
  std::thread thread_;
};

LineLimiter::LineLimiter(Clock::duration every, std::string what, std::string others)
    : LineLimiter(every, std::move(what), std::vector<std::string>{std::move(others)}) {}

LineLimiter::LineLimiter(Clock::duration every, std::string what, std::vector<std::string> others)
    : every_(every), what_(std::move(what)), others_(std::move(others)), held_(others_.size(), 0) {}

LineLimiter::~LineLimiter() {
  const std::string line = LineFlusher::Get().Forget(this);
  if (!line.empty()) SPDLOG_WARN("{}", line);
}

bool LineLimiter::Admit(Clock::time_point now, std::uint64_t* held_back) {
  const std::uint64_t one = 1;
  return Admit(now, std::span<const std::uint64_t>(&one, 1), std::span<std::uint64_t>(held_back, 1));
}

bool LineLimiter::Admit(Clock::time_point now, std::span<const std::uint64_t> counts,
                        std::span<std::uint64_t> held_back) {
  Clock::time_point due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!any_ || now - last_ >= every_) {
      any_ = true;
      last_ = now;
      for (std::size_t i = 0; i < held_.size(); ++i) {
        if (i < held_back.size()) held_back[i] = held_[i];
        held_[i] = 0;
      }
      return true;
    }
    for (std::size_t i = 0; i < held_.size() && i < counts.size(); ++i) held_[i] += counts[i];
    lastHeld_ = now;
    if (owed_) return false;  // the flusher knows; it finds the later time when it looks
    owed_ = true;
    due = now + every_;
  }
  LineFlusher::Get().Owe(this, due);
  return false;
}

void LineLimiter::SetEvery(Clock::duration every) {
  std::lock_guard<std::mutex> lock(mu_);
  every_ = every;
}

std::string LineLimiter::TakeSummary(Clock::time_point now, bool force, Clock::time_point* due) {
  std::lock_guard<std::mutex> lock(mu_);
  *due = Clock::time_point::max();
  std::string counted;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (held_[i] == 0) continue;
    if (!counted.empty()) counted += ", ";
    counted += std::to_string(held_[i]) + " more " + others_[i];
  }
  if (counted.empty()) {  // a line let through took the count
    owed_ = false;
    return "";
  }
  // A period after the last line held back (and after the last line, when
  // its writer took the time before one held back after it).
  const Clock::time_point from = std::max(lastHeld_, last_);
  if (!force && now - from < every_) {
    *due = from + every_;
    return "";
  }
  std::fill(held_.begin(), held_.end(), 0);
  owed_ = false;
  last_ = now;  // the summary is this period's line
  return what_ + ": " + counted + " since the last such line not logged";
}

}  // namespace oskel::net
