#include "platform/net/h2_write_filter.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/h2_streams.h"
#include "platform/net/h2_wire.h"
#include "test/support/test_limits.h"

namespace {

using oskel::net::CallBudget;
using oskel::net::OpenStreams;
using oskel::net::SendMessage;
using oskel::net::SendWithCuts;
using oskel::net::WriteFilter;
using oskel::net::h2::Frame;
using oskel::net::h2::kContinuation;
using oskel::net::h2::kData;
using oskel::net::h2::kEndHeaders;
using oskel::net::h2::kEndStream;
using oskel::net::h2::kFrameHeader;
using oskel::net::h2::kHeaders;
using oskel::net::h2::kPing;
using oskel::net::h2::kRstStream;
using oskel::net::h2::kSettings;
using Clock = std::chrono::steady_clock;

std::string Answer(std::uint32_t s) { return Frame(kHeaders, kEndHeaders, s, "resp"); }
std::string Trailers(std::uint32_t s, const std::string& block = "trl") {
  return Frame(kHeaders, kEndHeaders | kEndStream, s, block);
}
std::string Data(std::uint32_t s, const std::string& bytes = "hello") { return Frame(kData, 0, s, bytes); }
std::string Reset(std::uint32_t s) { return Frame(kRstStream, 0, s, std::string("\0\0\0\x08", 4)); }
std::string Ping() { return Frame(kPing, 0, 0, "12345678"); }

// One of the server's frames, and whether it is to come out on the wire.
struct Out {
  std::string frame;
  bool out;
};

// A stream the client opened, whether it sent all of its request, and
// whether it then reset it (before the server answered).
struct Opened {
  std::uint32_t stream;
  bool request_complete;
  bool reset = false;
};

// How the socket takes a write: at most `most` bytes a call (0: all of it),
// and, when `busy`, finding it full (EAGAIN) every other call.
struct Socket {
  std::size_t most;
  bool busy;
};
const Socket kSockets[] = {{0, false}, {1, false}, {5, true}, {10, false}};
// Buffers of the server's writes: one a write (0), or at most this many
// bytes each.
const std::size_t kBuffers[] = {0, 7};

struct Wire {
  std::string bytes;
  std::uint64_t held = 0;  // calls the connection holds after the writes
  bool between_frames = false;
};

// Writes `frames` as an HTTP/2 server does: each write begins where the
// bytes the last one counted as written end and offers what the server has
// up to the next of `stops` (offsets into the frames, the last one their
// end), again until all of it counts as written.
Wire Write(const std::vector<Opened>& opened, const std::string& frames, const std::vector<std::size_t>& stops,
           Socket socket, std::size_t buffer) {
  Wire wire;
  CallBudget budget(100);
  {
    const auto now = Clock::now();
    OpenStreams streams(budget, oskel::testing::TestLimits().streams);
    for (const Opened& o : opened) {
      EXPECT_TRUE(streams.Open(o.stream, now));
      if (o.request_complete) streams.ClientEnded(o.stream);
      if (o.reset) streams.ClientReset(o.stream, now, std::chrono::seconds(1));
    }
    WriteFilter filter;
    std::size_t calls = 0;
    const SendMessage send = [&](const msghdr& m) -> ssize_t {
      EXPECT_LE(m.msg_iovlen, static_cast<std::size_t>(IOV_MAX));
      if (socket.busy && calls++ % 2 == 0) {
        errno = EAGAIN;
        return -1;
      }
      std::size_t took = 0;
      for (std::size_t i = 0; i < m.msg_iovlen; ++i) {
        std::size_t len = m.msg_iov[i].iov_len;
        if (socket.most != 0) len = std::min(len, socket.most - took);
        wire.bytes.append(static_cast<const char*>(m.msg_iov[i].iov_base), len);
        took += len;
        if (socket.most != 0 && took == socket.most) break;
      }
      return static_cast<ssize_t>(took);
    };
    std::string server = frames;  // the server's buffers, not const
    std::size_t at = 0, writes = 0;
    for (const std::size_t stop : stops) {
      while (at < stop) {
        if (++writes > 100 * frames.size() + 100) {
          ADD_FAILURE() << "the writes make no progress at byte " << at;
          return wire;
        }
        std::vector<iovec> iov;
        for (std::size_t from = at; from < stop;) {
          const std::size_t len = buffer == 0 ? stop - from : std::min(buffer, stop - from);
          iov.push_back(iovec{server.data() + from, len});
          from += len;
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = iov.size();
        const WriteFilter::Cuts cuts = filter.Plan(iov.data(), iov.size(), streams);
        streams.ServerEnding(cuts.ends);
        const ssize_t n = SendWithCuts(msg, cuts, send);
        if (n < 0) {
          EXPECT_EQ(errno, EAGAIN);
          continue;
        }
        EXPECT_LE(static_cast<std::size_t>(n), stop - at);
        filter.Written(iov.data(), iov.size(), cuts, static_cast<std::size_t>(n), streams, now);
        at += static_cast<std::size_t>(n);
      }
    }
    wire.between_frames = filter.BetweenFrames();
    wire.held = budget.Held();
  }
  return wire;
}

struct Case {
  const char* name;
  std::vector<Opened> opened;
  std::vector<Out> frames;
  std::uint64_t held_after;
};

std::string All(const Case& c) {
  std::string s;
  for (const Out& f : c.frames) s += f.frame;
  return s;
}
std::string Kept(const Case& c) {
  std::string s;
  for (const Out& f : c.frames)
    if (f.out) s += f.frame;
  return s;
}

// Whether a write may end at `at`: not within the header of a frame that is
// left out. Such a frame's first bytes would go out before the filter could
// see what it is, and it then goes out whole (see BegunInAnEarlierWrite).
bool MayStopAt(const Case& c, std::size_t at) {
  std::size_t begin = 0;
  for (const Out& f : c.frames) {
    if (!f.out && at > begin && at < begin + kFrameHeader) return false;
    begin += f.frame.size();
  }
  return true;
}

::testing::AssertionResult Matches(const Case& c, const std::vector<std::size_t>& stops, Socket socket,
                                   std::size_t buffer, const std::string& expected) {
  const Wire wire = Write(c.opened, All(c), stops, socket, buffer);
  std::string how = "writes ending at";
  for (std::size_t s : stops) how += " " + std::to_string(s);
  how += ", the socket taking " + (socket.most == 0 ? std::string("all") : std::to_string(socket.most)) +
         (socket.busy ? " every other call" : " a call") + ", buffers of " +
         (buffer == 0 ? std::string("a whole write") : std::to_string(buffer));
  if (wire.bytes != expected)
    return ::testing::AssertionFailure() << how << ": " << wire.bytes.size() << " bytes on the wire, "
                                         << expected.size() << " expected";
  if (wire.held != c.held_after)
    return ::testing::AssertionFailure() << how << ": " << wire.held << " calls held, " << c.held_after
                                         << " expected";
  if (!wire.between_frames) return ::testing::AssertionFailure() << how << ": the filter is not between frames";
  return ::testing::AssertionSuccess();
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"trailers twice in one write: the second is left out",
       {{1, true}},
       {{Answer(1), true}, {Data(1), true}, {Trailers(1), true}, {Trailers(1, "again"), false}, {Ping(), true}},
       0},
      {"a reset after END_STREAM is left out, unless the client still sends",
       {{1, true}, {3, false}},
       {{Trailers(1), true}, {Reset(1), false}, {Trailers(3), true}, {Reset(3), true}, {Reset(3), false},
        {Data(3, ""), true}},
       0},
      {"a header block with CONTINUATION frames is left out whole",
       {{1, true}, {3, true}},
       {{Trailers(1), true},
        {Frame(kHeaders, kEndStream, 1, "ab"), false},
        {Frame(kContinuation, 0, 1, "cd"), false},
        {Frame(kContinuation, kEndHeaders, 1, "ef"), false},
        {Frame(kHeaders, 0, 3, "gh"), true},
        {Frame(kContinuation, kEndHeaders, 3, "ij"), true},
        {Trailers(3), true}},
       0},
      {"frames of a stream never opened are left out, empty ones too; the others go out",
       {{1, true}},
       {{Trailers(7, ""), false}, {Reset(7), false}, {Data(1, ""), true}, {Frame(kSettings, 0, 0), true},
        {Trailers(1), true}, {Frame(kHeaders, kEndStream, 1, ""), false}, {Frame(kContinuation, kEndHeaders, 1), false}},
       0},
      // A stream reset before the server answered it stays held until the
      // server gets to a later stream, even in a header block left out.
      {"a header block left out still tells how far the server has got",
       {{1, true, true}, {3, true, true}},
       {{Reset(1), false}, {Trailers(3), false}, {Ping(), true}},
       1},
      {"streams still open are held",
       {{1, true}, {3, false}, {5, true}},
       {{Answer(1), true}, {Answer(3), true}, {Trailers(3), true}, {Trailers(3), false}, {Data(1), true}},
       3},
  };
  return cases;
}

// Each case fed in one write, then cut into two writes at every byte and
// into three at every two, with every kind of socket: the same frames come
// out. A cut may fall between a left-out frame's header and its payload, or
// within the payload, which then comes in the next write and is left out
// too.
TEST(WriteFilter, LeavesOutTheSameFramesHoweverTheWritesAreCut) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string all = All(c), kept = Kept(c);
    const std::size_t size = all.size();
    bool failed = false;
    for (const Socket socket : kSockets) {
      for (const std::size_t buffer : kBuffers) {
        auto check = [&](const std::vector<std::size_t>& stops) {
          if (failed) return;
          const auto result = Matches(c, stops, socket, buffer, kept);
          EXPECT_TRUE(result);
          failed = !result;
        };
        check({size});
        for (std::size_t i = 1; i < size; ++i) {
          if (!MayStopAt(c, i)) continue;
          check({i, size});
          for (std::size_t j = i + 1; j < size; ++j)
            if (MayStopAt(c, j)) check({i, j, size});
        }
      }
    }
  }
}

// Writes cut at given places, each a frame of the case and a count of its
// bytes before the cut.
struct Stop {
  std::size_t frame;
  std::size_t into;
};
std::vector<std::size_t> Offsets(const Case& c, const std::vector<Stop>& stops) {
  std::vector<std::size_t> offsets;
  for (const Stop& s : stops) {
    std::size_t at = s.into;
    for (std::size_t i = 0; i < s.frame; ++i) at += c.frames[i].frame.size();
    offsets.push_back(at);
  }
  offsets.push_back(All(c).size());
  return offsets;
}

TEST(WriteFilter, AFrameBegunInAnEarlierWriteGoesOutWhole) {
  struct Split {
    Case c;  // its `out`: as the writes are cut
    std::vector<Stop> stops;
  };
  const std::vector<Split> splits = {
      {{"the second trailers, their header begun before",
        {{1, true}},
        {{Trailers(1), true}, {Trailers(1, "again"), true}, {Ping(), true}},
        0},
       {{1, 4}}},
      {{"a reset after END_STREAM, its header begun before",
        {{1, true}},
        {{Trailers(1), true}, {Reset(1), true}, {Ping(), true}},
        0},
       {{1, 8}}},
      {{"a header block whose HEADERS began before goes out with its CONTINUATION",
        {{1, true}},
        {{Trailers(1), true}, {Frame(kHeaders, kEndStream, 1, "ab"), true},
         {Frame(kContinuation, kEndHeaders, 1, "cd"), true}, {Ping(), true}},
        0},
       {{1, 1}}},
  };
  for (const Split& s : splits) {
    SCOPED_TRACE(s.c.name);
    for (const Socket socket : kSockets)
      for (const std::size_t buffer : kBuffers) EXPECT_TRUE(Matches(s.c, Offsets(s.c, s.stops), socket, buffer, Kept(s.c)));
  }
}

TEST(WriteFilter, ACutFramesPayloadInLaterWritesIsLeftOut) {
  const Case c{"a reset after END_STREAM, its payload in the next writes",
               {{1, true}},
               {{Trailers(1), true}, {Reset(1), false}, {Trailers(1, "x"), false}, {Ping(), true}},
               0};
  // The reset's header alone; its payload alone, then with what follows;
  // two bytes of it, then the rest alone.
  for (const std::vector<Stop>& stops : std::vector<std::vector<Stop>>{
           {{1, 9}}, {{1, 9}, {1, 13}}, {{1, 9}, {2, 0}, {2, 9}}, {{1, 11}, {1, 13}}, {{1, 11}}}) {
    for (const Socket socket : kSockets)
      for (const std::size_t buffer : kBuffers) EXPECT_TRUE(Matches(c, Offsets(c, stops), socket, buffer, Kept(c)));
  }
}

// More pieces left between the cuts than one sendmsg takes: the rest goes
// in the next write, and the same frames come out.
TEST(WriteFilter, AWriteOfMorePiecesThanOneSendTakes) {
  Case c{"pings between left-out trailers", {{1, true}}, {{Trailers(1), true}}, 0};
  for (int i = 0; i < IOV_MAX + 100; ++i) {
    c.frames.push_back({Ping(), true});
    c.frames.push_back({Trailers(1), false});
  }
  for (const Socket socket : {Socket{0, false}, Socket{1000, true}})
    for (const std::size_t buffer : kBuffers) EXPECT_TRUE(Matches(c, {All(c).size()}, socket, buffer, Kept(c)));
}

}  // namespace

// The server's WINDOW_UPDATE frames on the connection, whole in one write or
// split across two, give the client its window back: a stream reset as soon
// as it opened is rapid again once the window had been granted before it
// opened, and not while the window stayed nearly spent.
TEST(WriteFilter, TheServersConnectionWindowUpdatesAreTold) {
  const std::string increment("\0\0\xea\x60", 4);  // 60,000
  const std::string update = Frame(oskel::net::h2::kWindowUpdate, 0, 0, increment) + Ping();
  for (const std::size_t split : {std::size_t{0}, std::size_t{kFrameHeader}, std::size_t{kFrameHeader + 2}}) {
    for (const bool granted : {true, false}) {
      SCOPED_TRACE(std::to_string(split) + (granted ? " granted" : " not granted"));
      CallBudget budget(100);
      OpenStreams streams(budget, oskel::testing::TestLimits().streams);
      WriteFilter filter;
      const auto t0 = Clock::now();
      streams.ClientData(60000, t0 - std::chrono::seconds(2));
      if (granted) {
        std::string bytes = update;
        std::vector<std::pair<std::size_t, std::size_t>> parts;
        if (split == 0)
          parts = {{0, bytes.size()}};
        else
          parts = {{0, split}, {split, bytes.size()}};
        for (const auto& [from, to] : parts) {
          iovec iov{bytes.data() + from, to - from};
          const WriteFilter::Cuts cuts = filter.Plan(&iov, 1, streams);
          filter.Written(&iov, 1, cuts, to - from, streams, t0 - std::chrono::seconds(1));
        }
      }
      ASSERT_TRUE(streams.Open(1, t0));
      EXPECT_EQ(streams.ClientReset(1, t0, std::chrono::milliseconds(50)), granted);
    }
  }
}
