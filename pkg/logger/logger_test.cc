/*
 * Exercises the logger through its public calls, mostly by pointing it at a string stream and
 * matching the text it wrote against the line pattern `kLine`. The fixture owns the stream, and
 * the loggers it makes append to it, so tests that log twice clear it in between. The fatal test
 * runs in a child process, and one test swaps the process-wide logger and must put another in its
 * place. The remaining tests call the level, time and caller helpers directly.
 */
#include "pkg/logger/logger.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace oskel::logger {
namespace {

// The ostream sink keeps a reference to `out_`, not a copy, so a logger from Make must not be used
// after the fixture is gone.
class LoggerTest : public ::testing::Test {
 protected:
  Logger Make(Level level) { return Logger(level, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)); }
  std::string Out() const { return out_.str(); }
  std::ostringstream out_;
};

// time \t LEVEL \t dir/file:line \t message [\t {fields}]
const std::regex kLine(
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{4}\t([A-Z]+)\t([^\t]+)\t([^\t]*)(\t(\{.*\}))?\n$)");

TEST_F(LoggerTest, LineHasTimeLevelCallerMessageAndFields) {
  Logger log = Make(Level::Info);
  // The log call must stay on the very next line, or the expected caller line is off by one.
  int line = __LINE__ + 1;
  log.Infow("finish collect", "cluster", "c1", "count", 3, "ok", true, "ratio", 0.5);
  std::smatch m;
  // The match results hold iterators into the searched string, so it needs a name and must outlive
  // `m`; matching on Out() directly would leave them dangling.
  std::string out = Out();
  ASSERT_TRUE(std::regex_match(out, m, kLine)) << out;
  EXPECT_EQ(m[1], "INFO");
  EXPECT_EQ(m[2], "logger/logger_test.cc:" + std::to_string(line));
  EXPECT_EQ(m[3], "finish collect");
  // Group 5 is the bare JSON object; group 4 is the same text with the tab before it, and is
  // unmatched when an entry has no fields.
  EXPECT_EQ(m[5], R"({"cluster":"c1","count":3,"ok":true,"ratio":0.5})");
}

TEST_F(LoggerTest, LineWithoutFieldsEndsAfterMessage) {
  Logger log = Make(Level::Info);
  log.Infow("start to collect");
  std::smatch m;
  std::string out = Out();
  ASSERT_TRUE(std::regex_match(out, m, kLine)) << out;
  EXPECT_EQ(m[3], "start to collect");
  EXPECT_FALSE(m[4].matched);
  EXPECT_EQ(out.substr(out.size() - std::string("\tstart to collect\n").size()), "\tstart to collect\n");
}

TEST_F(LoggerTest, FieldValuesAreJsonEncoded) {
  Logger log = Make(Level::Debug);
  // A quote, newline, tab and backslash: written raw, the tab and newline alone would break the
  // column pattern.
  std::string quoted = "say \"hi\"\n\tand \\ go";
  // The 1500 ms duration is expected as 1.5, since durations are encoded in seconds. The "big"
  // value is -(2^53 + 1), which a double cannot hold, so it only survives if integers are not
  // converted to floating point on the way.
  log.Debugw("m", "text", quoted, "none", nullptr, "cstr", static_cast<const char*>(nullptr),
             "elapsed", std::chrono::milliseconds(1500), "err", std::runtime_error("boom"),
             "opt", std::optional<int>(), "nan", std::nan(""), "big", int64_t{-9007199254740993},
             "json", nlohmann::json{{"a", 1}});
  std::smatch m;
  std::string out = Out();
  ASSERT_TRUE(std::regex_match(out, m, kLine)) << out;
  EXPECT_EQ(m[1], "DEBUG");
  auto fields = nlohmann::json::parse(m[5].str());
  EXPECT_EQ(fields["text"], quoted);
  EXPECT_TRUE(fields["none"].is_null());
  EXPECT_TRUE(fields["cstr"].is_null());
  EXPECT_DOUBLE_EQ(fields["elapsed"].get<double>(), 1.5);
  EXPECT_EQ(fields["err"], "boom");
  EXPECT_TRUE(fields["opt"].is_null());
  EXPECT_EQ(fields["nan"], "NaN");
  EXPECT_EQ(fields["big"].get<int64_t>(), -9007199254740993);
  EXPECT_EQ(fields["json"]["a"], 1);
  // Keys keep their order, duplicates included.
  Logger other = Make(Level::Info);
  out_.str("");
  // Checked on the raw text because a parsed nlohmann::json object sorts its keys and keeps one
  // entry per key, which would hide both the order and the duplicate.
  other.Infow("m", "b", 1, "a", 2, "b", 3);
  EXPECT_NE(Out().find(R"({"b":1,"a":2,"b":3})"), std::string::npos) << Out();
}

TEST_F(LoggerTest, InvalidUtf8DoesNotBreakTheLine) {
  Logger log = Make(Level::Info);
  // The bytes 0xff and 0xfe cannot occur in UTF-8. With the default error handler of dump() this
  // call would throw instead of writing a line.
  log.Infow("m", "bytes", std::string("\xff\xfe ok"));
  EXPECT_TRUE(std::regex_match(Out(), kLine)) << Out();
}

TEST_F(LoggerTest, PrintfStyleCalls) {
  Logger log = Make(Level::Info);
  int line = __LINE__ + 1;
  log.Infof("failed to get pravix role for user %s: %v", std::string("alice"), "no role");
  std::string out = Out();
  EXPECT_TRUE(out.ends_with("\tINFO\tlogger/logger_test.cc:" + std::to_string(line) +
                            "\tfailed to get pravix role for user alice: no role\n"))
      << out;

  // The second case is translated to "[{0:>5}|{1:<5}|{2:05}]" before fmt sees it. "%d" prints a
  // string because it adds no type letter, while "%f" passes 'f' on and fmt rejects the string, so
  // the format comes back as it stands. The mismatch cases also print a report on stderr.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {detail::FormatPrintf("%d%% done, %.2f left", fmt::make_format_args(50, 1.5)), "50% done, 1.50 left"},
      {detail::FormatPrintf("[%5v|%-5s|%05d]", fmt::make_format_args(7, "ab", 42)), "[    7|ab   |00042]"},
      {detail::FormatPrintf("%x %X %+d %v %s", fmt::make_format_args(255, 255, 3, true, 2.5)), "ff FF +3 true 2.5"},
      {detail::FormatPrintf("{not a field} %s", fmt::make_format_args("x")), "{not a field} x"},
      {detail::FormatPrintf("%.3s", fmt::make_format_args("abcdef")), "abc"},
      {detail::FormatPrintf("%d", fmt::make_format_args("text")), "text"},
      // Mismatches are logged as they stand.
      {detail::FormatPrintf("missing %s", fmt::make_format_args()), "missing %s"},
      {detail::FormatPrintf("odd %q", fmt::make_format_args(1)), "odd %q"},
      {detail::FormatPrintf("trailing %", fmt::make_format_args(1)), "trailing %"},
      {detail::FormatPrintf("%f", fmt::make_format_args("text")), "%f"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(LoggerTest, LevelFiltersEntries) {
  Logger log = Make(Level::Warn);
  log.Debugw("d");
  log.Infow("i");
  log.Infof("i %d", 1);
  log.Warnw("w");
  log.Errorw("e");
  log.DPanicw("dp");
  std::string out = Out();
  // The newline is part of the search because "\td" alone would also match the DPanic message
  // "dp".
  EXPECT_EQ(out.find("\td\n"), std::string::npos);
  // Without a newline this covers both info entries, "i" and "i 1".
  EXPECT_EQ(out.find("\ti"), std::string::npos);
  EXPECT_NE(out.find("\tWARN\t"), std::string::npos);
  EXPECT_NE(out.find("\tERROR\t"), std::string::npos);
  EXPECT_NE(out.find("\tDPANIC\t"), std::string::npos);
}

TEST_F(LoggerTest, PanicLogsThenThrows) {
  Logger log = Make(Level::Info);
  EXPECT_THROW(log.Panicw("bad state", "k", 1), std::runtime_error);
  EXPECT_NE(Out().find("\tPANIC\t"), std::string::npos);
  EXPECT_NE(Out().find("\tbad state\t{\"k\":1}"), std::string::npos);
  // Above its level it is not written but still throws.
  Logger quiet = Make(Level::Fatal);
  out_.str("");
  // Panic and Fatal both map to spdlog's critical, so spdlog would let this entry through. The
  // empty output shows that the logger's own level check stopped it, while the throw still
  // happened.
  EXPECT_THROW(quiet.Panicf("x %d", 1), std::runtime_error);
  EXPECT_EQ(Out(), "");
}

TEST_F(LoggerTest, FatalLogsThenExitsWithStatusOne) {
  // The statement runs in a child process whose memory the test cannot read, and the pattern is
  // matched against the child's stderr. That is why this logger writes to std::cerr instead of
  // `out_`.
  EXPECT_EXIT(
      {
        Logger log(Level::Info, std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr));
        log.Fatalw("cannot go on", "why", "test");
      },
      ::testing::ExitedWithCode(1), "\tFATAL\tlogger/logger_test.cc:[0-9]+\tcannot go on\t\\{\"why\":\"test\"\\}");
}

TEST_F(LoggerTest, PlainSpdlogCallsUseTheSameLine) {
  Logger log = Make(Level::Info);
  auto& spd = *log.Spdlog();
  spd.info("dialed {} in {}ms", "127.0.0.1:9000", 12);
  // Enabled is not consulted on this path; the entry is dropped by the threshold the constructor
  // set on the spdlog logger.
  spd.debug("hidden");
  spd.log(spdlog::source_loc{"/src/platform/kube/watch.cc", 77, "f"}, spdlog::level::warn, "relist");
  // No Write is active on this thread, so the thread-local level name is null and the formatter
  // falls back to DPANIC.
  spd.critical("odd");
  std::istringstream lines(Out());
  std::string line;
  std::smatch m;
  std::getline(lines, line);
  // getline removes the newline, which `kLine` requires.
  line += '\n';
  ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
  EXPECT_EQ(m[1], "INFO");
  EXPECT_EQ(m[2], "undefined");
  EXPECT_EQ(m[3], "dialed 127.0.0.1:9000 in 12ms");
  std::getline(lines, line);
  EXPECT_TRUE(line.ends_with("\tWARN\tkube/watch.cc:77\trelist")) << line;
  std::getline(lines, line);
  EXPECT_TRUE(line.ends_with("\tDPANIC\tundefined\todd")) << line;
  // Exactly three lines were written, so the debug entry left no trace.
  EXPECT_FALSE(std::getline(lines, line));
}

TEST_F(LoggerTest, InstalledLoggerIsTheProcessAndSpdlogDefault) {
  // The registry keeps this logger until exit, but its sink refers to `out_`, which dies with the
  // fixture. Another logger therefore has to be installed before the test ends, or later
  // process-wide logging would write to a destroyed stream. The checks are all EXPECT, so a
  // failure does not skip that step.
  Install(std::make_shared<Logger>(Level::Debug, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)));
  EXPECT_EQ(L().GetLevel(), Level::Debug);
  Infow("from the process logger", "n", 1);
  spdlog::debug("from plain spdlog {}", 2);
  Errorf("printf %s", "style");
  std::string out = Out();
  EXPECT_NE(out.find("\tINFO\tlogger/logger_test.cc:"), std::string::npos) << out;
  EXPECT_NE(out.find("\tfrom the process logger\t{\"n\":1}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tDEBUG\tundefined\tfrom plain spdlog 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tERROR\tlogger/logger_test.cc:"), std::string::npos) << out;
  // Leave an info logger on standard output behind for the other tests.
  Install(New("info"));
}

// Besides mixed case, this pins the limits: the empty word means info, surrounding space is not
// trimmed, and neither the longer "warning" nor spdlog's "trace" is accepted.
TEST(LevelTest, ParseLevelWordsInAnyCase) {
  struct Case {
    const char* word;
    std::optional<Level> want;
  } cases[] = {
      {"debug", Level::Debug}, {"DEBUG", Level::Debug}, {"Info", Level::Info},  {"", Level::Info},
      {"WARN", Level::Warn},   {"warn", Level::Warn},   {"eRRor", Level::Error}, {"dpanic", Level::DPanic},
      {"PANIC", Level::Panic}, {"Fatal", Level::Fatal}, {"verbose", std::nullopt}, {"warning", std::nullopt},
      {" info", std::nullopt}, {"trace", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLevel(c.word), c.want) << "word '" << c.word << "'";
  EXPECT_EQ(LevelName(Level::DPanic), "DPANIC");
  EXPECT_EQ(LevelName(Level::Warn), "WARN");
}

TEST(FormatTest, TimeIsLocalIso8601WithMillisecondsAndOffset) {
  const char* saved = std::getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
  std::string savedTz = saved ? saved : "";
  // POSIX TZ offsets count westward, so "CST-8" lies eight hours ahead of UTC and prints as +0800,
  // while "EST5" below prints as -0500.
  setenv("TZ", "CST-8", 1);
  // Needed after each change of TZ, since localtime_r is not required to read the variable again.
  tzset();
  // 2024-10-21T03:48:09.123Z
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1729482489123));
  EXPECT_EQ(FormatTime(when), "2024-10-21T11:48:09.123+0800");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(FormatTime(when), "2024-10-21T03:48:09.123+0000");
  setenv("TZ", "EST5", 1);
  tzset();
  // 123 + 7 gives 130 ms, and five hours before 03:48 falls on the previous day, so the date has
  // to change with the zone.
  EXPECT_EQ(FormatTime(when + std::chrono::milliseconds(7)), "2024-10-20T22:48:09.130-0500");
  // An unset TZ differs from an empty one, so it is removed again rather than set to "".
  if (saved) setenv("TZ", savedTz.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// Covers paths with several slashes, none, one inside and one at the front. With fewer than two
// slashes the path is kept whole, including the leading slash of "/cycle.cc".
TEST(FormatTest, ShortCallerKeepsLastDirectoryAndFile) {
  EXPECT_EQ(ShortCaller("/work/oskel/pkg/collector/cycle.cc", 42), "collector/cycle.cc:42");
  EXPECT_EQ(ShortCaller("cycle.cc", 7), "cycle.cc:7");
  EXPECT_EQ(ShortCaller("pkg/cycle.cc", 7), "pkg/cycle.cc:7");
  EXPECT_EQ(ShortCaller("/cycle.cc", 7), "/cycle.cc:7");
}

}  // namespace
}  // namespace oskel::logger
