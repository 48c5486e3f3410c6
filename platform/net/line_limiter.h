#pragma once

// Warning lines of a kind that a flood of clients could repeat without end:
// at most one of them every so often, the next one saying how many were
// left out.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace oskel::net {

// At most one line every `every`; a line let through after others were held
// back says how many.
class LineLimiter {
 public:
  explicit LineLimiter(std::chrono::steady_clock::duration every) : every_(every) {}
  // Whether a line may be written at `now`; if so, `*held_back` is how many
  // were not since the last one.
  bool Admit(std::chrono::steady_clock::time_point now, std::uint64_t* held_back);

 private:
  const std::chrono::steady_clock::duration every_;
  std::mutex mu_;
  bool any_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t held_ = 0;
};

}  // namespace oskel::net
