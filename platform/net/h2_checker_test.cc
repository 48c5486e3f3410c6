#include "platform/net/h2_checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include "platform/net/budget.h"
#include "platform/net/h2_streams.h"
#include "platform/net/h2_wire.h"
#include "test/support/test_limits.h"

namespace oskel::net {
// For failure messages.
void PrintTo(Http2Limit limit, std::ostream* os) { *os << "Http2Limit " << static_cast<int>(limit); }
void PrintTo(Admission admission, std::ostream* os) { *os << "Admission " << static_cast<int>(admission); }
}  // namespace oskel::net

namespace {

using Budget = oskel::net::CallBudget;
using oskel::net::Admission;
using oskel::net::Admit;
using oskel::net::ClientFrames;
using oskel::net::Exceeded;
using oskel::net::FrameCounts;
using oskel::net::Http2Limit;
using oskel::net::Http2LimitError;
using oskel::net::Http2Limits;
using oskel::net::OpenStreams;
using oskel::net::TokenBucket;
using oskel::testing::TestLimits;
using Clock = std::chrono::steady_clock;
using oskel::net::h2::Frame;
using oskel::net::h2::kAck;
using oskel::net::h2::kContinuation;
using oskel::net::h2::kData;
using oskel::net::h2::kEndHeaders;
using oskel::net::h2::kEndStream;
using oskel::net::h2::kGoAway;
using oskel::net::h2::kHeaders;
using oskel::net::h2::kPing;
using oskel::net::h2::kPriority;
using oskel::net::h2::kRstStream;
using oskel::net::h2::kSettings;
using oskel::net::h2::kWindowUpdate;
const std::string kPreface(oskel::net::h2::kPreface);
constexpr uint8_t kRst = kRstStream;

// Feeds `bytes` to `f` whole (or a byte at a time) and returns what it said
// and the bytes as the server reads them.
std::pair<Http2LimitError, std::string> FeedAll(ClientFrames& f, std::string bytes, bool bytewise,
                                                Clock::time_point at = Clock::now()) {
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  Http2LimitError why;
  if (!bytewise) return {f.Feed(data, bytes.size(), at), bytes};
  for (size_t i = 0; i < bytes.size() && !why; ++i) why = f.Feed(data + i, 1, at);
  return {why, bytes};
}

std::string Repeat(int n, const std::function<std::string(int)>& f) {
  std::string s;
  for (int i = 0; i < n; ++i) s += f(i);
  return s;
}

// Frames after the preface and the client's SETTINGS, and what the check
// says of them: no limit passed, else the limit and a word of its text.
TEST(ClientFrames, LimitsTable) {
  const std::string settings = Frame(kSettings, 0, 0, "");
  const std::string ack = Frame(kSettings, kAck, 0, "");
  auto call = [](uint32_t stream) { return Frame(kHeaders, kEndHeaders | kEndStream, stream, std::string(20, 'h')); };
  auto reset = [](uint32_t stream) { return Frame(kRst, 0, stream, std::string("\0\0\0\x08", 4)); };
  // A stream opened without its request.
  auto open = [](uint32_t stream) { return Frame(kHeaders, kEndHeaders, stream, std::string(20, 'h')); };
  struct Case {
    const char* name;
    std::string frames;
    Http2Limit want;
    std::string word;  // of the text of `want`
  };
  const Case cases[] = {
      {"block within the bound, then another", ack + Frame(kHeaders, 0, 1, std::string(400, 'a')) +
           Frame(kContinuation, 0, 1, std::string(400, 'b')) + Frame(kContinuation, kEndHeaders, 1, std::string(100, 'c')) +
           Frame(kHeaders, kEndHeaders, 1, std::string(900, 'd')),
       Http2Limit::kNone, ""},
      {"CONTINUATION past the bound", ack + Frame(kHeaders, 0, 1, std::string(400, 'a')) +
           Repeat(2, [](int) { return Frame(kContinuation, 0, 1, std::string(400, 'b')); }),
       Http2Limit::kHeaderBlock, "header block"},
      {"empty CONTINUATION frames without end", ack + Frame(kHeaders, 0, 1, "") +
           Repeat(200, [](int) { return Frame(kContinuation, 0, 1, ""); }),
       Http2Limit::kEmptyFrames, "payload"},
      {"one-byte CONTINUATION frames without end", ack + Frame(kHeaders, 0, 1, "") +
           Repeat(200, [](int) { return Frame(kContinuation, 0, 1, "x"); }),
       Http2Limit::kHeaderBlock, "header block"},
      {"one HEADERS frame past the bound", ack + Frame(kHeaders, kEndHeaders, 1, std::string(1000, 'a')),
       Http2Limit::kHeaderBlock, "header block"},
      {"resets within the burst", ack + Repeat(10, [&](int i) { return open(1 + 2 * i) + reset(1 + 2 * i); }),
       Http2Limit::kNone, ""},
      {"resets past the burst refuse streams", ack + Repeat(20, [&](int i) { return open(1 + 2 * i) + reset(1 + 2 * i); }),
       Http2Limit::kNone, ""},
      {"resets past twice the burst", ack + Repeat(21, [&](int i) { return open(1 + 2 * i) + reset(1 + 2 * i); }),
       Http2Limit::kRapidResets, "reset"},
      {"resets of calls whose request was complete",
       ack + Repeat(100, [&](int i) { return call(1 + 2 * i) + reset(1 + 2 * i); }), Http2Limit::kNone, ""},
      // The server ignores them: they refuse nothing and end nothing
      // (grpcio resets streams whose HEADERS never went out).
      {"resets of streams never opened", ack + Repeat(100, [&](int i) { return reset(1001 + 2 * i); }) + call(1),
       Http2Limit::kNone, ""},
      {"streams before the acknowledgement", Repeat(10, [&](int i) { return call(1 + 2 * i); }) + ack +
           Repeat(50, [&](int i) { return call(21 + 2 * i); }),
       Http2Limit::kNone, ""},
      {"one stream too many before the acknowledgement", Repeat(11, [&](int i) { return call(1 + 2 * i); }) + ack,
       Http2Limit::kStreamsBeforeAck, "SETTINGS"},
      {"trailers open no stream", Repeat(10, [&](int) { return call(1); }) + call(3), Http2Limit::kNone, ""},
      {"empty frames within the bound, then a frame with payload",
       ack + Frame(kPing, 0, 0, "12345678") + Repeat(20, [](int) { return Frame(kData, 0, 1, ""); }) +
           Frame(kPing, 0, 0, "12345678") + Repeat(20, [](int) { return Frame(kData, 0, 1, ""); }),
       Http2Limit::kNone, ""},
      {"empty DATA frames past the bound", ack + Repeat(21, [](int) { return Frame(kData, 0, 1, ""); }),
       Http2Limit::kEmptyFrames, "payload"},
      {"empty frames of unknown type past the bound", ack + Repeat(21, [](int) { return Frame(0x20, 0, 0, ""); }),
       Http2Limit::kEmptyFrames, "payload"},
      {"empty DATA frames ending their streams", ack + Repeat(40, [](int i) { return Frame(kData, kEndStream, 1 + 2 * i, ""); }),
       Http2Limit::kNone, ""},
      {"PRIORITY within the allowance and two a stream",
       ack + Repeat(3, [&](int i) { return call(1 + 2 * i); }) +
           Repeat(16, [](int i) { return Frame(kPriority, 0, 101 + 2 * i, std::string("\0\0\0\0\x10", 5)); }),
       Http2Limit::kNone, ""},
      {"PRIORITY flood", ack + call(1) + Repeat(13, [](int i) { return Frame(kPriority, 0, 3 + 2 * i, std::string("\0\0\0\0\x10", 5)); }),
       Http2Limit::kPriorities, "PRIORITY"},
      {"PING acknowledgements and unknown frames within the bound",
       ack + Repeat(20, [](int) { return Frame(kPing, kAck, 0, "12345678") + Frame(0x20, 0, 0, std::string(20, 'u')); }),
       Http2Limit::kNone, ""},
      {"PING acknowledgement flood", ack + Repeat(700, [](int) { return Frame(kPing, kAck, 0, "12345678"); }),
       Http2Limit::kIgnoredBytes, "ignores"},
      {"unknown frames flood", ack + Repeat(40, [](int) { return Frame(0x20, 0, 0, std::string(300, 'u')); }),
       Http2Limit::kIgnoredBytes, "ignores"},
      {"WINDOW_UPDATE within the allowance",
       ack + Repeat(10, [](int) { return Frame(kWindowUpdate, 0, 0, std::string("\0\0\0\x01", 4)); }),
       Http2Limit::kNone, ""},
      {"WINDOW_UPDATE flood, the server having sent no DATA",
       ack + Repeat(11, [](int) { return Frame(kWindowUpdate, 0, 0, std::string("\0\0\0\x01", 4)); }),
       Http2Limit::kWindowUpdates, "WINDOW_UPDATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = kPreface + settings + c.frames;
    // Whole, and a byte at a time: where reads split the stream changes nothing.
    Budget budget;
    ClientFrames whole(TestLimits(), budget);
    const Http2LimitError got = FeedAll(whole, bytes, false).first;
    ClientFrames bytewise(TestLimits(), budget);
    const Http2LimitError got1 = FeedAll(bytewise, bytes, true).first;
    EXPECT_EQ(got.limit, c.want);
    EXPECT_EQ(got1.limit, c.want);
    EXPECT_NE(got.Text(TestLimits()).find(c.word), std::string::npos) << got.Text(TestLimits());
  }
}

// What becomes of a new stream by the counts alone, and whether its
// connection ends: Admit says which streams are refused, Exceeded which
// counts end the connection. The limits are TestLimits()'s, three streams
// advertised; resets are taken from a bucket of 10.
TEST(ClientFrames, AdmissionTable) {
  Http2Limits limits = TestLimits();
  limits.streams.max_per_connection = 3;
  struct Case {
    const char* name;
    std::size_t open;        // streams open on the connection
    int resets;              // rapid resets taken from the bucket
    bool acked;              // the client acknowledged the server's SETTINGS
    std::uint64_t opened;    // streams the client opened, this one counted
    std::uint32_t past_limit_in_a_row;
    std::uint32_t recent_streams, recent_refused_at_bound;
    Admission want;
    Http2Limit ends;
  };
  const Case cases[] = {
      {"the first stream", 0, 0, true, 1, 0, 0, 0, Admission::kOpen, Http2Limit::kNone},
      {"one below the advertised limit", 2, 0, true, 3, 0, 0, 0, Admission::kOpen, Http2Limit::kNone},
      {"at the advertised limit", 3, 0, true, 4, 1, 0, 0, Admission::kRefusedPastLimit, Http2Limit::kNone},
      {"at the limit, before the acknowledgement", 3, 0, false, 4, 0, 0, 0, Admission::kRefusedPastLimit,
       Http2Limit::kNone},
      {"as many in a row past the limit as it", 3, 0, true, 9, 3, 0, 0, Admission::kRefusedPastLimit, Http2Limit::kNone},
      {"one more in a row past the limit", 3, 0, true, 10, 4, 0, 0, Admission::kRefusedPastLimit,
       Http2Limit::kPastStreamLimit},
      {"the bucket just empty", 0, 10, true, 11, 0, 0, 0, Admission::kOpen, Http2Limit::kNone},
      {"the bucket past empty", 0, 11, true, 12, 0, 0, 0, Admission::kRefusedForResets, Http2Limit::kNone},
      {"the bucket past empty at the limit: the limit first", 3, 11, true, 12, 1, 0, 0, Admission::kRefusedPastLimit,
       Http2Limit::kNone},
      {"the bucket as far again past empty", 0, 20, true, 21, 0, 0, 0, Admission::kRefusedForResets, Http2Limit::kNone},
      {"the bucket further", 0, 21, true, 22, 0, 0, 0, Admission::kRefusedForResets, Http2Limit::kRapidResets},
      {"as many before the acknowledgement as allowed", 0, 0, false, 10, 0, 0, 0, Admission::kOpen, Http2Limit::kNone},
      {"one stream too many before the acknowledgement", 0, 0, false, 11, 0, 0, 0, Admission::kOpen,
       Http2Limit::kStreamsBeforeAck},
      {"as many after it", 0, 0, true, 11, 0, 0, 0, Admission::kOpen, Http2Limit::kNone},
      // Whether the budget has room is the budget's to say, when opened.
      {"as large a share of the latest refused at the bound as allowed", 0, 0, true, 150, 0, 150, 135, Admission::kOpen,
       Http2Limit::kNone},
      {"a larger share refused at the bound", 0, 0, true, 150, 0, 150, 136, Admission::kOpen,
       Http2Limit::kRefusedAtBound},
      {"every one refused, too few to tell", 0, 0, true, 99, 0, 99, 99, Admission::kOpen, Http2Limit::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCounts counts;
    counts.resets = TokenBucket(limits.max_resets_burst, 0, limits.resets_per_answered);
    counts.resets.Take(c.resets);
    counts.pings = TokenBucket(limits.pings_burst, limits.pings_per_second, limits.pings_per_data);
    counts.acked = c.acked;
    counts.opened = c.opened;
    counts.past_stream_limit_in_a_row = c.past_limit_in_a_row;
    counts.recent_streams = c.recent_streams;
    counts.recent_refused_at_bound = c.recent_refused_at_bound;
    EXPECT_EQ(Admit(counts, limits, c.open), c.want);
    EXPECT_EQ(Exceeded(counts, limits).limit, c.ends);
  }
}

// A new stream on which its connection ends is neither opened nor refused:
// no call of it holds the budget, and no reset answers it.
TEST(ClientFrames, AStreamThatEndsItsConnectionIsNotOpened) {
  const auto call = [](uint32_t stream) { return Frame(kHeaders, kEndHeaders | kEndStream, stream, "abc"); };
  Budget budget;
  ClientFrames f(TestLimits(), budget);
  const auto why = FeedAll(f, kPreface + Frame(kSettings, 0, 0, "") + Repeat(11, [&](int i) { return call(1 + 2 * i); }),
                           false)
                       .first;
  EXPECT_EQ(why.limit, Http2Limit::kStreamsBeforeAck);
  EXPECT_EQ(budget.Held(), 10u);
  EXPECT_FALSE(f.Streams().IsOpen(21));
  EXPECT_TRUE(f.TakeRefused().empty());
  EXPECT_EQ(f.LastStream(), 21u);
}

// The rapid-reset bucket refills by the streams the server answers, not by
// the clock: however long the connection waits, resets past the bucket are
// refused, and each answer lets one more pass.
TEST(ClientFrames, ResetsRefillByAnswersNotOverTime) {
  Budget budget;
  ClientFrames f(TestLimits(), budget);
  auto feed = [&](const std::string& s, Clock::time_point at) { return FeedAll(f, s, false, at).first; };
  uint32_t next = 1;
  // A stream opened and reset at once: a rapid reset.
  auto rapid = [&] {
    const uint32_t s = next;
    next += 2;
    return Frame(kHeaders, kEndHeaders, s, "abc") + Frame(kRst, 0, s, std::string("\0\0\0\x08", 4));
  };
  uint32_t last_call = 0;
  auto call = [&] {
    last_call = next;
    next += 2;
    return Frame(kHeaders, kEndHeaders | kEndStream, last_call, "abc");
  };
  const auto t0 = Clock::now();
  ASSERT_EQ(feed(kPreface + Frame(kSettings, kAck, 0, ""), t0).limit, Http2Limit::kNone);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(feed(rapid(), t0).limit, Http2Limit::kNone) << i;
  ASSERT_EQ(feed(call(), t0).limit, Http2Limit::kNone);
  const uint32_t served = last_call;
  EXPECT_TRUE(f.TakeRefused().empty());
  // The bucket is empty: an hour later a new stream is still refused once a
  // rapid reset more has come.
  const auto later = t0 + std::chrono::hours(1);
  ASSERT_EQ(feed(rapid(), later).limit, Http2Limit::kNone);
  const uint32_t refused = next;
  ASSERT_EQ(feed(call(), later).limit, Http2Limit::kNone);
  EXPECT_EQ(f.TakeRefused(), std::vector<uint32_t>{refused});
  EXPECT_EQ(f.TakeRefusedForResets(), 1u);
  // An answer gives one back: the next stream passes.
  f.Streams().ServerFrame({4, kHeaders, kEndHeaders, served});
  ASSERT_EQ(feed(call(), later).limit, Http2Limit::kNone);
  EXPECT_TRUE(f.TakeRefused().empty());
  // Past the bucket by as much again the connection ends.
  Http2LimitError why;
  for (int i = 0; i < 20 && !why; ++i) why = feed(rapid(), later);
  EXPECT_EQ(why.limit, Http2Limit::kRapidResets);
  EXPECT_NE(why.Text(TestLimits()).find("reset as soon as opened"), std::string::npos) << why.Text(TestLimits());
}

// Most calls of a connection reset as soon as opened end it once it has
// opened enough to tell, however slowly it is read; a share below it, or
// too few calls, keep it.
TEST(ClientFrames, ACallShareOfRapidResetsEndsTheConnection) {
  struct Case {
    const char* name;
    int calls;       // opened in all
    int reset_every; // of each so many, all but one are reset at once
    Http2Limit ends;
  };
  const Case cases[] = {
      {"two of three reset, 60 calls", 60, 3, Http2Limit::kRapidResetShare},
      {"two of three reset, 39 calls", 39, 3, Http2Limit::kNone},
      {"one of two reset, 60 calls", 60, 2, Http2Limit::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Http2Limits limits = TestLimits();
    limits.rapid_resets_judged_after = 40;
    limits.max_resets_burst = 1000;  // the bucket out of the way
    Budget budget;
    ClientFrames f(limits, budget);
    auto t = Clock::now();
    ASSERT_EQ(FeedAll(f, kPreface + Frame(kSettings, kAck, 0, ""), false, t).first.limit, Http2Limit::kNone);
    Http2LimitError why;
    for (int i = 0; i < c.calls && !why; ++i) {
      const uint32_t s = 1 + 2 * static_cast<uint32_t>(i);
      // A second between streams: the clock changes nothing.
      t += std::chrono::seconds(1);
      std::string frames = Frame(kHeaders, kEndHeaders, s, "abc");
      if (i % c.reset_every != 0) frames += Frame(kRst, 0, s, std::string("\0\0\0\x08", 4));
      why = FeedAll(f, frames, false, t).first;
    }
    EXPECT_EQ(why.limit, c.ends);
    if (why) {
      EXPECT_NE(why.Text(limits).find("reset as soon as opened, more than 50 %"), std::string::npos) << why.Text(limits);
    }
  }
}

// A stream reset as soon as it was opened, before its request was complete
// and the server answered it, is a rapid reset and counted; a call cancelled
// after it lived a while (its deadline), after the server answered it, or
// once its request was complete (the server was working on it) is not; nor
// is one whose request could not be sent, the connection window the server
// grants nearly spent when it opened or since.
TEST(ClientFrames, OnlyRapidResetsAreCounted) {
  const std::string block(20, 'h');
  const auto rst = [](uint32_t s) { return Frame(kRst, 0, s, std::string("\0\0\0\x08", 4)); };
  struct Case {
    const char* name;
    std::chrono::milliseconds reset_after;
    bool answered;
    bool complete;
    bool ends;
    // The client's connection window: spent below a frame's size before the
    // streams open (their requests wait on it), and granted again before
    // they open, or after each opens.
    enum { kOpen, kSpent, kGrantedBefore, kGrantedAfterOpening } window = kOpen;
  };
  const Case cases[] = {
      {"reset at once", std::chrono::milliseconds(1), false, false, true},
      {"reset at a 100 ms deadline", std::chrono::milliseconds(100), false, false, false},
      {"reset at once after the server answered", std::chrono::milliseconds(1), true, false, false},
      {"reset at once after the whole request", std::chrono::milliseconds(1), false, true, false},
      {"reset at once, the request waiting on the connection window", std::chrono::milliseconds(1), false, false,
       false, Case::kSpent},
      {"reset at once, the window granted again before the stream opened", std::chrono::milliseconds(1), false,
       false, true, Case::kGrantedBefore},
      {"reset at once, the window granted again after the stream opened", std::chrono::milliseconds(1), false,
       false, false, Case::kGrantedAfterOpening},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget budget;
    ClientFrames f(TestLimits(), budget);
    const auto t0 = Clock::now();
    ASSERT_EQ(FeedAll(f, kPreface + Frame(kSettings, 0, 0, "") + Frame(kSettings, kAck, 0, ""), false, t0).first.limit,
              Http2Limit::kNone);
    // 60,000 bytes of DATA (on a stream the server has done with) leave
    // 5,535 of the 65,535 the connection starts with.
    auto spend = [&](Clock::time_point at) {
      for (int k = 0; k < 4; ++k)
        ASSERT_EQ(FeedAll(f, Frame(kData, 0, 1001, std::string(15000, 'd')), false, at).first.limit,
                  Http2Limit::kNone);
    };
    if (c.window != Case::kOpen) spend(t0 - std::chrono::seconds(2));
    if (c.window == Case::kGrantedBefore) f.Streams().ServerConnectionWindowUpdate(60000, t0 - std::chrono::seconds(1));
    Http2LimitError why;
    for (uint32_t i = 0; i < 50 && !why; ++i) {
      const uint32_t stream = 1 + 2 * i;
      ASSERT_EQ(
          FeedAll(f, Frame(kHeaders, kEndHeaders | (c.complete ? kEndStream : 0), stream, block), false, t0).first.limit,
          Http2Limit::kNone);
      // Granted before the reset: at the reset the window is open again.
      if (c.window == Case::kGrantedAfterOpening) f.Streams().ServerConnectionWindowUpdate(60000, t0);
      if (c.answered) f.Streams().ServerFrame({4, kHeaders, kEndHeaders, stream});
      why = FeedAll(f, rst(stream), false, t0 + c.reset_after).first;
      if (c.window == Case::kGrantedAfterOpening) spend(t0 + c.reset_after);
    }
    if (c.ends) {
      EXPECT_EQ(why.limit, Http2Limit::kRapidResets);
      EXPECT_NE(why.Text(TestLimits()).find("reset as soon as opened"), std::string::npos) << why.Text(TestLimits());
    } else {
      EXPECT_EQ(why.limit, Http2Limit::kNone);
    }
    // Streams the server never answered stay counted: their calls are still
    // the server's to work through, until it answers a later stream.
    EXPECT_EQ(budget.Held(), c.answered ? 0u : f.Streams().Count());
    if (!c.answered) {
      EXPECT_GT(budget.Held(), 0u);
    }
    f.Streams().ServerFrame({4, kHeaders, kEndHeaders, 1001});
    EXPECT_EQ(budget.Held(), 0u);
  }
}

// Past the process's bound a new stream is refused: its header block (and
// the CONTINUATION frames and trailers that follow) reaches the server on an
// even stream, one no client opens, and the stream is noted to be answered
// with REFUSED_STREAM. Streams given back make room again.
TEST(ClientFrames, StreamsPastTheProcessBoundAreRefused) {
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "a byte at a time" : "whole");
    Budget budget(3);
    auto a = std::make_unique<ClientFrames>(TestLimits(), budget);
    ClientFrames b(TestLimits(), budget);
    const std::string start = kPreface + Frame(kSettings, 0, 0, "");
    std::string calls = start;
    for (uint32_t s : {1u, 3u, 5u}) calls += Frame(kHeaders, kEndHeaders | kEndStream, s, "abc");
    ASSERT_EQ(FeedAll(*a, calls, bytewise).first.limit, Http2Limit::kNone);
    EXPECT_EQ(budget.Held(), 3u);

    const std::string refused = Frame(kHeaders, 0, 7, "abc") + Frame(kContinuation, kEndHeaders, 7, "def") +
                                Frame(kData, 0, 7, "12345") + Frame(kHeaders, kEndHeaders | kEndStream, 7, "tr");
    auto [why, read] = FeedAll(b, start + refused, bytewise);
    EXPECT_EQ(why.limit, Http2Limit::kNone);
    EXPECT_EQ(read, start + Frame(kHeaders, 0, 6, "abc") + Frame(kContinuation, kEndHeaders, 6, "def") +
                        Frame(kData, 0, 7, "12345") + Frame(kHeaders, kEndHeaders | kEndStream, 6, "tr"));
    EXPECT_EQ(b.TakeRefused(), std::vector<uint32_t>{7});
    EXPECT_EQ(budget.Held(), 3u);

    // Stream 1 ends both ways, 3 is reset by the server: room for one more.
    a->Streams().ServerFrame({2, kHeaders, kEndHeaders | kEndStream, 1});
    a->Streams().ServerFrame({4, kRst, 0, 3});
    EXPECT_EQ(budget.Held(), 1u);
    auto [why2, read2] = FeedAll(b, Frame(kHeaders, kEndHeaders, 9, "abc"), bytewise);
    EXPECT_EQ(why2.limit, Http2Limit::kNone);
    EXPECT_EQ(read2, Frame(kHeaders, kEndHeaders, 9, "abc"));
    EXPECT_TRUE(b.TakeRefused().empty());
    EXPECT_EQ(budget.Held(), 2u);
    // A connection that goes gives back what its streams held.
    a.reset();
    EXPECT_EQ(budget.Held(), 1u);
  }
}

// A stream whose request has not all come within the time limit is cut: no
// longer counted in the budget, but counted as cut until the server was told
// (LetGo); one the server is not told of in time makes the sweep say so.
TEST(OpenStreams, StreamsWithoutTheirRequestAreCutInTime) {
  oskel::net::StreamLimits limits = TestLimits().streams;
  limits.request_within = std::chrono::seconds(1);
  limits.let_go_within = std::chrono::seconds(2);
  const auto t0 = Clock::now();
  Budget budget(100);
  OpenStreams s(budget, limits);
  ASSERT_TRUE(s.Open(1, t0));
  ASSERT_TRUE(s.Open(3, t0));
  s.ClientEnded(3);  // its request is complete: the server's to answer
  EXPECT_TRUE(s.Sweep(t0 + std::chrono::milliseconds(900)).cut.empty());
  auto swept = s.Sweep(t0 + std::chrono::seconds(1));
  EXPECT_EQ(swept.cut, std::vector<uint32_t>{1});
  EXPECT_TRUE(swept.end.empty());
  EXPECT_EQ(budget.Held(), 1u);
  EXPECT_EQ(s.CutCount(), 1u);
  EXPECT_EQ(budget.Cut(), 1u);
  EXPECT_TRUE(s.Sweep(t0 + std::chrono::milliseconds(1500)).cut.empty());  // told once
  EXPECT_FALSE(s.Sweep(t0 + std::chrono::seconds(3)).end.empty());
  // The client's own reset of it, late, is no rapid one.
  EXPECT_FALSE(s.ClientReset(1, t0 + std::chrono::seconds(3), std::chrono::milliseconds(50)));
  const auto cut = s.TakeCut(10);
  EXPECT_EQ(cut, std::vector<uint32_t>{1});
  s.LetGo(cut);
  EXPECT_EQ(s.CutCount(), 0u);
  EXPECT_EQ(budget.Cut(), 0u);
  EXPECT_TRUE(s.Sweep(t0 + std::chrono::seconds(4)).end.empty());
}

// PING and SETTINGS frames that ask for answers while the server's writes
// wait for the client to read are bounded; while it reads they are not.
TEST(ClientFrames, AnswersQueuedForAClientThatDoesNotRead) {
  Budget budget;
  ClientFrames f(TestLimits(), budget);
  const std::string ping = Frame(kPing, 0, 0, "12345678");
  ASSERT_EQ(FeedAll(f, kPreface + Frame(kSettings, 0, 0, "") + Repeat(50, [&](int) { return ping; }), false).first.limit,
            Http2Limit::kNone);
  f.SetServerStalled(true);
  EXPECT_EQ(FeedAll(f, Repeat(10, [&](int) { return ping; }), false).first.limit, Http2Limit::kNone);
  const Http2LimitError why = FeedAll(f, ping, false).first;
  EXPECT_EQ(why.limit, Http2Limit::kUnansweredWhileStalled);
  EXPECT_NE(why.Text(TestLimits()).find("not reading"), std::string::npos);
}

// WINDOW_UPDATE frames are allowed in proportion to the server's DATA frames.
TEST(ClientFrames, WindowUpdatesFollowTheServersData) {
  Budget budget;
  ClientFrames f(TestLimits(), budget);
  const std::string wu = Frame(kWindowUpdate, 0, 0, std::string("\0\0\x10\0", 4));
  ASSERT_EQ(FeedAll(f, kPreface + Frame(kSettings, 0, 0, "") + Repeat(10, [&](int) { return wu; }), false).first.limit,
            Http2Limit::kNone);
  for (int i = 0; i < 5; ++i) f.Streams().ServerFrame({100, kData, 0, 1});
  EXPECT_EQ(FeedAll(f, Repeat(10, [&](int) { return wu; }), false).first.limit, Http2Limit::kNone);
  const Http2LimitError why = FeedAll(f, wu, false).first;
  EXPECT_EQ(why.limit, Http2Limit::kWindowUpdates);
  EXPECT_NE(why.Text(TestLimits()).find("WINDOW_UPDATE"), std::string::npos);
}

// PING and SETTINGS frames are bounded whether the client reads the answers
// or not: a burst, a rate a second, and more for each DATA frame the server
// sent.
TEST(ClientFrames, PingsAndSettingsHaveABudgetWhetherTheClientReadsOrNot) {
  Http2Limits l = TestLimits();
  l.pings_burst = 10;
  l.pings_per_second = 5;
  l.pings_per_data = 1;
  const std::string ping = Frame(kPing, 0, 0, "12345678");
  const std::string settings = Frame(kSettings, 0, 0, std::string("\0\x04\0\x01\0\0", 6));
  struct Case {
    const char* name;
    int seconds_later;   // when the second batch comes
    int server_data;     // DATA frames the server sent before it
    int second_batch;    // PINGs and SETTINGS in it
    bool ends;
  };
  const Case cases[] = {
      {"the burst at once", 0, 0, 0, false},
      {"one past the burst at once", 0, 0, 1, true},
      {"two seconds later, ten more", 2, 0, 10, false},
      {"two seconds later, eleven more", 2, 0, 11, true},
      {"after four DATA frames, four more", 0, 4, 4, false},
      {"after four DATA frames, five more", 0, 4, 5, true},
      {"refills stop at the burst", 60, 100, 11, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget budget;
    ClientFrames f(l, budget);
    const auto t0 = Clock::now();
    // The client's SETTINGS is the first of the burst: nine more, PING and
    // SETTINGS alike.
    ASSERT_EQ(FeedAll(f, kPreface + Frame(kSettings, 0, 0, "") + Frame(kSettings, kAck, 0, "") +
                             Repeat(9, [&](int i) { return i % 3 == 0 ? settings : ping; }),
                      false, t0)
                  .first.limit,
              Http2Limit::kNone);
    for (int i = 0; i < c.server_data; ++i) f.Streams().ServerFrame({100, kData, 0, 1});
    Http2LimitError why;
    const auto at = t0 + std::chrono::seconds(c.seconds_later);
    for (int i = 0; i < c.second_batch && !why; ++i) why = FeedAll(f, i % 2 ? ping : settings, false, at).first;
    if (c.ends) {
      EXPECT_EQ(why.limit, Http2Limit::kPings);
      EXPECT_NE(why.Text(l).find("PING or SETTINGS frames, more than 10 at once"), std::string::npos) << why.Text(l);
    } else {
      EXPECT_EQ(why.limit, Http2Limit::kNone);
    }
  }
}

// Whatever the frames, a connection may send only so much without the
// socket once reading dry, and only so much while the server sends no DATA.
TEST(ClientFrames, BytesWithoutAPauseOrWithoutProgressAreBounded) {
  // DATA frames with a payload on an open stream: no frame-type bound holds
  // them.
  const std::string data = Frame(kData, 0, 1, std::string(1000 - 9, 'd'));
  const std::string start =
      kPreface + Frame(kSettings, 0, 0, "") + Frame(kSettings, kAck, 0, "") + Frame(kHeaders, kEndHeaders, 1, "abc");
  struct Case {
    const char* name;
    int dry_every;    // QueueRanDry after so many frames (0: never)
    int data_every;   // the server sends a DATA frame after so many (0: never)
    Http2Limit want;
    std::string word;  // of the text of `want`
  };
  const Case cases[] = {
      {"without a pause", 0, 10, Http2Limit::kReadWithoutPause, "without a pause"},
      {"with pauses, the server answering", 20, 10, Http2Limit::kNone, ""},
      {"with pauses, the server answering nothing", 20, 0, Http2Limit::kReadWithoutProgress, "answered nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget budget;
    Http2Limits limits = TestLimits();
    limits.max_read_without_pause = 64 * 1024;
    limits.max_read_without_progress = 128 * 1024;
    ClientFrames f(limits, budget);
    ASSERT_EQ(FeedAll(f, start, false).first.limit, Http2Limit::kNone);
    Http2LimitError why;
    std::size_t sent = start.size();
    for (int i = 1; i <= 1000 && !why; ++i) {
      why = FeedAll(f, data, false).first;
      sent += data.size();
      if (c.dry_every > 0 && i % c.dry_every == 0) f.QueueRanDry();
      if (c.data_every > 0 && i % c.data_every == 0) f.Streams().ServerFrame({100, kData, 0, 1});
    }
    EXPECT_EQ(why.limit, c.want);
    if (c.want != Http2Limit::kNone) {
      EXPECT_NE(why.Text(limits).find(c.word), std::string::npos) << why.Text(limits);
      // Ended within a frame of its bound.
      const std::size_t bound = c.want == Http2Limit::kReadWithoutPause ? 64 * 1024 : 128 * 1024;
      EXPECT_LE(sent, bound + data.size());
      EXPECT_GT(sent, bound);
    }
  }
}

// Answers that wait on the client: a flow-control window it keeps shut (the
// stream's or the connection's), or a socket it does not take from (as the
// connection's pace tells). Such a stream is stalled once it is behind by
// `stalled_after` (shed first at the bound), cut once behind by half of
// `send_within` (by all of it when it was sent nothing, or its connection
// sends nothing), and a connection whose answers cannot move for that long
// ends; a client that opens its window in time, or that has taken what its
// wait is worth, is not touched, nor is a call the server is still working
// on.
TEST(OpenStreams, AnswersWaitingOnTheClientStallAndAreCut) {
  oskel::net::StreamLimits limits = TestLimits().streams;
  limits.stalled_after = std::chrono::milliseconds(500);
  limits.send_within = std::chrono::seconds(5);
  limits.request_within = std::chrono::seconds(100);
  const auto t0 = Clock::now();
  const auto ms = [&](int n) { return t0 + std::chrono::milliseconds(n); };
  using H = oskel::net::h2::FrameCursor::Header;
  const H headers{10, kHeaders, kEndHeaders, 0};
  auto on = [](H h, uint32_t stream, uint32_t length = 10) {
    h.stream = stream;
    h.length = length;
    return h;
  };
  struct Case {
    const char* name;
    std::function<void(OpenStreams&)> setup;  // at t0, the call on stream 1 complete
    bool stalled_at_1s;
    bool cut_at_6s;
    bool ends_at_6s;
    int cut_ms = 5000;  // when cut, with no bound to shed at, if stalled at 1 s
  };
  const Case cases[] = {
      {"the server still works on the call", [](OpenStreams&) {}, false, false, false},
      {"answered in a window the client set to 0",
       [&](OpenStreams& s) {
         s.ClientInitialWindow(0, t0);
         s.ServerFrame(on(headers, 1), t0);
       },
       true, true, false},
      {"the stream's window of 10 bytes used up by the answer (0.2 s earned at 50 B/s)",
       [&](OpenStreams& s) {
         s.ClientInitialWindow(10, t0);
         s.ServerFrame(on(headers, 1), t0);
         s.ServerFrame(on(H{0, kData, 0, 0}, 1, 10), t0);
       },
       true, true, false, 2700},
      {"the stream's window of 1000 bytes used up (20 s earned), the connection quiet after",
       [&](OpenStreams& s) {
         s.ClientInitialWindow(1000, t0);
         s.ServerFrame(on(headers, 1), t0);
         s.ServerFrame(on(H{0, kData, 0, 0}, 1, 1000), t0);
       },
       false, true, false},
      {"the window used up, then opened again in time",
       [&](OpenStreams& s) {
         s.ClientInitialWindow(1000, t0);
         s.ServerFrame(on(headers, 1), t0);
         s.ServerFrame(on(H{0, kData, 0, 0}, 1, 1000), t0);
         s.ClientWindowUpdate(1, 1000, ms(400));
       },
       false, false, false},
      {"the connection's window used up",
       [&](OpenStreams& s) {
         s.ClientInitialWindow(1 << 20, t0);
         s.ServerFrame(on(headers, 1), t0);
         s.ServerFrame(on(H{0, kData, 0, 0}, 1, 65535), t0);
       },
       false, true, true},
      {"the connection's window used up by 10 bytes",
       [&](OpenStreams& s) {
         s.ClientWindowUpdate(0, 10, t0);
         s.ServerFrame(on(H{0, kData, 0, 0}, 3, 65545), t0);  // another stream's answer
         s.ServerFrame(on(headers, 1), t0);
         s.ServerFrame(on(H{0, kData, 0, 0}, 1, 10), t0);
       },
       true, true, false, 2700},
      {"a socket the client does not take from",
       [&](OpenStreams& s) {
         s.ServerBlocked(true, t0);
         s.SocketBehindSince(t0);
       },
       true, true, true},
      {"a socket taken from slowly, then not at all",
       [&](OpenStreams& s) {
         s.ServerBlocked(true, t0);
         s.SocketBehindSince(ms(800));
       },
       false, true, true},
      {"a full socket the client keeps taking from",
       [&](OpenStreams& s) {
         s.ServerBlocked(true, t0);
         s.SocketBehindSince(Clock::time_point::max());
       },
       false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget budget(1);
    OpenStreams s(budget, limits);
    ASSERT_TRUE(s.Open(1, t0));
    s.ClientEnded(1);
    c.setup(s);
    // A new connection at the full bound finds room only by shedding a
    // stalled stream.
    OpenStreams other(budget, limits);
    EXPECT_EQ(other.Open(1, ms(1000)), c.stalled_at_1s);
    EXPECT_EQ(s.CutCount(), c.stalled_at_1s ? 1u : 0u);
    if (c.stalled_at_1s) continue;
    const auto swept = s.Sweep(ms(6000));
    EXPECT_EQ(swept.cut.size(), c.cut_at_6s ? 1u : 0u);
    EXPECT_EQ(!swept.end.empty(), c.ends_at_6s) << swept.end;
  }
  // Cut at its limit, with no bound to shed at.
  for (const auto& c : cases) {
    if (!c.stalled_at_1s) continue;
    SCOPED_TRACE(std::string(c.name) + ", swept");
    Budget budget;
    OpenStreams s(budget, limits);
    ASSERT_TRUE(s.Open(1, t0));
    s.ClientEnded(1);
    c.setup(s);
    EXPECT_TRUE(s.Sweep(ms(c.cut_ms - 100)).cut.empty());
    EXPECT_NE(s.HeldUpByClientSince(ms(c.cut_ms - 100)), Clock::time_point::max());
    const auto swept = s.Sweep(ms(c.cut_ms));
    EXPECT_EQ(swept.cut, std::vector<uint32_t>{1});
    EXPECT_EQ(!swept.end.empty(), c.ends_at_6s) << swept.end;
    EXPECT_EQ(budget.Held(), 0u);
  }
}

// An answer's pace under a shut window, over a minute and more at the
// server's own limits (a 60 s send limit, a floor of 50 bytes a second on
// each answer): when each client's answer first counts as held up by it
// (stalled, shed first at the bounds), and when it is cut. A client that
// opens a window a byte at a time is cut within the limit; honest slow
// readers, one answer or a hundred on one connection, never are.
TEST(OpenStreams, AnAnswerIsJudgedByWhatItTookOverItsWait) {
  oskel::net::StreamLimits limits = TestLimits().streams;
  limits.stalled_after = std::chrono::milliseconds(500);
  limits.send_within = std::chrono::seconds(60);
  limits.send_min_rate = 50;
  limits.request_within = std::chrono::hours(1);
  using H = oskel::net::h2::FrameCursor::Header;
  const auto t0 = Clock::now();
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  auto data = [](uint32_t stream, uint32_t length) { return H{length, kData, 0, stream}; };
  constexpr int kNever = -1;
  struct Case {
    const char* name;
    uint32_t initial_window;
    // Called every 100 ms, from 0 on, after the call on stream 1 has come.
    std::function<void(OpenStreams&, int ms)> tick;
    int held_by_ms;      // first seen held up by this time, or kNever
    int cut_from, cut_to;  // cut within [cut_from, cut_to] ms, or kNever
  };
  const Case cases[] = {
      {"a byte every 300 ms on a window of 0", 0,
       [&](OpenStreams& s, int ms) {
         if (ms == 0) s.ServerFrame(H{5, kHeaders, kEndHeaders, 1}, at(ms));
         if (ms > 0 && ms % 300 == 0) {
           s.ClientWindowUpdate(1, 1, at(ms));
           s.ServerFrame(data(1, 1), at(ms));
         }
       },
       1000, 30000, 35000},
      {"nothing ever on a window of 0", 0,
       [&](OpenStreams& s, int ms) {
         if (ms == 0) s.ServerFrame(H{5, kHeaders, kEndHeaders, 1}, at(ms));
       },
       1000, 60000, 60300},
      {"64 KiB taken, then the window kept shut, the connection quiet", 65535,
       [&](OpenStreams& s, int ms) {
         if (ms == 0) {
           s.ClientWindowUpdate(0, 1 << 20, at(ms));
           s.ServerFrame(H{5, kHeaders, kEndHeaders, 1}, at(ms));
           s.ServerFrame(data(1, 65535), at(ms));
         }
       },
       kNever, 60000, 60300},
      {"12 MB at 20 KB/s through a 64 KiB window opened 32 KiB at a time", 65535,
       [&](OpenStreams& s, int ms) {
         if (ms == 0) {
           s.ClientWindowUpdate(0, 1 << 30, at(ms));
           s.ServerFrame(H{5, kHeaders, kEndHeaders, 1}, at(ms));
           s.ServerFrame(data(1, 65535), at(ms));
         }
         if (ms > 0 && ms % 1600 == 0) {
           s.ClientWindowUpdate(1, 32768, at(ms));
           s.ServerFrame(data(1, 32768), at(ms));
         }
       },
       kNever, kNever, kNever},
      {"one of 100 answers read at 20 KB/s in all: 32 KiB opened every 160 s", 65535,
       [&](OpenStreams& s, int ms) {
         if (ms == 0) {
           s.ClientWindowUpdate(0, 1 << 30, at(ms));
           s.ServerFrame(H{5, kHeaders, kEndHeaders, 1}, at(ms));
           s.ServerFrame(data(1, 65535), at(ms));
         }
         if (ms > 0 && ms % 160000 == 0) {
           s.ClientWindowUpdate(1, 32768, at(ms));
           s.ServerFrame(data(1, 32768), at(ms));
         }
         // The other answers' bytes: the connection goes on.
         if (ms % 1600 == 0) s.ServerFrame(data(3, 327), at(ms));
       },
       kNever, kNever, kNever},
      {"a full socket the client keeps taking from", 65535,
       [&](OpenStreams& s, int ms) {
         if (ms == 0) {
           s.ServerFrame(H{5, kHeaders, kEndHeaders, 1}, at(ms));
           s.ServerBlocked(true, at(ms));
         }
         s.SocketBehindSince(Clock::time_point::max());
       },
       kNever, kNever, kNever},
      {"a full socket the client stops taking from at 10 s", 65535,
       [&](OpenStreams& s, int ms) {
         if (ms == 0) {
           s.ServerFrame(H{5, kHeaders, kEndHeaders, 1}, at(ms));
           s.ServerBlocked(true, at(ms));
         }
         s.SocketBehindSince(ms < 10000 ? Clock::time_point::max() : at(10000));
       },
       11000, 70000, 70300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget budget;
    OpenStreams s(budget, limits);
    s.ClientInitialWindow(c.initial_window, t0);
    ASSERT_TRUE(s.Open(1, t0));
    s.ClientEnded(1);
    ASSERT_TRUE(s.Open(3, t0));  // a call the server works on meanwhile
    s.ClientEnded(3);
    int held = kNever, cut = kNever;
    for (int ms = 0; ms <= 400000 && cut == kNever; ms += 100) {
      c.tick(s, ms);
      if (held == kNever && s.Sheddable(at(ms)) > 0) held = ms;
      if (!s.Sweep(at(ms)).cut.empty()) cut = ms;
    }
    if (c.held_by_ms == kNever)
      EXPECT_EQ(held, kNever);
    else
      EXPECT_TRUE(held != kNever && held <= c.held_by_ms) << "first held up at " << held << " ms";
    if (c.cut_from == kNever)
      EXPECT_EQ(cut, kNever);
    else
      EXPECT_TRUE(cut >= c.cut_from && cut <= c.cut_to) << "cut at " << cut << " ms";
  }
}

// The streams the server advertises: a stream past them is refused, not a
// fault of the connection (a client may open one as soon as it read
// another's end, before the write carrying it returned); only as many again
// in a row end it. A stream whose end the server is handing to the kernel
// no longer counts.
TEST(ClientFrames, StreamsPastTheAdvertisedLimitAreRefused) {
  Http2Limits limits = TestLimits();
  limits.streams.max_per_connection = 3;
  Budget budget;
  ClientFrames f(limits, budget);
  const auto now = Clock::now();
  auto feed = [&](const std::string& s) { return FeedAll(f, s, false, now).first; };
  auto call = [](uint32_t stream) { return Frame(kHeaders, kEndHeaders | kEndStream, stream, "abc"); };
  ASSERT_EQ(
      feed(kPreface + Frame(kSettings, 0, 0, "") + Frame(kSettings, kAck, 0, "") + call(1) + call(3) + call(5)).limit,
      Http2Limit::kNone);
  ASSERT_EQ(feed(call(7)).limit, Http2Limit::kNone);
  EXPECT_EQ(f.TakeRefused(), std::vector<uint32_t>{7});
  EXPECT_EQ(f.TakeRefusedPastLimit(), 1u);
  // The end of stream 1 being written: the client may open the next.
  OpenStreams::WriteEnds ends;
  ends.Note({0, kHeaders, kEndHeaders | kEndStream, 1});
  f.Streams().ServerEnding(ends);
  ASSERT_EQ(feed(call(9)).limit, Http2Limit::kNone);
  EXPECT_TRUE(f.TakeRefused().empty());
  f.Streams().ServerFrame({0, kHeaders, kEndHeaders | kEndStream, 1});
  EXPECT_EQ(f.Streams().OpenCount(), 3u);
  Http2LimitError why;
  for (uint32_t s = 11; s < 11 + 2 * 4 && !why; s += 2) why = feed(call(s));
  EXPECT_EQ(why.limit, Http2Limit::kPastStreamLimit);
  EXPECT_NE(why.Text(limits).find("past the limit the server advertised"), std::string::npos) << why.Text(limits);
  // The stream the connection ends on is not refused: nothing answers it.
  EXPECT_EQ(f.TakeRefused(), (std::vector<uint32_t>{11, 13, 15}));
  EXPECT_EQ(f.TakeRefusedPastLimit(), 3u);
}

// Streams refused at the call budget's bound again and again end their
// connection: what it queued behind them is not read. A stream let in now
// and then (as others' streams end) does not keep it: the share of refusals
// among its latest streams counts, not a run of them.
TEST(ClientFrames, StreamsMostlyRefusedAtTheBoundEndTheConnection) {
  Http2Limits limits = TestLimits();
  limits.refused_judged_over = 10;
  Budget budget(1);
  ClientFrames f(limits, budget);
  const auto now = Clock::now();
  auto feed = [&](const std::string& s) { return FeedAll(f, s, false, now).first; };
  auto call = [](uint32_t stream) { return Frame(kHeaders, kEndHeaders | kEndStream, stream, "abc"); };
  ASSERT_EQ(feed(kPreface + Frame(kSettings, kAck, 0, "") + call(1)).limit, Http2Limit::kNone);
  uint32_t s = 3, open = 1;
  Http2LimitError why;
  int streams = 1;
  for (; streams < 100 && !why; ++streams, s += 2) {
    // One in twelve finds room (the one before it ended).
    if (streams % 12 == 0) {
      f.Streams().ServerFrame({0, kHeaders, kEndHeaders | kEndStream, open});
      open = s;
    }
    why = feed(call(s));
  }
  EXPECT_EQ(why.limit, Http2Limit::kRefusedAtBound);
  EXPECT_LT(streams, 30);
  EXPECT_NE(why.Text(limits).find("refused at the process's call bound"), std::string::npos) << why.Text(limits);

  // One in five refused: the connection is kept.
  Budget roomy(1);
  ClientFrames g(limits, roomy);
  ASSERT_EQ(FeedAll(g, kPreface + Frame(kSettings, kAck, 0, "") + call(1), false, now).first.limit, Http2Limit::kNone);
  open = 1;
  for (uint32_t i = 1, t = 3; i < 200; ++i, t += 2) {
    if (i % 5 != 0) {
      g.Streams().ServerFrame({0, kHeaders, kEndHeaders | kEndStream, open});
      open = t;
    }
    ASSERT_EQ(FeedAll(g, call(t), false, now).first.limit, Http2Limit::kNone) << i;
  }
}

}  // namespace
