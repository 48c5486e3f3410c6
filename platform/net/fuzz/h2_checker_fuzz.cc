// Fuzzes the HTTP/2 guard's check of what clients send (ClientFrames) and
// its count of open streams (OpenStreams), as the guard drives them: client
// bytes cut into chunks anywhere, the server's frames, sweeps, refusals
// taken and cut streams let go, on a small call budget shared by a few
// connections, with a clock the input moves on.
//
// Input: a list of operations, each an operation byte and its arguments.
// The byte's low three bits name the operation, the next two the
// connection, the top three an argument:
//   0-2  client bytes: a length byte, then that many bytes for Feed (a
//        connection made here is given the preface first when the argument
//        is odd, else its first 24 bytes stand for it);
//   3    a write of 1 + (argument & 3) server frames, each of type, flags,
//        stream and length bytes (a stream byte below 0x80 names one of the
//        streams the client opened, another a raw id);
//   4    the clock moves on by a byte's value times 2^argument ms;
//   5    a sweep, then cut streams handed to the server (some or all);
//   6    refusals taken, the socket run dry;
//   7    the server stalled or not (argument 0-3), its writes blocked or
//        not (4-6), or the connection closed (7).
//
// What must hold throughout: the budget holds what the connections count
// and never more than its bound and reserve (never wraps), each
// connection's streams and cut streams stay within what it opened, and once
// every connection is gone the budget holds nothing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/budget.h"
#include "platform/net/h2_checker.h"
#include "platform/net/h2_streams.h"
#include "platform/net/h2_wire.h"

namespace net = oskel::net;
namespace h2 = oskel::net::h2;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kConns = 4;
constexpr std::uint64_t kBound = 20;

[[noreturn]] void Fail(const char* what, unsigned long long a = 0, unsigned long long b = 0) {
  std::fprintf(stderr, "h2_checker_fuzz: %s (%llu, %llu)\n", what, a, b);
  std::abort();
}

net::Http2Limits Limits() {
  net::Http2Limits l;
  l.max_header_block = 256;
  l.max_resets_burst = 4;
  l.resets_per_answered = 1;
  l.rapid_resets_judged_after = 20;
  l.max_rapid_reset_percent = 50;
  l.rapid_reset_within = std::chrono::milliseconds(50);
  l.max_streams_before_ack = 12;
  l.max_empty_frames = 8;
  l.priority_allowance = 8;
  l.priority_per_stream = 2;
  l.window_update_allowance = 8;
  l.window_updates_per_data = 2;
  l.max_unanswered_while_stalled = 8;
  l.max_ignored_bytes = 512;
  l.pings_burst = 8;
  l.pings_per_second = 2;
  l.pings_per_data = 1;
  l.max_read_without_pause = 2048;
  l.max_read_without_progress = 3072;
  l.streams.request_within = std::chrono::milliseconds(2000);
  l.streams.max_per_connection = 10;  // two connections fill the budget
  l.streams.few = 3;
  l.streams.stalled_after = std::chrono::milliseconds(100);
  l.streams.let_go_within = std::chrono::milliseconds(500);
  l.streams.send_within = std::chrono::milliseconds(1500);
  l.streams.light_calls = 3;
  l.streams.reserve_percent = 10;  // 2 of kBound
  l.streams.cut_percent = 20;
  l.streams.cut_bound_factor = 2;
  l.refused_judged_over = 20;
  l.max_refused_percent = 90;
  l.refused_remembered = 16;
  return l;
}

// One client connection and what the fuzzer itself saw of its bytes: the
// streams its HEADERS frames named, for the server's frames to answer.
struct Conn {
  Conn(const net::Http2Limits& limits, net::CallBudget& budget) : frames(limits, budget) {}
  net::ClientFrames frames;
  std::size_t preface_left = h2::kPreface.size();
  h2::FrameCursor shadow;
  std::vector<std::uint32_t> streams;
};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::uint8_t Byte() { return p_ == end_ ? 0 : *p_++; }
  std::vector<unsigned char> Bytes(std::size_t n) {
    n = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - p_));
    std::vector<unsigned char> out(p_, p_ + n);
    p_ += n;
    return out;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

struct Run {
  Run() : limits(Limits()) {}
  const net::Http2Limits limits;
  net::CallBudget budget{kBound};
  std::unique_ptr<Conn> conns[kConns];
  Clock::time_point now = Clock::now();

  // Feeds `bytes` to connection `i`; false when the connection must end.
  bool Client(std::size_t i, std::vector<unsigned char> bytes) {
    Conn& c = *conns[i];
    std::vector<unsigned char> copy = bytes;
    const net::Http2LimitError past = c.frames.Feed(copy.data(), copy.size(), now);
    if (past && past.Text(limits).empty()) Fail("a limit passed without its text", static_cast<unsigned>(past.limit));
    // Bytes the check passes keep their length, and only a stream's low bit
    // is ever rewritten.
    for (std::size_t k = 0; k < bytes.size(); ++k)
      if ((copy[k] | 1) != (bytes[k] | 1)) Fail("Feed rewrote more than a stream's low bit", k);
    std::size_t skip = std::min(c.preface_left, bytes.size());
    c.preface_left -= skip;
    c.shadow.Feed(bytes.data() + skip, bytes.size() - skip, [&](const h2::FrameCursor::Header& h, unsigned char*) {
      if (h.type == h2::kHeaders && (h.stream & 1) != 0 && c.streams.size() < 64) c.streams.push_back(h.stream);
      return true;
    });
    return !past;
  }

  // One write of the server's, as the guard sees it: what may go out is
  // planned, the ends it carries told before it is handed to the kernel,
  // then each frame once it went.
  void Server(Conn& c, Input& in, std::size_t frames) {
    std::vector<h2::FrameCursor::Header> write;
    for (std::size_t k = 0; k < frames; ++k) {
      const std::uint8_t type = in.Byte(), flags = in.Byte(), stream_byte = in.Byte(), length = in.Byte();
      h2::FrameCursor::Header h{length, static_cast<std::uint8_t>(type % 11), flags, 0};
      if (stream_byte < 0x80 && !c.streams.empty())
        h.stream = c.streams[stream_byte % c.streams.size()];
      else
        h.stream = stream_byte & 0x7f;
      write.push_back(h);
    }
    net::OpenStreams& streams = c.frames.Streams();
    net::OpenStreams::WriteEnds in_write;
    for (const auto& h : write) (void)streams.ServerMaySend(h, in_write);
    streams.ServerEnding(in_write);
    // A frame the guard keeps from the client still tells how far the
    // server has got.
    for (const auto& h : write) streams.ServerFrame(h, now);
  }

  // Returns false when the connection must end (a cut stream stuck).
  bool Sweep(Conn& c, std::uint8_t arg) {
    const net::OpenStreams::Swept swept = c.frames.Streams().Sweep(now);
    for (std::uint32_t s : swept.cut)
      if ((s & 1) == 0) Fail("an even stream cut", s);
    if (!swept.end.empty()) return false;
    if (c.frames.Streams().CutCount() > 0 && c.frames.AtFrameBoundary()) {
      const std::vector<std::uint32_t> told = c.frames.Streams().TakeCut(arg == 7 ? 1000 : arg);
      if (told.size() > (arg == 7 ? 1000u : arg)) Fail("TakeCut past its most", told.size(), arg);
      c.frames.Streams().LetGo(told);
    }
    return true;
  }

  void Check() {
    const std::uint64_t held = budget.Held();
    if (held > kBound + kBound * limits.streams.reserve_percent / 100) Fail("the budget holds past its bound and reserve (or wrapped)", held, kBound);
    std::uint64_t counted = 0, cut = 0;
    for (const auto& c : conns) {
      if (!c) continue;
      net::OpenStreams& streams = c->frames.Streams();
      const std::uint64_t opened = c->frames.Counts().opened;
      const std::size_t count = streams.Count(), cut_count = streams.CutCount();
      if (count + cut_count > opened) Fail("more streams counted and cut than opened", count + cut_count, opened);
      if (streams.OpenCount() > count) Fail("more streams open than counted", streams.OpenCount(), count);
      if (streams.OpenCount() > limits.streams.max_per_connection)
        Fail("more streams open than a connection's share", streams.OpenCount());
      const Clock::time_point held_up = streams.HeldUpByClientSince();
      if (held_up != Clock::time_point::max() && (count == 0 || held_up > now))
        Fail("held up by the client with no streams, or since later than now", count);
      counted += count;
      cut += cut_count;
    }
    if (counted != held) Fail("the budget holds other than the connections count", held, counted);
    if (budget.Cut() != cut) Fail("cut streams of the budget differ from the connections'", cut);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  {
    Run run;
    while (!in.empty()) {
      const std::uint8_t op = in.Byte();
      static_assert(kConns == 4, "two bits name the connection");
      const std::size_t i = (op >> 3) & 3;
      const std::uint8_t arg = op >> 5;
      auto& conn = run.conns[i];
      const std::uint8_t kind = op & 7;
      if (kind == 4) {
        run.now += std::chrono::milliseconds(std::uint64_t{in.Byte()} << arg);
        continue;
      }
      if (!conn) {
        if (kind > 2) continue;
        conn = std::make_unique<Conn>(run.limits, run.budget);
        if ((arg & 1) != 0 && !run.Client(i, std::vector<unsigned char>(h2::kPreface.begin(), h2::kPreface.end())))
          Fail("the preface alone ended the connection");
      }
      bool keep = true;
      switch (kind) {
        case 0:
        case 1:
        case 2:
          keep = run.Client(i, in.Bytes(in.Byte()));
          break;
        case 3:
          run.Server(*conn, in, 1 + (arg & 3));
          break;
        case 5:
          keep = run.Sweep(*conn, arg);
          break;
        case 6: {
          const std::vector<std::uint32_t> refused = conn->frames.TakeRefused();
          const std::size_t for_resets = conn->frames.TakeRefusedForResets();
          const std::size_t past_limit = conn->frames.TakeRefusedPastLimit();
          if (for_resets + past_limit > refused.size())
            Fail("more refused for resets and past the limit than refused", for_resets + past_limit, refused.size());
          for (std::uint32_t s : refused)
            if ((s & 1) == 0 || conn->frames.Streams().IsOpen(s)) Fail("a refused stream even or open", s);
          conn->frames.QueueRanDry();
          break;
        }
        case 7:
          if (arg == 7)
            keep = false;
          else if (arg < 4)
            conn->frames.SetServerStalled((arg & 1) != 0);
          else
            conn->frames.Streams().ServerBlocked((arg & 1) != 0, run.now);
          break;
      }
      if (!keep) conn.reset();
      run.Check();
    }
    for (auto& c : run.conns) {
      c.reset();
      run.Check();
    }
    if (run.budget.Held() != 0) Fail("the budget holds streams of connections gone", run.budget.Held());
    if (run.budget.Cut() != 0) Fail("cut streams left of connections gone");
  }
  return 0;
}
