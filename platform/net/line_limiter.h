#pragma once

// Warning lines of a kind that a flood of clients could repeat without end:
// at most one of them every so often, the next one saying how many were
// left out. When no next one comes, the count is not lost: once a period
// has passed without any line held back, a process-wide flusher writes it
// as a line of its own,
//   "<what>: N more <others> since the last such line not logged".

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace oskel::net {

// At most one line every `every`; a line let through after others were held
// back says how many. A limiter that held lines back and lets none through
// for a period after the last of them owes a summary line, which the
// flusher writes (or the limiter's end, if that comes first); it counts as
// that period's line.
class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // What the limiter counts is one kind, named by `others` in its summary
  // line ("<what>: N more <others> since ...").
  LineLimiter(Clock::duration every, std::string what, std::string others);
  // Several kinds, one count each; the summary names those counted
  // ("<what>: N more <others[0]>, M more <others[1]> since ...").
  LineLimiter(Clock::duration every, std::string what, std::vector<std::string> others);
  ~LineLimiter();
  LineLimiter(const LineLimiter&) = delete;
  LineLimiter& operator=(const LineLimiter&) = delete;

  // One more of the first kind: whether a line may be written at `now`; if
  // so, `*held_back` is how many were not since the last such line.
  bool Admit(Clock::time_point now, std::uint64_t* held_back);
  // `counts[i]` more of kind i (as many counts as kinds): whether a line may
  // be written at `now`; if so, `held_back[i]` is how many of kind i the
  // lines held back since the last such line counted.
  bool Admit(Clock::time_point now, std::span<const std::uint64_t> counts, std::span<std::uint64_t> held_back);
  // At most one line every `every` from now on (0: every line).
  void SetEvery(Clock::duration every);

 private:
  friend class LineFlusher;

  // The summary line, if one is owed and due at `now` (any owed one with
  // `force`). Otherwise "", and `*due` the time it will be due, or
  // Clock::time_point::max() when none is owed any more.
  std::string TakeSummary(Clock::time_point now, bool force, Clock::time_point* due);

  Clock::duration every_;  // under mu_
  const std::string what_;
  const std::vector<std::string> others_;
  std::mutex mu_;
  bool any_ = false;
  Clock::time_point last_{};      // of the last line, or summary
  Clock::time_point lastHeld_{};  // of the last line held back
  std::vector<std::uint64_t> held_;
  bool owed_ = false;  // known to the flusher (set here, cleared by the flusher)
};

}  // namespace oskel::net
