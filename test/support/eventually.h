#pragma once
// Waiting in a test for something another thread or process does.

#include <chrono>
#include <thread>

namespace oskel::testing {

// Polls `done` until it holds (true) or `limit` has passed (false). The limit
// is a guard against a test that would hang, not a timing check: assert on
// the result, `ASSERT_TRUE(Eventually([&] { return server.Calls() == 2; }))`.
template <class Done>
bool Eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace oskel::testing
