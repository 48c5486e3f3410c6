#include "platform/net/line_limiter.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test/support/eventually.h"
#include "test/support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
using oskel::net::LineLimiter;
using oskel::testing::Eventually;
using oskel::testing::LogCapture;

// The captured lines that contain `part`, without their line ends.
std::vector<std::string> LinesWith(const LogCapture& log, const std::string& part) {
  std::vector<std::string> out;
  for (std::string line : log.Lines()) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

// One line every period; the next one let through says how many were not.
TEST(LineLimiter, OneLineAPeriodWithTheCountOfTheOthers) {
  LineLimiter l(std::chrono::seconds(5), "test lines", "lines");
  const auto t0 = Clock::now();
  uint64_t held = 99;
  ASSERT_TRUE(l.Admit(t0, &held));
  EXPECT_EQ(held, 0u);
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(l.Admit(t0 + std::chrono::seconds(i % 5), &held));
  ASSERT_TRUE(l.Admit(t0 + std::chrono::seconds(5), &held));
  EXPECT_EQ(held, 7u);
  EXPECT_FALSE(l.Admit(t0 + std::chrono::seconds(6), &held));
  ASSERT_TRUE(l.Admit(t0 + std::chrono::seconds(60), &held));
  EXPECT_EQ(held, 1u);
}

// A burst, then silence: no next line would carry the count of the burst's
// last lines, so a summary line does, a period after the last of them, and
// once. It is that period's line: what comes right after it waits for the
// next.
TEST(LineLimiter, ABurstsLastCountIsLoggedAboutAPeriodAfterItWithoutAnotherLine) {
  LogCapture log("%v", 1000);
  constexpr auto kEvery = std::chrono::milliseconds(200);
  LineLimiter limiter(kEvery, "test burst lines", "refusals");
  std::uint64_t held = 0;
  ASSERT_TRUE(limiter.Admit(Clock::now(), &held));
  for (int i = 0; i < 84; ++i) ASSERT_FALSE(limiter.Admit(Clock::now(), &held));
  const auto last = Clock::now();
  ASSERT_FALSE(limiter.Admit(last, &held));

  ASSERT_TRUE(Eventually([&] { return !LinesWith(log, "test burst lines").empty(); }, 15 * kEvery))
      << "no summary line within 15 periods";
  const auto seen = Clock::now();
  EXPECT_GE(seen - last, kEvery) << "a summary before the period was over";
  EXPECT_EQ(LinesWith(log, "test burst lines"),
            std::vector<std::string>{"test burst lines: 85 more refusals since the last such line not logged"});

  EXPECT_FALSE(limiter.Admit(seen, &held)) << "the summary is its period's line";
  ASSERT_TRUE(Eventually([&] { return LinesWith(log, "test burst lines").size() >= 2; }, 15 * kEvery));
  std::this_thread::sleep_for(3 * kEvery);
  EXPECT_EQ(LinesWith(log, "test burst lines"),
            (std::vector<std::string>{"test burst lines: 85 more refusals since the last such line not logged",
                                      "test burst lines: 1 more refusals since the last such line not logged"}));
}

// Threads racing at the limiter in bursts of a period with silences of two
// between them: each event is counted once, by a line let through after it
// or by the summary after its burst, never by both and never by neither.
TEST(LineLimiter, EachEventIsCountedOnceByALineOrASummary) {
  LogCapture log("%v", 10000);
  constexpr auto kEvery = std::chrono::milliseconds(20);
  LineLimiter limiter(kEvery, "test racing lines", "events");
  std::atomic<std::uint64_t> events{0}, told{0};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (auto now = Clock::now(); now < t0 + 12 * kEvery; now = Clock::now()) {
        if ((now - t0) / kEvery % 3 != 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        std::uint64_t held = 0;
        ++events;
        if (limiter.Admit(now, &held)) told += held + 1;
      }
    });
  for (auto& t : threads) t.join();

  auto summarised = [&] {
    static const std::regex count("^test racing lines: ([0-9]+) more events since the last such line not logged$");
    std::uint64_t n = 0;
    for (const auto& line : LinesWith(log, "test racing lines")) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, count)) << line;
      if (!m.empty()) n += std::stoull(m[1]);
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return told + summarised() >= events; }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(3 * kEvery);
  EXPECT_EQ(told + summarised(), events.load())
      << told << " told by the lines let through, the rest by " << LinesWith(log, "test racing lines").size()
      << " summaries";
}

// A limiter of several kinds: its summary names each kind it held back
// lines of, with its count, and leaves out the others; a line let through
// gets the count of each.
TEST(LineLimiter, ASummaryNamesEachKindHeldBack) {
  LogCapture log("%v", 1000);
  constexpr auto kEvery = std::chrono::milliseconds(50);
  struct Case {
    std::vector<std::array<std::uint64_t, 2>> heldBack;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {{{2, 0}, {3, 0}}, "5 more undecided closed"},
      {{{0, 4}}, "4 more idle shut down"},
      {{{1, 0}, {0, 0}, {1, 7}}, "2 more undecided closed, 7 more idle shut down"},
  };
  std::vector<std::unique_ptr<LineLimiter>> limiters;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    limiters.push_back(std::make_unique<LineLimiter>(kEvery, "test kinds " + std::to_string(i),
                                                     std::vector<std::string>{"undecided closed", "idle shut down"}));
    std::array<std::uint64_t, 2> since{};
    ASSERT_TRUE(limiters[i]->Admit(Clock::now(), std::array<std::uint64_t, 2>{1, 1}, since));
    for (const auto& counts : cases[i].heldBack) ASSERT_FALSE(limiters[i]->Admit(Clock::now(), counts, since));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string what = "test kinds " + std::to_string(i);
    ASSERT_TRUE(Eventually([&] { return !LinesWith(log, what).empty(); }, 40 * kEvery)) << what;
    EXPECT_EQ(LinesWith(log, what),
              std::vector<std::string>{what + ": " + cases[i].summary + " since the last such line not logged"});
  }

  // Taken by a line let through, the counts are not summarised again.
  LineLimiter limiter(kEvery, "test kinds let through", std::vector<std::string>{"a", "b"});
  std::array<std::uint64_t, 2> since{};
  const auto t0 = Clock::now();
  ASSERT_TRUE(limiter.Admit(t0, std::array<std::uint64_t, 2>{1, 0}, since));
  ASSERT_FALSE(limiter.Admit(t0, std::array<std::uint64_t, 2>{2, 3}, since));
  ASSERT_FALSE(limiter.Admit(t0, std::array<std::uint64_t, 2>{0, 1}, since));
  ASSERT_TRUE(limiter.Admit(t0 + kEvery, std::array<std::uint64_t, 2>{1, 1}, since));
  EXPECT_EQ(since, (std::array<std::uint64_t, 2>{2, 4}));
  std::this_thread::sleep_for(4 * kEvery);
  EXPECT_TRUE(LinesWith(log, "test kinds let through").empty()) << LinesWith(log, "test kinds let through")[0];
}

// A limiter that ends while it owes a summary writes it then.
TEST(LineLimiter, OneThatEndsOwingWritesItsSummary) {
  LogCapture log("%v");
  {
    LineLimiter limiter(std::chrono::hours(1), "test ending lines", "connections ended");
    std::uint64_t held = 0;
    ASSERT_TRUE(limiter.Admit(Clock::now(), &held));
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(limiter.Admit(Clock::now(), &held));
    EXPECT_TRUE(LinesWith(log, "test ending lines").empty());
  }
  EXPECT_EQ(LinesWith(log, "test ending lines"),
            std::vector<std::string>{"test ending lines: 3 more connections ended since the last such line not logged"});
}

}  // namespace
